// The command table, line execution, the built-in commands and the run loops.
#include "dravsh/dravshHost.h"

#include <readline/history.h>
#include <readline/readline.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>

namespace {

// Both pointers are borrowed, so a definition and its function must stay valid as long as the
// entry is in the table.
struct Command {
  const dravshFuncDef* def = nullptr;
  dravshCallFunc func = nullptr;
};

// The one command table of the process. Allocated once and never freed: libraries register
// from their static initialisers and may run commands while others are being unloaded.
struct CommandTable {
  std::mutex mutex;
  std::map<std::string, Command> commands;
  std::map<std::string, std::string> descriptions;
};

CommandTable& commandTable();

// Set by the first reported failure and kept through later successes until dravshClearFailed().
std::atomic<bool> failed{false};
std::atomic<bool> exitRequested{false};
// Lock-free, so that a signal handler may set it.
std::atomic<int> interruptRequested{0};

// Where the line being run comes from ("script:3"), for error lines; empty for a terminal.
thread_local std::string currentSource;

// A failure a built-in reports in its own words.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

void printError(const std::string& text) {
  // Commands write to standard output; flushing it first keeps the two streams in order
  // when both go to one log.
  std::fflush(stdout);
  std::fprintf(stderr, "dravsh: %s\n", text.c_str());
  std::fflush(stderr);
}

void reportLineError(const std::string& text) {
  failed = true;
  printError(currentSource.empty() ? text : currentSource + ": " + text);
}

// Copies the entry out under the lock, so that callers use it with the mutex free. A command may
// register others while it runs, as load can, and would deadlock if its own lookup still held the
// mutex.
bool findCommand(const std::string& name, Command* command) {
  CommandTable& table = commandTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto it = table.commands.find(name);
  if (it == table.commands.end())
    return false;
  *command = it->second;
  return true;
}

void helpCommand(const dravshArgBuf* args) {
  // A null string means that no name was typed, which asks for the usage of the whole table.
  if (args[0].sval != nullptr) {
    std::string usage;
    if (!dravshCommandUsage(args[0].sval, &usage)) {
      throw CommandError(std::string("no command named '") + args[0].sval + "'");
    }
    std::printf("%s\n", usage.c_str());
    return;
  }
  for (const std::string& name : dravshCommandNames()) {
    std::string usage;
    // The names are a snapshot and each lookup locks anew, so the result is checked again here.
    if (dravshCommandUsage(name, &usage))
      std::printf("%s\n", usage.c_str());
  }
}

// Only raises the flag: the run loop stops after this line has returned, and the process itself
// goes on.
void exitCommand(const dravshArgBuf*) {
  exitRequested = true;
}

void loadCommand(const dravshArgBuf* args) {
  if (args[0].sval == nullptr)
    throw CommandError("missing argument path(string)");
  // Calls dravshLoadLibrary rather than dravshLoad, so that the failure is reported once, by
  // dravshExecute, with the script line and command name in front.
  std::string error;
  if (dravshLoadLibrary(args[0].sval, &error) < 0)
    throw CommandError(error);
}

const dravshArg helpArg0 = {"command", dravshArgString};
const dravshArg* const helpArgs[] = {&helpArg0};
const dravshFuncDef helpFuncDef = {"help", 1, helpArgs};
const dravshFuncDef exitFuncDef = {"exit", 0, nullptr};
const dravshArg loadArg0 = {"path", dravshArgString};
const dravshArg* const loadArgs[] = {&loadArg0};
const dravshFuncDef loadFuncDef = {"load", 1, loadArgs};

// The static is built on first use, under the language's own guard, so a library's static
// initialiser can register before this file's other objects are set up. The built-ins go in first,
// and a later registration of the same name replaces one.
CommandTable& commandTable() {
  static CommandTable* table = [] {
    auto* made = new CommandTable;
    made->commands["help"] = Command{&helpFuncDef, &helpCommand};
    made->commands["exit"] = Command{&exitFuncDef, &exitCommand};
    made->commands["load"] = Command{&loadFuncDef, &loadCommand};
    return made;
  }();
  return *table;
}

// Refuses definitions that would crash when the command is typed.
bool validDefinition(const dravshFuncDef* def, dravshCallFunc func, std::string* problem) {
  // The name is checked first because the later messages are built from it.
  if (def == nullptr || def->name == nullptr || def->name[0] == '\0') {
    *problem = "a command without a name";
    return false;
  }
  std::string name = def->name;
  if (func == nullptr) {
    *problem = name + ": no call function";
    return false;
  }
  // A null list is fine with a count of 0, as for exit; a count of 2 with a null list is refused.
  if (def->nargs < 0 || (def->nargs > 0 && def->arg == nullptr)) {
    *problem = name + ": argument count and list do not match";
    return false;
  }
  for (int i = 0; i < def->nargs; ++i) {
    if (def->arg[i] == nullptr) {
      *problem = name + ": argument " + std::to_string(i + 1) + " has no description";
      return false;
    }
  }
  return true;
}

// Runs one line and tells whether the shell should stop reading.
bool runLine(const std::string& line, bool* ok) {
  *ok = dravshExecute(line);
  return dravshExitRequested();
}

// Filled by completeLine and walked by completeCommand, so that one completion sees one fixed
// list.
std::vector<std::string> completionNames;

// Readline calls this with state 0 for a new word, then with other values until it gets null; next
// remembers the position between calls. With only the built-ins, "lo" yields "load" and then null.
// Readline frees the strings, hence strdup.
char* completeCommand(const char* text, int state) {
  static std::size_t next = 0;
  if (state == 0)
    next = 0;
  std::size_t length = std::strlen(text);
  while (next < completionNames.size()) {
    const std::string& name = completionNames[next++];
    if (name.compare(0, length, text) == 0)
      return strdup(name.c_str());
  }
  return nullptr;
}

char** completeLine(const char* text, int start, int) {
  rl_attempted_completion_over = 1;  // no file-name completion for command names
  if (start != 0) {
    // Arguments: file names are the useful guess (load, scripts).
    rl_attempted_completion_over = 0;
    return nullptr;
  }
  // Taken anew for each completion, so commands from a library loaded meanwhile are offered too.
  completionNames = dravshCommandNames();
  return rl_completion_matches(text, completeCommand);
}

}  // namespace

