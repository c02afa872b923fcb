/*
 * Registers the names this process serves in the etcd directory, and asks that directory where
 * searched names are hosted. On the host side listening() makes the registration thread, and each
 * later served() passes it the difference from the names seen last. On the client side the first
 * search() makes the look-up thread, which answers in batches through the found call-back. mutex_
 * guards both objects and the stopped flag; served() does nothing before listening() has made a
 * host, and after stop() neither thread is made again.
 */
#include "netDirectory.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <thread>
#include <utility>

#include "directory.h"
#include "directoryHostThread.h"

namespace tarvic {
namespace lantra {

namespace {

using Clock = std::chrono::steady_clock;

// Names searched within this long of the first go to etcd in one request.
const auto kGather = std::chrono::milliseconds(5);
// After a failed look-up the directory is left alone this long: the datagrams search on.
const auto kFailedPause = std::chrono::seconds(1);
// Searches waiting for a look-up; beyond it the oldest are dropped (their datagrams and
// retries go on).
const std::size_t kMaxWaiting = 8192;

bool isLoopback(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1)
    return IN6_IS_ADDR_LOOPBACK(&v6);
  // Only numeric addresses are recognised, as nothing is resolved here: a host name ends up here
  // and counts as not loopback.
  return false;
}

bool isUnspecified(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1)
    return v4.s_addr == 0;
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1)
    return IN6_IS_ADDR_UNSPECIFIED(&v6);
  return false;
}

// libcurl starts OpenSSL, which keeps state for the thread that calls it, freed only when that
// thread ends: the network's thread never does, so the directory's objects are made on a
// thread of their own that ends at once.
template <typename Make>
void makeOnOwnThread(Make make) {
  // The join lets make capture the caller's locals by reference. Callers hold mutex_ across it, so
  // make must not take that mutex, or both threads would wait for ever.
  std::thread(make).join();
}

// An IPv6 address gets brackets, so that its own colons stay apart from the port's: ::1 with port
// 80 gives [::1]:80.
std::string hostPortText(const DirectoryEntry& entry) {
  const bool v6 = entry.address.find(':') != std::string::npos;
  return (v6 ? "[" + entry.address + "]" : entry.address) + ":" + std::to_string(entry.port);
}

}  // namespace

struct NetDirectory::Settings {
  DirectorySettings directory;
};

// The look-up thread: gathers searches, asks etcd for their names in one request, and tells
// where each name is registered.
class DirectoryLookups {
 public:
  DirectoryLookups(DirectorySettings settings, std::uint64_t serverId, NetDirectory::Log log,
                   NetDirectory::Found found)
      : client_(std::move(settings)),
        serverId_(serverId),
        log_(std::move(log)),
        found_(std::move(found)),
        thread_([this] { run(); }) {}
  ~DirectoryLookups() { stop(); }

