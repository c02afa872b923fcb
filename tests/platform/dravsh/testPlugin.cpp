// A plug-in for the loader tests. It exports two registrars the way libvendral.so does, one
// unrelated data symbol that counts what the registrars did, and a function whose name has
// the registrar prefix but which is no pointer: the loader must leave it alone.
#include <cstdio>
#include <cstdlib>

#include "dravsh/dravsh.h"

#define TEST_PLUGIN_API __attribute__((visibility("default")))

// [0]: registrar calls, [1]: commands actually registered.
extern "C" {
TEST_PLUGIN_API int dravshTestPluginCalls[2] = {0, 0};
}

namespace {

void pluginAlpha(const dravshArgBuf* args) {
  std::printf("alpha %d %s\n", args[0].ival, args[1].sval != nullptr ? args[1].sval : "(null)");
}

void pluginBeta(const dravshArgBuf* args) {
  std::printf("beta %d", args[0].aval.ac);
  for (int i = 0; i < args[0].aval.ac; ++i)
    std::printf(" [%s]", args[0].aval.av[i]);
  std::printf("\n");
}

const dravshArg pluginAlphaArg0 = {"count", dravshArgInt};
const dravshArg pluginAlphaArg1 = {"label", dravshArgString};
const dravshArg* const pluginAlphaArgs[] = {&pluginAlphaArg0, &pluginAlphaArg1};
const dravshFuncDef pluginAlphaFuncDef = {"pluginAlpha", 2, pluginAlphaArgs};

const dravshArg pluginBetaArg0 = {"words", dravshArgArgv};
const dravshArg* const pluginBetaArgs[] = {&pluginBetaArg0};
const dravshFuncDef pluginBetaFuncDef = {"pluginBeta", 1, pluginBetaArgs};

void pluginAlphaRegister() {
  static int firstTime = 1;
  ++dravshTestPluginCalls[0];
  if (firstTime) {
    firstTime = 0;
    ++dravshTestPluginCalls[1];
    dravshRegister(&pluginAlphaFuncDef, pluginAlpha);
  }
}

void pluginBetaRegister() {
  static int firstTime = 1;
  ++dravshTestPluginCalls[0];
  if (firstTime) {
    firstTime = 0;
    ++dravshTestPluginCalls[1];
    dravshRegister(&pluginBetaFuncDef, pluginBeta);
  }
}

}  // namespace

extern "C" {
TEST_PLUGIN_API void (*pvar_func_pluginAlphaRegister)(void) = pluginAlphaRegister;
TEST_PLUGIN_API void (*pvar_func_pluginBetaRegister)(void) = pluginBetaRegister;
}

// Taken for a pointer, its code would be called as an address and crash the test.
extern "C" TEST_PLUGIN_API void pvar_func_notARegistrar(void) {
  std::abort();
}
