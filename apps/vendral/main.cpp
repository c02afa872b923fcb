// vendral, the command-line client: calls a service by name, finds where names are served,
// lists what a host serves. For people and scripts; the exit status tells the outcome.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cliCall.h"
#include "cliValues.h"
#include "lantra/clientFactory.h"
#include "lantra/network.h"

namespace {

// Parses one command line with CLI11, runs one command and turns its outcome into the exit status.
// run binds the subcommands' options, settles help, version and usage problems before anything
// touches the network, then passes a Command to call, find or list, which check their words, ask
// the library and print. Results, names that find could not locate included, go to standard output
// and problems to standard error. These functions return a status instead of leaving on their own;
// main alone ends the process. The help on settings is built at run time from the library's table.
const int kExitAnswered = 0;
const int kExitErrorStatus = 1;
const int kExitUsage = 2;
const int kExitNotReached = 3;
const int kExitRefused = 4;

const char kVersionText[] = "vendral 0.1.0 (lantra protocol version 1)\n";

const char kHelpText[] =
    "usage: vendral call [--timeout S] [--json] [-d JSON|@FILE|-] CHANNEL [name=value ...]\n"
    "       vendral find [--timeout S] [--all] NAME...\n"
    "       vendral list [--timeout S] HOST:PORT\n"
    "       vendral --version | --help | help COMMAND | COMMAND --help\n"
    "\n"
    "call   calls the service CHANNEL with an argument built from the name=value pairs and\n"
    "       prints the response. A decimal integer that fits 64 bits is a long, a decimal\n"
    "       number with a point or exponent a double, true or false a boolean, anything else\n"
    "       a string; a.b=1 makes a nested structure. A value in double quotes is a string\n"
    "       without its quotes (\\\" and \\\\ inside stand for \" and \\): q='\"7\"' sends the\n"
    "       string 7 (before, it sent the quotes too).\n"
    "find   prints \"NAME host:port (search)\", \"NAME host:port (directory)\" or \"NAME not\n"
    "       found\" for each name; with --all, a line for every host that answers within\n"
    "       the time-out.\n"
    "list   prints the names the host at HOST:PORT serves, one a line.\n"
    "\n"
    "options:\n"
    "  --timeout S  bounds the whole command (search, connect and answer), seconds (5)\n"
    "  --json       call: prints the response as JSON\n"
    "  -d JSON      call: the whole argument as a JSON object (nesting and arrays allowed),\n"
    "               instead of name=value pairs; -d @FILE reads it from FILE, -d - from\n"
    "               standard input (for arguments too large for a command line)\n"
    "  --version    prints the version\n"
    "  --help       prints this text\n"
    "\n"
    "exit status: 0 answered (find: all found); 1 the service answered an error status;\n"
    "2 usage; 3 not found, time-out or connection lost; 4 the host refused this client\n"
    "(access denied) or TLS failed.\n"
    "\n";

// The settings a client cares about, in this program's words; their defaults come from the
// library's table, so that they are the ones it uses.
const struct {
  // Names that share one help line; the default printed is that of the first, so names must not be
  // empty.
  std::vector<std::string> names;
  const char* text;
} clientSettings[] = {
    {{"LANTRA_SERVERS"}, "hosts to ask first, blank-separated host:port ([::1]:port)"},
    {{"LANTRA_SEARCH_ADDRESSES"}, "where search datagrams go"},
    {{"LANTRA_SEARCH_PORT"}, "the port of search datagrams"},
    {{"LANTRA_NETWORK"}, "off: no network at all"},
    {{"LANTRA_ACCESS_FILE"}, "hosts only: which clients may use which channels"},
    {{"LANTRA_TLS"}, "on: TCP connections speak TLS only"},
    {{"LANTRA_TLS_CA"}, "CA file the host's certificate must come from"},
    {{"LANTRA_TLS_CERT", "LANTRA_TLS_KEY"}, "client certificate and key, for mutual TLS"},
    {{"LANTRA_TLS_SERVER_NAME"}, "name the host's certificate must carry"},
    {{"LANTRA_HEARTBEAT_S"}, "heart-beat interval, seconds; silent 3 x this is dead"},
    {{"LANTRA_MAX_FRAME_BYTES"}, "largest frame, header included"},
    {{"LANTRA_MAX_NESTING"}, "deepest structure nesting, the top is 1"},
    {{"LANTRA_MAX_NAME_BYTES"}, "longest field or channel name"},
    {{"LANTRA_MAX_REQUEST_BYTES"}, "longest request or message text"},
};
// Settings that matter to hosts only: named, with their defaults, and left to the docs.
const char* const kHostSettings[] = {"LANTRA_SERVER_ADDRESS",       "LANTRA_SERVER_PORT",
                                     "LANTRA_MAX_CONNECTIONS",      "LANTRA_MAX_CHANNELS",
                                     "LANTRA_MAX_PENDING_REQUESTS", "LANTRA_MAX_QUEUED_BYTES",
                                     "LANTRA_FRAME_TIMEOUT_S",      "LANTRA_TLS_VERIFY_CLIENT"};

const std::size_t kSettingColumn = 27;
const std::size_t kHelpWidth = 87;

// A linear search over the library's table. A name the table lacks shows as ? in the help, a sign
// that the lists here and the library disagree.
std::string settingDefault(const std::string& name) {
  for (const tarvic::lantra::SettingInfo& setting : tarvic::lantra::networkSettings()) {
    for (const std::string& named : setting.names) {
      if (named == name)
        return setting.defaultText;
    }
  }
  return "?";
}

// Adds words to out from column indent on, wrapped within kHelpWidth.
void appendWrapped(std::string& out, std::string line, const std::vector<std::string>& words,
                   std::size_t indent) {
  // The first word joins line as it is, with no blank, since line already holds the lead-in; it is
  // never wrapped, so an overlong word does not leave an empty line before it.
  bool first = true;
  for (const std::string& word : words) {
    // The 1 is the blank before the word. With 80 characters in the line a word of 6 fills it to
    // 87 and stays; a word of 7 starts the next line.
    if (!first && line.size() + 1 + word.size() > kHelpWidth) {
      out += line + "\n";
      line = std::string(indent, ' ') + word;
    } else {
      line += (first ? "" : " ") + word;
    }
    first = false;
  }
  out += line + "\n";
}

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text + " ") {
    if (c != ' ') {
      word += c;
    } else if (!word.empty()) {
      words.push_back(word);
      word.clear();
    }
  }
  return words;
}

