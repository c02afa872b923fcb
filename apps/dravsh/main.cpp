// dravsh, the host program: loads libvendral.so and any further plug-ins, runs an optional
// script, then reads commands from a prompt (standard input a terminal) or from standard
// input until its end; with --serve it runs the script and then serves, with no input, until
// SIGTERM or SIGINT, telling the service manager (sd_notify) when it is ready.
// Signals are taken by one thread of their own (sigwait), so that no other thread is ever
// interrupted: Ctrl-C interrupts the command or the line being typed, SIGTERM and SIGHUP end
// the host by returning from main, which lets the exit hooks and static destructors stop the
// servers.
#include <pthread.h>
#include <signal.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "dravsh/dravshHost.h"
#include "lantra/network.h"

// The metrics endpoint, a library of its own.
#include "vendralMetrics.h"

namespace {

const char kUsageHead[] =
    "usage: dravsh [options] [SCRIPT]\n"
    "       dravsh [options] --serve SCRIPT\n"
    "Loads libvendral.so, runs SCRIPT if given, then reads commands from a prompt when\n"
    "standard input is a terminal, otherwise from standard input until its end.\n"
    "Type 'help' for the list of commands and 'exit' to leave.\n"
    "\n"
    "options:\n"
    "  --library PATH  load PATH instead of libvendral.so (default: the one beside the\n"
    "                  program, else the loader's search)\n"
    "  --no-library    load no library at start-up\n"
    "  -l PATH         load a further plug-in after the library (may be repeated)\n"
    "  -e              stop the script (and standard input) at the first failing command,\n"
    "                  with exit status 1; reading standard input, also when TLS, access or\n"
    "                  address settings keep the host off the network (which otherwise makes\n"
    "                  the status 1 when the input ends)\n"
    "  --serve         run SCRIPT (stopping at its first failure, status 1), then serve with\n"
    "                  no input until SIGTERM or SIGINT (status 0); tells a service manager\n"
    "                  when it is ready (NOTIFY_SOCKET) and keeps its watchdog fed\n"
    "  --version       print the version and exit\n"
    "  --help, -h      print this text and exit\n"
    "\n"
    "settings (environment variables, default in brackets):\n";

// The settings are a table: the names, then from kHelpColumn on the description, wrapped
// within kHelpWidth, with the default in brackets at its end. The library's come from the
// library, so that their defaults are the ones it uses.
const std::size_t kHelpColumn = 28;
const std::size_t kHelpWidth = 87;

void appendSetting(std::string& out, const std::vector<std::string>& names,
                   const std::string& description, const std::string& defaultText) {
  std::string line = "  ";
  for (std::size_t i = 0; i < names.size(); ++i)
    line += (i > 0 ? ", " : "") + names[i];
  line += line.size() < kHelpColumn ? std::string(kHelpColumn - line.size(), ' ') : "  ";
  std::vector<std::string> words;
  std::string::size_type from = 0;
  while (from < description.size()) {
    const std::string::size_type blank = description.find(' ', from);
    const std::string::size_type to = blank == std::string::npos ? description.size() : blank;
    if (to > from)
      words.push_back(description.substr(from, to - from));
    from = to + 1;
  }
  // The default is never split across lines.
  words.push_back("[" + defaultText + "]");
  bool first = true;
  for (const std::string& word : words) {
    if (!first && line.size() + 1 + word.size() > kHelpWidth) {
      out += line + "\n";
      line = std::string(kHelpColumn, ' ') + word;
    } else {
      line += (first ? "" : " ") + word;
    }
    first = false;
  }
  out += line + "\n";
}

std::string usageText() {
  std::string text = kUsageHead;
  appendSetting(text, {"DRAVSH_HISTORY"}, "history file of the prompt; off keeps none",
                "~/.dravsh_history");
  for (const tarvic::lantra::SettingInfo& setting : tarvic::lantra::networkSettings())
    appendSetting(text, setting.names, setting.description, setting.defaultText);
  appendSetting(text, {"VENDRAL_METRICS_ADDRESS"}, "host:port serving /metrics over HTTP",
                "unset: none");
  text += "  NOTIFY_SOCKET, WATCHDOG_USEC, JOURNAL_STREAM  set by the service manager\n";
  return text;
}

struct Options {
  bool help = false;
  bool version = false;
  bool loadLibrary = true;
  bool stopAtFailure = false;
  bool serve = false;
  std::string library;  // empty: look beside the program, then ask the loader
  std::vector<std::string> plugins;
  std::string script;
};

// Returns false after printing why the command line is wrong.
bool parseOptions(int argc, char** argv, Options* options) {
  CLI::App app("dravsh");
  app.set_help_flag();
  app.allow_extras();  // unknown options are told in this program's words, below
  std::vector<std::string> scripts;
  CLI::Option* library = app.add_option("--library", options->library)
                             ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  CLI::Option* noLibrary = app.add_flag("--no-library");
  app.add_option("-l", options->plugins)->allow_extra_args(false);
  app.add_flag("-e", options->stopAtFailure);
  app.add_flag("--serve", options->serve);
  app.add_flag("-h,--help", options->help);
  app.add_flag("--version", options->version);
  app.add_option("script", scripts);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const std::string text = e.what();
    const std::string option = text.substr(0, text.find(':'));
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr && option.size() > 1)
      std::fprintf(stderr, "dravsh: option %s needs a path\n", option.c_str());
    else
      std::fprintf(stderr, "dravsh: %s\n", text.c_str());
    return false;
  }
  // --library and --no-library: the later one wins.
  for (const CLI::Option* given : app.parse_order()) {
    if (given == library)
      options->loadLibrary = true;
    else if (given == noLibrary)
      options->loadLibrary = false;
  }
  // CLI11 leaves the words from "--" on, and unknown options, to the program.
  bool optionsEnded = false;
  for (const std::string& word : app.remaining()) {
    if (!optionsEnded && word == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && word.size() > 1 && word[0] == '-') {
      std::fprintf(stderr, "dravsh: unknown option %s\n", word.c_str());
      return false;
    } else {
      scripts.push_back(word);
    }
  }
  if (scripts.size() > 1) {
    std::fprintf(stderr, "dravsh: only one script may be given (%s)\n", scripts[1].c_str());
    return false;
  }
  if (!scripts.empty())
    options->script = scripts[0];
  if (options->serve && options->script.empty() && !options->help && !options->version) {
    std::fprintf(stderr, "dravsh: --serve needs a script\n");
    return false;
  }
  return true;
}

