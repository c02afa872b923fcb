/*
 * Turns environment variables into the one NetConfig that the network code works from. netConfig()
 * builds it on first use through readNetConfig, which starts from the defaults in the struct and
 * hands its fields by reference to small readers. The numeric readers leave a field alone when its
 * text is bad, while readSwitch falls to a value its caller picks. Complaints are gathered as text
 * in problems and not logged here, since Network::startThread() or networkEnabled() writes them
 * later. A bad listening port goes to listenProblem instead, which keeps the host from listening
 * at all.
 */
#include "netConfig.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tarvic {
namespace lantra {

namespace {

// Needed because std::getenv returns char*, so its address does not match the function pointer
// type readNetConfig takes.
const char* systemGetEnv(const char* name) {
  return std::getenv(name);
}

// Returns true only when value was replaced. Unset, empty and bad text all give false, but only
// bad text adds a problem, so a caller can clamp just what was really given.
bool readSize(const char* name, const char* text, std::size_t low, std::size_t& value,
              std::vector<std::string>& problems) {
  if (text == nullptr || *text == '\0')
    return false;
  char* end = nullptr;
  // strtoull sets errno on overflow but never clears it, so an old error would otherwise condemn a
  // good number.
  errno = 0;
  unsigned long long read = std::strtoull(text, &end, 10);
  // strtoull accepts a minus sign and wraps: "-1" would come back as the largest unsigned value
  // with errno still 0, hence the look at the first character.
  if (*end != '\0' || errno != 0 || text[0] == '-' || read < low) {
    // value still holds the default at this point, which is what the line must name as used.
    problems.push_back(std::string(name) + "=" + text + " is not a whole number of at least " +
                       std::to_string(low) + "; using " + std::to_string(value));
    return false;
  }
  value = static_cast<std::size_t>(read);
  return true;
}

// written keeps the value as the lines that name it show it: as set, or the default's
// shortest form ("5", never "5.000000").
void readSeconds(const char* name, const char* text, double& value, std::string& written,
                 std::vector<std::string>& problems) {
  if (text == nullptr || *text == '\0')
    return;
  char* end = nullptr;
  double read = std::strtod(text, &end);
  // Written as !(read > 0) so that "nan", for which each comparison is false, is refused too;
  // isfinite catches "inf" and overflow such as "1e999".
  if (*end != '\0' || !(read > 0) || !std::isfinite(read)) {
    problems.push_back(std::string(name) + "=" + text +
                       " is not a positive number of seconds; using " + written);
    return;
  }
  value = read;
  written = text;
}

// A port between 0 and 65535, written in decimal; false, with problem set, otherwise.
bool readPortNumber(const char* name, const char* text, int& value, std::string& problem) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long read = std::strtoull(text, &end, 10);
  if (*end != '\0' || errno != 0 || text[0] == '-' || text[0] == '+' || read > 65535) {
    problem = std::string(name) + "=" + text + " is not a port between 0 and 65535";
    return false;
  }
  value = static_cast<int>(read);
  return true;
}

void readPort(const char* name, const char* text, int& value, bool& given,
              std::vector<std::string>& problems) {
  if (text == nullptr || *text == '\0')
    return;
  std::string problem;
  const int fallback = value;
  if (!readPortNumber(name, text, value, problem)) {
    problems.push_back(problem + "; using " + std::to_string(fallback));
    return;
  }
  given = true;
}

// An unreadable switch takes the value unreadable: for LANTRA_TLS that is on, so that a typing
// slip never serves in the clear.
void readSwitch(const char* name, const char* text, bool unreadable, bool& value,
                std::vector<std::string>& problems) {
  if (text == nullptr || *text == '\0')
    return;
  const std::string word = text;
  if (word == "on" || word == "1") {
    value = true;
  } else if (word == "off" || word == "0") {
    value = false;
  } else {
    value = unreadable;
    problems.push_back(std::string(name) + "=" + text + " is neither on nor off; using " +
                       (value ? "on" : "off"));
  }
}

// Unset and empty become the same "", and a null pointer never reaches the std::string
// constructor.
std::string readText(const char* text) {
  return text != nullptr ? text : "";
}

}  // namespace

// %g drops trailing zeros and keeps six significant digits: 5 gives "5", 0.25 gives "0.25".
std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Commas separate as well as blanks, and runs of separators yield no empty words: "a, b,,c" gives
// a, b and c.
std::vector<std::string> splitWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == ',') {
      if (!word.empty())
        words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty())
    words.push_back(word);
  return words;
}