std::string settingsHelp() {
  std::string out = "settings (environment):\n";
  for (const auto& setting : clientSettings) {
    std::string line = "  ";
    for (std::size_t i = 0; i < setting.names.size(); ++i)
      line += (i > 0 ? ", " : "") + setting.names[i];
    // Pads the names to the description column, or sets two blanks when they reach it. LANTRA_TLS
    // with its indent takes 12 and gets 15 more; LANTRA_TLS_CERT, LANTRA_TLS_KEY takes 33 and gets
    // the two.
    line += line.size() < kSettingColumn ? std::string(kSettingColumn - line.size(), ' ') : "  ";
    std::vector<std::string> words = wordsOf(setting.text);
    // The default is never split across lines.
    words.push_back("(" + settingDefault(setting.names[0]) + ")");
    appendWrapped(out, line, words, kSettingColumn);
  }
  std::vector<std::string> names, defaults;
  for (const char* name : kHostSettings) {
    names.push_back(std::string(name) + ",");
    defaults.push_back(settingDefault(name) + ",");
  }
  names.back().back() = ':';
  for (const char* word : {"for", "hosts,", "see", "docs/network.md"})
    names.push_back(word);
  appendWrapped(out, "  ", names, 2);
  defaults.front().insert(0, "(");
  defaults.back().back() = ')';
  appendWrapped(out, "  ", defaults, 2);
  return out;
}

