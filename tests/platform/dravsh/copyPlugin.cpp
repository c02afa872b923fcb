// A plug-in for the loader tests of altered files (stripped, without a section table). It is
// built once per COPY_PLUGIN_NAME, so that two altered copies loaded into one process do not
// share a symbol name. It registers the command COPY_PLUGIN_NAME, which prints its name.
#include <cstdio>

#include "dravsh/dravsh.h"

#define COPY_PLUGIN_JOIN2(a, b) a##b
#define COPY_PLUGIN_JOIN(a, b) COPY_PLUGIN_JOIN2(a, b)
#define COPY_PLUGIN_TEXT2(a) #a
#define COPY_PLUGIN_TEXT(a) COPY_PLUGIN_TEXT2(a)

namespace {

void run(const dravshArgBuf*) {
  std::printf("%s\n", COPY_PLUGIN_TEXT(COPY_PLUGIN_NAME));
}

const dravshFuncDef funcDef = {COPY_PLUGIN_TEXT(COPY_PLUGIN_NAME), 0, nullptr};

void registrar() {
  static int firstTime = 1;
  if (firstTime) {
    firstTime = 0;
    dravshRegister(&funcDef, run);
  }
}

}  // namespace

#define COPY_PLUGIN_REGISTRAR \
  COPY_PLUGIN_JOIN(pvar_func_, COPY_PLUGIN_JOIN(COPY_PLUGIN_NAME, Register))
extern "C" {
__attribute__((visibility("default"))) void (*COPY_PLUGIN_REGISTRAR)(void) = registrar;
}
