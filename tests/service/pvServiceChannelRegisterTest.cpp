// The three shell commands and their registrars, through the host's shell.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "capturedStream.h"
#include "dravsh/dravsh.h"
#include "dravsh/dravshHost.h"
#include "lantra/channelAccess.h"
#include "pv/channelBase.h"
#include "pv/pvServiceProvider.h"
#include "tarvic/tarvicThread.h"

extern "C" {
// Declared by hand with C linkage, so the linker matches these by name alone; a changed parameter
// list would still link.
void startPVServiceChannel(const dravshArgBuf* args);
void stopPVServiceChannel(const dravshArgBuf* args);
void setChannelBaseDebugLevel(const dravshArgBuf* args);
extern void (*pvar_func_startPVServiceChannelRegister)(void);
extern void (*pvar_func_stopPVServiceChannelRegister)(void);
extern void (*pvar_func_setChannelBaseDebugLevelRegister)(void);
}

namespace servicetest {
namespace {

using tarvic::lantra::ChannelBaseDebug;
using tarvic::lantra::getChannelAccess;
using tarvic::vendral::PVServiceChannelCTX;
using tarvic::vendral::PVServiceProvider;

// Compares pointers, so a different provider entered under the same name counts as not served.
bool served() {
  return getChannelAccess()->getProvider("pvService") == PVServiceProvider::getPVServiceProvider();
}

// Never reset, so the check for 1 below counts every call in the process.
int rivalCalls = 0;
void rival(const dravshArgBuf*) {
  ++rivalCalls;
}

TEST(PVServiceChannelRegisterTest, RegistrarsEnterTheirCommandsOnce) {
  void (*registrars[])(void) = {pvar_func_startPVServiceChannelRegister,
                                pvar_func_stopPVServiceChannelRegister,
                                pvar_func_setChannelBaseDebugLevelRegister};
  const char* names[] = {"startPVServiceChannel", "stopPVServiceChannel",
                         "setChannelBaseDebugLevel"};
  for (auto registrar : registrars)
    registrar();
  std::vector<std::string> commands = dravshCommandNames();
  for (const char* name : names) {
    // The elements are std::string, so the comparison with name is by characters, not by address.
    EXPECT_NE(std::find(commands.begin(), commands.end(), name), commands.end()) << name;
  }
  std::string usage;
  ASSERT_TRUE(dravshCommandUsage("setChannelBaseDebugLevel", &usage));
  EXPECT_NE(usage.find("level"), std::string::npos) << usage;

  // A rival takes over the name; the registrar's second call must not take it back.
  static const dravshArg arg = {"level", dravshArgInt};
  // Static storage keeps the definition and its argument table valid after the test ends; nothing
  // here withdraws the rival again.
  static const dravshArg* const args[] = {&arg};
  static const dravshFuncDef rivalDefWithArg = {"setChannelBaseDebugLevel", 1, args};
  dravshRegister(&rivalDefWithArg, rival);
  pvar_func_setChannelBaseDebugLevelRegister();
  EXPECT_TRUE(dravshExecute("setChannelBaseDebugLevel 4"));
  EXPECT_EQ(rivalCalls, 1) << "the registrar registered its command a second time";
  // Had the registrar taken the name back, the command line above would have set the level to 4.
  // The check relies on the level being 0 beforehand.
  EXPECT_EQ(ChannelBaseDebug::getLevel(), 0);
}

TEST(PVServiceChannelRegisterTest, SetChannelBaseDebugLevelSetsAndPrintsTheLevel) {
  const int levels[] = {2, 0, -3};
  for (int level : levels) {
    SCOPED_TRACE(level);
    dravshArgBuf arg;
    arg.ival = level;
    CapturedStream output(STDOUT_FILENO);
    setChannelBaseDebugLevel(&arg);
    EXPECT_EQ(output.finish(), "new level " + std::to_string(level) + "\n");
    EXPECT_EQ(ChannelBaseDebug::getLevel(), level);
  }
  ChannelBaseDebug::setLevel(0);
}

// start registers the factory (the thread or the command, once), stop withdraws it, and a
// later start enters it again; the server and its thread stay the same throughout.
TEST(PVServiceChannelRegisterTest, StartStopStartSwitchesTheRegistrationOnly) {
  CapturedStream output(STDOUT_FILENO);
  startPVServiceChannel(nullptr);
  EXPECT_TRUE(served());
  auto ctx = PVServiceChannelCTX::getPVServiceChannelCTX();
  startPVServiceChannel(nullptr);
  EXPECT_TRUE(served());

  const struct {
    void (*command)(const dravshArgBuf*);
    bool servedAfter;
  } steps[] = {{stopPVServiceChannel, false},
               {stopPVServiceChannel, false},
               {startPVServiceChannel, true},
               {stopPVServiceChannel, false},
               {startPVServiceChannel, true}};
  for (const auto& step : steps) {
    step.command(nullptr);
    EXPECT_EQ(served(), step.servedAfter);
  }
  EXPECT_EQ(output.finish(), "") << "the commands print nothing";
  EXPECT_EQ(PVServiceChannelCTX::getPVServiceChannelCTX(), ctx);
  EXPECT_EQ(tarvicThreadStartCount("pvServiceChannel"), 1u);
}

// The same through the shell's own command line.
TEST(PVServiceChannelRegisterTest, CommandsRunFromTheShell) {
  // Lets this test run alone; after the first test both names are already entered.
  pvar_func_startPVServiceChannelRegister();
  pvar_func_stopPVServiceChannelRegister();
  ASSERT_TRUE(dravshExecute("startPVServiceChannel"));
  EXPECT_TRUE(served());
  ASSERT_TRUE(dravshExecute("stopPVServiceChannel"));
  EXPECT_FALSE(served());
  ASSERT_TRUE(dravshExecute("startPVServiceChannel"));
  EXPECT_TRUE(served());
  // The count covers the whole process, so it is 1 whether or not an earlier test started the
  // thread.
  EXPECT_EQ(tarvicThreadStartCount("pvServiceChannel"), 1u);
}

}  // namespace
}  // namespace servicetest