// "[::1]:7311" has its bracket at 4, so the host is the three characters from 1, "::1", and the
// port text starts at 6.
HostPort parseHostPort(const std::string& text) {
  HostPort result;
  std::string portText;
  if (!text.empty() && text[0] == '[') {
    std::string::size_type close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
      throw std::invalid_argument("'" + text + "' is not [address]:port");
    result.host = text.substr(1, close - 1);
    portText = text.substr(close + 2);
  } else {
    std::string::size_type colon = text.rfind(':');
    // More than one colon without brackets is refused, because "::1:7311" does not show where the
    // address ends.
    if (colon == std::string::npos || colon == 0 || text.find(':') != colon)
      throw std::invalid_argument("'" + text + "' is not host:port");
    result.host = text.substr(0, colon);
    portText = text.substr(colon + 1);
  }
  char* end = nullptr;
  errno = 0;
  long port = portText.empty() ? -1 : std::strtol(portText.c_str(), &end, 10);
  // portText.empty() must be tested first: end is still null then. An empty host, as in "[]:80",
  // is caught here too. Port 0 is refused, unlike in readPortNumber, since it names nothing to
  // connect to.
  if (portText.empty() || *end != '\0' || errno != 0 || port < 1 || port > 65535 ||
      result.host.empty())
    throw std::invalid_argument("'" + text + "' has no port between 1 and 65535");
  result.port = static_cast<int>(port);
  return result;
}

