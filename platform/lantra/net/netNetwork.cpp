// The Network object: its thread, its tables of connections, the hook it gives the hub, and
// the public functions of lantra/network.h.

#include "netConnection.h"
#include "netTls.h"
#include "servePool.h"

namespace tarvic {
namespace lantra {
#pragma GCC visibility push(hidden)  // the network's own types stay inside liblantra
namespace net {

std::atomic<ServedNames> servedNamesSource{nullptr};

Network& Network::get() {
  // Never freed: the hub's endpoints may still reach it while the process exits.
  static Network* network = new Network;
  return *network;
}

Network::Network() : Network(netConfig()) {}

Network::Network(const NetConfig& settings) : config(settings) {
  limits.maxFrameBytes = config.maxFrameBytes;
  limits.maxNesting = config.maxNesting;
  limits.maxNameBytes = config.maxNameBytes;
  limits.maxRequestBytes = config.maxRequestBytes;
  // The same setting bounds the request texts this process parses.
  morvel::setMaxRequestTextBytes(config.maxRequestBytes);
  threadEnded = ended_.get_future().share();
  if (config.tls) {
    // Made on a thread of their own: OpenSSL keeps per-thread state (its error queue, random
    // generators) for whichever thread calls it, and the first caller here may be any thread
    // of the process that never ends or never frees it. This one frees its state as it ends.
    std::thread([this] {
      serverTls = makeTlsContext(config, true, &serverTlsError);
      clientTls = makeTlsContext(config, false, &clientTlsError);
      OPENSSL_thread_stop();
    }).join();
  }
  std::random_device random;
  nonce = (std::uint64_t(random()) << 32) ^ random() ^
          static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
  directory.reset(new NetDirectory(
      config, nonce, logLine,
      [this](std::uint32_t searchId, const String& name, const NetDirectory::Hosts& hosts) {
        post([this, searchId, name, hosts] { directoryFound(searchId, name, hosts); });
      }));
}

namespace {

void stopAtExit() {
  Network& network = Network::get();
  network.io.stop();
  network.directory->stop(kDirectoryRevokeSeconds);
  // With TLS the loop's thread holds OpenSSL state of its own, freed as the loop ends: wait
  // for that (no handler blocks, so it is quick), so that nothing is left at exit.
  if (network.config.tls)
    network.threadEnded.wait_for(std::chrono::seconds(1));
}

}  // namespace

void Network::startThread() {
  std::call_once(threadOnce_, [this] {
    for (const std::string& problem : config.problems)
      logLine(problem);
    // The loop runs for the life of the process; it must not end when it is idle.
    work_.reset(
        new asio::executor_work_guard<asio::io_context::executor_type>(asio::make_work_guard(io)));
    thread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "lantraNet");
      if (config.tls) {
        // The SSL engines stay on this one thread: requests are handed to the pool.
        io.run();
      } else {
        // This thread and the serving pool take turns at the loop; a request is served by
        // the thread that read it.
        readWithPool([this] {
          io.run_one();
          return !io.stopped();
        });
      }
      if (config.tls) {
        OPENSSL_thread_stop();
        ended_.set_value();
      }
    });
    thread_.detach();
    threadRunning_ = true;
    std::atexit(stopAtExit);
    post([this] {
      sweepTimer_.reset(new asio::steady_timer(io));
      sweep();
    });
  });
}

void Network::sweep() {
  const auto now = Clock::now();
  for (auto it = searches_.begin(); it != searches_.end();) {
    if (std::chrono::duration<double>(now - it->second.started).count() > kSearchLifetime)
      forgetSearch(it++);
    else
      ++it;
  }
  // The oldest first: the sweep stops at the first that may still be answered.
  while (!queries_.empty() &&
         std::chrono::duration<double>(now - queries_.begin()->second.started).count() >
             kSearchLifetime)
    forgetQuery(queries_.begin());
  for (const std::string& line : peerLog.due(now))
    logLine(line);
  searchOwnNames();
  for (auto it = channelSearches_.begin(); it != channelSearches_.end();) {
    if (searches_.count(it->second) == 0)
      it = channelSearches_.erase(it);
    else
      ++it;
  }
  directory->served(servedNamesSource.load());
  sweepTimer_->expires_after(std::chrono::seconds(1));
  sweepTimer_->async_wait([this](const asio::error_code& error) {
    if (!error)
      sweep();
  });
}

void Network::serverAttached() {
  if (!config.enabled)
    return;
  std::call_once(listenOnce_, [this] { listen(); });
}

void Network::connectFailed(const std::string& message) {
  {
    std::lock_guard<std::mutex> guard(failureMutex_);
    ++failure_.count;
    failure_.message = message;
  }
  // Channels still looking for a server hear it: the host may be the one serving them.
  Hub::get().tellRefusal(message);
}

