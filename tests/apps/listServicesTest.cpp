// The operator view: the table that listServices and listLocal print, built from plain values,
// and the two commands in a host run with a name published twice.
#include "listServices.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace {

using tarvic::lantra::ListenAddress;
using tarvic::lantra::ServerChannelStats;
using tarvic::vendral::cli::formatView;
using tarvic::vendral::cli::groupByName;
using tarvic::vendral::cli::ListedName;
using tarvic::vendral::cli::ServiceView;
using tarvic::vendral::cli::whereServed;

// Splits a table line at runs of two or more blanks, the column gaps.
std::vector<std::string> columns(const std::string& line) {
  std::vector<std::string> cells;
  std::string cell;
  std::size_t blanks = 0;
  for (char c : line) {
    if (c == ' ') {
      ++blanks;
      continue;
    }
    if (blanks >= 2 || (blanks == 1 && cell.empty())) {
      cells.push_back(cell);
      cell.clear();
    } else if (blanks == 1) {
      cell += ' ';
    }
    blanks = 0;
    cell += c;
  }
  cells.push_back(cell);
  return cells;
}

TEST(ListServicesTable, WhereIsTheListeningAddressOrInProcess) {
  const struct {
    const char* address;
    int port;
    const char* where;
  } rows[] = {{"", 0, "in process"},
              {"127.0.0.1", 0, "in process"},
              {"127.0.0.1", 7311, "127.0.0.1:7311"},
              {"::1", 40001, "[::1]:40001"},
              {"0.0.0.0", 1, "0.0.0.0:1"}};
  for (const auto& row : rows) {
    ListenAddress address;
    address.address = row.address;
    address.port = row.port;
    EXPECT_EQ(whereServed(address), row.where) << row.address << " " << row.port;
  }
}

TEST(ListServicesTable, ListingsAreGroupedByNameInFirstAppearance) {
  auto names = groupByName({{"b", 1}, {"a", 2}, {"b", 3}, {"c", 4}, {"b", 7}});
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0].name, "b");
  EXPECT_EQ(names[0].listings, (std::vector<std::uint64_t>{1, 3, 7}));
  EXPECT_EQ(names[1].name, "a");
  EXPECT_EQ(names[2].name, "c");
  EXPECT_TRUE(groupByName({}).empty());
}

ServerChannelStats stats(const std::string& provider, const std::string& name, std::uint64_t open,
                         std::uint64_t calls, std::uint64_t status, std::uint64_t exceptions,
                         std::uint64_t transport, const std::string& lastError) {
  ServerChannelStats s;
  s.providerName = provider;
  s.channelName = name;
  s.openChannels = open;
  s.calls = calls;
  s.errorStatus = status;
  s.exceptions = exceptions;
  s.transportFailures = transport;
  s.lastError = lastError;
  return s;
}

ListedName listed(const std::string& name, std::vector<std::uint64_t> listings, bool known,
                  std::uint64_t open) {
  ListedName n;
  n.name = name;
  n.listings = std::move(listings);
  n.openChannelsKnown = known;
  n.openChannels = open;
  return n;
}

// One row per case: what the provider lists and the server counted, and the cells shown.
TEST(ListServicesTable, OneAlignedLinePerNameWithTheServersCounts) {
  ServiceView view;
  view.providerName = "pvService";
  view.listedAs = "PUBLISHED";
  view.served = true;
  view.address.address = "127.0.0.1";
  view.address.port = 7311;
  view.names = {listed("sum", {1, 4}, true, 2), listed("echo", {2}, true, 0),
                listed("quiet", {3}, false, 0), listed("fresh", {5}, false, 0)};
  view.stats = {stats("pvService", "sum", 9, 10, 2, 1, 1, "missing numeric field b"),
                stats("pvService", "quiet", 3, 4, 0, 0, 0, ""),
                // Another provider's counts under the same name are not this view's.
                stats("local", "echo", 5, 50, 5, 0, 0, "from local")};
  const std::vector<std::vector<std::string>> expected = {
      {"NAME", "SERVED", "WHERE", "CHANNELS", "CALLS", "ERRORS", "PUBLISHED", "LAST ERROR"},
      // The provider's own channel count wins over the server's; errors of all kinds add up.
      {"sum", "yes", "127.0.0.1:7311", "2", "10", "4", "2 times, #1 answers (not #4)",
       "missing numeric field b"},
      {"echo", "yes", "127.0.0.1:7311", "0", "0", "0", "once", "-"},
      {"quiet", "yes", "127.0.0.1:7311", "3", "4", "0", "once", "-"},
      {"fresh", "yes", "127.0.0.1:7311", "0", "0", "0", "once", "-"}};
  std::vector<std::string> lines = formatView(view);
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(columns(lines[i]), expected[i]);
    // Aligned: every line's second column starts where the header's does.
    EXPECT_EQ(lines[i].find(expected[i][1], expected[i][0].size()), lines[0].find("SERVED"));
  }

  view.served = false;
  view.names = {listed("sum", {1, 4, 6}, true, 0)};
  lines = formatView(view);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(columns(lines[1]), (std::vector<std::string>{"sum", "no", "-", "0", "10", "4",
                                                         "3 times, #1 answers (not #4, #6)",
                                                         "missing numeric field b"}));
}

