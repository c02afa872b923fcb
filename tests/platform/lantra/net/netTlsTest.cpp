// TLS on the TCP transport, between processes of their own: a test host serving Techo with
// the host's settings, and the vendral command-line client with the client's, since the
// settings are read once per process. Credentials are made fresh for each test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "hostProcess.h"
#include "tlsTestCredentials.h"

namespace {

using nettest::HostProcess;
using nettest::TlsCredentials;
typedef std::map<std::string, std::string> Settings;
typedef std::chrono::steady_clock Clock;

const int kExitRefused = 4;

Settings merged(Settings base, const Settings& more) {
  for (const auto& entry : more)
    base[entry.first] = entry.second;
  return base;
}

// The lines of text that contain word.
std::vector<std::string> linesWith(const std::string& text, const std::string& word) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (line.find(word) != std::string::npos)
      lines.push_back(line);
  return lines;
}

class NetTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { nettest::useOwnPorts(1.0); }

  // A host with TLS on, its own certificate, and the CA that signs its clients.
  Settings tlsHost(const TlsCredentials::Pair& pair, bool verifyClient) {
    return {{"LANTRA_TLS", "on"},
            {"LANTRA_TLS_CERT", pair.cert},
            {"LANTRA_TLS_KEY", pair.key},
            {"LANTRA_TLS_CA", pki.caFile},
            {"LANTRA_TLS_VERIFY_CLIENT", verifyClient ? "on" : "off"}};
  }
  // A client with TLS on that trusts the CA, with a certificate of its own when given.
  Settings tlsClient(const TlsCredentials::Pair* pair = nullptr) {
    Settings settings{{"LANTRA_TLS", "on"}, {"LANTRA_TLS_CA", pki.caFile}};
    if (pair != nullptr) {
      settings["LANTRA_TLS_CERT"] = pair->cert;
      settings["LANTRA_TLS_KEY"] = pair->key;
    }
    return settings;
  }

  int startHost(HostProcess& host, const Settings& settings) {
    EXPECT_TRUE(host.start(NET_TEST_HOST_PROGRAM, {"T"}, settings));
    const int port = host.waitListening();
    EXPECT_GT(port, 0) << host.seen();
    return port;
  }

  struct Run {
    int status = -1;
    std::string output;
    double seconds = 0;
  };
  // vendral call Techo ARGS against the host at server:port, with the client's settings.
  Run call(int port, const Settings& settings, const std::vector<std::string>& args = {"a=1"},
           const std::string& server = "127.0.0.1") {
    HostProcess client;
    std::vector<std::string> words{"call", "--timeout=20", "Techo"};
    words.insert(words.end(), args.begin(), args.end());
    const Clock::time_point start = Clock::now();
    Run run;
    if (!client.start(VENDRAL_PROGRAM, words,
                      merged(settings, {{"LANTRA_SERVERS", server + ":" + std::to_string(port)}})))
      return run;
    // Read to the end while it runs: a large answer would fill the pipe.
    client.waitFor(std::string(1, '\0'), 40);
    run.status = client.finish(40);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.output = client.seen();
    return run;
  }

  // The channels the host's provider has created: none means no service code ran.
  int channelsCreated(HostProcess& host) {
    host.send("count");
    const std::string line = host.waitFor("channels created", 10);
    return line.empty() ? -1 : std::atoi(line.c_str() + line.rfind(' ') + 1);
  }

  TlsCredentials pki;
};

