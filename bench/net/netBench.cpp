// Loopback round trips between two processes, the same way for every peer: raw TCP (the
// reference), ZeroMQ REQ/REP and DEALER/ROUTER, gRPC's unary call, vendral through
// EZChannelRPC to a served ServiceRPC, and vendral again with TLS. A 64 B request with 64 B
// and 64 KiB answers, 1 and 8 clients (threads of one client process). For each: p50
// latency, throughput and CPU per request (server and client process), each with its ratio to
// raw TCP, beside the machine's thread hand-off cost. Every figure is the median over the
// repetitions, and every ratio the median of ratios taken within one repetition.
//   netBench [--reps N] [--seconds S] [--slices N] [--quick] [--lines raw,vendral,...]
//            [SECONDS]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "benchSockets.h"
#include "child.h"
#include "handoff.h"
#include "peer.h"
#include "tlsTestCredentials.h"

namespace netbench {

namespace {

typedef std::vector<std::pair<std::string, std::string>> Environment;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "netBench: %s\n", why.c_str());
  std::fflush(stdout);
  // The children end with their input.
  std::_Exit(1);
}

std::vector<Peer> builtPeers() {
  std::vector<Peer> peers{rawPeer()};
#ifdef NETBENCH_WITH_ZMQ
  peers.push_back(zmqReqPeer());
  peers.push_back(zmqDealerPeer());
#endif
#ifdef NETBENCH_WITH_GRPC
  peers.push_back(grpcPeer());
#endif
  peers.push_back(vendralPeer());
  return peers;
}