NetConfig readNetConfig(const char* (*getEnv)(const char*)) {
  NetConfig config;
  auto get = [getEnv](const char* name) -> const char* { return getEnv(name); };
  // A value that is neither on nor off keeps the process to itself: a slip must not open a
  // port that was meant to stay shut.
  readSwitch("LANTRA_NETWORK", get("LANTRA_NETWORK"), false, config.enabled, config.problems);
  // hardware_concurrency() may return 0 when the count is unknown; the minimum covers that.
  config.serverThreads =
      std::max<std::size_t>(kMinServerThreads, std::thread::hardware_concurrency());
  if (readSize("LANTRA_SERVER_THREADS", get("LANTRA_SERVER_THREADS"), 1, config.serverThreads,
               config.problems)) {
    if (config.serverThreads > 1024) {
      config.problems.push_back("LANTRA_SERVER_THREADS above 1024 is not supported; using 1024");
      config.serverThreads = 1024;
    }
    // A setting of 1 is raised to 2 without a problem line, while 5000 becomes 1024 with one.
    config.serverThreads = std::max(kMinServerThreads, config.serverThreads);
  }
  const char* address = get("LANTRA_SERVER_ADDRESS");
  config.serverAddress = address != nullptr && *address != '\0' ? address : kDefaultServerAddress;
  config.serverAddressSet = address != nullptr && *address != '\0';
  // The listening port and address are never replaced by their defaults: a host that was told
  // where to listen and cannot must not be found somewhere else.
  const char* port = get("LANTRA_SERVER_PORT");
  // An empty value counts as unset. "0" counts as given, and the system then picks a free port.
  if (port != nullptr && *port != '\0') {
    if (readPortNumber("LANTRA_SERVER_PORT", port, config.serverPort, config.listenProblem))
      config.serverPortSet = true;
  }
  if (const char* servers = get("LANTRA_SERVERS")) {
    for (const std::string& word : splitWords(servers)) {
      // Caught word by word, so one bad entry costs only itself and the other servers stay.
      try {
        config.servers.push_back(parseHostPort(word));
      } catch (const std::invalid_argument& e) {
        config.problems.push_back(std::string("LANTRA_SERVERS: ") + e.what() + "; ignored");
      }
    }
  }
  const char* search = get("LANTRA_SEARCH_ADDRESSES");
  // Unset takes the default, but set to empty gives an empty list, and startSearch() then sends no
  // datagrams.
  config.searchAddresses = splitWords(search != nullptr ? search : kDefaultSearchAddresses);
  bool searchPortGiven = false;
  readPort("LANTRA_SEARCH_PORT", get("LANTRA_SEARCH_PORT"), config.searchPort, searchPortGiven,
           config.problems);
  if (readSize("LANTRA_CLIENT_WATCH_US", get("LANTRA_CLIENT_WATCH_US"), 0, config.clientWatchMicros,
               config.problems) &&
      config.clientWatchMicros > kMaxClientWatchMicros) {
    config.problems.push_back("LANTRA_CLIENT_WATCH_US above " +
                              std::to_string(kMaxClientWatchMicros) + " is not supported; using " +
                              std::to_string(kMaxClientWatchMicros));
    config.clientWatchMicros = kMaxClientWatchMicros;
  }
  readSize("LANTRA_SEARCH_ANSWERS_PER_SECOND", get("LANTRA_SEARCH_ANSWERS_PER_SECOND"), 1,
           config.searchAnswersPerSecond, config.problems);
  readSize("LANTRA_SEARCH_BUFFER_BYTES", get("LANTRA_SEARCH_BUFFER_BYTES"), 4096,
           config.searchBufferBytes, config.problems);
  readSeconds("LANTRA_HEARTBEAT_S", get("LANTRA_HEARTBEAT_S"), config.heartbeatSeconds,
              config.heartbeatText, config.problems);
  readSeconds("LANTRA_FRAME_TIMEOUT_S", get("LANTRA_FRAME_TIMEOUT_S"), config.frameTimeoutSeconds,
              config.frameTimeoutText, config.problems);
  readSize("LANTRA_MAX_FRAME_BYTES", get("LANTRA_MAX_FRAME_BYTES"), 64, config.maxFrameBytes,
           config.problems);
  readSize("LANTRA_MAX_NESTING", get("LANTRA_MAX_NESTING"), 1, config.maxNesting, config.problems);
  // Nesting has a ceiling as well as a floor. The default of 64 is below it, so only a given value
  // can trip this.
  if (config.maxNesting > 128) {
    config.problems.push_back("LANTRA_MAX_NESTING above 128 is not supported; using 128");
    config.maxNesting = 128;
  }
  readSize("LANTRA_MAX_NAME_BYTES", get("LANTRA_MAX_NAME_BYTES"), 1, config.maxNameBytes,
           config.problems);
  readSize("LANTRA_MAX_REQUEST_BYTES", get("LANTRA_MAX_REQUEST_BYTES"), 1, config.maxRequestBytes,
           config.problems);
  // The floor of 1 matters: with 0, acceptedFull() would hold with no connection open and turn
  // every peer away.
  readSize("LANTRA_MAX_CONNECTIONS", get("LANTRA_MAX_CONNECTIONS"), 1, config.maxConnections,
           config.problems);
  readSize("LANTRA_MAX_CHANNELS", get("LANTRA_MAX_CHANNELS"), 1, config.maxChannelsPerConnection,
           config.problems);
  readSize("LANTRA_MAX_PENDING_REQUESTS", get("LANTRA_MAX_PENDING_REQUESTS"), 1,
           config.maxPendingPerConnection, config.problems);
  readSize("LANTRA_MAX_QUEUED_BYTES", get("LANTRA_MAX_QUEUED_BYTES"), 1, config.maxQueuedBytes,
           config.problems);
  readSize("LANTRA_MAX_QUEUED_TOTAL_BYTES", get("LANTRA_MAX_QUEUED_TOTAL_BYTES"), 1,
           config.maxQueuedTotalBytes, config.problems);
  readSize("LANTRA_MAX_REFUSALS", get("LANTRA_MAX_REFUSALS"), 1, config.maxRefusals,
           config.problems);
  // Unlike the other settings, an empty value counts as given here, so listen() still tries to
  // read the rules.
  if (const char* access = get("LANTRA_ACCESS_FILE")) {
    config.accessFile = access;
    config.accessFileSet = true;
  }
  readSwitch("LANTRA_TLS", get("LANTRA_TLS"), true, config.tls, config.problems);
  // Kept as given; makeTlsContext() checks that the files needed are named and can be loaded.
  config.tlsCert = readText(get("LANTRA_TLS_CERT"));
  config.tlsKey = readText(get("LANTRA_TLS_KEY"));
  config.tlsCa = readText(get("LANTRA_TLS_CA"));
  // An unreadable value means on, so a slip asks clients for a certificate rather than letting
  // them in without one.
  readSwitch("LANTRA_TLS_VERIFY_CLIENT", get("LANTRA_TLS_VERIFY_CLIENT"), true,
             config.tlsVerifyClient, config.problems);
  // Left empty, startClientHandshake() checks the host's certificate against the address it was
  // reached at.
  config.tlsServerName = readText(get("LANTRA_TLS_SERVER_NAME"));
  readSwitch("LANTRA_DIRECTORY_LOOPBACK", get("LANTRA_DIRECTORY_LOOPBACK"), false,
             config.directoryLoopback, config.problems);
  return config;
}

// The static's initialisation runs once even when threads race to it. Later changes to the
// environment have no effect.
const NetConfig& netConfig() {
  // Never freed: the network thread, which is never joined, reads it while the process's
  // static objects are destroyed at exit.
  static const NetConfig* const config = new NetConfig(readNetConfig(systemGetEnv));
  return *config;
}

}  // namespace lantra
}  // namespace tarvic
