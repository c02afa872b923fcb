// The operator's way out of a call that never comes back: at the host's prompt, with a service
// that does not answer in time, `rpcCall -t` gives the prompt back with one line, Ctrl-C ends a
// waiting rpcCall, and neither ends the host.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "hostSession.h"

namespace {

TEST(StuckCall, TimeOutAndCtrlCReturnToThePromptAndTheHostLivesOn) {
  HostSession host;
  ASSERT_TRUE(host.start(DRAVSH_PROGRAM, {"-l", "libvendralTools.so", "-l", FAULT_SERVICES_PLUGIN},
                         {"TERM=dumb", "DRAVSH_HISTORY=off", "LANTRA_NETWORK=off"},
                         HostSession::Input::Terminal));
  ASSERT_TRUE(host.waitFor("dravsh> ", 30)) << host.shown();
  host.type("startPVServiceChannel\n");

  // faultSlow holds the answer for a minute: -t 1 ends the call, whatever the service does.
  std::size_t mark = host.shown().size();
  const auto start = std::chrono::steady_clock::now();
  host.type("rpcCall -t 1 faultSlow delayMs=60000\n");
  ASSERT_TRUE(
      host.waitFor("dravsh: rpcCall: failed: no answer from faultSlow within 1 s", 30, mark))
      << host.shown();
  ASSERT_TRUE(host.waitFor("dravsh> ", 30, mark)) << host.shown();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  // Without -t the call would wait its 5 s: Ctrl-C ends it at once with one line.
  mark = host.shown().size();
  host.type("rpcCall faultSlow delayMs=60000\n");
  ASSERT_TRUE(host.waitFor("faultSlow: request", 30, mark)) << host.shown();
  host.type("\x03");
  ASSERT_TRUE(host.waitFor("dravsh: rpcCall: failed: faultSlow: interrupted", 30, mark))
      << host.shown();
  ASSERT_TRUE(host.waitFor("dravsh> ", 30, mark)) << host.shown();

  // The host still serves.
  mark = host.shown().size();
  host.type("rpcCall faultSlow delayMs=0 tag=7\n");
  ASSERT_TRUE(host.waitFor("tag 7", 30, mark)) << host.shown();
  host.type("exit\n");
  EXPECT_EQ(host.waitExit(30), 0) << host.shown();
}

}  // namespace
