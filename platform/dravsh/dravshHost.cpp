// The command table, line execution, the built-in commands and the run loops.
#include "dravsh/dravshHost.h"

#include <editline/readline.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>

#include "morvel/escape.h"

namespace {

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
  // Help forms of built-ins whose string argument must be given after all, by definition:
  // a plug-in that takes the name over shows its own.
  std::map<const dravshFuncDef*, std::string> helpForms;
};

CommandTable& commandTable();

std::atomic<bool> failed{false};
std::atomic<bool> exitRequested{false};
// Lock-free, so that a signal handler may set it.
std::atomic<int> interruptRequested{0};
// Ctrl-C drops the line being typed; reset before each prompt.
std::atomic<bool> lineCancelled{false};
std::atomic<bool> stopRequested{false};

// Where the line being run comes from ("script:3"), for error lines; empty for a terminal.
thread_local std::string currentSource;

// A failure a built-in reports in its own words.
class CommandError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Wakes the shell's thread from its waits (for input, for the next turn of the main loop):
// a non-blocking pipe whose bytes mean only "look at the flags and the queue".
struct Wakeup {
  int fds[2] = {-1, -1};
  std::mutex mutex;
  std::deque<std::string> posted;
  Wakeup() {
    if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
      fds[0] = fds[1] = -1;
  }
};

Wakeup& wakeup() {
  static Wakeup* made = new Wakeup;  // outlives every thread that may still post
  return *made;
}

void wake() {
  int fd = wakeup().fds[1];
  if (fd >= 0) {
    char byte = 1;
    ssize_t ignored = write(fd, &byte, 1);  // a full pipe already wakes the reader
    (void)ignored;
  }
}

void drainWakeup() {
  int fd = wakeup().fds[0];
  char buffer[64];
  while (fd >= 0 && read(fd, buffer, sizeof(buffer)) > 0) {
  }
}

bool hasPosted() {
  Wakeup& w = wakeup();
  std::lock_guard<std::mutex> guard(w.mutex);
  return !w.posted.empty();
}

// Control characters would break the one-line rule; they are shown as escapes, cut to a
// bounded length.
std::string escapedForLine(const std::string& text) {
  const std::size_t limit = 1024;
  if (text.size() <= limit)
    return tarvic::morvel::escapeControl(text);
  return tarvic::morvel::escapeControl(text.substr(0, limit)) + "...";
}

