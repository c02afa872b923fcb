// The operator's RPC tool, a plug-in for the dravsh host:
//   rpcCall [-t SECONDS] CHANNEL [name=value ...]
// builds an argument structure from the name=value pairs (integers become long, other numbers
// double, true/false boolean, anything else string), calls the service through EZChannelRPC
// and prints the response. A failure (no such channel, an error status) is thrown to the
// shell, which prints it on one line and counts the command as failed.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "dravsh/dravsh.h"
#include "ezchannelRPC.h"
#include "morvel/pvData.h"
#include "pv/vendralExport.h"

namespace {

using tarvic::morvel::PVStructurePtr;
using tarvic::morvel::ScalarType;

// Seconds to wait for the channel to connect, unless -t says otherwise.
const double defaultConnectTimeOut = 5.0;

ScalarType typeOf(const std::string& text) {
  if (text == "true" || text == "false")
    return tarvic::morvel::pvBoolean;
  if (text.empty())
    return tarvic::morvel::pvString;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  std::strtoll(begin, &end, 10);
  if (*end == '\0' && errno == 0)
    return tarvic::morvel::pvLong;
  errno = 0;
  std::strtod(begin, &end);
  if (*end == '\0' && errno == 0)
    return tarvic::morvel::pvDouble;
  return tarvic::morvel::pvString;
}

PVStructurePtr makeArgument(int first, int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> pairs;
  tarvic::morvel::StructureBuilder builder;
  for (int i = first; i < argc; ++i) {
    std::string word = argv[i];
    std::string::size_type equals = word.find('=');
    if (equals == std::string::npos || equals == 0)
      throw std::invalid_argument("expected name=value, got '" + word + "'");
    pairs.emplace_back(word.substr(0, equals), word.substr(equals + 1));
    builder.add(pairs.back().first, typeOf(pairs.back().second));
  }
  PVStructurePtr argument = builder.create();
  for (const auto& pair : pairs)
    argument->getSubFieldT<tarvic::morvel::PVScalar>(pair.first)->putFrom<std::string>(pair.second);
  return argument;
}

void rpcCall(const dravshArgBuf* args) {
  int argc = args[0].aval.ac;
  char** argv = args[0].aval.av;
  const char* usage = "usage: rpcCall [-t SECONDS] CHANNEL [name=value ...]";
  int next = 1;
  double connectTimeOut = defaultConnectTimeOut;
  if (next < argc && std::string(argv[next]) == "-t") {
    char* end = nullptr;
    if (next + 1 >= argc)
      throw std::invalid_argument(usage);
    connectTimeOut = std::strtod(argv[next + 1], &end);
    if (*end != '\0' || !(connectTimeOut > 0))
      throw std::invalid_argument(std::string("-t takes a positive number of seconds, not '") +
                                  argv[next + 1] + "'");
    next += 2;
  }
  if (next >= argc)
    throw std::invalid_argument(usage);
  std::string channelName = argv[next];
  PVStructurePtr argument = makeArgument(next + 1, argc, argv);

  auto client = std::make_shared<tarvic::lantra::EZChannelRPC>(channelName);
  struct Destroyer {
    std::shared_ptr<tarvic::lantra::EZChannelRPC>& client;
    ~Destroyer() { client->destroy(); }
  } destroyer{client};
  if (!client->connect(connectTimeOut)) {
    std::string reason = client->getMessage();
    throw std::runtime_error(
        "cannot connect to " + channelName +
        (reason.empty() ? std::string(": no server answered") : ": " + reason));
  }
  PVStructurePtr response = client->request(argument, true);
  std::string message = client->getMessage();
  if (!response && !message.empty())
    throw std::runtime_error(channelName + ": " + message);
  std::printf("%s\n", response ? response->toString().c_str() : "(no response)");
  std::fflush(stdout);
}

const dravshArg rpcCallArg0 = {"[-t seconds] channel name=value ...", dravshArgArgv};
const dravshArg* const rpcCallArgs[] = {&rpcCallArg0};
const dravshFuncDef rpcCallFuncDef = {"rpcCall", 1, rpcCallArgs};

void rpcCallRegister() {
  static int firstTime = 1;
  if (firstTime) {
    firstTime = 0;
    dravshRegister(&rpcCallFuncDef, rpcCall);
  }
}

}  // namespace

// The host's loader calls the registrar held by every pvar_func_ symbol.
extern "C" {
VENDRAL_API void (*pvar_func_rpcCallRegister)(void) = rpcCallRegister;
}