// Each command's own usage, for "vendral COMMAND --help" and "vendral help COMMAND".
const char kCallHelp[] =
    "usage: vendral call [--timeout S] [--json] [-d JSON|@FILE|-] CHANNEL [name=value ...]\n"
    "Calls the service CHANNEL and prints its response (one \"name value\" line per field, a\n"
    "single value alone).\n"
    "  name=value   a field of the argument: a decimal integer is a long, a number with a\n"
    "               point or exponent a double, true or false a boolean, anything else a\n"
    "               string; \"...\" in the value makes a string of what is inside (\\\" and\n"
    "               \\\\ stand for \" and \\; before, the quotes were sent too); a.b=1 nests\n"
    "  -d JSON      the whole argument as a JSON object; @FILE reads it from FILE, - from\n"
    "               standard input\n"
    "  --json       prints the response as JSON\n"
    "  --timeout S  bounds the whole call (search, connect and answer), seconds (5)\n"
    "exit status: 0 answered; 1 error status; 2 usage; 3 not found, time-out or connection\n"
    "lost; 4 refused (access denied, TLS).\n";
const char kFindHelp[] =
    "usage: vendral find [--timeout S] [--all] NAME...\n"
    "Searches for all NAMEs together and prints \"NAME host:port (search)\" or \"NAME not\n"
    "found\" for each; \"(directory)\" instead of \"(search)\" when the name directory\n"
    "(LANTRA_DIRECTORY) named the host.\n"
    "  --timeout S  how long to search, seconds (5)\n"
    "  --all        waits the whole time-out and prints a line for every host that answers\n"
    "exit status: 0 all found; 2 usage; 3 one or more not found.\n";
const char kListHelp[] =
    "usage: vendral list [--timeout S] HOST:PORT\n"
    "Prints the names the host at HOST:PORT ([ADDRESS]:PORT for IPv6) serves, one a line.\n"
    "  --timeout S  bounds connect and answer, seconds (5)\n"
    "exit status: 0 answered; 2 usage; 3 the host cannot be reached or did not answer.\n";

// Drives both the subcommands that run registers and the help it prints. A new entry also needs
// its own branch at the end of run, where anything but call and find goes to list.
const struct {
  const char* name;
  const char* text;
} commandHelp[] = {{"call", kCallHelp}, {"find", kFindHelp}, {"list", kListHelp}};

// Returns the usage status so that a caller can report and leave in one statement. With a command
// the hint names that command's help, otherwise the general one.
int usage(const std::string& problem, const std::string& command = std::string()) {
  std::fprintf(stderr, "vendral: %s\n", problem.c_str());
  std::fprintf(stderr, "try vendral %s--help\n", command.empty() ? "" : (command + " ").c_str());
  return kExitUsage;
}

bool readSeconds(const std::string& text, double* value) {
  char* end = nullptr;
  double read = std::strtod(text.c_str(), &end);
  // The whole text must be a number: 2.5 passes, 5s stops at the s. Writing the test as !(read >
  // 0) also refuses nan, which compares false, and the upper bound refuses inf. On failure *value
  // is left alone, so the default survives.
  if (end == text.c_str() || *end != '\0' || !(read > 0) || read > 1e6)
    return false;
  *value = read;
  return true;
}

// HOST:PORT or [ADDRESS]:PORT with a port from 1 to 65535; "" or the problem.
std::string checkHostPort(const std::string& text) {
  std::string host, port;
  if (!text.empty() && text[0] == '[') {
    const std::string::size_type close = text.find(']');
    if (close != std::string::npos && close + 1 < text.size() && text[close + 1] == ':') {
      host = text.substr(1, close - 1);
      port = text.substr(close + 2);
    }
  } else {
    const std::string::size_type colon = text.rfind(':');
    // Exactly one colon is allowed without brackets, so an IPv6 address written bare is refused
    // instead of being split at its last colon.
    if (colon != std::string::npos && text.find(':') == colon) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
    }
  }
  if (host.empty() || port.empty())
    return "list needs HOST:PORT, not '" + text + "'";
  long number = 0;
  for (char c : port) {
    // Testing the size before each further digit bounds the number at 655359, so a long run of
    // digits cannot overflow. 70000 gets through the loop and is caught after it; 700000 stops at
    // its sixth digit.
    if (c < '0' || c > '9' || number > 65535)
      return "'" + text + "' has no port between 1 and 65535";
    number = number * 10 + (c - '0');
  }
  if (number < 1 || number > 65535)
    return "'" + text + "' has no port between 1 and 65535";
  return std::string();
}

