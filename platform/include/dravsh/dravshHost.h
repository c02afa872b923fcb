// The host side of the dravsh command shell: it splits command lines into words, converts
// the words into the arguments a command's definition asks for, runs lines, scripts and an
// interactive session against the one process-wide command table that dravshRegister fills,
// and loads plug-in libraries whose exported registrars enter their commands.
// Ownership: the command table, the persistent strings and the loaded libraries belong to
// the process and live until it exits; nothing here is ever unloaded.
// Threads: registration, the queries, interrupts, stop requests and posted lines may come
// from any thread (the host's signal thread, a library's threads). Commands run on the
// thread that calls dravshExecute or a run function; run commands from one thread at a
// time (the shell's thread).
#ifndef DRAVSH_DRAVSHHOST_H
#define DRAVSH_DRAVSHHOST_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "dravsh/dravsh.h"

// Splits one line into words. The line's terminator (a final \n or \r\n) is dropped first.
// Whitespace separates words. Inside "..." whitespace and '#' are kept and the escapes
// \" \\ \' \n \t \r are replaced (any other backslash stays as it is); inside '...'
// everything is kept as it is; outside quotes a backslash keeps the next character literally,
// and '#' at the start of a word ends the line ("a#b" is one word). Adjacent pieces form one
// word, so a""b is "ab" and "" alone is one empty word.
// Returns false and sets *error (words is then unspecified) on an unterminated quote, a
// backslash at the end of the line or a NUL byte in it.
bool dravshSplitLine(const std::string& line, std::vector<std::string>* words, std::string* error);

// The arguments of one call: one dravshArgBuf per descriptor of a definition, converted from
// the words of a line (words[0] is the command name). String and argv members point into
// this object and stay valid while it lives; persistent strings stay valid for ever.
// Threads: one object per call, used by one thread.
class dravshArgs {
 public:
  dravshArgs() = default;
  dravshArgs(const dravshArgs&) = delete;
  dravshArgs& operator=(const dravshArgs&) = delete;

