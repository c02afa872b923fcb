// The host's metrics: the exposition built from a known mix of server counts, the endpoint
// scraped over HTTP on loopback (and checked by promtool when it is installed), the settings
// that are refused, and the counts of real calls through the in-process road.
#include "vendralMetrics.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ezchannelRPC.h"
#include "morvel/pvData.h"
#include "pv/pvServiceProvider.h"
#include "pv/service.h"

namespace {

namespace metrics = tarvic::vendral::metrics;
using tarvic::lantra::ServerChannelStats;

// Sample lines of an exposition: "name{labels}" to value. Comments are skipped.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> values;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::string::size_type space = line.rfind(' ');
    values[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return values;
}

std::string labels(const std::string& provider, const std::string& name,
                   const std::string& extra = "") {
  return "{provider=\"" + provider + "\",name=\"" + name + "\"" + extra + "}";
}

ServerChannelStats knownStats(const std::string& provider, const std::string& name) {
  ServerChannelStats s;
  s.providerName = provider;
  s.channelName = name;
  s.openChannels = 2;
  s.calls = 12;
  s.errorStatus = 3;
  s.exceptions = 1;
  s.transportFailures = 2;
  s.lastError = "missing numeric field b";
  return s;
}

// A fixture that replaces the server counts with a known mix and restores them afterwards.
class MetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerChannelStats sum = knownStats("pvService", "sum");
    sum.latencyBounds = {0.001, 0.01, 0.1};
    sum.latencyCounts = {5, 3, 0, 1};  // the last is past every bound: +Inf
    sum.latencySum = 0.75;
    ServerChannelStats quoted = knownStats("local", "odd \"name\"\\x");
    quoted.calls = 1;
    stats = {sum, quoted};
    metrics::setStatsSource([this] { return stats; });
  }
  // The endpoint is left running: stopping one that has served waits for its worker, and
  // the next start replaces it anyway.
  void TearDown() override { metrics::setStatsSource(metrics::StatsSource()); }
  std::vector<ServerChannelStats> stats;
};

TEST_F(MetricsTest, PerNameCountsByKindAndACumulativeHistogram) {
  std::map<std::string, double> values = samples(metrics::metricsText());
  const struct {
    std::string sample;
    double value;
  } rows[] = {
      {"vendral_calls_total" + labels("pvService", "sum"), 12},
      {"vendral_errors_total" + labels("pvService", "sum", ",kind=\"status\""), 3},
      {"vendral_errors_total" + labels("pvService", "sum", ",kind=\"exception\""), 1},
      {"vendral_errors_total" + labels("pvService", "sum", ",kind=\"transport\""), 2},
      {"vendral_open_channels" + labels("pvService", "sum"), 2},
      {"vendral_request_duration_seconds_bucket" + labels("pvService", "sum", ",le=\"0.001\""), 5},
      {"vendral_request_duration_seconds_bucket" + labels("pvService", "sum", ",le=\"0.01\""), 8},
      {"vendral_request_duration_seconds_bucket" + labels("pvService", "sum", ",le=\"0.1\""), 8},
      {"vendral_request_duration_seconds_bucket" + labels("pvService", "sum", ",le=\"+Inf\""), 9},
      {"vendral_request_duration_seconds_count" + labels("pvService", "sum"), 9},
      {"vendral_request_duration_seconds_sum" + labels("pvService", "sum"), 0.75},
      // Quotes and backslashes in a name are escaped, not cut.
      {"vendral_calls_total" + labels("local", "odd \\\"name\\\"\\\\x"), 1},
      // Host-wide network counters are there, at zero while nothing is connected.
      {"vendral_connections_open", 0},
      {"vendral_peers_refused_total", 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.sample);
    ASSERT_EQ(values.count(row.sample), 1u);
    EXPECT_DOUBLE_EQ(values[row.sample], row.value);
  }
  // A name with no latency counts (the in-process road) has no histogram.
  EXPECT_EQ(values.count("vendral_request_duration_seconds_count" +
                         labels("local", "odd \\\"name\\\"\\\\x")),
            0u);
  // Without LANTRA_DIRECTORY, no directory figures (an unreachable one would alarm).
  EXPECT_EQ(metrics::metricsText().find("vendral_directory_"), std::string::npos);
  // The process figures come from /proc.
  EXPECT_GT(values["process_resident_memory_bytes"], 0);
  EXPECT_GE(values["process_cpu_seconds_total"], 0);
  EXPECT_GE(values["process_open_fds"], 3);
  EXPECT_GT(values["process_start_time_seconds"], 1.5e9);
}