// A server or client process of one line, run from this program's own file.
class Child {
 public:
  Child(const std::vector<std::string>& arguments, const Environment& environment) {
    int input[2], replies[2];
    // Close-on-exec, so that the children started later do not hold this one's input open.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(replies, O_CLOEXEC) != 0)
      fail("no pipe");
    pid_ = fork();
    if (pid_ < 0)
      fail("cannot fork");
    if (pid_ == 0) {
      dup2(input[0], 0);
      dup2(replies[1], kReplyFd);
      for (int fd : {input[0], input[1], replies[0], replies[1]})
        if (fd != 0 && fd != kReplyFd)
          close(fd);
      for (const auto& setting : environment)
        setenv(setting.first.c_str(), setting.second.c_str(), 1);
      std::vector<char*> argv;
      for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
      argv.push_back(nullptr);
      execv("/proc/self/exe", argv.data());
      _exit(127);
    }
    close(input[0]);
    close(replies[1]);
    input_ = input[1];
    replies_ = replies[0];
    if (clock_getcpuclockid(pid_, &clock_) != 0)
      fail("no CPU clock of a child process");
  }
  ~Child() {
    close(input_);
    close(replies_);
    // It ends with its input; one that does not within ten seconds is killed.
    int status;
    for (int i = 0; i < 1000 && waitpid(pid_, &status, WNOHANG) == 0; ++i)
      usleep(10000);
    if (waitpid(pid_, &status, WNOHANG) == 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void send(const std::string& line) {
    if (!bench::writeAll(input_, (line + "\n").data(), line.size() + 1))
      fail("a child process went away");
  }

  // The next line it answers, waiting at most seconds.
  std::string receive(double seconds) {
    while (true) {
      const std::size_t end = buffered_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      pollfd ready{replies_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(seconds * 1000)) != 1)
        fail("a child process did not answer in time");
      char chunk[256];
      const ssize_t count = read(replies_, chunk, sizeof chunk);
      if (count <= 0)
        fail("a child process ended");
      buffered_.append(chunk, static_cast<std::size_t>(count));
    }
  }

  // Its CPU time so far, all threads.
  double cpuSeconds() const {
    timespec now;
    if (clock_gettime(clock_, &now) != 0)
      fail("cannot read a child's CPU time");
    return now.tv_sec + now.tv_nsec / 1e9;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int replies_ = -1;
  clockid_t clock_;
  std::string buffered_;
};

struct Figures {
  double p50Us = 0;
  double perSecond = 0;
  double cpuUsPerCall = 0;
};

// One line of the table: a peer, its settings, its two processes.
struct Line {
  std::string key;
  std::string title;
  std::unique_ptr<Child> server;
  std::unique_ptr<Child> client;

  // Connects the clients of a case and warms them up.
  void prepare(std::size_t bytes, int clients) {
    client->send("prepare " + std::to_string(bytes) + " " + std::to_string(clients));
    if (client->receive(60) != "ready")
      fail(title + ": a client could not connect or had a wrong answer");
    cpu_ = 0;
  }

  // A slice of the case: the clients call for seconds, and the CPU time of both processes is
  // counted while they do.
  void slice(double seconds) {
    const double before = client->cpuSeconds() + server->cpuSeconds();
    client->send("go " + std::to_string(seconds));
    if (client->receive(seconds + 60) != "stopped")
      fail(title + ": the client process did not stop");
    cpu_ += client->cpuSeconds() + server->cpuSeconds() - before;
  }

  // Closes the clients; the figures over all slices.
  Figures finish() {
    client->send("finish");
    std::size_t calls = 0;
    double wall = 0, p50 = 0;
    const std::string result = client->receive(60);
    if (std::sscanf(result.c_str(), "result %zu %lf %lf", &calls, &wall, &p50) != 3 || calls == 0)
      fail(title + ": a call failed");
    return {p50 * 1e6, calls / wall, cpu_ / calls * 1e6};
  }

 private:
  double cpu_ = 0;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Case {
  std::size_t bytes;
  int clients;
  std::string name() const {
    return std::string(bytes == 64 ? "64 B" : "64 KiB") + ", " + std::to_string(clients) +
           (clients == 1 ? " client" : " clients");
  }
};

struct Options {
  int reps = 5;
  double seconds = 1.0;  // per line and case, in all slices
  int slices = 4;
  std::vector<std::string> lines;  // empty: all
};

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    const bool hasValue = i + 1 < argc;
    if (argument == "--reps" && hasValue) {
      options.reps = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--seconds" && hasValue) {
      options.seconds = std::atof(argv[++i]);
    } else if (argument == "--slices" && hasValue) {
      options.slices = std::max(1, std::atoi(argv[++i]));
    } else if (argument == "--quick") {
      options.seconds = 0.2;
    } else if (argument == "--lines" && hasValue) {
      std::istringstream keys(argv[++i]);
      std::string key;
      while (std::getline(keys, key, ','))
        options.lines.push_back(key);
    } else if (argument == "--help" || argument == "-h") {
      std::printf(
          "netBench [--reps N] [--seconds S] [--slices N] [--quick] [--lines KEYS] [SECONDS]\n"
          "  --reps N      repetitions of every case (default 5; each figure is their median)\n"
          "  --seconds S   seconds each line runs in each case (default 1)\n"
          "  --slices N    the lines take turns in N slices of each case (default 4)\n"
          "  --quick       0.2 s per line and case\n"
          "  --lines KEYS  only these lines, besides raw: zmq-req,zmq-dealer,grpc,vendral,"
          "vendral-tls\n");
      std::exit(0);
    } else if (argument[0] != '-' && std::atof(argument.c_str()) > 0) {
      options.seconds = std::atof(argument.c_str());
    } else {
      fail("unknown option " + argument + " (see --help)");
    }
  }
  if (options.seconds <= 0)
    fail("--seconds must be above 0");
  return options;
}

// Starts the server and the client process of a line; its peer's key, the table's title.
std::unique_ptr<Line> startLine(const char* program, const Peer& peer, const std::string& key,
                                const std::string& title, const Environment& serverSettings,
                                const Environment& clientSettings) {
  std::unique_ptr<Line> line(new Line);
  line->key = key;
  line->title = title;
  line->server.reset(new Child({program, "--serve", peer.key}, serverSettings));
  const std::string answer = line->server->receive(60);
  if (answer.compare(0, 8, "address ") != 0)
    fail(title + ": the server did not start");
  const std::string address = answer.substr(8);
  Environment settings = clientSettings;
  if (peer.key == "vendral")
    settings.emplace_back("LANTRA_SERVERS", address);
  line->client.reset(new Child({program, "--client", peer.key, address}, settings));
  return line;
}

bool wanted(const Options& options, const std::string& key) {
  return key == "raw" || options.lines.empty() ||
         std::find(options.lines.begin(), options.lines.end(), key) != options.lines.end();
}

// The figures of every repetition: [repetition][case][line].
typedef std::vector<std::vector<std::vector<Figures>>> Results;

enum Figure { kP50, kThroughput, kCpu };
const char* const kFigureNames[] = {"p50", "calls/s", "CPU/call"};

double figure(const Figures& figures, Figure which) {
  return which == kP50          ? figures.p50Us
         : which == kThroughput ? figures.perSecond
                                : figures.cpuUsPerCall;
}

// Whether a is better than b for this figure.
bool better(Figure which, double a, double b) {
  return which == kThroughput ? a > b : a < b;
}

class Report {
 public:
  Report(const std::vector<std::unique_ptr<Line>>& lines, const std::vector<Case>& cases,
         const Results& results)
      : lines_(lines), cases_(cases), results_(results) {}

