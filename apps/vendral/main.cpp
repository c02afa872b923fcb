// vendral, the command-line client: calls a service by name, finds where names are served,
// lists what a host serves. For people and scripts; the exit status tells the outcome.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "cliCall.h"
#include "cliValues.h"
#include "lantra/clientFactory.h"
#include "lantra/network.h"

namespace {

// Runs one command per process and reports its outcome as the exit status. main picks call, find
// or list by the first argument; each has parse sort the remaining arguments into a Command,
// checks the number of words, does its network work and returns one of these codes. Results go to
// stdout and problems to stderr, so a script can read the one without the other. main then flushes
// both streams and ends the process at once, without waiting for client threads.
const int exitAnswered = 0;
const int exitErrorStatus = 1;
const int exitUsage = 2;
const int exitNotReached = 3;
const int exitRefused = 4;

const char versionText[] = "vendral 0.1.0 (lantra protocol version 1)\n";

// Repeats by hand what the code sets elsewhere: the (5) after --timeout is the default in Command,
// and the exit statuses are the constants above. Change them together.
const char helpText[] =
    "usage: vendral call [--timeout S] [--json] [-d JSON] CHANNEL [name=value ...]\n"
    "       vendral find [--timeout S] NAME...\n"
    "       vendral list [--timeout S] HOST:PORT\n"
    "       vendral --version | --help\n"
    "\n"
    "call   calls the service CHANNEL with an argument built from the name=value pairs and\n"
    "       prints the response. A decimal integer that fits 64 bits is a long, a decimal\n"
    "       number with a point or exponent a double, true or false a boolean, anything else\n"
    "       a string; a.b=1 makes a nested structure.\n"
    "find   prints \"NAME host:port\" or \"NAME not found\" for each name.\n"
    "list   prints the names the host at HOST:PORT serves, one a line.\n"
    "\n"
    "options:\n"
    "  --timeout S  bounds the whole command (search, connect and answer), seconds (5)\n"
    "  --json       call: prints the response as JSON\n"
    "  -d JSON      call: the whole argument as a JSON object (nesting and arrays allowed),\n"
    "               instead of name=value pairs\n"
    "  --version    prints the version\n"
    "  --help       prints this text\n"
    "\n"
    "exit status: 0 answered (find: all found); 1 the service answered an error status;\n"
    "2 usage; 3 not found, time-out or connection lost; 4 the host refused this client\n"
    "(access denied) or TLS failed.\n"
    "\n"
    "settings (environment):\n"
    "  LANTRA_SERVERS           hosts to ask first, blank-separated host:port ([::1]:port)\n"
    "                           (none)\n"
    "  LANTRA_SEARCH_ADDRESSES  where search datagrams go (127.255.255.255)\n"
    "  LANTRA_SEARCH_PORT       the port of search datagrams (7312)\n"
    "  LANTRA_NETWORK           off: no network at all (on)\n"
    "  LANTRA_ACCESS_FILE       hosts only: which clients may use which channels (none)\n"
    "  LANTRA_TLS               on: TCP connections speak TLS only (off)\n"
    "  LANTRA_TLS_CA            CA file the host's certificate must come from (none)\n"
    "  LANTRA_TLS_CERT, LANTRA_TLS_KEY  client certificate and key, for mutual TLS (none)\n"
    "  LANTRA_TLS_SERVER_NAME   name the host's certificate must carry (unset: its address)\n"
    "  LANTRA_HEARTBEAT_S       heart-beat interval, seconds; silent 3 x this is dead (5)\n"
    "  LANTRA_MAX_FRAME_BYTES   largest frame, header included (16777216)\n"
    "  LANTRA_MAX_NESTING       deepest structure nesting, the top is 1 (64)\n"
    "  LANTRA_MAX_NAME_BYTES    longest field or channel name (255)\n"
    "  LANTRA_MAX_REQUEST_BYTES longest request or message text (65536)\n"
    "  LANTRA_SERVER_ADDRESS, LANTRA_SERVER_PORT, LANTRA_MAX_CONNECTIONS, LANTRA_MAX_CHANNELS,\n"
    "  LANTRA_MAX_PENDING_REQUESTS, LANTRA_MAX_QUEUED_BYTES, LANTRA_FRAME_TIMEOUT_S,\n"
    "  LANTRA_TLS_VERIFY_CLIENT: for hosts, see the README\n"
    "  (127.0.0.1, 7311, 1024, 4096, 4096, 67108864, 10, off)\n";

// Returns the exit status so that callers can write "return usage(...)" and stop there.
int usage(const std::string& problem) {
  std::fprintf(stderr, "vendral: %s\n", problem.c_str());
  std::fputs("usage: vendral call|find|list ... (vendral --help tells more)\n", stderr);
  return exitUsage;
}

bool readSeconds(const char* text, double* value) {
  char* end = nullptr;
  double read = std::strtod(text, &end);
  // Refuses text with no number, trailing characters as in "5s", zero and negatives. Writing the
  // test as !(read > 0) also catches NaN, for which every comparison is false, and the upper limit
  // catches infinity. On failure *value keeps what it had.
  if (end == text || *end != '\0' || !(read > 0) || read > 1e6)
    return false;
  *value = read;
  return true;
}

// What parse found, with the defaults for what it didn't. haveData records that -d was given,
// whatever its text, so call can tell it from an argument made of pairs. words holds the rest in
// order: the channel and its pairs, the names, or the host.
struct Command {
  double timeOut = 5;
  bool json = false;
  bool haveData = false;
  std::string data;
  std::vector<std::string> words;
};

// Options of a command, anywhere among its words until "--". Returns an empty string or the
// usage problem.
std::string parse(int argc, char** argv, bool callOptions, Command* command) {
  bool optionsEnded = false;
  // Starts at 2, past the program name and the command.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is too short to be an option and counts as a word. A word such as "-x" must
    // follow "--", but "a=-5" needs no such help because it doesn't begin with a dash.
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      command->words.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "--timeout" || arg == "-t") {
      // The value is the next argument. If the option is repeated, the last value wins.
      if (i + 1 >= argc || !readSeconds(argv[i + 1], &command->timeOut))
        return "--timeout takes a positive number of seconds";
      ++i;
    } else if (arg.compare(0, 10, "--timeout=") == 0) {
      // 10 is the length of "--timeout=", so the text after the equals sign is read.
      if (!readSeconds(arg.c_str() + 10, &command->timeOut))
        return "--timeout takes a positive number of seconds";
    } else if (callOptions && arg == "--json") {
      // Only call passes callOptions as true; for find and list this option falls through to the
      // unknown-option answer.
      command->json = true;
    } else if (callOptions && arg == "-d") {
      if (i + 1 >= argc)
        return "-d takes a JSON object";
      command->haveData = true;
      // Takes the next argument as it is, even if it begins with a dash, and moves past it so that
      // it isn't parsed again.
      command->data = argv[++i];
    } else {
      return "unknown option " + arg;
    }
  }
  return std::string();
}