void printLine(const char* priority, const std::string& text) {
  // Commands write to standard output; flushing it first keeps the two streams in order
  // when both go to one log.
  std::fflush(stdout);
  std::string line = (dravshStderrIsJournal() ? std::string(priority) : std::string()) +
                     "dravsh: " + escapedForLine(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void printError(const std::string& text) {
  printLine("<3>", text);
}

void reportLineError(const std::string& text) {
  failed = true;
  printError(currentSource.empty() ? text : currentSource + ": " + text);
}

bool findCommand(const std::string& name, Command* command, std::string* helpForm = nullptr) {
  CommandTable& table = commandTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto it = table.commands.find(name);
  if (it == table.commands.end())
    return false;
  *command = it->second;
  if (helpForm != nullptr) {
    auto form = table.helpForms.find(command->def);
    *helpForm = form != table.helpForms.end() ? form->second : dravshFuncHelp(*command->def);
  }
  return true;
}

bool commandHelpForm(const std::string& name, std::string* form) {
  Command command;
  return findCommand(name, &command, form);
}

void helpCommand(const dravshArgBuf* args) {
  if (args[0].sval != nullptr) {
    std::string text;
    if (!dravshCommandHelp(args[0].sval, &text))
      throw CommandError("no command named '" + dravshShownWord(args[0].sval) + "'");
    std::printf("%s\n", text.c_str());
    return;
  }
  for (const std::string& name : dravshCommandNames()) {
    std::string text;
    if (commandHelpForm(name, &text))
      std::printf("%s\n", text.c_str());
  }
}

void exitCommand(const dravshArgBuf*) {
  exitRequested = true;
}

void loadCommand(const dravshArgBuf* args) {
  if (args[0].sval == nullptr)
    throw CommandError("missing argument path(string)");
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

CommandTable& commandTable() {
  static CommandTable* table = [] {
    auto* made = new CommandTable;
    made->commands["help"] = Command{&helpFuncDef, &helpCommand};
    made->commands["exit"] = Command{&exitFuncDef, &exitCommand};
    made->commands["load"] = Command{&loadFuncDef, &loadCommand};
    made->descriptions["help"] = "lists the commands, or shows how to call one";
    made->descriptions["exit"] = "ends the host";
    made->descriptions["load"] = "loads a plug-in library and runs its registrars";
    made->helpForms[&loadFuncDef] = "load path";
    return made;
  }();
  return *table;
}

// Refuses definitions that would crash when the command is typed.
bool validDefinition(const dravshFuncDef* def, dravshCallFunc func, std::string* problem) {
  if (def == nullptr || def->name == nullptr || def->name[0] == '\0') {
    *problem = "a command without a name";
    return false;
  }
  std::string name = def->name;
  if (func == nullptr) {
    *problem = name + ": no call function";
    return false;
  }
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
  return dravshExitRequested() || dravshStopRequested();
}

// Runs the queued lines; stops early when one asks to exit or fails with stopAtFailure.
bool runPosted(bool stopAtFailure, bool* stop) {
  bool allOk = true;
  for (;;) {
    std::string line;
    {
      Wakeup& w = wakeup();
      std::lock_guard<std::mutex> guard(w.mutex);
      if (w.posted.empty())
        break;
      line = std::move(w.posted.front());
      w.posted.pop_front();
    }
    bool ok = true;
    *stop = runLine(line, &ok) || (!ok && stopAtFailure);
    allOk = allOk && ok;
    if (*stop)
      break;
  }
  return allOk;
}

// Set when the key reader gave up the line for an interrupt or a stop.
bool lineAbandoned = false;

// Where keys are read: the terminal opened a second time, non-blocking. Ctrl-C empties the
// terminal's input as it signals, also between poll and read; a blocking read would then
// wait for the next key instead of seeing the interrupt.
int keyFd = STDIN_FILENO;

// One byte from fd: -1 at the end of input, -2 when none came (waiting up to waitMs).
int readByte(int fd, int waitMs) {
  for (bool waited = false;;) {
    unsigned char byte = 0;
    ssize_t got = read(fd, &byte, 1);
    if (got == 1)
      return byte;
    if (got == 0)
      return -1;
    if (errno == EINTR)
      continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return -1;
    pollfd one = {fd, POLLIN, 0};
    if (waited || waitMs <= 0 || poll(&one, 1, waitMs) <= 0)
      return -2;
    waited = true;
  }
}

// libedit's key reader: waits for a key or a wake-up, so that Ctrl-C and a stop end the line
// being typed. libedit takes what this returns as one character, so UTF-8 is decoded here.
int readKey(FILE*) {
  for (;;) {
    if (lineCancelled || stopRequested) {
      lineAbandoned = true;
      return EOF;
    }
    pollfd fds[2] = {{keyFd, POLLIN, 0}, {wakeup().fds[0], POLLIN, 0}};
    int ready = poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      return EOF;
    }
    if (fds[1].revents != 0)
      drainWakeup();
    // A key typed after Ctrl-C belongs to the next line, not to the one being dropped.
    if (fds[0].revents == 0 || lineCancelled || stopRequested)
      continue;
    int lead = readByte(keyFd, 0);
    if (lead == -2)
      continue;  // taken away by an interrupt's flush
    if (lead < 0x80)
      return lead < 0 ? EOF : lead;
    int more = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    int code = lead & (0x3F >> more);
    for (int i = 0; i < more; ++i) {
      int next = readByte(keyFd, 100);
      if (next < 0 || (next & 0xC0) != 0x80)
        return lead;  // not UTF-8: the byte as it is
      code = (code << 6) | (next & 0x3F);
    }
    return code;
  }
}

std::vector<std::string> completionNames;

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
  completionNames = dravshCommandNames();
  return rl_completion_matches(text, completeCommand);
}

}  // namespace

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

extern "C" void dravshDescribe(const char* name, const char* text) {
  if (!name || !text)
    return;
  CommandTable& table = commandTable();
  std::lock_guard<std::mutex> guard(table.mutex);
  table.descriptions[name] = text;
}

