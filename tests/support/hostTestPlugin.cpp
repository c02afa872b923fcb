// A plug-in for the host program's tests: commands that wait the way a call waits for an
// answer (and end early when the operator interrupts), that run to completion whatever the
// operator types, and that ask the shell's thread to run a line later.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "dravsh/dravsh.h"
#include "dravsh/dravshHost.h"

namespace {

void sleepFor(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void testWait(const dravshArgBuf* args) {
  std::printf("wait started\n");
  std::fflush(stdout);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(args[0].dval);
  while (std::chrono::steady_clock::now() < end) {
    if (dravshInterruptRequested()) {
      std::printf("wait interrupted\n");
      return;
    }
    sleepFor(0.005);
  }
  std::printf("wait ended\n");
}

void testSleep(const dravshArgBuf* args) {
  std::printf("sleep started\n");
  std::fflush(stdout);
  sleepFor(args[0].dval);
  std::printf("sleep ended\n");
}

void testPostLater(const dravshArgBuf* args) {
  const double delay = args[0].dval;
  const std::string line = args[1].sval != nullptr ? args[1].sval : "";
  std::thread([delay, line] {
    sleepFor(delay);
    dravshPostLine(line);
  }).detach();
}

const dravshArg secondsArg = {"seconds", dravshArgDouble};
const dravshArg lineArg = {"line", dravshArgString};
const dravshArg* const secondsArgs[] = {&secondsArg};
const dravshArg* const postArgs[] = {&secondsArg, &lineArg};
const dravshFuncDef testWaitDef = {"testWait", 1, secondsArgs};
const dravshFuncDef testSleepDef = {"testSleep", 1, secondsArgs};
const dravshFuncDef testPostLaterDef = {"testPostLater", 2, postArgs};

void hostTestRegister() {
  static int firstTime = 1;
  if (firstTime) {
    firstTime = 0;
    dravshRegister(&testWaitDef, testWait);
    dravshDescribe("testWait", "waits, ending early when interrupted");
    dravshRegister(&testSleepDef, testSleep);
    dravshRegister(&testPostLaterDef, testPostLater);
  }
}

}  // namespace

extern "C" {
__attribute__((visibility("default"))) void (*pvar_func_hostTestRegister)(void) = hostTestRegister;
}