int call(int argc, char** argv) {
  Command command;
  std::string problem = parse(argc, argv, true, &command);
  if (!problem.empty())
    return usage(problem);
  if (command.words.empty())
    return usage("call needs a CHANNEL");
  // The first word is the channel wherever options stand around it: in "call --json calc a=1 b=2"
  // the channel is calc and the pairs are a=1 and b=2.
  const std::string channel = command.words[0];
  std::vector<std::string> pairs(command.words.begin() + 1, command.words.end());
  if (command.haveData && !pairs.empty())
    return usage("give the argument either with -d or as name=value pairs, not both");
  tarvic::morvel::PVStructurePtr argument;
  try {
    // With neither -d nor pairs, argumentFromPairs gets an empty list. Both builders run before
    // any network use, so an argument they reject by throwing ends as a usage error, status 2.
    argument = command.haveData ? vendral::cli::argumentFromJson(command.data)
                                : vendral::cli::argumentFromPairs(pairs);
  } catch (const std::exception& e) {
    return usage(e.what());
  }
  vendral::cli::CallResult result = vendral::cli::callService(channel, argument, command.timeOut);
  // Tested before the switch because a refusal is recognised by its message, not by an outcome of
  // its own. An error status whose message reads as a refusal therefore exits with 4 and not 1.
  if (result.outcome != vendral::cli::CallResult::answered &&
      vendral::cli::isRefusal(result.message)) {
    std::fprintf(stderr, "vendral: %s: %s\n", channel.c_str(), result.message.c_str());
    return exitRefused;
  }
  switch (result.outcome) {
    case vendral::cli::CallResult::answered: {
      // The newline is added for JSON only; the result of toText is written as it comes.
      std::string text = command.json ? vendral::cli::toJson(result.response) + "\n"
                                      : vendral::cli::toText(result.response);
      std::fputs(text.c_str(), stdout);
      return exitAnswered;
    }
    case vendral::cli::CallResult::errorStatus:
      std::fprintf(stderr, "vendral: %s\n", result.message.c_str());
      return exitErrorStatus;
    case vendral::cli::CallResult::notFound:
      // The channel name is put in front here, while the cases around it print the message alone.
      std::fprintf(stderr, "vendral: %s %s\n", channel.c_str(), result.message.c_str());
      return exitNotReached;
    // Covers the outcomes not named above, so a new one would exit with 3 until it gets a case.
    default:
      std::fprintf(stderr, "vendral: %s\n", result.message.c_str());
      return exitNotReached;
  }
}

