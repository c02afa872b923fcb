// The network's use of the name directory on etcd (docs/directory.md). A host registers every
// name it serves where it listens; a client's search asks the directory beside the search
// datagrams and hears where the name may be served, which the network then asks over TCP, as
// it asks the hosts of LANTRA_SERVERS: only a host's own answer finds a name.
// Ownership: the network owns one, made with it and never freed; stop() ends it at exit.
// Threads: every etcd call runs on the directory's own two threads (one keeps the host's
// registrations, one looks names up), never on the caller's: each function here queues its
// work and returns at once, from any thread. Warnings and the found call-back come from the
// directory's threads, with no lock of this object held.
#ifndef LANTRA_NETDIRECTORY_H
#define LANTRA_NETDIRECTORY_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lantra/network.h"
#include "netConfig.h"

namespace tarvic {
namespace lantra {

class DirectoryHostThread;
class DirectoryLookups;

class NetDirectory {
 public:
  using Log = std::function<void(const std::string& line)>;
  // The hosts the directory names for the search searchId of name, as host and port, the
  // one that registered first first.
  using Hosts = std::vector<std::pair<std::string, int>>;
  using Found =
      std::function<void(std::uint32_t searchId, const std::string& name, const Hosts& hosts)>;

  // serverId: this process's, written into its entries; entries that carry it are its own,
  // and a search never takes them. Reads the directory's settings from the environment.
  NetDirectory(const NetConfig& config, std::uint64_t serverId, Log log, Found found);
  ~NetDirectory();
  NetDirectory(const NetDirectory&) = delete;
  NetDirectory& operator=(const NetDirectory&) = delete;

  // LANTRA_DIRECTORY is set (and the network is on).
  bool enabled() const { return enabled_; }

  // Host side. The network listens at address:port: from now on served() registers names
  // there, unless the address is one that other machines cannot reach (told once, why).
  void listening(const std::string& address, int port);
  // Looks at the names served now (source on the network's thread, as its contract asks)
  // and registers those new since the last look, removing those withdrawn meanwhile.
  void served(ServedNames source);

  // Client side: asks the directory for name, together with the names searched within a
  // few milliseconds of it.
  void search(std::uint32_t searchId, const std::string& name);

  // At exit: ends every call in flight and revokes the lease, taking at most revokeSeconds.
  void stop(double revokeSeconds);

  // For the metrics: whether the last call (of a host's registrations, else of a client's
  // look-ups) was answered, the names registered now, and the calls that failed.
  struct Figures {
    bool reachable = false;
    std::uint64_t registered = 0;
    std::uint64_t errors = 0;
  };
  Figures figures();

 private:
  const NetConfig& config_;
  bool enabled_ = false;
  std::uint64_t serverId_;
  Log log_;
  Found found_;
  std::mutex mutex_;
  std::unique_ptr<DirectoryHostThread> host_;  // guarded by mutex_
  std::unique_ptr<DirectoryLookups> lookups_;  // guarded by mutex_, made on the first search
  bool stopped_ = false;                       // guarded by mutex_
  std::set<std::string> registered_;           // the network's thread only
  struct Settings;
  std::unique_ptr<Settings> settings_;
};

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_NETDIRECTORY_H