TEST_F(NetTlsTest, CallsGoOverTlsAndMutualTlsNamesTheClientToTheAccessRules) {
  const std::string rules = pki.write("access", "allow operator T*\n");
  const std::string big(100000, 'x');
  struct Case {
    const char* what;
    Settings host;
    Settings client;
    std::vector<std::string> args;
    std::string answer;
    std::string server = "127.0.0.1";
  } cases[] = {
      {"host certificate only", tlsHost(pki.host, false), tlsClient(), {"a=1"}, "1"},
      {"host checked by name",
       tlsHost(pki.host, false),
       merged(tlsClient(), {{"LANTRA_TLS_SERVER_NAME", "host.test"}}),
       {"a=1"},
       "1"},
      // Larger than many TLS records, both ways.
      {"a large argument", tlsHost(pki.host, false), tlsClient(), {"s=" + big}, big},
      {"mutual TLS with an access rule",
       merged(tlsHost(pki.host, true), {{"LANTRA_ACCESS_FILE", rules}}),
       tlsClient(&pki.client),
       {"a=1"},
       "1"},
      // The host is checked against its certificate's ::1 entry.
      {"over IPv6",
       merged(tlsHost(pki.host, true), {{"LANTRA_SERVER_ADDRESS", "::1"}}),
       tlsClient(&pki.client),
       {"a=1"},
       "1",
       "[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostProcess host;
    const int port = startHost(host, c.host);
    ASSERT_GT(port, 0);
    const Run run = call(port, c.client, c.args, c.server);
    EXPECT_EQ(run.status, 0) << run.output << host.seen();
    EXPECT_NE(run.output.find(c.answer), std::string::npos) << run.output.substr(0, 300);
    EXPECT_EQ(channelsCreated(host), 1) << host.seen();
    EXPECT_EQ(host.finish(), 0) << host.seen();
    EXPECT_TRUE(linesWith(host.seen(), "refused").empty()) << host.seen();
  }
}

TEST_F(NetTlsTest, BadCredentialsAreRefusedWithAClearErrorAndOneHostLineEach) {
  const std::string rules = pki.write("access", "allow operator *\n");
  const Settings plain{{"LANTRA_TLS", "off"}};
  struct Case {
    const char* what;
    Settings host;
    Settings client;
    std::string clientSays;  // in the client's error
    std::string hostSays;    // in the host's one line for the peer
  } cases[] = {
      {"no client certificate where one is required", tlsHost(pki.host, true), tlsClient(),
       "TLS: tlsv13 alert certificate required",
       "TLS handshake failed: peer did not return a certificate"},
      {"a host certificate from an unknown CA", tlsHost(pki.strangerHost, false), tlsClient(),
       "TLS: certificate verify failed: unable to get local issuer certificate",
       "TLS handshake failed: tlsv1 alert unknown ca"},
      {"a client certificate from an unknown CA", tlsHost(pki.host, true),
       tlsClient(&pki.strangerClient), "TLS: tlsv1 alert unknown ca",
       "certificate verify failed: unable to get local issuer certificate (certificate of "
       "operator)"},
      {"an expired client certificate", tlsHost(pki.host, true), tlsClient(&pki.expired),
       "TLS: sslv3 alert certificate expired",
       "certificate verify failed: certificate has expired (certificate of operator)"},
      {"an expired host certificate", tlsHost(pki.expiredHost, false), tlsClient(),
       "TLS: certificate verify failed: certificate has expired",
       "TLS handshake failed: sslv3 alert certificate expired"},
      {"a wrong host name", tlsHost(pki.host, false),
       merged(tlsClient(), {{"LANTRA_TLS_SERVER_NAME", "other.test"}}),
       "TLS: certificate verify failed: hostname mismatch",
       "TLS handshake failed: sslv3 alert bad certificate"},
      {"a plain client to a TLS host", tlsHost(pki.host, false), plain,
       "TLS required: this host speaks TLS only", "plain frames, and this host speaks TLS only"},
      {"a TLS client to a plain host", plain, tlsClient(),
       "TLS: the host does not speak TLS (it answered in plain frames)",
       "a TLS client on this plain port (LANTRA_TLS is off here)"},
      {"an identity the access rules refuse",
       merged(tlsHost(pki.host, true), {{"LANTRA_ACCESS_FILE", rules}}), tlsClient(&pki.intruder),
       "access denied", "access denied to channel 'Techo' for certificate 'intruder'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostProcess host;
    const int port = startHost(host, c.host);
    ASSERT_GT(port, 0);
    const Run run = call(port, c.client);
    EXPECT_EQ(run.status, kExitRefused) << run.output;
    EXPECT_NE(run.output.find(c.clientSays), std::string::npos) << run.output;
    if (c.clientSays.compare(0, 3, "TLS") == 0) {
      // One line says it, not the library's and the command's both.
      EXPECT_EQ(linesWith(run.output, "(host 127.0.0.1:" + std::to_string(port) + ")").size(), 1u)
          << run.output;
    }
    // At once, not at the end of the call's time-out.
    EXPECT_LT(run.seconds, 15) << run.output;
    EXPECT_EQ(channelsCreated(host), 0) << host.seen();
    EXPECT_EQ(host.finish(), 0) << host.seen();
    // One line for each refused connection, each naming its peer; never a key. An access
    // refusal is one line for each channel creation, and a client may ask again on the same
    // connection while search answers still come in.
    const std::vector<std::string> lines = linesWith(host.seen(), c.hostSays);
    EXPECT_GE(lines.size(), 1u) << host.seen();
    std::set<std::string> peers;
    for (const std::string& line : lines) {
      const std::string::size_type at = line.find("127.0.0.1:");
      ASSERT_NE(at, std::string::npos) << line;
      peers.insert(line.substr(at, line.find_first_of(" :", at + 10) - at));
    }
    if (c.clientSays != "access denied") {
      EXPECT_EQ(peers.size(), lines.size()) << host.seen();
    }
    for (const std::string* text : {&host.seen(), &run.output})
      EXPECT_EQ(text->find("PRIVATE KEY"), std::string::npos) << *text;
  }
}

// A client program's EZChannelRPC hears why a host refused it: its connect still ends at its
// time-out, and then getMessage() says why instead of nothing.
TEST_F(NetTlsTest, AnEZChannelRPCRefusedByAHostSaysWhy) {
  const std::string rules = pki.write("access", "allow operator *\n");
  struct Case {
    const char* what;
    Settings host;
    Settings client;
    std::string says;
  } cases[] = {
      {"no client certificate where one is required", tlsHost(pki.host, true), tlsClient(),
       "not connected: error TLS: tlsv13 alert certificate required (host 127.0.0.1:"},
      {"a plain client to a TLS host",
       tlsHost(pki.host, false),
       {{"LANTRA_TLS", "off"}},
       "not connected: error TLS required: this host speaks TLS only (host 127.0.0.1:"},
      {"an identity the access rules refuse",
       merged(tlsHost(pki.host, true), {{"LANTRA_ACCESS_FILE", rules}}), tlsClient(&pki.intruder),
       "not connected: error access denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostProcess host;
    const int port = startHost(host, c.host);
    ASSERT_GT(port, 0);
    HostProcess client;
    ASSERT_TRUE(
        client.start(NET_TEST_CLIENT_PROGRAM, {"Techo", "2"},
                     merged(c.client, {{"LANTRA_SERVERS", "127.0.0.1:" + std::to_string(port)}})));
    EXPECT_NE(client.waitFor("not connected", 30), "") << client.seen();
    EXPECT_EQ(client.finish(30), 1) << client.seen();
    EXPECT_NE(client.seen().find(c.says), std::string::npos) << client.seen();
    EXPECT_EQ(channelsCreated(host), 0) << host.seen();
    EXPECT_EQ(host.finish(), 0) << host.seen();
  }
}

TEST_F(NetTlsTest, UnusableCredentialsAreOneLineAndNoPort) {
  struct Case {
    const char* what;
    Settings settings;
    std::string says;
  } cases[] = {
      {"no certificate named",
       {{"LANTRA_TLS_CERT", ""}},
       "needs LANTRA_TLS_CERT and LANTRA_TLS_KEY"},
      {"a certificate file missing",
       {{"LANTRA_TLS_CERT", pki.missing()}},
       "TLS: cannot use LANTRA_TLS_CERT=" + pki.missing()},
      {"a key file missing", {{"LANTRA_TLS_KEY", pki.missing()}}, "cannot use LANTRA_TLS_KEY="},
      {"the key of another certificate",
       {{"LANTRA_TLS_KEY", pki.client.key}},
       "cannot use LANTRA_TLS_KEY=" + pki.client.key},
      {"a CA file missing", {{"LANTRA_TLS_CA", pki.missing()}}, "cannot use LANTRA_TLS_CA="},
      {"no CA to check clients with", {{"LANTRA_TLS_CA", ""}}, "needs LANTRA_TLS_CA"},
      // A slip in the switch never serves in the clear.
      {"LANTRA_TLS neither on nor off",
       {{"LANTRA_TLS", "yes"}, {"LANTRA_TLS_CERT", ""}},
       "needs LANTRA_TLS_CERT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HostProcess host;
    ASSERT_TRUE(
        host.start(NET_TEST_HOST_PROGRAM, {"T"}, merged(tlsHost(pki.host, true), c.settings)));
    const std::string line = host.waitFor("listening", 30);
    EXPECT_NE(line.find("not listening: cannot listen: "), std::string::npos) << host.seen();
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    EXPECT_EQ(host.finish(), 0) << host.seen();
  }
}

TEST_F(NetTlsTest, SilentPeerIsDroppedAfterTheFrameTimeOutWithoutAHandshake) {
  HostProcess host;
  const int port =
      startHost(host, merged(tlsHost(pki.host, false), {{"LANTRA_FRAME_TIMEOUT_S", "0.5"}}));
  ASSERT_GT(port, 0);
  const int fd = nettest::connectLoopback(port);
  ASSERT_GE(fd, 0);
  const Clock::time_point start = Clock::now();
  // The host says nothing before the client's first handshake record: the next read is the end.
  pollfd wait{fd, POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, 20000), 1);
  char byte;
  EXPECT_LE(read(fd, &byte, 1), 0);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  close(fd);
  EXPECT_GE(seconds, 0.45);
  EXPECT_LE(seconds, 0.5 + 5);
  EXPECT_EQ(host.finish(), 0) << host.seen();
  EXPECT_EQ(linesWith(host.seen(), "TLS handshake not done within LANTRA_FRAME_TIMEOUT_S").size(),
            1u)
      << host.seen();
}

}  // namespace