void Network::refusedBy(const std::string& peer) {
  Refusal& refusal = refusals_[peer];
  refusal.pause = refusal.pause == 0 ? 1.0 : std::min(refusal.pause * 2, 30.0);
  refusal.until = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(refusal.pause));
}

ConnectFailure Network::lastFailure() {
  std::lock_guard<std::mutex> guard(failureMutex_);
  return failure_;
}

ConnectionPtr Network::clientConnection(const std::string& host, int port) {
  asio::error_code code;
  asio::ip::address address = asio::ip::make_address(host, code);
  if (code) {
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, std::to_string(port), code);
    if (code || results.empty()) {
      logLine("cannot find host " + host + ": " + code.message());
      return ConnectionPtr();
    }
    address = results.begin()->endpoint().address();
  }
  const std::string key = endpointText(address, port);
  auto found = clients_.find(key);
  if (found != clients_.end())
    return found->second;
  auto refused = refusals_.find(key);
  if (refused != refusals_.end() && Clock::now() < refused->second.until)
    return ConnectionPtr();
  auto connection = std::make_shared<Connection>(*this, false, key);
  clients_[key] = connection;
  ++counters.connectionsOpen;
  connection->startConnect(tcp::endpoint(address, static_cast<unsigned short>(port)));
  return connection;
}

bool Network::ping(double timeOut) {
  if (!threadRunning_)
    return true;
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> future = done->get_future();
  post([done] { done->set_value(); });
  return future.wait_for(std::chrono::duration<double>(timeOut)) == std::future_status::ready;
}

}  // namespace net
#pragma GCC visibility pop

// ---------------------------------------------------------------------------------------------
// The hub's hook and the public functions

using namespace net;

namespace {

// The hook the hub is given: searches of other processes, and listening once an in-process
// server context attaches.
class NetworkRoad : public RemoteRoad {
 public:
  void searchRemote(Address client, std::uint32_t channelId, const String& name) override {
    Network& network = Network::get();
    if (!network.config.enabled)
      return;
    network.search(
        name,
        [client, channelId](const std::string& host, int port, Address serverId, FoundBy) {
          ConnectionPtr connection = Network::get().clientConnection(host, port);
          if (!connection || connection->isClosed())
            return;
          Message reply(Message::searchReply);
          reply.channelId = channelId;
          reply.flag = true;
          Hub::get().send(connection->proxyFor(serverId), client, std::move(reply));
        },
        client, channelId);
  }
  void serverAttached() override { Network::get().serverAttached(); }
};

// Installed when the channel library loads, before any of its contexts can attach or search;
// never freed, as the hub is not.
[[maybe_unused]] const bool kRoadInstalled = (Hub::setRemoteRoad(new NetworkRoad), true);

}  // namespace

ListenAddress getListenAddress() {
  return Network::get().listenAddress();
}

void setListenObserver(ListenObserver observer) {
  Network::get().setObserver(observer);
}

bool networkEnabled() {
  const NetConfig& config = netConfig();
  // Switched off, the network's thread never starts to say what could not be read: say it here.
  static std::once_flag told;
  if (!config.enabled)
    std::call_once(told, [&config] {
      for (const std::string& problem : config.problems)
        logLine(problem);
    });
  return config.enabled;
}

std::size_t clientWatchMicros() {
  return netConfig().clientWatchMicros;
}

bool pingNetworkLoop(double timeOut) {
  return Network::get().ping(timeOut);
}

NetworkCounters getNetworkCounters() {
  const Counters& counters = Network::get().counters;
  NetworkCounters result;
  result.connectionsOpen = counters.connectionsOpen;
  result.connectionsAccepted = counters.connectionsAccepted;
  result.bytesIn = counters.bytesIn;
  result.bytesOut = counters.bytesOut;
  result.framesRefused = counters.framesRefused;
  result.peersRefused = counters.peersRefused;
  result.searchesLimited = counters.searchesLimited;
  result.namesServedElsewhere = counters.namesServedElsewhere;
  Network& network = Network::get();
  if (network.directory && network.directory->enabled()) {
    const NetDirectory::Figures directory = network.directory->figures();
    result.directoryEnabled = true;
    result.directoryReachable = directory.reachable;
    result.directoryNamesRegistered = directory.registered;
    result.directoryErrors = directory.errors;
  }
  return result;
}

namespace {

// The channel id under which one find of this process searches through all its rounds.
std::uint32_t nextOwnSearch() {
  static std::atomic<std::uint32_t> next{0};
  std::uint32_t id = ++next;
  return id != 0 ? id : ++next;
}

// "host:port", with an IPv6 host in brackets.
std::string hostPortText(const std::string& host, int port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Clock::time_point deadlineAfter(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(seconds > 0 ? seconds : 0));
}

}  // namespace