// What the library's own commands do. Their registrars only register; the host that loads
// the library carries their help lines, given before the library is loaded.
const struct {
  const char* name;
  const char* text;
} libraryCommandHelp[] = {
    {"startPVServiceChannel",
     "serves the \"pvService\" provider's services (the first call starts its server thread)"},
    {"stopPVServiceChannel",
     "withdraws the \"pvService\" provider: clients no longer find its channels; open ones "
     "keep working"},
    {"setChannelBaseDebugLevel",
     "sets the channels' debug level (above 0 they print a line for each operation) and prints "
     "\"new level LEVEL\""},
    {"startChannelProviderLocal",
     "starts a server for a new, empty \"local\" provider (\"server already started\" if one "
     "runs)"},
    {"stopChannelProviderLocal",
     "stops the \"local\" provider's server and prints \"stopLantraServer\" (takes a little "
     "over a second)"},
};

// The build tree and the install tree both keep bin/ and lib/ side by side.
std::string defaultLibrary() {
  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (length > 0) {
    std::string exe(self, static_cast<std::size_t>(length));
    std::string::size_type slash = exe.rfind('/');
    if (slash != std::string::npos) {
      std::string beside = exe.substr(0, slash) + "/../lib/libvendral.so";
      if (access(beside.c_str(), F_OK) == 0)
        return beside;
    }
  }
  return "libvendral.so";
}

// --serve: SIGINT ends the host rather than interrupting a command, and a port that cannot be
// had ends it too, reported once by the serving loop.
std::atomic<bool> serveMode{false};