  void add(std::uint32_t searchId, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_)
      return;
    if (waiting_.size() >= kMaxWaiting)
      waiting_.pop_front();
    waiting_.emplace_back(searchId, name);
    wake_.notify_one();
  }

  // Whether the last look-up was answered (false before the first), and how many failed.
  bool reachable() {
    std::lock_guard<std::mutex> lock(mutex_);
    return reachable_;
  }
  std::uint64_t errors() {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

  // May be called again, as the destructor does: call_once keeps the thread from being joined
  // twice. The flag is set before the client is stopped, so that run() can tell a look-up ended
  // here from a real failure. The lock is released before the join because run() needs it to see
  // the flag. Must not be called from the log or found call-backs, which run on the thread being
  // joined.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      wake_.notify_one();
    }
    client_.stop();
    std::call_once(joined_, [this] { thread_.join(); });
  }

 private:
  void run() {
    bool failing = false;
    Clock::time_point pausedUntil{};
    std::set<std::string> warned;  // names told to have several hosts
    for (;;) {
      std::deque<std::pair<std::uint32_t, std::string>> batch;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
        // The predicate ignores new searches, so a notify from add() does not cut the gathering
        // short; stopping does.
        if (!stopping_)
          wake_.wait_for(lock, kGather, [&] { return stopping_; });
        if (stopping_)
          return;
        // Taking the whole queue lets the request run without the lock, so add() does not wait for
        // etcd.
        batch.swap(waiting_);
      }
      // A batch taken during the pause is dropped, not put back: after a failure at 10.0 s, a
      // search taken at 10.4 s gets no look-up, one taken at 11.2 s does.
      if (Clock::now() < pausedUntil)
        continue;
      std::vector<std::string> names;
      std::map<std::string, std::size_t> index;
      // Each name is asked for once, at the position index records: searches for a, b, a give
      // names {a, b}, and both searches for a later read found[0]. This relies on the results
      // coming in the order of names.
      for (const auto& search : batch) {
        if (index.emplace(search.second, names.size()).second)
          names.push_back(search.second);
      }
      std::vector<std::vector<DirectoryEntry>> found;
      std::string error;
      if (!client_.lookup(names, &found, &error)) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (stopping_)
            return;  // a look-up that stop() ended is no failure to tell
          ++errors_;
          reachable_ = false;
        }
        // Every failure is counted above, but only the first of a run of failures is logged.
        if (!failing)
          log_(error + "; searching by datagram alone until it answers");
        failing = true;
        pausedUntil = Clock::now() + kFailedPause;
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        reachable_ = true;
      }
      if (failing)
        log_("directory answers look-ups again");
      failing = false;
      for (const auto& search : batch) {
        std::vector<DirectoryEntry> entries;
        for (const DirectoryEntry& entry : found[index[search.second]]) {
          if (entry.serverId != serverId_)
            entries.push_back(entry);
        }
        // No call-back is made when nobody else has the name, so the searcher hears nothing from
        // here.
        if (entries.empty())
          continue;
        // warned lasts as long as the thread, so a name is reported once even if its hosts change
        // later.
        if (entries.size() > 1 && warned.insert(search.second).second) {
          std::string others;
          for (std::size_t i = 1; i < entries.size(); ++i)
            others += (i > 1 ? ", " : "") + hostPortText(entries[i]);
          log_("directory: " + search.second + " is registered by " +
               std::to_string(entries.size()) + " hosts: " + hostPortText(entries[0]) +
               " first, then " + others + "; searches ask the first while it can be reached");
        }
        NetDirectory::Hosts hosts;
        for (const DirectoryEntry& entry : entries)
          hosts.emplace_back(entry.address, entry.port);
        found_(search.first, search.second, hosts);
      }
    }
  }

  DirectoryClient client_;
  std::uint64_t serverId_;
  NetDirectory::Log log_;
  NetDirectory::Found found_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::pair<std::uint32_t, std::string>> waiting_;  // guarded by mutex_
  bool stopping_ = false;                                      // guarded by mutex_
  bool reachable_ = false;                                     // guarded by mutex_
  std::uint64_t errors_ = 0;                                   // guarded by mutex_
  std::once_flag joined_;
  std::thread thread_;  // last: it starts once the rest is made
};

// config is kept by reference and must outlive this object. log must be ready to use already,
// since problems in the settings are told from here, even when they leave the directory disabled.
NetDirectory::NetDirectory(const NetConfig& config, std::uint64_t serverId, Log log, Found found)
    : config_(config),
      serverId_(serverId),
      log_(std::move(log)),
      found_(std::move(found)),
      settings_(new Settings) {
  DirectoryTlsDefaults tls;
  tls.tls = config.tls;
  tls.ca = config.tlsCa;
  tls.cert = config.tlsCert;
  tls.key = config.tlsKey;
  settings_->directory = readDirectorySettings(std::getenv, tls);
  enabled_ = config.enabled && settings_->directory.enabled();
  if (config.enabled) {
    for (const std::string& problem : settings_->directory.problems)
      log_(problem);
  }
}