  int index(const std::string& key) const {
    for (std::size_t i = 0; i < lines_.size(); ++i)
      if (lines_[i]->key == key)
        return static_cast<int>(i);
    return -1;
  }

  double medianFigure(std::size_t c, int line, Figure which) const {
    std::vector<double> values;
    for (const auto& rep : results_)
      values.push_back(figure(rep[c][line], which));
    return median(values);
  }

  // The median over the repetitions of line's figure over that of against, where against is
  // a list of lines of which the best in each repetition counts.
  double medianRatio(std::size_t c, int line, const std::vector<int>& against, Figure which) const {
    std::vector<double> values;
    for (const auto& rep : results_) {
      double best = figure(rep[c][against[0]], which);
      for (int other : against)
        if (better(which, figure(rep[c][other], which), best))
          best = figure(rep[c][other], which);
      values.push_back(figure(rep[c][line], which) / best);
    }
    return median(values);
  }

  void table() const {
    const int raw = index("raw");
    for (std::size_t c = 0; c < cases_.size(); ++c) {
      std::printf("\n%-24s %10s %7s %11s %7s %11s %7s\n", cases_[c].name().c_str(), "p50 us",
                  "x raw", "calls/s", "x raw", "CPU us/call", "x raw");
      for (std::size_t l = 0; l < lines_.size(); ++l) {
        const int line = static_cast<int>(l);
        std::printf("  %-22s %10.1f %6.2fx %11.0f %6.2fx %11.1f %6.2fx\n", lines_[l]->title.c_str(),
                    medianFigure(c, line, kP50), medianRatio(c, line, {raw}, kP50),
                    medianFigure(c, line, kThroughput), medianRatio(c, line, {raw}, kThroughput),
                    medianFigure(c, line, kCpu), medianRatio(c, line, {raw}, kCpu));
      }
    }
  }

  void tls() const {
    const int plain = index("vendral"), tls = index("vendral-tls");
    if (plain < 0 || tls < 0)
      return;
    std::printf("\nvendral with TLS over plain vendral (no goal):\n");
    for (std::size_t c = 0; c < cases_.size(); ++c)
      std::printf("  %-22s p50 %5.2fx   calls/s %5.2fx   CPU/call %5.2fx\n",
                  cases_[c].name().c_str(), medianRatio(c, tls, {plain}, kP50),
                  medianRatio(c, tls, {plain}, kThroughput), medianRatio(c, tls, {plain}, kCpu));
  }