// Commands from standard input that is no terminal: a host that cannot serve on the network
// ends with status 1 when its input ends, and at once with -e.
std::atomic<bool> inputMode{false};
std::atomic<bool> inputStopsAtFailure{false};
std::atomic<bool> listenFailed{false};

// What the network told about listening; written on a library thread.
struct ListenState {
  std::mutex mutex;
  bool reported = false;
  std::string where;  // ADDRESS:PORT once listening
  std::string error;  // why the port could not be had
};
ListenState listenState;

std::string addressText(const tarvic::lantra::ListenAddress& address) {
  const bool v6 = address.address.find(':') != std::string::npos;
  return (v6 ? "[" + address.address + "]" : address.address) + ":" + std::to_string(address.port);
}

// A listen error that comes from TLS, access or address settings the host cannot use ("cannot
// listen: ..."), rather than a port it cannot have ("cannot listen on ADDRESS:PORT ..."), which
// stays a warning: the host serves on in process.
bool settingsUnusable(const std::string& error) {
  return !error.empty() && error.compare(0, 16, "cannot listen on") != 0;
}

void reportListening(const tarvic::lantra::ListenAddress& address, const std::string& error) {
  std::string line;
  {
    std::lock_guard<std::mutex> guard(listenState.mutex);
    listenState.reported = true;
    if (error.empty()) {
      listenState.where = addressText(address);
      line = "lantra: listening on " + listenState.where + "\n";
    } else {
      listenState.error = error;
      if (!serveMode && !(inputMode && inputStopsAtFailure && settingsUnusable(error)))
        line = std::string(dravshStderrIsJournal() ? "<4>" : "") + "lantra: " + error + "\n";
    }
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  if (settingsUnusable(error) && inputMode && !listenFailed.exchange(true) && inputStopsAtFailure) {
    dravshReportError("not serving on the network: " + error);
    dravshRequestStop();
  }
}

bool networkOff() {
  return !tarvic::lantra::networkEnabled();
}

// With -e, a network that could not listen stopped the host at once (and said so).
bool listenFailedAtOnce() {
  return inputMode && inputStopsAtFailure && listenFailed;
}

// Takes SIGINT, SIGTERM and SIGHUP, which every other thread keeps blocked.
void handleSignals(sigset_t set) {
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0)
      continue;
    if (signal == SIGINT && !serveMode) {
      dravshNotifyInterrupt();
    } else {
      sd_notify(0, "STOPPING=1");
      dravshRequestStop();
    }
  }
}

