// dravsh, the host program: loads libvendral.so and any further plug-ins, runs an optional
// script, then reads commands from a readline prompt (standard input a terminal) or from
// standard input until its end. A non-interactive run exits with 1 when any command or
// start-up load failed, else 0.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dravsh/dravshHost.h"
#include "lantra/network.h"

namespace {

const char usageText[] =
    "usage: dravsh [options] [SCRIPT]\n"
    "Loads libvendral.so, runs SCRIPT if given, then reads commands from a prompt when\n"
    "standard input is a terminal, otherwise from standard input until its end.\n"
    "Type 'help' for the list of commands and 'exit' to leave.\n"
    "\n"
    "options:\n"
    "  --library PATH  load PATH instead of libvendral.so\n"
    "  --no-library    load no library at start-up\n"
    "  -l PATH         load a further plug-in after the library (may be repeated)\n"
    "  --help          print this text and exit\n";

struct Options {
  bool help = false;
  bool loadLibrary = true;
  std::string library;  // empty: look beside the program, then ask the loader
  std::vector<std::string> plugins;
  std::string script;
};

// Returns false after printing why the command line is wrong.
bool parseOptions(int argc, char** argv, Options* options) {
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!optionsEnded && (arg == "--library" || arg == "-l")) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "dravsh: option %s needs a path\n", arg.c_str());
        return false;
      }
      if (arg == "-l") {
        options->plugins.push_back(argv[++i]);
      } else {
        options->library = argv[++i];
        options->loadLibrary = true;
      }
    } else if (!optionsEnded && arg == "--no-library") {
      options->loadLibrary = false;
    } else if (!optionsEnded && (arg == "--help" || arg == "-h")) {
      options->help = true;
    } else if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "dravsh: unknown option %s\n", arg.c_str());
      return false;
    } else if (options->script.empty()) {
      options->script = arg;
    } else {
      std::fprintf(stderr, "dravsh: only one script may be given (%s)\n", arg.c_str());
      return false;
    }
  }
  return true;
}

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

// The host's one line about the network, on standard error.
void reportListening(const tarvic::lantra::ListenAddress& address, const std::string& error) {
  if (!error.empty()) {
    std::fprintf(stderr, "lantra: %s\n", error.c_str());
    return;
  }
  const bool v6 = address.address.find(':') != std::string::npos;
  std::fprintf(stderr, "lantra: listening on %s%s%s:%d\n", v6 ? "[" : "", address.address.c_str(),
               v6 ? "]" : "", address.port);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parseOptions(argc, argv, &options)) {
    std::fputs(usageText, stderr);
    return 2;
  }
  if (options.help) {
    std::fputs(usageText, stdout);
    return 0;
  }

  tarvic::lantra::setListenObserver(reportListening);
  if (options.loadLibrary) {
    dravshLoad(options.library.empty() ? defaultLibrary() : options.library);
  }
  for (const std::string& plugin : options.plugins)
    dravshLoad(plugin);

  if (!options.script.empty())
    dravshRunFile(options.script);

  const bool interactive = isatty(STDIN_FILENO) == 1;
  if (interactive) {
    dravshRunInteractive("dravsh> ");
  } else {
    dravshRunStream(stdin, "");
  }
  std::fflush(stdout);
  // Returning (rather than exiting from a command) lets the static destructors run, which
  // shut the library's servers down.
  if (interactive)
    return 0;
  return dravshHasFailed() ? 1 : 0;
}