// A refused definition is printed but does not set the failed flag. An accepted one replaces an
// earlier command of that name.
extern "C" void dravshRegister(const dravshFuncDef* funcDef, dravshCallFunc func) {
  std::string problem;
  if (!validDefinition(funcDef, func, &problem)) {
    printError("dravshRegister: refused " + problem);
    return;
  }
  CommandTable& table = commandTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  table.commands[funcDef->name] = Command{funcDef, func};
}

// Descriptions have their own map, so a text may arrive before or after its command is registered;
// the last text given wins.
extern "C" void dravshDescribe(const char* name, const char* text) {
  if (!name || !text)
    return;
  CommandTable& table = commandTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  table.descriptions[name] = text;
}

extern "C" int dravshInterruptRequested(void) {
  // Relaxed order is enough: the flag stands alone and publishes no other data.
  return interruptRequested.load(std::memory_order_relaxed);
}

void dravshSetInterrupt(bool interrupted) {
  interruptRequested.store(interrupted ? 1 : 0, std::memory_order_relaxed);
}

std::string dravshCommandDescription(const std::string& name) {
  CommandTable& table = commandTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto it = table.descriptions.find(name);
  return it == table.descriptions.end() ? std::string() : it->second;
}

// Splits, looks up, converts and calls, in that order; a failure at any step is reported here, and
// the caller only gets false. A line without words counts as success.
bool dravshExecute(const std::string& line) {
  std::vector<std::string> words;
  std::string error;
  if (!dravshSplitLine(line, &words, &error)) {
    reportLineError("syntax error: " + error);
    return false;
  }
  if (words.empty())
    return true;
  const std::string& name = words[0];
  Command command;
  if (!findCommand(name, &command)) {
    reportLineError(name + ": unknown command");
    return false;
  }
  dravshArgs args;
  if (!args.convert(*command.def, words, &error)) {
    reportLineError(name + ": " + error);
    return false;
  }
  bool ok = true;
  try {
    command.func(args.buffers());
  } catch (const CommandError& e) {
    // CommandError must be caught before its base std::exception, or the built-ins' own messages
    // would gain the "failed:" prefix.
    reportLineError(name + ": " + e.what());
    ok = false;
  } catch (const std::exception& e) {
    reportLineError(name + ": failed: " + e.what());
    ok = false;
  } catch (...) {
    // The shell outlives every command, whatever it throws.
    reportLineError(name + ": failed: unknown exception");
    ok = false;
  }
  std::fflush(stdout);
  return ok;
}