// What run hands to a command. CLI11 writes json, all, data and words straight into it while
// parsing; name, timeOut and haveData are set afterwards.
struct Command {
  std::string name;  // call, find or list
  double timeOut = 5;
  bool json = false;
  bool all = false;  // find: every host that answers
  // Follows whether -d was given, not whether data is empty.
  bool haveData = false;
  std::string data;
  std::vector<std::string> words;
};

// The first word is the channel, the rest are name=value pairs. A wrong command line, or an
// exception while the argument is built, ends with the usage status before the service is called.
int call(const Command& command) {
  if (command.words.empty())
    return usage("call needs a CHANNEL", "call");
  const std::string channel = command.words[0];
  if (channel.empty())
    return usage("call needs a CHANNEL, not an empty name", "call");
  std::vector<std::string> pairs(command.words.begin() + 1, command.words.end());
  if (command.haveData && !pairs.empty())
    return usage("give the argument either with -d or as name=value pairs, not both", "call");
  tarvic::morvel::PVStructurePtr argument;
  try {
    argument = command.haveData ? tarvic::vendral::cli::argumentFromJson(
                                      tarvic::vendral::cli::argumentText(command.data, stdin))
                                : tarvic::vendral::cli::argumentFromPairs(pairs);
  } catch (const std::exception& e) {
    return usage(e.what(), "call");
  }
  tarvic::vendral::cli::CallResult result =
      tarvic::vendral::cli::callService(channel, argument, command.timeOut);
  // A refusal is recognised by its message, whatever the failed outcome, and must be tested before
  // the switch, or it would leave with the status of an ordinary error or a lost host.
  if (result.outcome != tarvic::vendral::cli::CallResult::answered &&
      tarvic::vendral::cli::isRefusal(result.message)) {
    std::fprintf(stderr, "vendral: %s: %s\n", channel.c_str(), result.message.c_str());
    return kExitRefused;
  }
  switch (result.outcome) {
    case tarvic::vendral::cli::CallResult::answered: {
      std::string text = command.json ? tarvic::vendral::cli::toJson(result.response) + "\n"
                                      : tarvic::vendral::cli::toText(result.response);
      std::fputs(text.c_str(), stdout);
      return kExitAnswered;
    }
    case tarvic::vendral::cli::CallResult::errorStatus:
      std::fprintf(stderr, "vendral: %s\n", result.message.c_str());
      return kExitErrorStatus;
    case tarvic::vendral::cli::CallResult::notFound:
      std::fprintf(stderr, "vendral: %s %s\n", channel.c_str(), result.message.c_str());
      return kExitNotReached;
    default:
      std::fprintf(stderr, "vendral: %s\n", result.message.c_str());
      return kExitNotReached;
  }
}

// Prints a line for each host of each name and fails as a whole if one name is missing: with two
// of three found, the two are printed, the third is marked not found and the status is 3.
int find(const Command& command) {
  if (command.words.empty())
    return usage("find needs at least one NAME", "find");
  for (const std::string& name : command.words) {
    if (name.empty())
      return usage("find needs NAMEs, not an empty name", "find");
  }
  // All names in one search, so that they share datagrams and retries.
  const std::vector<std::vector<tarvic::lantra::FoundHost>> found =
      tarvic::lantra::findRemoteNames(command.words, command.timeOut, command.all);
  int status = kExitAnswered;
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (found[i].empty()) {
      std::printf("%s not found\n", command.words[i].c_str());
      status = kExitNotReached;
    }
    for (const tarvic::lantra::FoundHost& host : found[i])
      std::printf("%s %s (%s)\n", command.words[i].c_str(), host.host.c_str(),
                  host.by == tarvic::lantra::FoundBy::directory ? "directory" : "search");
  }
  return status;
}

