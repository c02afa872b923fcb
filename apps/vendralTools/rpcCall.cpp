// The operator's RPC tool, a plug-in for the dravsh host:
//   rpcCall [-t SECONDS] [-d JSON|@FILE] CHANNEL [name=value ...]
// builds an argument structure by the value rule the command-line client uses (see
// cliValues.h: dotted names nest, -d gives the whole argument as JSON, @FILE reads it from a
// file; standard input is the host's command stream, so "-" is no file), calls the service
// and prints the response. -t (default 5 s) bounds the whole call, search, connect and
// answer, even when the service blocks; Ctrl-C ends the wait. A failure is thrown to the
// shell, which prints it on one line and counts the command as failed.
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "cliCall.h"
#include "cliValues.h"
#include "dravsh/dravsh.h"
#include "morvel/pvData.h"
#include "pv/vendralExport.h"

namespace {

using tarvic::morvel::PVStructurePtr;
using tarvic::vendral::cli::CallResult;

const double kDefaultTimeOut = 5.0;

void rpcCall(const dravshArgBuf* args) {
  int argc = args[0].aval.ac;
  char** argv = args[0].aval.av;
  const std::string usage = "usage: rpcCall [-t SECONDS] [-d JSON|@FILE] CHANNEL [name=value ...]";
  double timeOut = kDefaultTimeOut;
  bool haveData = false;
  std::string data;
  std::vector<std::string> words;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      words.push_back(arg);
    } else if (arg == "--") {
      optionsEnded = true;
    } else if (arg == "-t") {
      char* end = nullptr;
      if (i + 1 >= argc)
        throw std::invalid_argument("-t takes a positive number of seconds; " + usage);
      timeOut = std::strtod(argv[i + 1], &end);
      if (end == argv[i + 1] || *end != '\0' || !(timeOut > 0) || timeOut > 1e6)
        throw std::invalid_argument(std::string("-t takes a positive number of seconds, not '") +
                                    argv[i + 1] + "'");
      ++i;
    } else if (arg == "-d") {
      if (i + 1 >= argc)
        throw std::invalid_argument("-d takes a JSON object or @FILE; " + usage);
      haveData = true;
      data = argv[++i];
    } else {
      throw std::invalid_argument("unknown option " + arg + "; " + usage);
    }
  }
  if (words.empty())
    throw std::invalid_argument(usage);
  const std::string channelName = words[0];
  words.erase(words.begin());
  if (haveData && !words.empty())
    throw std::invalid_argument("give the argument either with -d or as name=value pairs");
  if (haveData && data == "-")
    throw std::invalid_argument("-d -: standard input holds the host's commands; use -d @FILE");
  PVStructurePtr argument = haveData ? tarvic::vendral::cli::argumentFromJson(
                                           tarvic::vendral::cli::argumentText(data, nullptr))
                                     : tarvic::vendral::cli::argumentFromPairs(words);
  CallResult result = tarvic::vendral::cli::callService(
      channelName, argument, timeOut, [] { return dravshInterruptRequested() != 0; });
  switch (result.outcome) {
    case CallResult::answered:
      std::printf("%s\n", result.response ? result.response->toString().c_str() : "(no response)");
      std::fflush(stdout);
      return;
    case CallResult::errorStatus:
      throw std::runtime_error("ERROR " + result.message);
    case CallResult::notFound:
      throw std::runtime_error("cannot connect to " + channelName + ": " + result.message);
    case CallResult::interrupted:
      throw std::runtime_error(channelName + ": interrupted");
    default:
      throw std::runtime_error(result.message);
  }
}

const dravshArg rpcCallArg0 = {"[-t SECONDS] [-d JSON|@FILE] CHANNEL [name=value ...]",
                               dravshArgArgv};
const dravshArg* const rpcCallArgs[] = {&rpcCallArg0};
const dravshFuncDef rpcCallFuncDef = {"rpcCall", 1, rpcCallArgs};

void rpcCallRegister() {
  static int firstTime = 1;
  if (firstTime) {
    firstTime = 0;
    dravshRegister(&rpcCallFuncDef, rpcCall);
    dravshDescribe("rpcCall",
                   "calls the service CHANNEL and prints its response; -t bounds the whole call "
                   "(5 s), -d gives the argument as JSON or reads it from @FILE, \"...\" makes a "
                   "value a string");
  }
}

}  // namespace

// The host's loader calls the registrar held by every pvar_func_ symbol.
extern "C" {
VENDRAL_API void (*pvar_func_rpcCallRegister)(void) = rpcCallRegister;
}