// After an earlier stop() both pointers are empty and this does nothing.
NetDirectory::~NetDirectory() {
  stop(0);
}

void NetDirectory::listening(const std::string& address, int port) {
  if (!enabled_)
    return;
  std::string why;
  if (isUnspecified(address))
    why = address + ", which is no address a client could be sent to";
  else if (isLoopback(address) && !config_.directoryLoopback)
    why = address +
          ", which other machines cannot reach (LANTRA_DIRECTORY_LOOPBACK=on registers "
          "it all the same, for clients on this machine)";
  if (!why.empty()) {
    log_("directory: this host registers no names: it listens on " + why +
         "; set LANTRA_SERVER_ADDRESS to an address of this host");
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A second call changes nothing: the first address accepted stays the registered one.
  if (stopped_ || host_)
    return;
  makeOnOwnThread([&] {
    host_.reset(new DirectoryHostThread(settings_->directory,
                                        DirectoryEntry{address, port, serverId_},
                                        config_.heartbeatSeconds, log_));
  });
}

void NetDirectory::served(ServedNames source) {
  if (!enabled_ || source == nullptr)
    return;
  {
    // Checked before the names are read: if registered_ were filled while there is no host, those
    // names would look registered and would not be added once one exists.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!host_ || stopped_)
      return;
  }
  std::vector<std::string> now = source();
  // Sets give set_difference the sorted ranges it needs and drop duplicates. With {a, b}
  // registered and {b, c} served, c is added and a withdrawn.
  std::set<std::string> serving(now.begin(), now.end());
  std::vector<std::string> added;
  std::vector<std::string> withdrawn;
  std::set_difference(serving.begin(), serving.end(), registered_.begin(), registered_.end(),
                      std::back_inserter(added));
  std::set_difference(registered_.begin(), registered_.end(), serving.begin(), serving.end(),
                      std::back_inserter(withdrawn));
  if (added.empty() && withdrawn.empty())
    return;
  registered_.swap(serving);
  // Locked anew because source() ran without the lock, and stop() may have taken the host
  // meanwhile.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!host_)
    return;
  for (std::string& name : withdrawn)
    host_->remove(std::move(name));
  host_->add(std::move(added));
}

void NetDirectory::search(std::uint32_t searchId, const std::string& name) {
  if (!enabled_)
    return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopped_)
    return;
  if (!lookups_)
    makeOnOwnThread([&] {
      lookups_.reset(new DirectoryLookups(settings_->directory, serverId_, log_, found_));
    });
  // Still under mutex_, so stop() cannot take the object away and destroy it during the call.
  lookups_->add(searchId, name);
}

NetDirectory::Figures NetDirectory::figures() {
  Figures figures;
  std::lock_guard<std::mutex> lock(mutex_);
  if (host_) {
    figures.reachable = host_->reachable();
    figures.registered = host_->registeredNames();
    figures.errors = host_->errors();
  }
  if (lookups_) {
    // The host's state wins when both exist, while errors are summed: 2 from the host and 3 from
    // look-ups give 5.
    if (!host_)
      figures.reachable = lookups_->reachable();
    figures.errors += lookups_->errors();
  }
  return figures;
}

// The objects are moved out under the lock but stopped without it: joining the look-up thread with
// mutex_ held would deadlock if a call-back there called search() or figures().
void NetDirectory::stop(double revokeSeconds) {
  std::unique_ptr<DirectoryHostThread> host;
  std::unique_ptr<DirectoryLookups> lookups;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    host.swap(host_);
    lookups.swap(lookups_);
  }
  // Both end their calls in flight at once; only the revoke takes time, within its bound.
  if (lookups)
    lookups->stop();
  if (host)
    host->stop(revokeSeconds);
}

}  // namespace lantra
}  // namespace tarvic
