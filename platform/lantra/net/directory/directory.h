// The channel library's directory of names on etcd: a host registers the names it serves,
// one key per name and host, on a lease that it keeps alive; a client looks many names up
// at once. Keys and values are described in docs/directory.md.
//
// Ownership: whoever runs the directory (the network) owns one DirectoryHost and one
// DirectoryClient; each owns its own connection to etcd.
// Threads: every call blocks for at most its time-out, so it runs on a thread of its own,
// never on a thread that reads connections or datagrams. One thread at a time calls an
// object; stop() alone may come from any thread. No call throws: a failure is false and one
// line of text, which the caller logs as one warning.
#ifndef LANTRA_DIRECTORY_H
#define LANTRA_DIRECTORY_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "directorySettings.h"

namespace tarvic {
namespace lantra {

class EtcdSession;

// Where a name is served.
struct DirectoryEntry {
  std::string address;
  int port = 0;
  std::uint64_t serverId = 0;
  bool operator==(const DirectoryEntry& other) const {
    return address == other.address && port == other.port && serverId == other.serverId;
  }
};

class DirectoryHost {
 public:
  // self: this host's address, port and server id, in every key and value it writes.
  // ttlSeconds: the lease's; keepAlive() must come well within it (3 heart-beats of TTL
  // with one keep-alive per heart-beat).
  DirectoryHost(DirectorySettings settings, DirectoryEntry self, int ttlSeconds);
  // Neither revokes nor deletes: a host that ends without revoke() loses its names when
  // its lease ends, as a host that dies does.
  ~DirectoryHost();
  DirectoryHost(const DirectoryHost&) = delete;
  DirectoryHost& operator=(const DirectoryHost&) = delete;

  // Registers names (granting the lease first when there is none). A name that could not
  // be written is kept and written by a later keepAlive().
  bool add(const std::vector<std::string>& names, std::string* error);
  // Deletes the name's key; when etcd cannot be reached, a later keepAlive() deletes it.
  bool remove(const std::string& name, std::string* error);
  // Keeps the lease alive. After a failure, or when the lease has ended (an outage longer
  // than its time-to-live, or a cluster that lost its data), it writes every name again,
  // on a new lease when needed.
  bool keepAlive(std::string* error);
  // Revokes the lease, removing every key of this host at once, within timeoutSeconds even
  // after stop(). A later add() or keepAlive() registers again.
  bool revoke(double timeoutSeconds, std::string* error);
  // Ends the call in flight at once and fails every later call but revoke(). Any thread.
  void stop();

  std::string keyOf(const std::string& name) const;
  std::int64_t lease() const { return lease_; }
  // Every name written and not removed since the directory last failed.
  bool inStep() const { return lease_ != 0 && !resync_; }

 private:
  bool grant(std::string* error);
  bool writeAll(std::string* error);
  bool write(const std::vector<std::string>& names, std::string* error, int* code);
  bool deleteKeys(const std::vector<std::string>& names, std::string* error);

  std::unique_ptr<EtcdSession> session_;
  DirectoryEntry self_;
  std::string value_;  // the JSON written under every key
  int ttlSeconds_;
  std::int64_t lease_ = 0;
  bool resync_ = false;  // a write or delete failed: all is written again
  std::set<std::string> names_;
  std::set<std::string> removed_;  // names whose key could not yet be deleted
};

class DirectoryClient {
 public:
  explicit DirectoryClient(DirectorySettings settings);
  ~DirectoryClient();
  DirectoryClient(const DirectoryClient&) = delete;
  DirectoryClient& operator=(const DirectoryClient&) = delete;

  // Every host registered for each of names: (*found)[i] for names[i], empty when none, in
  // the order the hosts registered the name.
  // The names go in few requests (one etcd transaction per maxTxnOps names). False when a
  // request failed: *found then still holds what the requests before it returned.
  bool lookup(const std::vector<std::string>& names,
              std::vector<std::vector<DirectoryEntry>>* found, std::string* error);
  // Every host of every name under the prefix, in one request; *revision (when given) is
  // the directory's revision that the answer shows, for a watch that starts after it.
  bool lookupAll(std::map<std::string, std::vector<DirectoryEntry>>* found, std::string* error,
                 std::int64_t* revision = nullptr);
  // Ends the call in flight at once and fails every later call. Any thread.
  void stop();

 private:
  std::unique_ptr<EtcdSession> session_;
};

// A name that a host started or stopped serving.
struct DirectoryChange {
  std::string name;
  DirectoryEntry entry;  // for a removal, the entry the key held (its server id may be 0)
  bool present = true;   // false: removed, or its host's lease ended
};

class DirectoryWatch {
 public:
  // fromRevision: the first revision whose changes are told (0: from now on).
  explicit DirectoryWatch(DirectorySettings settings, std::int64_t fromRevision = 0);
  ~DirectoryWatch();
  DirectoryWatch(const DirectoryWatch&) = delete;
  DirectoryWatch& operator=(const DirectoryWatch&) = delete;

  // Tells onChange, on the calling thread, every change under the prefix, until stop() or a
  // failure; then false with one line. A later run() goes on after the last change told, so
  // nothing is missed, unless etcd has compacted those changes away: then run() says so
  // and the next one starts from now (the caller looks everything up again).
  bool run(const std::function<void(const DirectoryChange&)>& onChange, std::string* error);
  // Ends run() at once, now and later. Any thread.
  void stop();

 private:
  std::unique_ptr<EtcdSession> session_;
  std::int64_t nextRevision_;
};

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_DIRECTORY_H