// Waits until the network has said where it listens, or that it cannot; a script that
// starts no server leaves nothing to wait for, so the wait is bounded.
void waitForListening() {
  if (networkOff())
    return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (std::chrono::steady_clock::now() < deadline && !dravshStopRequested()) {
    {
      std::lock_guard<std::mutex> guard(listenState.mutex);
      if (listenState.reported)
        return;
    }
    if (tarvic::lantra::getListenAddress().port != 0)
      return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The --serve main loop: runs posted lines and feeds the watchdog while the loop turns and
// the network loop answers. Returns the exit status.
int serve() {
  waitForListening();
  std::string status;
  {
    std::lock_guard<std::mutex> guard(listenState.mutex);
    if (!listenState.error.empty()) {
      dravshReportError("cannot serve: " + listenState.error);
      return 1;
    }
    status = listenState.where;
  }
  if (status.empty()) {
    tarvic::lantra::ListenAddress address = tarvic::lantra::getListenAddress();
    status = address.port != 0 ? addressText(address) : std::string();
  }
  status = status.empty()
               ? std::string(networkOff() ? "serving, network off" : "serving, not listening")
               : "serving on " + status;
  if (dravshStopRequested())
    return 0;
  sd_notify(0, ("READY=1\nSTATUS=" + status).c_str());

  uint64_t watchdogUsec = 0;
  const bool watchdog = sd_watchdog_enabled(0, &watchdogUsec) > 0 && watchdogUsec > 0;
  const double interval = watchdog ? watchdogUsec / 2e6 : 3600.0;
  auto nextKick = std::chrono::steady_clock::now();
  while (!dravshStopRequested() && !dravshExitRequested()) {
    auto now = std::chrono::steady_clock::now();
    if (watchdog && now >= nextKick) {
      if (tarvic::lantra::pingNetworkLoop(interval < 1.0 ? interval : 1.0))
        sd_notify(0, "WATCHDOG=1");
      nextKick = now + std::chrono::microseconds(static_cast<long long>(interval * 1e6));
    }
    double wait =
        std::chrono::duration<double>(nextKick - std::chrono::steady_clock::now()).count();
    dravshWaitEvent(watchdog ? (wait > 0 ? wait : 0) : interval);
    dravshRunPosted();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    std::fputs("try dravsh --help\n", stderr);
    return 2;
  }
  if (options.help) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("dravsh %s\n", DRAVSH_VERSION);
    return 0;
  }

  // Blocked before any thread starts, so that every thread the libraries make inherits it.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  serveMode = options.serve;
  inputMode = !options.serve && isatty(STDIN_FILENO) != 1;
  inputStopsAtFailure = options.stopAtFailure;
  std::thread(handleSignals, signals).detach();

  // The prompt's line editor needs to know the terminal's characters; numbers keep the C form.
  const char* ctype = std::setlocale(LC_CTYPE, "");
  if (ctype == nullptr || std::strcmp(ctype, "C") == 0 || std::strcmp(ctype, "POSIX") == 0)
    std::setlocale(LC_CTYPE, "C.UTF-8");

  tarvic::lantra::setListenObserver(reportListening);
  for (const auto& help : libraryCommandHelp)
    dravshDescribe(help.name, help.text);
  if (options.loadLibrary) {
    dravshLoad(options.library.empty() ? defaultLibrary() : options.library);
  }
  // Metrics at /metrics when VENDRAL_METRICS_ADDRESS names an address; a port that cannot be
  // had is reported and the host serves on without it.
  {
    std::string url, error;
    if (!tarvic::vendral::metrics::startMetricsFromEnvironment(&url, &error))
      std::fprintf(stderr, "dravsh: %s\n", error.c_str());
    else if (!url.empty())
      std::fprintf(stderr, "dravsh: metrics at %s\n", url.c_str());
  }
  for (const std::string& plugin : options.plugins)
    dravshLoad(plugin);
  if (options.serve && dravshHasFailed())
    return 1;

  const bool stopAtFailure = options.stopAtFailure || options.serve;
  if (!options.script.empty()) {
    bool unreadable = false;
    bool ok = dravshRunFile(options.script, stopAtFailure, &unreadable);
    // A script that cannot be read runs nothing, and neither does what would follow it. A
    // stop asked for while the script runs is no failure of the script.
    if (unreadable || (!ok && stopAtFailure && !dravshStopRequested()) || listenFailedAtOnce())
      return 1;
  }

  int status = 0;
  if (options.serve) {
    status = dravshStopRequested() || dravshExitRequested() ? 0 : serve();
  } else if (isatty(STDIN_FILENO) == 1) {
    dravshRunInteractive("dravsh> ", dravshHistoryFile());
  } else {
    bool ok = dravshRunInput(STDIN_FILENO, stopAtFailure);
    // A run that a signal ended is a clean stop; otherwise any failure since start counts.
    if (!dravshStopRequested())
      status = (!ok || dravshHasFailed()) ? 1 : 0;
    // A listen report already posted on the network's loop comes before this returns.
    tarvic::lantra::pingNetworkLoop(1.0);
    if (listenFailedAtOnce()) {
      status = 1;
    } else if (listenFailed && !dravshStopRequested()) {
      // The warning came when the network started; the end of input says what it meant.
      std::lock_guard<std::mutex> guard(listenState.mutex);
      dravshReportError("served in process only, not on the network: " + listenState.error);
      status = 1;
    }
  }
  std::fflush(stdout);
  // Returning (rather than exiting from a command) lets the exit hooks and static
  // destructors run, which shut the library's servers down.
  return status;
}