  // Prints each goal of vendral's plain line with met or missed; returns how many missed, -1
  // without that line.
  int goals() const {
    const int vendral = index("vendral");
    if (vendral < 0)
      return -1;
    std::printf(
        "\ngoals of vendral (each the median of ratios within a repetition%s):\n",
        results_.size() < 5 ? "; fewer than the 5 repetitions the goals are judged on" : "");
    int missed = 0;
    const int raw = index("raw");
    struct Goal {
      std::size_t bytes;
      int clients;
      Figure which;
      double bound;
    };
    const Goal goals[] = {{64, 1, kP50, 1.3},
                          {65536, 1, kP50, 1.3},
                          {64, 8, kThroughput, 0.7},
                          {65536, 8, kThroughput, 0.7},
                          {64, 8, kCpu, 1.5}};
    for (const Goal& goal : goals) {
      const std::size_t c = caseOf(goal.bytes, goal.clients);
      const double ratio = medianRatio(c, vendral, {raw}, goal.which);
      const bool met = !better(goal.which, goal.bound, ratio);
      missed += !met;
      char name[64];
      std::snprintf(name, sizeof name, "%s, %s", kFigureNames[goal.which],
                    cases_[c].name().c_str());
      std::printf("  %-26s %6.2fx raw TCP   goal %s %.2fx   %s", name, ratio,
                  goal.which == kThroughput ? ">=" : "<=", goal.bound, met ? "met" : "missed");
      if (!met)
        std::printf(" (by %.2fx)",
                    goal.which == kThroughput ? goal.bound / ratio : ratio / goal.bound);
      std::printf("\n");
    }
    std::vector<int> zmq;
    for (const char* key : {"zmq-req", "zmq-dealer"})
      if (index(key) >= 0)
        zmq.push_back(index(key));
    const std::vector<std::pair<std::string, std::vector<int>>> rivals{
        {"gRPC", index("grpc") >= 0 ? std::vector<int>{index("grpc")} : std::vector<int>{}},
        {"the better ZeroMQ pair", zmq}};
    for (const auto& rival : rivals) {
      if (rival.second.empty()) {
        std::printf("  ahead of %s: not measured in this run\n", rival.first.c_str());
        continue;
      }
      for (std::size_t c = 0; c < cases_.size(); ++c) {
        bool ahead = true;
        std::printf("  ahead of %-22s %-17s", rival.first.c_str(), cases_[c].name().c_str());
        for (Figure which : {kP50, kThroughput, kCpu}) {
          const double ratio = medianRatio(c, vendral, rival.second, which);
          ahead = ahead && better(which, ratio, 1.0);
          std::printf("  %s %5.2fx", kFigureNames[which], ratio);
        }
        std::printf("   %s\n", ahead ? "met" : "missed");
        missed += !ahead;
      }
    }
    return missed;
  }

 private:
  std::size_t caseOf(std::size_t bytes, int clients) const {
    for (std::size_t c = 0; c < cases_.size(); ++c)
      if (cases_[c].bytes == bytes && cases_[c].clients == clients)
        return c;
    fail("no such case");
  }

  const std::vector<std::unique_ptr<Line>>& lines_;
  const std::vector<Case>& cases_;
  const Results& results_;
};

const Peer* findPeer(const std::vector<Peer>& peers, const std::string& key) {
  for (const Peer& peer : peers)
    if (peer.key == key)
      return &peer;
  return nullptr;
}

int run(int argc, char** argv) {
  const std::vector<Peer> peers = builtPeers();
  if (argc >= 3 &&
      (std::strcmp(argv[1], "--serve") == 0 || std::strcmp(argv[1], "--client") == 0)) {
    const Peer* peer = findPeer(peers, argv[2]);
    if (peer == nullptr)
      fail(std::string("no peer ") + argv[2]);
    if (std::strcmp(argv[1], "--serve") == 0)
      runServer(*peer);
    runClient(*peer, argc > 3 ? argv[3] : "");
  }
  const Options options = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);

