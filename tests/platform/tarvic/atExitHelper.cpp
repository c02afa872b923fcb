// Registers exit hooks, one of them from another thread, then returns from main. The hooks
// print their argument, so the caller sees the order in which they ran.
#include <cstdio>
#include <thread>

#include "tarvic/tarvicThread.h"

namespace {

void printHook(void* arg) {
  std::printf("hook %s\n", static_cast<const char*>(arg));
}

char first[] = "1";
char second[] = "2";
char third[] = "3";

}  // namespace

int main() {
  tarvicAtExit(printHook, first);
  std::thread other([] { tarvicAtExit(printHook, second); });
  other.join();
  tarvicAtExit(printHook, third);
  std::printf("main returns\n");
  return 0;
}