int list(const Command& command) {
  if (command.words.size() != 1)
    return usage("list needs one HOST:PORT", "list");
  const std::string problem = checkHostPort(command.words[0]);
  if (!problem.empty())
    return usage(problem, "list");
  std::vector<std::string> names;
  // The library says on standard error why a connection closed; that reason goes into this
  // command's one line instead of a line of its own.
  std::fflush(stderr);
  std::FILE* said = std::tmpfile();
  // The diversion is at descriptor level, so it catches what is written to standard error from the
  // library's other threads too. If no temporary file or spare descriptor can be had, the command
  // runs without it and gives no reason.
  const int savedError = said != nullptr ? dup(STDERR_FILENO) : -1;
  if (savedError >= 0)
    dup2(fileno(said), STDERR_FILENO);
  const bool answered = tarvic::lantra::listRemote(command.words[0], command.timeOut, &names);
  std::string reason, others;
  if (savedError >= 0) {
    // Pushes out text still buffered while descriptor 2 is the temporary file; after the dup2 it
    // would land on the real standard error.
    std::fflush(stderr);
    dup2(savedError, STDERR_FILENO);
    close(savedError);
    // The duplicated descriptor shares its file position, which now stands at the end of what was
    // written.
    std::rewind(said);
    const std::string closed = "lantra: connection to " + command.words[0] + " closed: ";
    char line[4096];
    while (std::fgets(line, sizeof line, said) != nullptr) {
      const std::string text = line;
      // Only the first matching line gives the reason, stripped of its prefix and line end; a
      // second one is passed on with the others.
      if (reason.empty() && text.compare(0, closed.size(), closed) == 0)
        reason = text.substr(closed.size(), text.find_last_not_of('\n') + 1 - closed.size());
      else
        others += text;
    }
    std::fclose(said);
    std::fputs(others.c_str(), stderr);
  }
  if (!answered) {
    std::fprintf(stderr, "vendral: %s cannot be reached%s%s\n", command.words[0].c_str(),
                 reason.empty() ? "" : ": ", reason.c_str());
    return kExitNotReached;
  }
  for (const std::string& name : names)
    std::printf("%s\n", name.c_str());
  return kExitAnswered;
}

// The problem CLI11 found, in this program's words.
std::string problemOf(const CLI::ParseError& error) {
  const std::string text = error.what();
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    const std::string option = text.substr(0, text.find(':'));
    if (option == "--timeout" || option == "-t")
      return "--timeout takes a positive number of seconds";
    if (option == "-d")
      return "-d takes a JSON object, @FILE or -";
    return "option " + option + " needs a value";
  }
  if (dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
    // "Could not convert: --json = x": a flag given a value
    const std::string::size_type start = text.find(": ") + 2, end = text.find(" = ");
    // When the colon and blank are missing, npos + 2 wraps round to 1, so start is compared with
    // the same sum. In the example above start is 19 and end is 25, which cuts out --json.
    if (start != std::string::npos + 2 && end != std::string::npos && end > start)
      return "option " + text.substr(start, end - start) + " takes no value";
  }
  return text;
}

// What CLI11 left over: an unknown option or a word too many.
std::string leftOver(const std::vector<std::string>& words, const std::string& where) {
  // Only the first leftover is reported. A lone - is a plain word, not an option; an empty where
  // means that no command was recognised.
  if (words.empty())
    return std::string();
  const std::string& word = words[0];
  if (word.size() > 1 && word[0] == '-')
    return "unknown option " + word;
  return where.empty() ? "unknown command " + word : where + ": unexpected word '" + word + "'";
}