  // Fills one buffer per descriptor: int (the whole word, decimal or 0x hexadecimal, within
  // the range of int) and double (the whole word) must be given; a string or persistent
  // string not given is null; pdbbase is always null (this host has no record database);
  // argv gets the whole line, command name first, with av[ac] null. More words than
  // descriptors is an error unless a descriptor is argv.
  // Returns false and sets *error to a text naming the argument on failure.
  bool convert(const dravshFuncDef& def, const std::vector<std::string>& words, std::string* error);
  // The converted buffers; valid after a successful convert().
  const dravshArgBuf* buffers() const { return buffers_.empty() ? nullptr : buffers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
  std::vector<dravshArgBuf> buffers_;
};

// A word as error lines show it: words longer than 64 bytes are cut, with their length.
std::string dravshShownWord(const std::string& word);

// "name(type)" for one descriptor, and "command arg(type) ..." for a definition.
std::string dravshArgUsage(const dravshArg& arg, int index);
std::string dravshFuncUsage(const dravshFuncDef& def);
// The form `help` shows, for people: "command level [label] [words ...]": a string the
// line may leave out in brackets, an argv descriptor as its name says (in brackets with
// "..." when it is one plain word), no type names and no pdbbase.
std::string dravshFuncHelp(const dravshFuncDef& def);

// Runs one line: empty and comment lines succeed and do nothing. An unknown command, a bad
// argument, too many arguments, a syntax error or an exception thrown by the command prints
// one line on standard error ("dravsh: [SOURCE:LINE: ]COMMAND: PROBLEM"), marks the shell as
// failed and returns false; the host goes on.
bool dravshExecute(const std::string& line);

// Runs every line of stream until its end, until a command asks to exit or the host is
// asked to stop, or, with stopAtFailure, until the first line that fails. sourceName, when
// not empty, goes into error lines with the line number. Returns false when any line failed
// or the stream could not be read. Returns at once, with true, when exit was already asked for.
bool dravshRunStream(std::FILE* stream, const std::string& sourceName, bool stopAtFailure = false);
// Runs a script file like dravshRunStream; a file that cannot be opened or read (a
// directory, say) is a failure, reported in one line, that also sets *unreadable.
bool dravshRunFile(const std::string& path, bool stopAtFailure = false, bool* unreadable = nullptr);
// Runs the lines read from a descriptor (standard input that is no terminal) like
// dravshRunStream, and the lines posted with dravshPostLine while it waits for input. A stop
// request ends it at once, even while it waits for a line.
bool dravshRunInput(int fd, bool stopAtFailure = false);
// Reads lines with libedit (line editing, completion of command names, history) until end
// of input, exit or a stop request. Ctrl-C (dravshNotifyInterrupt) cancels the line being
// typed. historyFile, when not empty, is read at the start and written after each line.
// Returns false when any line failed.
bool dravshRunInteractive(const std::string& prompt, const std::string& historyFile = "");
// The history file the environment asks for: DRAVSH_HISTORY when set ("off": none, so ""),
// otherwise ~/.dravsh_history ("" without a home folder).
std::string dravshHistoryFile();

// Loads a plug-in library (dlopen, RTLD_NOW | RTLD_GLOBAL; a name without '/' is taken from
// the shell library's own directory when it is there, else searched by the dynamic loader)
// and calls the registrar that every defined data symbol named pvar_func_... in its dynamic
// symbol table points to. The file is first checked with dravshCheckElfImage (except a bare
// name that only the loader's search of the system's folders finds), so that a damaged file
// is refused instead of ending the process inside the loader. Loading a library again runs
// its registrars again. Returns the number of registrars called, or -1 with *error set when
// the library cannot be checked, loaded or read, or has no registrar. Exceptions thrown by a
// registrar propagate.
int dravshLoadLibrary(const std::string& path, std::string* error);
// Checks, without running anything, that size bytes at data are a shared library the dynamic
// loader of this process can map safely: an ELF header of this process's class, byte order
// and machine; program headers and every loadable segment inside the bytes; a dynamic
// section, symbol, string, hash and relocation tables inside the loadable segments, and
// relocations that write only there. Returns false with *error (may be null) set to one line
// saying what is wrong. Reads only inside [data, data + size) whatever the bytes are.
bool dravshCheckElfImage(const unsigned char* data, size_t size, std::string* error);
// dravshLoadLibrary for a host: a failure (also an exception from a registrar) prints one
// line on standard error and marks the shell as failed. Returns whether it succeeded.
bool dravshLoad(const std::string& path);

// Names of all commands, built-ins (help, exit, load) included, sorted.
std::vector<std::string> dravshCommandNames();
// Sets *usage to "command arg(type) ..." and returns true when the command exists.
bool dravshCommandUsage(const std::string& name, std::string* usage);
// Sets *text to the help form of the command (dravshFuncHelp, or the built-in's own form),
// followed by " - description" when it has one, and returns true when the command exists.
bool dravshCommandHelp(const std::string& name, std::string* text);

// The operator interrupted (Ctrl-C): marks the command now running as interrupted and
// cancels the line being typed. Any thread; takes no lock.
void dravshNotifyInterrupt();
// Asks the run functions to end (SIGTERM): the line being typed is dropped, a waiting
// command sees the interrupt mark, and no further line is run. Any thread; takes no lock.
void dravshRequestStop();
bool dravshStopRequested();
// Queues a line for the shell's thread, which runs it at its next turn: in dravshRunInput
// and dravshRunPosted at once, in the interactive prompt before the next line. Any thread.
void dravshPostLine(const std::string& line);
// Runs the posted lines on the calling (shell's) thread; returns false when one failed.
bool dravshRunPosted();
// Waits up to seconds for a posted line, an interrupt or a stop request; returns whether one
// came. The host's main loop waits here between its turns.
bool dravshWaitEvent(double seconds);

// Marks the command now running as interrupted (see dravshInterruptRequested), or clears the
// mark; async-signal-safe.
void dravshSetInterrupt(bool interrupted);
// The description given with dravshDescribe, or "".
std::string dravshCommandDescription(const std::string& name);

// Prints "dravsh: message" as one line on standard error and marks the shell as failed.
// Control characters are shown escaped, so that a message is always one line; when
// standard error is the journal (JOURNAL_STREAM names it) the line carries the priority "<3>".
void dravshReportError(const std::string& message);
// A warning: one line as above, with "<4>" for the journal; does not mark a failure.
void dravshReportWarning(const std::string& message);
// Whether standard error is the journal's stream (JOURNAL_STREAM is its device:inode).
bool dravshStderrIsJournal();
// Whether any line, load or reported error has failed since start or the last clear.
bool dravshHasFailed();
void dravshClearFailed();
// Whether the exit command has been given; run functions stop when it has.
bool dravshExitRequested();
void dravshClearExit();

#endif  // DRAVSH_DRAVSHHOST_H