// A host run: the examples publish "sum" and "echo", the test plug-in "sum" again and
// "silent" and "thrower"; the local server gets "sum" registered twice. A script with failing
// commands ends the host with status 1.
std::string runHost(const std::string& input, const std::string& settings = "LANTRA_NETWORK=off",
                    int exitStatus = 0) {
  std::string script = testing::TempDir() + "listServicesTestXXXXXX";
  int fd = mkstemp(&script[0]);
  EXPECT_GE(fd, 0);
  FILE* file = fdopen(fd, "w");
  std::fputs(input.c_str(), file);
  std::fclose(file);
  std::string command = settings + " '" + DRAVSH_PROGRAM + "' <'" + script + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    output.append(buffer, n);
  int status = pclose(pipe);
  std::remove(script.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == exitStatus) << output;
  return output;
}

// The table lines of the output whose first cell is name.
std::vector<std::vector<std::string>> rowsNamed(const std::string& output,
                                                const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> cells = columns(line);
    if (cells.size() == 8 && cells[0] == name)
      rows.push_back(cells);
  }
  return rows;
}

TEST(ListServicesHost, ShowsPublishedNamesServedStateAndTheAnsweringListing) {
  std::string output = runHost(
      "load libvendralExamples.so\nload libvendralTools.so\nload " LIST_SERVICES_TEST_PLUGIN
      "\nlistServices\nlistLocal\nstartPVServiceChannel\nrpcCall sum a=1 b=2\nlistServices\n"
      "startChannelProviderLocal\nlocalRegister sum\nlocalRegister sum\nlocalRegister echo\n"
      "listLocal\n");
  // Before and after startPVServiceChannel: the same names, first not served, then served
  // in process (no listening port) with the earlier "sum" answering.
  const struct {
    const char* name;
    const char* published;
  } names[] = {{"sum", "2 times, #1 answers (not #3)"}, {"echo", "once"}, {"silent", "once"}};
  for (const auto& name : names) {
    SCOPED_TRACE(name.name);
    auto rows = rowsNamed(output, name.name);
    ASSERT_GE(rows.size(), 2u) << output;
    EXPECT_EQ(rows[0][1], "no");
    EXPECT_EQ(rows[0][2], "-");
    EXPECT_EQ(rows[0][3], "0");
    EXPECT_EQ(rows[0][6], name.published);
    EXPECT_EQ(rows[1][1], "yes");
    EXPECT_EQ(rows[1][2], "in process");
    EXPECT_EQ(rows[1][6], name.published);
  }
  // The example "sum", not the silent one, answered.
  EXPECT_NE(output.find("double value 3"), std::string::npos) << output;
  EXPECT_NE(output.find("\"local\" is not served (startChannelProviderLocal starts it)\n"),
            std::string::npos)
      << output;
  auto sumRows = rowsNamed(output, "sum");
  ASSERT_EQ(sumRows.size(), 3u) << output;
  EXPECT_EQ(sumRows[2][1], "yes");
  EXPECT_EQ(sumRows[2][6], "2 times, #1 answers (not #2)");
  auto echoRows = rowsNamed(output, "echo");
  ASSERT_EQ(echoRows.size(), 3u) << output;
  EXPECT_EQ(echoRows[2][6], "once");
  EXPECT_EQ(rowsNamed(output, "silent").size(), 2u) << "listLocal shows a name not registered";
  EXPECT_NE(output.find("REGISTERED"), std::string::npos) << output;
}

