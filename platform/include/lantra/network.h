// The network side of the channel-protocol library as the host sees it: where the process
// listens for clients, a hook that tells the host when it starts listening, a probe of the
// network loop for watchdogs, and the process's transport counters.
// Settings come from the environment (LANTRA_*), read once when the network first starts;
// networkSettings() lists them with their defaults, for help texts.
// Ownership: process-wide state, never freed. Threads: every function from any thread.
#ifndef LANTRA_NETWORK_H
#define LANTRA_NETWORK_H

#include <cstdint>
#include <string>
#include <vector>

namespace tarvic {
namespace lantra {

struct ListenAddress {
  std::string address;  // numeric, as listened on ("127.0.0.1", "::1")
  int port = 0;         // 0: not listening
};

// Where this process listens for clients; port 0 before any server context serves, when the
// network is off, or when the port could not be had.
ListenAddress getListenAddress();

// Called once the process listens (error empty), or once with a one-line error when the
// configured port cannot be used; on a library thread. The library itself prints nothing.
typedef void (*ListenObserver)(const ListenAddress& address, const std::string& error);
void setListenObserver(ListenObserver observer);

// Whether this process uses the network: LANTRA_NETWORK on or 1 (or unset), off or 0; any
// other value counts as off, with one warning line. Read once, by the library, so that hosts
// and modules ask here rather than reading the variable themselves. Any thread.
bool networkEnabled();

// How long, in microseconds, a synchronous caller (EZChannelRPC) whose recent answers came
// within it watches for its answer before it sleeps, while no other caller of the process
// waits (LANTRA_CLIENT_WATCH_US; 0: never). Any thread.
std::size_t clientWatchMicros();

// One entry of the settings the library reads from the environment, as help texts and the
// manual show it. Several names share an entry when they go together (a certificate and its
// key); defaultText then gives their defaults in turn, or one for all.
struct SettingInfo {
  std::vector<std::string> names;  // LANTRA_...
  std::string defaultText;         // what a help text puts in brackets: "7311", "off", "none"
  std::string description;         // one line, without the default
};
// Every LANTRA_* setting, in the order help texts list them; the defaults are the ones the
// library uses. Built once, never changed; any thread.
const std::vector<SettingInfo>& networkSettings();

// Posts a no-op to the network I/O loop and waits up to timeOut seconds for it to run. True
// when it ran, and when no loop runs (nothing can be wedged).
bool pingNetworkLoop(double timeOut);

// Totals since the process started.
struct NetworkCounters {
  std::uint64_t connectionsOpen = 0;
  std::uint64_t connectionsAccepted = 0;
  std::uint64_t bytesIn = 0;
  std::uint64_t bytesOut = 0;
  std::uint64_t framesRefused = 0;
  std::uint64_t peersRefused = 0;
  std::uint64_t searchesLimited = 0;       // search datagrams dropped over the per-source rate
  std::uint64_t namesServedElsewhere = 0;  // names served here that another host answers
  // The name directory (LANTRA_DIRECTORY), when one is set.
  bool directoryEnabled = false;
  bool directoryReachable = false;             // its last call was answered
  std::uint64_t directoryNamesRegistered = 0;  // names this host has registered there now
  std::uint64_t directoryErrors = 0;           // directory calls that failed
};
NetworkCounters getNetworkCounters();

// Where an answer to a search came from: a host that answered a search datagram or a search
// sent to it at LANTRA_SERVERS, or a host that the name directory named.
enum class FoundBy { search, directory };
struct FoundHost {
  std::string host;  // "ADDRESS:PORT" ("[ADDRESS]:PORT" for IPv6)
  FoundBy by = FoundBy::search;
};

// Searches other processes for channel names as a client does (at LANTRA_SERVERS, by
// datagram to LANTRA_SEARCH_ADDRESSES and in the directory), all names together, so that
// they share datagrams and their retries go together, and waits up to timeOut seconds.
// For each name, in the order given: the first host that answered, or none when none did or
// the network is off; with every, waiting the whole of timeOut, every host that answered, in
// the order they did.
std::vector<std::vector<FoundHost>> findRemoteNames(const std::vector<std::string>& names,
                                                    double timeOut, bool every = false);
// One name: the answering host's "ADDRESS:PORT", or "" when none answered.
std::string findRemote(const std::string& name, double timeOut);
// One name, waiting the whole of timeOut: every host that answered, in the order they did.
std::vector<std::string> findRemoteAll(const std::string& name, double timeOut);

// Asks the host at hostPort ("host:port") for the channel names its server contexts serve.
// Returns false when the host cannot be reached or does not answer within timeOut seconds.
bool listRemote(const std::string& hostPort, double timeOut, std::vector<std::string>* names);

// The last connection to a host that failed for a reason a retry does not cure (with
// LANTRA_TLS: a handshake refused, a certificate not trusted, a host not speaking TLS, or the
// other way round), and how many such failures there were: a caller that noted count before
// it began knows a larger one is news. The message starts with "TLS" and names the host.
struct ConnectFailure {
  std::uint64_t count = 0;
  std::string message;
};
ConnectFailure lastConnectFailure();

// Where a host's answer to a list request comes from: the host's code (the library that
// keeps the published names) sets it; without one a host answers an empty list.
// The source is called on the network's thread and must not block.
typedef std::vector<std::string> (*ServedNames)();
void setServedNamesSource(ServedNames source);

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_NETWORK_H
