// The table of the network's settings that help texts are built from. Its defaults are the
// parsers' own (netConfig.h's constants, the directory's settings as made), so that a default
// changed there shows in every help text.

#include <string>
#include <vector>

#include "directorySettings.h"
#include "lantra/network.h"
#include "netConfig.h"

namespace tarvic {
namespace lantra {

namespace {

// Turns a boolean default into the word a user would set, so false reads "off" in the help text.
// The four on/off settings in the table go through it, which keeps their wording the same.
std::string onOff(bool on) {
  return on ? "on" : "off";
}

// Builds the rows in the order they are written. Each row holds a list of setting names, the
// default as text, and the meaning. The names are a list because settings that belong together
// share one row, as LANTRA_TLS_CERT and LANTRA_TLS_KEY do. The default is meant for reading, not
// for parsing back: "cores, at least " followed by a number is no value a setting could take.
std::vector<SettingInfo> makeTable() {
  // Left as constructed, so its members still hold their defaults. Just the on/off rows read it;
  // numbers, ports and addresses come from the kDefault constants.
  const NetConfig network;
  // Supplies the key prefix and the call timeout. Both locals end with this function while the
  // table lives on, so a row must hold its own text and never point into them.
  const DirectorySettings directory;
  // For whole counts that are not negative: the parameter is unsigned, so -1 would show as a huge
  // number. Durations go through secondsText instead. The unit is not added here; the row's
  // meaning has to name it.
  const auto number = [](std::size_t value) { return std::to_string(value); };
  // Adjacent literals join with nothing between them, so a text that goes on in the next literal
  // ends with a blank, as in "neither on/1 nor " before "off/0". For the same reason a comma lost
  // between "none" and its meaning would still join the two into one text. Defaults typed as
  // words, such as "none" or "its address", follow no constant and must be kept in step by hand.
  return {
      {{"LANTRA_NETWORK"},
       onOff(network.enabled),
       "off or 0: no listening port, no search datagrams; a value that is neither on/1 nor "
       "off/0 counts as off"},
      {{"LANTRA_SERVER_ADDRESS"}, kDefaultServerAddress, "address to listen on"},
      {{"LANTRA_SERVER_PORT"},
       std::to_string(kDefaultServerPort),
       "TCP port to listen on; 0 picks a free one"},
      {{"LANTRA_SERVER_THREADS"},
       "cores, at least " + number(kMinServerThreads),
       "threads that read network connections and run the requests they read; one more keeps "
       "reading while all of them serve"},
      {{"LANTRA_ACCESS_FILE"},
       "none: all",
       "access rules: which clients may open which channels; a bad line means no serving on "
       "the network"},
      {{"LANTRA_SERVERS"}, "none", "servers to ask for names, host:port, blank-separated"},
      {{"LANTRA_SEARCH_ADDRESSES"}, kDefaultSearchAddresses, "addresses search datagrams go to"},
      {{"LANTRA_SEARCH_PORT"}, std::to_string(kDefaultSearchPort), "UDP port of name searches"},
      {{"LANTRA_SEARCH_ANSWERS_PER_SECOND"},
       number(kDefaultSearchAnswersPerSecond),
       "search datagrams answered per second to one source address; more are dropped"},
      {{"LANTRA_SEARCH_BUFFER_BYTES"},
       number(kDefaultSearchBufferBytes),
       "receive buffer the search sockets ask for"},
      {{"LANTRA_CLIENT_WATCH_US"},
       number(kDefaultClientWatchMicros),
       "microseconds a caller whose answers come that fast watches for its answer before it "
       "sleeps, while no other caller waits; 0 never"},
      {{"LANTRA_HEARTBEAT_S"},
       secondsText(kDefaultHeartbeatSeconds),
       "seconds between heart-beats on idle connections"},
      {{"LANTRA_MAX_FRAME_BYTES"}, number(kDefaultMaxFrameBytes), "largest frame, header included"},
      {{"LANTRA_MAX_NESTING"}, number(kDefaultMaxNesting), "deepest structure nesting"},
      {{"LANTRA_MAX_NAME_BYTES"}, number(kDefaultMaxNameBytes), "longest field or channel name"},
      {{"LANTRA_MAX_REQUEST_BYTES"}, number(kDefaultMaxRequestBytes), "longest request text"},
      {{"LANTRA_MAX_CONNECTIONS"}, number(kDefaultMaxConnections), "connections accepted at once"},
      {{"LANTRA_MAX_CHANNELS"}, number(kDefaultMaxChannels), "channels one connection may hold"},
      {{"LANTRA_MAX_PENDING_REQUESTS"},
       number(kDefaultMaxPendingRequests),
       "requests one connection may have unanswered"},
      {{"LANTRA_MAX_QUEUED_BYTES"},
       number(kDefaultMaxQueuedBytes),
       "bytes queued for a peer that does not read; more closes it"},
      {{"LANTRA_MAX_QUEUED_TOTAL_BYTES"},
       number(kDefaultMaxQueuedTotalBytes),
       "bytes queued on all connections together; past it a peer with bytes waiting is closed"},
      {{"LANTRA_MAX_REFUSALS"},
       number(kDefaultMaxRefusals),
       "frames refused in a row before a connection is closed"},
      {{"LANTRA_FRAME_TIMEOUT_S"},
       secondsText(kDefaultFrameTimeoutSeconds),
       "seconds a frame or TLS handshake may take"},
      {{"LANTRA_TLS"},
       onOff(network.tls),
       "on: TCP connections speak TLS only; unusable files mean no serving on the network"},
      {{"LANTRA_TLS_CERT", "LANTRA_TLS_KEY"}, "none", "the host's certificate and key (PEM)"},
      {{"LANTRA_TLS_CA"}, "none", "CA file that signs client certificates"},
      {{"LANTRA_TLS_VERIFY_CLIENT"},
       onOff(network.tlsVerifyClient),
       "on: clients must present a certificate from that CA"},
      {{"LANTRA_TLS_SERVER_NAME"}, "its address", "name a remote host's certificate must carry"},
      {{"LANTRA_DIRECTORY"},
       "unset: no directory",
       "etcd client URLs, URL[,URL...]: names registered and found there"},
      {{"LANTRA_DIRECTORY_PREFIX"}, directory.prefix, "key prefix of the names"},
      {{"LANTRA_DIRECTORY_CA", "LANTRA_DIRECTORY_CERT", "LANTRA_DIRECTORY_KEY"},
       "LANTRA_TLS_CA, LANTRA_TLS_CERT, LANTRA_TLS_KEY",
       "TLS files for etcd"},
      {{"LANTRA_DIRECTORY_USER"}, "none", "etcd user, NAME or NAME:PASSWORD"},
      {{"LANTRA_DIRECTORY_PASSWORD_FILE"}, "none", "file whose first line is that user's password"},
      {{"LANTRA_DIRECTORY_TIMEOUT_S"},
       secondsText(directory.timeoutSeconds),
       "seconds any directory call may take"},
      {{"LANTRA_DIRECTORY_LOOPBACK"},
       onOff(network.directoryLoopback),
       "on: register names on a loopback address all the same, for clients on this machine"},
  };
}

}  // namespace

// Every call returns the same table, by reference, so callers may keep the reference until static
// objects are destroyed at exit.
const std::vector<SettingInfo>& networkSettings() {
  // Built on the first call, not at load time. The language lets one thread build it while others
  // calling at that moment wait, so no lock is needed, and the const table can then be read from
  // any thread.
  static const std::vector<SettingInfo> table = makeTable();
  return table;
}

}  // namespace lantra
}  // namespace tarvic