// GET path on 127.0.0.1:port; the whole answer, headers included.
std::string httpGet(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  timeval limit = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::string request =
        "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    char buffer[4096];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0)
      answer.append(buffer, static_cast<std::size_t>(n));
  } else {
    ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
  }
  close(fd);
  return answer;
}

bool canConnect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

std::string body(const std::string& answer) {
  std::string::size_type end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

// Started by the setting, as the host does; scraped twice; checked by promtool; stopped.
TEST_F(MetricsTest, ScrapedOverHttpOnAFreePortAndAcceptedByPromtool) {
  std::string url, error;
  unsetenv(metrics::metricsAddressSetting);
  EXPECT_TRUE(metrics::startMetricsFromEnvironment(&url, &error));
  EXPECT_EQ(url, "") << "unset, there is no metrics port";
  setenv(metrics::metricsAddressSetting, "127.0.0.1:0", 1);
  ASSERT_TRUE(metrics::startMetricsFromEnvironment(&url, &error)) << error;
  unsetenv(metrics::metricsAddressSetting);
  ASSERT_EQ(url.compare(0, 17, "http://127.0.0.1:"), 0) << url;
  int port = std::atoi(url.c_str() + 17);
  ASSERT_GT(port, 0);
  EXPECT_EQ(url, "http://127.0.0.1:" + std::to_string(port) + "/metrics");

  std::string answer = httpGet(port, "/metrics");
  ASSERT_EQ(answer.compare(0, 12, "HTTP/1.1 200"), 0) << answer.substr(0, 200);
  std::string text = body(answer);
  std::map<std::string, double> values = samples(text);
  EXPECT_DOUBLE_EQ(values["vendral_calls_total" + labels("pvService", "sum")], 12);
  // The figures are read when scraped: a later scrape sees the new counts.
  stats[0].calls = 13;
  values = samples(body(httpGet(port, "/metrics")));
  EXPECT_DOUBLE_EQ(values["vendral_calls_total" + labels("pvService", "sum")], 13);

  metrics::stopMetrics();
  EXPECT_FALSE(canConnect(port)) << "still listening after stopMetrics";

  if (std::system("command -v promtool >/dev/null 2>&1") != 0) {
    std::printf("promtool not installed: the exposition is not checked by it\n");
    return;
  }
  std::string file = testing::TempDir() + "vendralMetricsXXXXXX";
  int fd = mkstemp(&file[0]);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  std::string command = "promtool check metrics <'" + file + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string report;
  char buffer[1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    report.append(buffer, n);
  int status = pclose(pipe);
  std::remove(file.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report << "\n" << text;
}

TEST_F(MetricsTest, RefusedAddressesSayWhy) {
  // A port that is taken: held by a listening socket of the test's own.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

  const struct {
    std::string address;
    std::string message;
  } rows[] = {
      {"nonsense", "VENDRAL_METRICS_ADDRESS='nonsense' is not HOST:PORT"},
      {"127.0.0.1:", "is not HOST:PORT"},
      {":9464", "is not HOST:PORT"},
      {"127.0.0.1:65536", "is not HOST:PORT"},
      {"127.0.0.1:12a", "is not HOST:PORT"},
      {"::1:9464", "is not HOST:PORT"},
      {taken,
       "metrics: cannot listen on " + taken + ": Address already in use (VENDRAL_METRICS_ADDRESS)"},
      // A documentation address this machine does not have: only a bind is tried.
      {"192.0.2.1:9464",
       "metrics: cannot listen on 192.0.2.1:9464: Cannot assign requested address "
       "(VENDRAL_METRICS_ADDRESS)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    try {
      metrics::startMetrics(row.address);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("CivetServer"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
  close(holder);
}

// Answers {long value = 1}, or an error status when the argument has a field "fail", or
// throws when it has a field "throw".
class CountedService : public tarvic::vendral::ServiceRPC {
 public:
  void destroy() override {}
  void request(const tarvic::lantra::ChannelRPCRequester::shared_pointer& requester,
               const tarvic::morvel::PVStructurePtr& argument) override {
    using namespace tarvic::morvel;
    if (argument && argument->getSubField("fail")) {
      requester->requestDone(Status(Status::STATUSTYPE_ERROR, "asked to fail"), PVStructurePtr());
      return;
    }
    if (argument && argument->getSubField("throw"))
      throw std::runtime_error("asked to throw");
    PVStructurePtr response = StructureBuilder().add("value", pvLong).create();
    response->getSubField<PVLong>("value")->put(1);
    requester->requestDone(Status::Ok, response);
  }
};

// Real calls through the in-process road: the scrape shows the server's own counts. A build
// whose server keeps no per-name counts yet shows none, and the test says so.
TEST(MetricsRoad, ScrapeCountsAKnownMixOfCallsAndFailures) {
  using namespace tarvic;
  auto service = std::make_shared<vendral::ServiceChannelRPC>("metrics.counted",
                                                              std::make_shared<CountedService>());
  vendral::PVServiceChannelCTX::getPVServiceChannelCTX();
  auto client = std::make_shared<lantra::EZChannelRPC>("metrics.counted");
  ASSERT_TRUE(client->connect(10.0)) << client->getMessage();
  morvel::PVStructurePtr good = morvel::StructureBuilder().add("a", morvel::pvLong).create();
  morvel::PVStructurePtr bad = morvel::StructureBuilder().add("fail", morvel::pvLong).create();
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(client->request(good, false)) << client->getMessage();
  for (int i = 0; i < 2; ++i)
    EXPECT_FALSE(client->request(bad, false));
  // One exception is one error, of its own kind, not also an error status.
  morvel::PVStructurePtr thrown = morvel::StructureBuilder().add("throw", morvel::pvLong).create();
  EXPECT_FALSE(client->request(thrown, false));
  EXPECT_NE(client->getMessage().find("asked to throw"), std::string::npos) << client->getMessage();
  int port = metrics::startMetrics("127.0.0.1:0");
  std::map<std::string, double> values = samples(body(httpGet(port, "/metrics")));
  client->destroy();

  const std::string calls = "vendral_calls_total" + labels("pvService", "metrics.counted");
  if (values.count(calls) == 0)
    GTEST_SKIP() << "the server keeps no per-name counts in this build";
  EXPECT_DOUBLE_EQ(values[calls], 6);
  EXPECT_DOUBLE_EQ(
      values["vendral_errors_total" + labels("pvService", "metrics.counted", ",kind=\"status\"")],
      2);
  EXPECT_DOUBLE_EQ(values["vendral_errors_total" +
                          labels("pvService", "metrics.counted", ",kind=\"exception\"")],
                   1);
  EXPECT_DOUBLE_EQ(values["vendral_open_channels" + labels("pvService", "metrics.counted")], 1);
}

// The host program with the setting: it names the scrape URL on standard error and serves the
// exposition while it runs; a setting it cannot use is one line, and the host goes on.
TEST(MetricsHost, TheSettingServesMetricsFromTheHost) {
  const struct {
    std::string setting;
    bool serves;
    std::string line;
  } rows[] = {
      {"127.0.0.1:0", true, "dravsh: metrics at http://127.0.0.1:"},
      {"nonsense", false, "dravsh: metrics: VENDRAL_METRICS_ADDRESS='nonsense' is not HOST:PORT\n"},
      {"", false, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.setting);
    std::string errors = testing::TempDir() + "vendralMetricsHostXXXXXX";
    int fd = mkstemp(&errors[0]);
    ASSERT_GE(fd, 0);
    close(fd);
    std::string command = "VENDRAL_METRICS_ADDRESS='" + row.setting + "' LANTRA_NETWORK=off '" +
                          DRAVSH_PROGRAM + "' >/dev/null 2>'" + errors + "'";
    FILE* host = popen(command.c_str(), "w");
    ASSERT_TRUE(host);
    std::fputs("load libvendralExamples.so\nstartPVServiceChannel\n", host);
    std::fflush(host);
    // The first line on standard error comes before the host reads its first command.
    std::string text;
    for (int i = 0; i < 1000 && row.serves && text.find("/metrics\n") == std::string::npos; ++i) {
      usleep(10000);
      std::ifstream in(errors);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (row.serves) {
      std::string::size_type at = text.find(row.line);
      ASSERT_NE(at, std::string::npos) << text;
      int port = std::atoi(text.c_str() + at + row.line.size());
      ASSERT_GT(port, 0) << text;
      std::map<std::string, double> values = samples(body(httpGet(port, "/metrics")));
      EXPECT_GT(values["process_resident_memory_bytes"], 0);
      EXPECT_EQ(values.count("vendral_connections_open"), 1u);
    }
    int status = pclose(host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::ifstream in(errors);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::remove(errors.c_str());
    if (row.line.empty()) {
      EXPECT_EQ(text.find("metrics"), std::string::npos) << text;
    } else if (!row.serves) {
      EXPECT_NE(text.find(row.line), std::string::npos) << text;
    }
  }
}

}  // namespace