void dravshNotifyInterrupt() {
  interruptRequested.store(1, std::memory_order_relaxed);
  lineCancelled = true;
  wake();
}

void dravshRequestStop() {
  stopRequested = true;
  interruptRequested.store(1, std::memory_order_relaxed);
  wake();
}

bool dravshStopRequested() {
  return stopRequested;
}

void dravshPostLine(const std::string& line) {
  {
    Wakeup& w = wakeup();
    std::lock_guard<std::mutex> guard(w.mutex);
    w.posted.push_back(line);
  }
  wake();
}

bool dravshRunPosted() {
  bool stop = false;
  return runPosted(false, &stop);
}

bool dravshWaitEvent(double seconds) {
  if (stopRequested || hasPosted())
    return true;
  pollfd fd = {wakeup().fds[0], POLLIN, 0};
  int ms = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.5);
  int ready = poll(&fd, fd.fd >= 0 ? 1 : 0, ms);
  if (ready > 0)
    drainWakeup();
  return ready > 0 || stopRequested || hasPosted();
}

bool dravshStderrIsJournal() {
  static const bool journal = [] {
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr)
      return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
      return false;
    struct stat st;
    if (fstat(STDERR_FILENO, &st) != 0)
      return false;
    return static_cast<unsigned long long>(st.st_dev) == device &&
           static_cast<unsigned long long>(st.st_ino) == inode;
  }();
  return journal;
}

void dravshReportWarning(const std::string& message) {
  printLine("<4>", message);
}

extern "C" int dravshInterruptRequested(void) {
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
    reportLineError(dravshShownWord(name) + ": unknown command");
    return false;
  }
  dravshArgs args;
  if (!args.convert(*command.def, words, &error)) {
    reportLineError(name + ": " + error);
    return false;
  }
  // An interrupt belongs to the command it came during; a stop stays visible to every command.
  dravshSetInterrupt(stopRequested);
  bool ok = true;
  try {
    command.func(args.buffers());
  } catch (const CommandError& e) {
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

bool dravshRunStream(std::FILE* stream, const std::string& sourceName, bool stopAtFailure) {
  if (dravshExitRequested())
    return true;
  const std::string outerSource = currentSource;
  bool allOk = true;
  char* buffer = nullptr;
  std::size_t capacity = 0;
  unsigned long lineNumber = 0;
  while (!dravshStopRequested()) {
    errno = 0;
    ssize_t length = getline(&buffer, &capacity, stream);
    if (length < 0) {
      if (std::ferror(stream)) {
        const int error = errno;
        currentSource = outerSource;
        dravshReportError("cannot read " + (sourceName.empty() ? "standard input" : sourceName) +
                          ": " + std::strerror(error));
        allOk = false;
      }
      break;
    }
    ++lineNumber;
    currentSource = sourceName.empty() ? "" : sourceName + ":" + std::to_string(lineNumber);
    bool ok = true;
    bool stop = runLine(std::string(buffer, static_cast<std::size_t>(length)), &ok);
    allOk = allOk && ok;
    if (stop || (!ok && stopAtFailure))
      break;
  }
  std::free(buffer);
  currentSource = outerSource;
  return allOk;
}

bool dravshRunFile(const std::string& path, bool stopAtFailure, bool* unreadable) {
  bool ignored = false;
  bool& cannotRead = unreadable != nullptr ? *unreadable : ignored;
  cannotRead = false;
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) {
    cannotRead = true;
    dravshReportError("cannot open script '" + path + "': " + std::strerror(errno));
    return false;
  }
  struct stat st;
  if (fstat(fileno(file), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(file);
    cannotRead = true;
    dravshReportError("cannot read script '" + path + "': " + std::strerror(EISDIR));
    return false;
  }
  bool ok = dravshRunStream(file, path, stopAtFailure);
  cannotRead = std::ferror(file) != 0;
  std::fclose(file);
  return ok;
}

bool dravshRunInput(int fd, bool stopAtFailure) {
  if (dravshExitRequested())
    return true;
  bool allOk = true;
  std::string pending;
  bool ended = false;
  bool stop = false;
  while (!stop && !dravshStopRequested()) {
    allOk = runPosted(stopAtFailure, &stop) && allOk;
    std::size_t newline;
    while (!stop && (newline = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, newline + 1);
      pending.erase(0, newline + 1);
      bool ok = true;
      stop = runLine(line, &ok) || (!ok && stopAtFailure);
      allOk = allOk && ok;
    }
    if (stop)
      break;
    if (ended) {
      if (!pending.empty()) {
        bool ok = true;
        runLine(pending, &ok);
        allOk = allOk && ok;
      }
      break;
    }
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeup().fds[0], POLLIN, 0}};
    int ready = poll(fds, fds[1].fd >= 0 ? 2 : 1, -1);
    if (ready < 0 && errno != EINTR) {
      dravshReportError(std::string("cannot read standard input: ") + std::strerror(errno));
      return false;
    }
    if (ready <= 0)
      continue;
    if (fds[1].revents != 0)
      drainWakeup();
    if (fds[0].revents != 0) {
      char buffer[4096];
      ssize_t got = read(fd, buffer, sizeof(buffer));
      if (got > 0) {
        pending.append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (got < 0) {
          dravshReportError(std::string("cannot read standard input: ") + std::strerror(errno));
          allOk = false;
        }
        ended = true;
      }
    }
  }
  std::fflush(stdout);
  return allOk;
}

