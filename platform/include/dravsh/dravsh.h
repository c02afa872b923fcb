/* The dravsh command interface: how a library enters commands in the host's shell.
 * A command is a dravshFuncDef (name and argument descriptions) and a call function; the
 * shell parses a typed line into one dravshArgBuf per argument and calls the function.
 * Ownership: the shell keeps the pointers it is given; definitions must live until exit
 * (use statics). Threads: dravshRegister may be called from any thread; call functions run
 * on the shell's thread. */
#ifndef DRAVSH_DRAVSH_H
#define DRAVSH_DRAVSH_H

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  dravshArgInt = 0,
  dravshArgDouble = 1,
  dravshArgString = 2,
  dravshArgPdbbase = 3,         /* the host's record database: this host has none, so null */
  dravshArgArgv = 4,            /* the whole line as argc/argv, command name first */
  dravshArgPersistentString = 5 /* a string that stays valid after the call returns */
} dravshArgType;

typedef struct dravshArg {
  const char* name;
  dravshArgType type;
} dravshArg;

typedef struct dravshFuncDef {
  const char* name;
  int nargs;
  const dravshArg* const* arg; /* nargs descriptors, or null when nargs is 0 */
} dravshFuncDef;

typedef union dravshArgBuf {
  int ival;
  double dval;
  const char* sval; /* null when the argument was not given */
  void* vval;
  struct {
    int ac;
    char** av;
  } aval;
} dravshArgBuf;

typedef void (*dravshCallFunc)(const dravshArgBuf* argBuf);

/* Enters a command; a second registration under the same name replaces the first. */
void dravshRegister(const dravshFuncDef* funcDef, dravshCallFunc func);

/* Gives a command a one-line description for `help NAME`; text is copied. A name not yet
 * registered keeps its description for when it is. */
void dravshDescribe(const char* name, const char* text);

/* Nonzero once the operator has interrupted (Ctrl-C) the command now running. A command that
 * waits polls it and ends early; the shell clears it before each command. Any thread. */
int dravshInterruptRequested(void);

#ifdef __cplusplus
}
#endif

#endif /* DRAVSH_DRAVSH_H */