int find(int argc, char** argv) {
  Command command;
  std::string problem = parse(argc, argv, false, &command);
  if (!problem.empty())
    return usage(problem);
  if (command.words.empty())
    return usage("find needs at least one NAME");
  std::vector<std::future<std::string>> found;
  for (const std::string& name : command.words) {
    const double timeOut = command.timeOut;
    // One thread per name, so the searches overlap and each has the full time-out: three missing
    // names at 5 seconds take about 5 seconds together, not 15. The lambda copies name and
    // timeOut, so it depends on nothing in this loop.
    found.push_back(std::async(
        std::launch::async, [name, timeOut] { return tarvic::lantra::findRemote(name, timeOut); }));
  }
  int status = exitAnswered;
  // Waits in the order of the command line, so the output keeps that order however the searches
  // finish.
  for (std::size_t i = 0; i < found.size(); ++i) {
    const std::string where = found[i].get();
    if (where.empty()) {
      std::printf("%s not found\n", command.words[i].c_str());
      // One missing name is enough for status 3; the names after it are still printed, and a later
      // hit doesn't set the status back.
      status = exitNotReached;
    } else {
      std::printf("%s %s\n", command.words[i].c_str(), where.c_str());
    }
  }
  return status;
}

int list(int argc, char** argv) {
  Command command;
  std::string problem = parse(argc, argv, false, &command);
  if (!problem.empty())
    return usage(problem);
  if (command.words.size() != 1)
    return usage("list needs one HOST:PORT");
  std::vector<std::string> names;
  // Nothing goes to stdout on failure, so an empty output with status 0 means that the host gave
  // no names.
  if (!tarvic::lantra::listRemote(command.words[0], command.timeOut, &names)) {
    std::fprintf(stderr, "vendral: %s cannot be reached\n", command.words[0].c_str());
    return exitNotReached;
  }
  for (const std::string& name : names)
    std::printf("%s\n", name.c_str());
  return exitAnswered;
}

}  // namespace

int main(int argc, char** argv) {
  // argv[1] exists only from two arguments on, and the commands rely on this check when they start
  // at index 2.
  if (argc < 2)
    return usage("no command given");
  const std::string what = argv[1];
  int status;
  if (what == "--help" || what == "-h" || what == "help") {
    std::fputs(helpText, stdout);
    return 0;
  } else if (what == "--version") {
    std::fputs(versionText, stdout);
    return 0;
  } else if (what == "call") {
    status = call(argc, argv);
  } else if (what == "find") {
    status = find(argc, argv);
  } else if (what == "list") {
    status = list(argc, argv);
  } else {
    return usage("unknown command " + what);
  }
  // _Exit runs no exit handlers or destructors and need not write out buffered output. Without
  // these flushes, results sent to a pipe or file could be lost.
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing is left to tidy up that the system does not: leave without waiting for the
  // client's threads.
  std::_Exit(status);
}