// After calls that answered, failed, threw and timed out, the figures are true at once: every
// channel that rpcCall closed is closed, and one exception is one error. In process and
// over loopback.
TEST(ListServicesHost, FiguresAfterFinishedCallsAreTrue) {
  const char* const settings[] = {
      "LANTRA_NETWORK=off",
      "LANTRA_SERVER_ADDRESS=127.0.0.1 LANTRA_SERVER_PORT=0 LANTRA_SEARCH_ADDRESSES=127.0.0.1 "
      "LANTRA_SERVERS="};
  for (const char* setting : settings) {
    SCOPED_TRACE(setting);
    std::string output = runHost(
        "load libvendralExamples.so\nload libvendralTools.so\nload " LIST_SERVICES_TEST_PLUGIN
        "\nstartPVServiceChannel\nrpcCall sum a=1 b=2\nrpcCall sum a=1\nrpcCall thrower\n"
        "rpcCall -t 0.2 silent\nlistServices\n",
        setting, 1);
    const struct {
      const char* name;
      const char* calls;
      const char* errors;
      const char* lastError;
    } rows[] = {{"sum", "2", "1", "sum: missing numeric field b"},
                {"thrower", "1", "1", "service failed: thrown on purpose"},
                {"silent", "1", "0", "-"},
                {"echo", "0", "0", "-"}};
    for (const auto& row : rows) {
      SCOPED_TRACE(row.name);
      auto found = rowsNamed(output, row.name);
      ASSERT_EQ(found.size(), 1u) << output;
      EXPECT_EQ(found[0][3], "0") << "a closed channel shown open";
      EXPECT_EQ(found[0][4], row.calls);
      EXPECT_EQ(found[0][5], row.errors);
      EXPECT_EQ(found[0][7], row.lastError);
    }
  }
}

// listLocal follows the local server through its life: not served before the start, starting
// or served (never "not served") from the start on, while a second start says it runs, served
// once its provider is registered, and not served again after the stop.
TEST(ListServicesHost, ListLocalFollowsTheLocalServer) {
  std::string output = runHost(
      "load libvendralTools.so\nload " LIST_SERVICES_TEST_PLUGIN
      "\nlistLocal\nstartChannelProviderLocal\nlistLocal\nstartChannelProviderLocal\nlistLocal\n"
      "localRegister sum\nlistLocal\nstopChannelProviderLocal\nlistLocal\n");
  const std::string notServed = "\"local\" is not served (startChannelProviderLocal starts it)";
  const std::string starting = "\"local\" is starting";
  const std::string empty = "no names are registered with \"local\"";
  std::vector<std::string> lines;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    // The table's own lines are looked at below.
    if (line.compare(0, 4, "NAME") != 0 && line.compare(0, 4, "sum ") != 0)
      lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 6u) << output;
  EXPECT_EQ(lines[0], notServed);
  for (int i : {1, 3}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(lines[i] == starting || lines[i] == empty) << lines[i];
  }
  EXPECT_EQ(lines[2], "server already started");
  EXPECT_EQ(lines[4], "stopLantraServer");
  EXPECT_EQ(lines[5], notServed);
  auto rows = rowsNamed(output, "sum");
  ASSERT_EQ(rows.size(), 1u) << output;
  EXPECT_EQ(rows[0][1], "yes");
  EXPECT_EQ(rows[0][6], "once");
  // The stop's own line comes after the table, and nothing else is printed.
  EXPECT_LT(output.find("REGISTERED"), output.find("stopLantraServer")) << output;
}

// Served on the network (loopback, a free port), WHERE is the address the host says it listens
// on; a build without the network listens nowhere and says "in process".
TEST(ListServicesHost, WhereIsTheAddressTheHostListensOn) {
  std::string output = runHost(
      "load libvendralExamples.so\nload libvendralTools.so\nstartPVServiceChannel\n"
      "rpcCall sum a=1 b=2\nlistServices\n",
      "LANTRA_SERVER_ADDRESS=127.0.0.1 LANTRA_SERVER_PORT=0 "
      "LANTRA_SEARCH_ADDRESSES=127.0.0.1 LANTRA_SERVERS=");
  std::string where = "in process";
  const std::string listening = "lantra: listening on ";
  std::string::size_type at = output.find(listening);
  if (at != std::string::npos) {
    at += listening.size();
    where = output.substr(at, output.find('\n', at) - at);
  }
  auto rows = rowsNamed(output, "sum");
  ASSERT_EQ(rows.size(), 1u) << output;
  EXPECT_EQ(rows[0][1], "yes");
  EXPECT_EQ(rows[0][2], where) << output;
}

}  // namespace