bool dravshRunStream(std::FILE* stream, const std::string& sourceName) {
  // A pending exit also skips streams not yet begun, so an exit in one script ends a series of
  // them.
  if (dravshExitRequested())
    return true;
  // A command may run another stream on this thread; restoring the saved value gives the outer
  // script its error prefix back.
  const std::string outerSource = currentSource;
  bool allOk = true;
  char* buffer = nullptr;
  std::size_t capacity = 0;
  unsigned long lineNumber = 0;
  for (;;) {
    // getline grows and reuses one buffer, freed once after the loop. It returns a negative value
    // at the end of input and on a read error alike.
    ssize_t length = getline(&buffer, &capacity, stream);
    if (length < 0)
      break;
    ++lineNumber;
    currentSource = sourceName.empty() ? "" : sourceName + ":" + std::to_string(lineNumber);
    bool ok = true;
    bool stop = runLine(std::string(buffer, static_cast<std::size_t>(length)), &ok);
    // A failed line does not stop the run: later lines still execute, and one failure makes the
    // result false.
    allOk = allOk && ok;
    if (stop)
      break;
  }
  std::free(buffer);
  currentSource = outerSource;
  return allOk;
}

bool dravshRunFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    dravshReportError("cannot open script '" + path + "': " + std::strerror(errno));
    return false;
  }
  bool ok = dravshRunStream(file, path);
  std::fclose(file);
  return ok;
}

bool dravshRunInteractive(const std::string& prompt) {
  if (dravshExitRequested())
    return true;
  rl_readline_name = "dravsh";
  rl_attempted_completion_function = completeLine;
  bool allOk = true;
  for (;;) {
    char* text = readline(prompt.c_str());
    if (text == nullptr) {
      // End of input (Ctrl-D): end the prompt's line.
      std::printf("\n");
      break;
    }
    // Copied at once, because the text is malloc'ed by readline and must be freed before anything
    // in the loop can throw or break.
    std::string line = text;
    std::free(text);
    if (line.find_first_not_of(" \t\r\n\v\f") != std::string::npos)
      add_history(line.c_str());
    bool ok = true;
    bool stop = runLine(line, &ok);
    allOk = allOk && ok;
    if (stop)
      break;
  }
  std::fflush(stdout);
  return allOk;
}

// The way to load from outside a command line: exceptions from registrars are caught here, as no
// dravshExecute is there to do it. A library with no registrars returns 0 and counts as loaded.
bool dravshLoad(const std::string& path) {
  std::string error;
  try {
    if (dravshLoadLibrary(path, &error) >= 0)
      return true;
  } catch (const std::exception& e) {
    error = "loading " + path + ": a registrar failed: " + e.what();
  } catch (...) {
    error = "loading " + path + ": a registrar failed: unknown exception";
  }
  dravshReportError(error);
  return false;
}

std::vector<std::string> dravshCommandNames() {
  CommandTable& table = commandTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  std::vector<std::string> names;
  for (const auto& entry : table.commands)
    names.push_back(entry.first);
  return names;  // std::map keeps them sorted
}

// For an unknown name, usage is left untouched.
bool dravshCommandUsage(const std::string& name, std::string* usage) {
  Command command;
  if (!findCommand(name, &command))
    return false;
  *usage = dravshFuncUsage(*command.def);
  return true;
}

// For failures outside a line being run: like reportLineError, but without the source prefix.
void dravshReportError(const std::string& message) {
  failed = true;
  printError(message);
}

bool dravshHasFailed() {
  return failed;
}
void dravshClearFailed() {
  failed = false;
}
bool dravshExitRequested() {
  return exitRequested;
}
// Needed before a run loop is used again after an exit, since both loops return at once while the
// flag is set.
void dravshClearExit() {
  exitRequested = false;
}