  std::printf(
      "netBench: %d repetitions, %.2f s per line and case in %d slices; loopback, two processes "
      "a line\n",
      options.reps, options.seconds, options.slices);
#ifndef NETBENCH_WITH_ZMQ
  std::printf("ZeroMQ: not built in (cppzmq-dev and libzmq3-dev were not found at configure)\n");
#endif
#ifndef NETBENCH_WITH_GRPC
  std::printf(
      "gRPC: not built in (libgrpc++-dev, libprotobuf-dev and protobuf-compiler-grpc "
      "were not found at configure)\n");
#endif
  std::fflush(stdout);
  // Throw-away credentials for the TLS line, in a temporary folder removed at the end.
  std::unique_ptr<nettest::TlsCredentials> pki;
  std::vector<std::unique_ptr<Line>> lines;
  for (const Peer& peer : peers) {
    if (peer.key != "vendral") {
      if (wanted(options, peer.key))
        lines.push_back(startLine(argv[0], peer, peer.key, peer.title, {}, {}));
      continue;
    }
    for (bool tls : {false, true}) {
      const std::string key = tls ? "vendral-tls" : "vendral";
      if (!wanted(options, key))
        continue;
      // Each pair of processes has a search port of its own.
      Environment common{{"LANTRA_NETWORK", "on"},
                         {"LANTRA_SERVER_PORT", "0"},
                         {"LANTRA_SEARCH_PORT", std::to_string(bench::reservedDatagramPort())}};
      Environment server = common, client = common;
      if (tls) {
        if (!pki)
          pki.reset(new nettest::TlsCredentials);
        server.insert(server.end(), {{"LANTRA_TLS", "on"},
                                     {"LANTRA_TLS_CERT", pki->host.cert},
                                     {"LANTRA_TLS_KEY", pki->host.key},
                                     {"LANTRA_TLS_CA", pki->caFile}});
        client.insert(client.end(), {{"LANTRA_TLS", "on"},
                                     {"LANTRA_TLS_CERT", pki->client.cert},
                                     {"LANTRA_TLS_KEY", pki->client.key},
                                     {"LANTRA_TLS_CA", pki->caFile}});
      } else {
        server.emplace_back("LANTRA_TLS", "off");
        client.emplace_back("LANTRA_TLS", "off");
      }
      lines.push_back(
          startLine(argv[0], peer, key, tls ? "vendral TLS" : "vendral", server, client));
    }
  }

  for (const std::string& key : options.lines)
    if (std::none_of(lines.begin(), lines.end(),
                     [&key](const std::unique_ptr<Line>& line) { return line->key == key; }))
      fail("--lines: no line " + key + " in this build (see --help)");

  const std::vector<Case> cases{{64, 1}, {64, 8}, {65536, 1}, {65536, 8}};
  Results results(options.reps, std::vector<std::vector<Figures>>(
                                    cases.size(), std::vector<Figures>(lines.size())));
  std::vector<double> handoffs;
  for (int rep = 0; rep < options.reps; ++rep) {
    handoffs.push_back(handoffMicros(20000));
    for (std::size_t c = 0; c < cases.size(); ++c) {
      // The lines take turns in slices, each repetition starting at another line, so that a
      // drift of the machine's load falls on all of them alike.
      for (const auto& line : lines)
        line->prepare(cases[c].bytes, cases[c].clients);
      for (int slice = 0; slice < options.slices; ++slice)
        for (std::size_t i = 0; i < lines.size(); ++i)
          lines[(i + rep) % lines.size()]->slice(options.seconds / options.slices);
      for (std::size_t l = 0; l < lines.size(); ++l)
        results[rep][c][l] = lines[l]->finish();
    }
    std::fprintf(stderr, "netBench: repetition %d of %d done\n", rep + 1, options.reps);
  }

  const Report report(lines, cases, results);
  std::printf(
      "thread hand-off, one way (futex, median of 20000 round trips, median of the "
      "repetitions): %.1f us\n",
      median(handoffs));
  std::printf("raw TCP p50, 64 B, 1 client: %.1f us, that is %.1f hand-offs\n",
              report.medianFigure(0, 0, kP50), report.medianFigure(0, 0, kP50) / median(handoffs));
  // The load of a shared machine moves the hand-off and with it every 1-client latency; each
  // repetition's pair shows how far.
  std::printf("per repetition, hand-off and raw TCP p50 at 64 B, 1 client:");
  for (int rep = 0; rep < options.reps; ++rep)
    std::printf(" %.1f/%.1f us", handoffs[rep], results[rep][0][0].p50Us);
  std::printf("\n");
  report.table();
  report.tls();
  const int missed = report.goals();
  if (missed < 0)
    std::printf("\nno goal judged: vendral was not measured\n");
  else
    std::printf("\n%d goal%s missed\n", missed, missed == 1 ? "" : "s");
  std::fflush(stdout);
  lines.clear();
  return 0;
}

}  // namespace

}  // namespace netbench

int main(int argc, char** argv) {
  return netbench::run(argc, argv);
}
