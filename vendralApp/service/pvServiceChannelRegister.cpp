// The shell commands startPVServiceChannel, stopPVServiceChannel and
// setChannelBaseDebugLevel, with the registrars that the host runs when it loads the library.
#include <cstdio>

#include "dravsh/dravsh.h"
#include "pv/channelBase.h"
#include "pv/pvServiceProvider.h"
#include "pv/vendralExport.h"
#include "registerOnce.h"
#include "tarvic/tarvicThread.h"

using tarvic::lantra::ChannelBaseDebug;
using tarvic::vendral::PVServiceChannelCTX;
using tarvic::vendral::PVServiceChannelCTXPtr;

static const dravshArg setChannelBaseDebugLevelArg0 = {"level", dravshArgInt};
static const dravshArg* const setChannelBaseDebugLevelArgs[1] = {&setChannelBaseDebugLevelArg0};
static const dravshFuncDef setChannelBaseDebugLevelFuncDef = {"setChannelBaseDebugLevel", 1,
                                                              setChannelBaseDebugLevelArgs};

// Creates the server on the first call; its thread registers the factory itself, and the
// pause gives it time to go first. Registering again changes nothing.
extern "C" VENDRAL_API void startPVServiceChannel(const dravshArgBuf* /*args*/) {
  PVServiceChannelCTXPtr ctx = PVServiceChannelCTX::getPVServiceChannelCTX();
  tarvicThreadSleep(0.1);
  ctx->getPVServiceProviderFactory()->registerSelf();
}

// Withdraws the provider from the registry; the server context and its thread keep running.
extern "C" VENDRAL_API void stopPVServiceChannel(const dravshArgBuf* /*args*/) {
  PVServiceChannelCTXPtr ctx = PVServiceChannelCTX::getPVServiceChannelCTX();
  ctx->getPVServiceProviderFactory()->unregisterSelf();
}

extern "C" VENDRAL_API void setChannelBaseDebugLevel(const dravshArgBuf* args) {
  int level = args[0].ival;
  ChannelBaseDebug::setLevel(level);
  std::printf("new level %d\n", level);
}

static void startPVServiceChannelRegister(void) {
  static const dravshFuncDef startPVServiceChannelFuncDef = {"startPVServiceChannel", 0, nullptr};
  static int firstTime = 1;
  tarvic::vendral::registerOnce(firstTime, startPVServiceChannelFuncDef, startPVServiceChannel);
}

static void stopPVServiceChannelRegister(void) {
  static const dravshFuncDef stopPVServiceChannelFuncDef = {"stopPVServiceChannel", 0, nullptr};
  static int firstTime = 1;
  tarvic::vendral::registerOnce(firstTime, stopPVServiceChannelFuncDef, stopPVServiceChannel);
}

static void setChannelBaseDebugLevelRegister(void) {
  static int firstTime = 1;
  tarvic::vendral::registerOnce(firstTime, setChannelBaseDebugLevelFuncDef,
                                setChannelBaseDebugLevel);
}

// The host's loader calls every registrar published under a pvar_func_ name. The block form
// makes these definitions with C linkage.
extern "C" {
VENDRAL_API void (*pvar_func_startPVServiceChannelRegister)(void) = startPVServiceChannelRegister;
VENDRAL_API void (*pvar_func_stopPVServiceChannelRegister)(void) = stopPVServiceChannelRegister;
VENDRAL_API void (*pvar_func_setChannelBaseDebugLevelRegister)(void) =
    setChannelBaseDebugLevelRegister;
}