int run(int argc, char** argv) {
  CLI::App app("vendral");
  // Without arguments set_help_flag removes CLI11's own help, which would answer with its
  // generated text in place of kHelpText.
  app.set_help_flag();
  // Unknown words are kept instead of raising an error, so that leftOver can name them in this
  // program's words.
  app.allow_extras();
  bool help = false, version = false;
  app.add_flag("-h,--help", help);
  app.add_flag("--version", version);
  // At most one command; none is allowed too, for --help and --version.
  app.require_subcommand(0, 1);

  Command command;
  std::string timeOutText;
  bool commandHelpAsked = false;
  std::vector<CLI::App*> commands;
  for (const auto& entry : commandHelp) {
    CLI::App* sub = app.add_subcommand(entry.name);
    sub->set_help_flag();
    sub->allow_extras();
    sub->add_flag("-h,--help", commandHelpAsked);
    sub->add_option("-t,--timeout", timeOutText);
    sub->add_option("words", command.words);
    // Options that one command has are declared on that command alone; given to another they are
    // left over and reported as unknown.
    if (std::string(entry.name) == "call") {
      sub->add_flag("--json", command.json);
      sub->add_option("-d", command.data);
    }
    if (std::string(entry.name) == "find")
      sub->add_flag("--all", command.all);
    commands.push_back(sub);
  }
  std::vector<std::string> helpTopics;
  CLI::App* helpCommand = app.add_subcommand("help");
  helpCommand->set_help_flag();
  helpCommand->add_option("command", helpTopics);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // An error can come after a command was recognised; then the hint points to that command's
    // help.
    std::string where;
    for (CLI::App* sub : commands) {
      if (sub->parsed())
        where = sub->get_name();
    }
    return usage(problemOf(e), where);
  }
  CLI::App* chosen = nullptr;
  for (CLI::App* sub : commands) {
    if (sub->parsed())
      chosen = sub;
  }
  // Without a command, leftovers are tested first, so a mistyped command is reported even with
  // --help beside it. After that a help topic, general help and the version are answered in this
  // order.
  if (chosen == nullptr) {
    const std::string extra = leftOver(app.remaining(), "");
    if (!extra.empty())
      return usage(extra);
    if (helpCommand->parsed() && !helpTopics.empty()) {
      for (const auto& entry : commandHelp) {
        if (helpTopics[0] == entry.name) {
          std::fputs(entry.text, stdout);
          return kExitAnswered;
        }
      }
      return usage("no command named " + helpTopics[0]);
    }
    if (help || helpCommand->parsed()) {
      std::fputs((kHelpText + settingsHelp()).c_str(), stdout);
      return kExitAnswered;
    }
    if (version) {
      std::fputs(kVersionText, stdout);
      return kExitAnswered;
    }
    return usage("no command given");
  }
  command.name = chosen->get_name();
  // Help comes before the check of leftovers and words, so find --help works without a NAME; help
  // is the flag given ahead of the command.
  if (commandHelpAsked || help) {
    for (const auto& entry : commandHelp) {
      if (command.name == entry.name)
        std::fputs(entry.text, stdout);
    }
    return kExitAnswered;
  }
  const std::string extra = leftOver(chosen->remaining(), command.name);
  if (!extra.empty())
    return usage(extra, command.name);
  // Checked only when given, as the empty text of an absent option would be refused.
  if (chosen->count("--timeout") > 0 && !readSeconds(timeOutText, &command.timeOut))
    return usage("--timeout takes a positive number of seconds", command.name);
  // The name is tested first because count throws for an option that the command does not declare,
  // and only call declares -d.
  command.haveData = command.name == "call" && chosen->count("-d") > 0;
  if (command.name == "call")
    return call(command);
  if (command.name == "find")
    return find(command);
  return list(command);
}

}  // namespace

// _Exit runs no destructors or exit handlers and need not flush, so output still buffered for a
// pipe or file could be lost without the two flushes.
int main(int argc, char** argv) {
  const int status = run(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  // Nothing is left to tidy up that the system does not: leave without waiting for the
  // client's threads.
  std::_Exit(status);
}