std::string dravshHistoryFile() {
  const char* setting = std::getenv("DRAVSH_HISTORY");
  if (setting != nullptr)
    return std::string(setting) == "off" ? std::string() : std::string(setting);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0')
    return std::string();
  return std::string(home) + "/.dravsh_history";
}

bool dravshRunInteractive(const std::string& prompt, const std::string& historyFile) {
  if (dravshExitRequested())
    return true;
  static bool initialised = false;
  if (!initialised) {
    initialised = true;
    rl_readline_name = "dravsh";
    // Signals are the host's: libedit must neither catch them nor send them on.
    rl_catch_signals = 0;
    rl_getc_function = readKey;
    rl_attempted_completion_function = completeLine;
    const char* terminal = ttyname(STDIN_FILENO);
    int fd =
        terminal != nullptr ? open(terminal, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC) : -1;
    if (fd >= 0)
      keyFd = fd;  // kept open for the life of the process
  }
  const int historyLength = 1000;
  stifle_history(historyLength);
  if (!historyFile.empty())
    read_history(historyFile.c_str());  // a missing file is the first run
  bool allOk = true;
  bool stop = false;
  while (!stop && !dravshStopRequested()) {
    allOk = runPosted(false, &stop) && allOk;
    if (stop)
      break;
    lineCancelled = false;
    lineAbandoned = false;
    char* text = readline(prompt.c_str());
    if (lineAbandoned) {
      // Ctrl-C or a stop: the half-typed line goes, the prompt starts afresh.
      std::free(text);
      std::printf(dravshStopRequested() ? "\n" : "^C\n");
      std::fflush(stdout);
      continue;
    }
    if (text == nullptr) {
      // End of input (Ctrl-D): end the prompt's line.
      std::printf("\n");
      break;
    }
    std::string line = text;
    std::free(text);
    if (line.find_first_not_of(" \t\r\n\v\f") != std::string::npos) {
      add_history(line.c_str());
      if (!historyFile.empty()) {
        // Private to its owner: history holds what was typed.
        int fd = open(historyFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0)
          close(fd);
        static bool warned = false;  // once is enough: the operator cannot act on more
        if (write_history(historyFile.c_str()) != 0 && !warned) {
          warned = true;
          dravshReportWarning("cannot write history file '" + historyFile +
                              "': " + std::strerror(errno));
        }
      }
    }
    bool ok = true;
    stop = runLine(line, &ok);
    allOk = allOk && ok;
  }
  std::fflush(stdout);
  return allOk;
}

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

bool dravshCommandUsage(const std::string& name, std::string* usage) {
  Command command;
  if (!findCommand(name, &command))
    return false;
  *usage = dravshFuncUsage(*command.def);
  return true;
}

bool dravshCommandHelp(const std::string& name, std::string* text) {
  if (!commandHelpForm(name, text))
    return false;
  const std::string description = dravshCommandDescription(name);
  if (!description.empty())
    *text += " - " + description;
  return true;
}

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
void dravshClearExit() {
  exitRequested = false;
}