std::vector<std::vector<FoundHost>> findRemoteNames(const std::vector<std::string>& names,
                                                    double timeOut, bool every) {
  std::vector<std::vector<FoundHost>> none(names.size());
  Network& network = Network::get();
  if (!network.config.enabled || names.empty())
    return none;
  struct Found {
    std::mutex mutex;
    std::condition_variable answered;
    std::vector<std::vector<FoundHost>> where;  // guarded by mutex
    std::size_t left = 0;                       // names not answered yet; guarded by mutex
  };
  auto found = std::make_shared<Found>();
  found->where.resize(names.size());
  found->left = names.size();
  const Clock::time_point deadline = deadlineAfter(timeOut);
  // Each name keeps one search id through all its rounds, so that a late answer counts.
  std::vector<std::uint32_t> ownIds;
  for (std::size_t i = 0; i < names.size(); ++i)
    ownIds.push_back(nextOwnSearch());
  // Datagrams may be lost, and a host may only now be starting: the names not answered yet
  // are searched again, together, after a pause that grows from 100 ms to 1 s. A pause in
  // which answers came sends nothing: the hosts are busy answering, and a storm of searches
  // slows itself down instead of feeding on itself.
  const auto answer = [found, every](std::size_t i) {
    return [found, every, i](const std::string& host, int port, Address, FoundBy by) {
      const std::string text = hostPortText(host, port);
      std::lock_guard<std::mutex> guard(found->mutex);
      std::vector<FoundHost>& hosts = found->where[i];
      if (std::any_of(hosts.begin(), hosts.end(),
                      [&](const FoundHost& known) { return known.host == text; }))
        return;
      if (!every && !hosts.empty())
        return;
      if (hosts.empty())
        --found->left;
      hosts.push_back(FoundHost{text, by});
      found->answered.notify_all();
    };
  };
  double pause = 0.1;
  bool answering = false;
  for (;;) {
    std::vector<Network::OwnSearch> searches;
    std::size_t left = 0;
    {
      std::lock_guard<std::mutex> guard(found->mutex);
      left = found->left;
      for (std::size_t i = 0; i < names.size() && !answering; ++i) {
        if (every || found->where[i].empty())
          searches.push_back(Network::OwnSearch{names[i], answer(i), ownIds[i]});
      }
    }
    network.searchOwn(std::move(searches), every);
    Clock::time_point next = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(pause));
    if (next > deadline)
      next = deadline;
    std::unique_lock<std::mutex> lock(found->mutex);
    if (every) {
      lock.unlock();
      std::this_thread::sleep_until(next);
    } else {
      if (found->answered.wait_until(lock, next, [&] { return found->left == 0; }))
        return found->where;
      answering = found->left < left;
      lock.unlock();
    }
    if (Clock::now() >= deadline)
      break;
    if (!answering)
      pause = pause * 2 < 1.0 ? pause * 2 : 1.0;
  }
  if (every) {
    // Answers already read are in; the loop takes them before this.
    network.ping(1.0);
  }
  std::lock_guard<std::mutex> guard(found->mutex);
  return found->where;
}

std::string findRemote(const std::string& name, double timeOut) {
  const std::vector<FoundHost> hosts = findRemoteNames({name}, timeOut).front();
  return hosts.empty() ? std::string() : hosts.front().host;
}

std::vector<std::string> findRemoteAll(const std::string& name, double timeOut) {
  const std::vector<FoundHost> hosts = findRemoteNames({name}, timeOut, true).front();
  std::vector<std::string> where;
  for (const FoundHost& host : hosts)
    where.push_back(host.host);
  return where;
}

bool listRemote(const std::string& hostPort, double timeOut, std::vector<std::string>* names) {
  Network& network = Network::get();
  if (!network.config.enabled)
    return false;
  HostPort target;
  try {
    target = parseHostPort(hostPort);
  } catch (const std::invalid_argument&) {
    return false;
  }
  network.startThread();
  auto result = std::make_shared<std::promise<std::pair<bool, std::vector<std::string>>>>();
  auto future = result->get_future();
  network.post([&network, target, result] {
    network.list(target.host, target.port, [result](bool ok, const std::vector<std::string>& list) {
      result->set_value(std::make_pair(ok, list));
    });
  });
  if (future.wait_for(std::chrono::duration<double>(timeOut)) != std::future_status::ready)
    return false;
  auto answer = future.get();
  if (answer.first && names != nullptr)
    *names = answer.second;
  return answer.first;
}

ConnectFailure lastConnectFailure() {
  return Network::get().lastFailure();
}

void setServedNamesSource(ServedNames source) {
  servedNamesSource = source;
}

}  // namespace lantra
}  // namespace tarvic
