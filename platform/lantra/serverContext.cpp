// The server context: a message loop on the owner's thread that answers clients with the
// provider registered under the context's provider name.
//
// Order. A client may send its messages without waiting for the answers (a network client
// sends "create channel", "create RPC" and a request in one write): a message for a channel,
// or a request for a request object, that is still being created waits until it is, and is
// then handled in the order it came. Should the creation fail, what waited is answered with
// an error naming the channel, and so is what comes for that channel later, until the client
// creates it anew or destroys it: whenever the answer comes, the client hears the same, and
// never of a disconnect of a channel it never had.
//
// Threads and locks. Client messages and the connection answers of server-side requesters are
// queued on the context's WorkQueue and handled inside serve(), on the owner's thread; the
// table of channels is touched only there and by release() and the destructor, which run on
// the owner's thread while serve() does not. Requests do not pass through the loop's thread
// to their request object: an in-process client hands them over on its own thread, and those
// that come as Messages are handed by the thread that delivers them (for the network, the one
// that read them) to the request object's queue on the serving pool (servePool.h), through
// RequestRoutes, which the loop fills as request objects connect and empties as they go. Only
// requests the loop may still have to see first (the client has messages queued for it, or
// the request object is not connected yet) take the loop. No lock of this file is held while
// a provider, channel or request object is called; configMutex_ guards only the provider name
// and the registry, and the routes', the hub's and the queue's mutexes are leaves. Whatever a
// user object throws is caught here: the context serves on.
//
// Nothing here holds a client object: a client is an address on the hub, its channels and
// request objects are ids, and every structure that goes to a client is a copy.
#include "lantra/serverContext.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>
#include <vector>

#include "serverRequest.h"
#include "tarvic/tarvicOwnLines.h"
#include "transport.h"
#include "workQueue.h"

namespace tarvic {
namespace lantra {

namespace {

// Destroys a user object; what it throws is reported nowhere but must not end the serving.
template <typename Destroyable>
void destroyGuarded(const Destroyable& object) {
  std::string what;
  callGuarded([&] { object->destroy(); }, &what);
}

// The connected request objects of one context, for the threads that deliver requests, and
// how many messages of each client wait in the loop. A request may skip the loop only while
// none of its client's messages is queued there: what one client sends keeps its order (a
// request behind the destruction or the re-creation of its request object, behind the
// requests that waited for it to connect, never overtakes them).
// Ownership: shared by the context and its hub endpoint. Threads: any; the mutex is a leaf.
class RequestRoutes {
 public:
  // The request object that a request delivered now goes to at once; null when the request
  // must take the loop, and is then counted as queued there (see handled()).
  ServedRPCPtr route(const Message& message) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (queued_.empty() || queued_.find(message.from) == queued_.end()) {
      auto found = served_.find(Key{message.from, message.channelId, message.requestId});
      if (found != served_.end())
        return found->second;
    }
    ++queued_[message.from];
    return ServedRPCPtr();
  }
  // A message of client queued for the loop, and the loop done with it.
  void queued(Address client) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++queued_[client];
  }
  void handled(Address client) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = queued_.find(client);
    if (found != queued_.end() && --found->second == 0)
      queued_.erase(found);
  }
  // Loop only: a request object connected, and one that goes.
  void enter(const ChannelKey& key, std::uint32_t requestId, const ServedRPCPtr& served) {
    std::lock_guard<std::mutex> guard(mutex_);
    served_[Key{key.client, key.channelId, requestId}] = served;
  }
  void remove(const ChannelKey& key, std::uint32_t requestId) {
    ServedRPCPtr gone;  // released outside the lock
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = served_.find(Key{key.client, key.channelId, requestId});
    if (found == served_.end())
      return;
    gone = std::move(found->second);
    served_.erase(found);
  }

 private:
  struct Key {
    Address client;
    std::uint32_t channelId;
    std::uint32_t requestId;
    bool operator==(const Key& other) const {
      return client == other.client && channelId == other.channelId && requestId == other.requestId;
    }
  };
  struct KeyHash {
    std::size_t operator()(const Key& key) const {
      std::uint64_t ids = (std::uint64_t(key.channelId) << 32) | key.requestId;
      return std::hash<std::uint64_t>()(ids * 0x9e3779b97f4a7c15ull ^ key.client);
    }
  };

  std::mutex mutex_;
  // Guarded by mutex_.
  std::unordered_map<Key, ServedRPCPtr, KeyHash> served_;
  std::unordered_map<Address, std::size_t> queued_;  // no entry for none
};
typedef std::shared_ptr<RequestRoutes> RequestRoutesPtr;

class ServerPort : public Endpoint {
 public:
  ServerPort(const ServerQueuePtr& queue, const RequestRoutesPtr& routes)
      : queue_(queue), routes_(routes) {}
  void deliver(const Message& message) override;

 private:
  const ServerQueuePtr queue_;
  const RequestRoutesPtr routes_;
};

class ServerContext : public ServerContextImpl, public ServerLoop {
 public:
  ServerContext()
      : queue_(std::make_shared<ServerQueue>()),
        link_(std::make_shared<ServerLink>()),
        routes_(std::make_shared<RequestRoutes>()) {}
  ~ServerContext() override { release(); }

  void setChannelProviderName(const String& providerName) override {
    std::lock_guard<std::mutex> guard(configMutex_);
    providerName_ = providerName;
  }
  String getChannelProviderName() override {
    std::lock_guard<std::mutex> guard(configMutex_);
    return providerName_;
  }
  void attachChannelAccess(const ChannelAccess::shared_pointer& channelAccess) override {
    std::lock_guard<std::mutex> guard(configMutex_);
    channelAccess_ = channelAccess;
  }
  void beforeServe() override;
  void serve(double seconds) override;
  void release() override;
  void shutdown() override {
    shutdown_ = true;
    queue_->stop();
  }
  bool isShutdown() override { return shutdown_; }
  std::size_t getChannelCount() override { return channelCount_; }

  // Handlers, run by the loop.
  void handleMessage(const Message& message) override;
  void searchAnswered(Address client, std::uint32_t channelId, bool found) override;
  void channelAnswered(const ChannelKey& key, std::uint64_t serial, const Status& status,
                       const ChannelPtr& channel) override;
  void channelLost(const ChannelKey& key, std::uint64_t serial) override;
  void rpcAnswered(const ChannelKey& key, std::uint32_t requestId, std::uint64_t serial,
                   const Status& status, const ChannelRPCPtr& rpc) override;
  void forwardMessage(const ChannelKey& key, std::uint32_t requestId, const String& text,
                      MessageType messageType) override;

 private:
  struct RPCEntry {
    std::uint64_t serial = 0;
    ServedRPCPtr served;
    ChannelRPCPtr rpc;  // the user's request object, until the connection is answered
    bool connected = false;
  };
  // The request objects of one channel by request id, in the order of their ids. A channel
  // has one or a few, so a sorted vector serves, and costs a third of a map.
  class RPCTable {
   public:
    typedef std::pair<std::uint32_t, RPCEntry> value_type;
    typedef std::vector<value_type>::iterator iterator;
    iterator begin() { return entries_.begin(); }
    iterator end() { return entries_.end(); }
    iterator find(std::uint32_t requestId) {
      iterator found = place(requestId);
      return found != end() && found->first == requestId ? found : end();
    }
    RPCEntry& operator[](std::uint32_t requestId) {
      iterator found = place(requestId);
      if (found == end() || found->first != requestId)
        found = entries_.emplace(found, requestId, RPCEntry());
      return found->second;
    }
    void erase(iterator entry) { entries_.erase(entry); }
    void erase(std::uint32_t requestId) {
      iterator found = find(requestId);
      if (found != end())
        entries_.erase(found);
    }

   private:
    iterator place(std::uint32_t requestId) {
      return std::lower_bound(
          begin(), end(), requestId,
          [](const value_type& entry, std::uint32_t id) { return entry.first < id; });
    }
    std::vector<value_type> entries_;
  };
  // The table keeps no requester: the channel or request object that was given one holds it
  // as long as it may answer, and the loop holds it while the provider is called.
  // The serial and the flag share a word: that makes the table's node a size class smaller,
  // 16 bytes less for every channel. (Serials count from 1 and never reach 2^63.)
  struct ChannelEntry {
    ChannelEntry() : serial(0), created(false) {}
    std::uint64_t serial : 63;
    bool created : 1;  // reported to the client
    ChannelPtr channel;
    ChannelCounters* counters = nullptr;
    RPCTable rpcs;
  };
  static_assert(sizeof(ChannelEntry) == sizeof(std::uint64_t) + sizeof(ChannelPtr) +
                                            sizeof(ChannelCounters*) + sizeof(RPCTable),
                "the serial and the flag share a word");
  typedef std::map<ChannelKey, ChannelEntry> ChannelTable;

  ChannelProvider::shared_pointer currentProvider();
  bool send(Address to, Message message);
  void sendToClient(const ChannelKey& key, Message message);
  void sendDisconnect(const ChannelKey& key);
  void sendNotCreated(const ChannelKey& key, const Status& status);
  void sendRPCConnected(const ChannelKey& key, std::uint32_t requestId, const Status& status,
                        const ServedRPCPtr& served = ServedRPCPtr());
  void sendResponse(const ChannelKey& key, std::uint32_t requestId, const Status& status,
                    const PVStructurePtr& data);
  RPCEntry* findRPC(const ChannelKey& key, std::uint32_t requestId, std::uint64_t serial);
  // Removes an entry and destroys its server-side channel, which destroys its request objects.
  void dropChannel(ChannelTable::iterator entry);
  // Ends every channel: clients hear of it as a disconnect, or as a refusal while pending.
  void dropAllChannels(bool tellClients);
  void withdraw();
  void letGoOf(const ChannelKey& key, ChannelEntry& entry);

  void onSearch(const Message& message);
  void onSearchMany(const Message& message);
  void onCreateChannel(const Message& message);
  void onCreateRPC(const Message& message);
  void onRequest(const Message& message);
  void onDestroyChannel(const Message& message);
  void onDestroyRequest(const Message& message);
  void onClientGone(const Message& message);
  // True when message is for a channel still being created: it is kept until the channel's
  // answer (or refused, past kMaxWaiting).
  bool waitForChannel(const Message& message);
  // The channel is created: what waited for it is handled now, in order.
  void replayWaiting(const ChannelKey& key);
  // The channel will not be created: what waited for it is answered with the reason.
  void refuseWaiting(const ChannelKey& key, const ChannelEntry& entry);
  void refuseMessage(const Message& message, const Status& status);
  // The creation of the channel at key failed: later messages for it are refused, naming it.
  void rememberRefused(const ChannelKey& key, const String& name);

  // Constant after construction.
  const ServerQueuePtr queue_;
  const ServerLinkPtr link_;
  const RequestRoutesPtr routes_;

  std::mutex configMutex_;
  // Guarded by configMutex_.
  String providerName_;
  ChannelAccess::shared_pointer channelAccess_;

  std::atomic<bool> shutdown_{false};
  std::atomic<std::size_t> channelCount_{0};
  // Set and read on the owner's thread (see the top of this file).
  Address address_ = 0;
  ChannelTable channels_;
  // Messages for channels still being created, in arrival order; only pipelining clients
  // ever put anything here.
  std::map<ChannelKey, std::vector<Message>> waiting_;
  // Channels whose creation failed, by name, until created anew or destroyed; at most
  // kMaxRefused, so that a client that never destroys them cannot grow it.
  std::map<ChannelKey, String> refused_;
  std::uint64_t nextSerial_ = 0;
};

// Messages that one channel being created may hold back: more than a pipelining client of
// the pending-request limit sends.
const std::size_t kMaxWaiting = 8192;
const std::size_t kMaxRefused = 1024;

// ---------------------------------------------------------------------------------------------
// Endpoint and requesters: they only queue (a request on a known road, straight onto its
// request object's queue).

void ServerPort::deliver(const Message& message) {
  if (message.kind == Message::request) {
    // Straight to the request object's queue, on this thread; the loop never sees it.
    if (ServedRPCPtr served = routes_->route(message)) {
      served->requestFromMessage(message.data, message.flag);
      return;
    }
  } else {
    routes_->queued(message.from);
  }
  const RequestRoutesPtr routes = routes_;
  const bool posted = queue_->post([message, routes](ServerLoop& loop) {
    loop.handleMessage(message);
    routes->handled(message.from);
  });
  if (!posted)
    routes_->handled(message.from);
}

// ---------------------------------------------------------------------------------------------
// Life cycle

void ServerContext::beforeServe() {
  {
    std::lock_guard<std::mutex> guard(configMutex_);
    if (providerName_.empty()) {
      throw std::logic_error("ServerContextImpl::beforeServe: no channel provider name");
    }
    if (!channelAccess_) {
      throw std::logic_error("ServerContextImpl::beforeServe: no channel access");
    }
  }
  // A context that has been shut down never becomes reachable again.
  if (address_ != 0 || shutdown_)
    return;
  address_ = Hub::get().attach(Hub::serverSide, std::make_shared<ServerPort>(queue_, routes_));
  link_->address = address_;
}

void ServerContext::serve(double seconds) {
  if (!shutdown_ && !queue_->run(*this, seconds))
    return;
  // Ended by shutdown(): this context serves no more.
  dropAllChannels(true);
  withdraw();
}

void ServerContext::release() {
  dropAllChannels(true);
  withdraw();
  queue_->clear();
  waiting_.clear();
  refused_.clear();
}

void ServerContext::withdraw() {
  if (address_ == 0)
    return;
  link_->address = 0;
  Hub::get().detach(address_);
  address_ = 0;
}

void ServerContext::dropAllChannels(bool tellClients) {
  ChannelTable table;
  table.swap(channels_);
  channelCount_ = 0;
  std::vector<ChannelPtr> toDestroy;
  for (auto& entry : table) {
    if (tellClients) {
      if (entry.second.created) {
        sendDisconnect(entry.first);
      } else {
        sendNotCreated(entry.first, Status::error("server shut down"));
        refuseWaiting(entry.first, entry.second);
      }
    }
    letGoOf(entry.first, entry.second);
    if (entry.second.channel)
      toDestroy.push_back(entry.second.channel);
  }
  for (const ChannelPtr& channel : toDestroy)
    destroyGuarded(channel);
}

void ServerContext::dropChannel(ChannelTable::iterator entry) {
  waiting_.erase(entry->first);
  ChannelPtr channel = std::move(entry->second.channel);
  // The open count drops once the channel is destroyed, so that a reader who sees it drop
  // also sees the provider's own count without the channel.
  ChannelCounters* open = entry->second.created ? entry->second.counters : nullptr;
  if (entry->second.created)
    --channelCount_;
  entry->second.counters = nullptr;
  letGoOf(entry->first, entry->second);
  channels_.erase(entry);
  if (channel)
    destroyGuarded(channel);
  if (open)
    --open->openChannels;
}

// The request objects go with their channel, which destroys them; later requests on them
// are answered "request object destroyed" by their ServedRPC.
void ServerContext::letGoOf(const ChannelKey& key, ChannelEntry& entry) {
  if (entry.created && entry.counters)
    --entry.counters->openChannels;
  entry.created = false;
  for (auto& rpc : entry.rpcs) {
    if (rpc.second.connected)
      routes_->remove(key, rpc.first);
    if (rpc.second.served)
      rpc.second.served->letGo();
  }
}

// ---------------------------------------------------------------------------------------------
// Sending

ChannelProvider::shared_pointer ServerContext::currentProvider() {
  String name;
  ChannelAccess::shared_pointer access;
  {
    std::lock_guard<std::mutex> guard(configMutex_);
    name = providerName_;
    access = channelAccess_;
  }
  // Asked afresh each time, so that a provider withdrawn from the registry is not found.
  return access ? access->getProvider(name) : ChannelProvider::shared_pointer();
}

bool ServerContext::send(Address to, Message message) {
  return address_ != 0 && Hub::get().send(address_, to, std::move(message));
}

void ServerContext::sendToClient(const ChannelKey& key, Message message) {
  message.channelId = key.channelId;
  send(key.client, std::move(message));
}

void ServerContext::sendDisconnect(const ChannelKey& key) {
  sendToClient(key, Message(Message::disconnect));
}

void ServerContext::sendNotCreated(const ChannelKey& key, const Status& status) {
  Message message(Message::channelNotCreated);
  message.status = status;
  sendToClient(key, std::move(message));
}

void ServerContext::sendRPCConnected(const ChannelKey& key, std::uint32_t requestId,
                                     const Status& status, const ServedRPCPtr& served) {
  Message message(Message::rpcConnected);
  message.requestId = requestId;
  message.status = status;
  message.direct = served;
  sendToClient(key, std::move(message));
}

void ServerContext::sendResponse(const ChannelKey& key, std::uint32_t requestId,
                                 const Status& status, const PVStructurePtr& data) {
  Message message(Message::response);
  message.requestId = requestId;
  message.status = status;
  message.data = data;
  sendToClient(key, std::move(message));
}

// ---------------------------------------------------------------------------------------------
// Client messages

void ServerContext::handleMessage(const Message& message) {
  switch (message.kind) {
    case Message::createRPC:
    case Message::request:
    case Message::destroyRequest: {
      auto refused = refused_.find(ChannelKey{message.from, message.channelId});
      if (refused != refused_.end()) {
        refuseMessage(message, Status::error("channel " + refused->second + " not created"));
        return;
      }
      if (waitForChannel(message))
        return;
      break;
    }
    default:
      break;
  }
  switch (message.kind) {
    case Message::search:
      onSearch(message);
      break;
    case Message::searchMany:
      onSearchMany(message);
      break;
    case Message::createChannel:
      onCreateChannel(message);
      break;
    case Message::createRPC:
      onCreateRPC(message);
      break;
    case Message::request:
      onRequest(message);
      break;
    case Message::destroyChannel:
      onDestroyChannel(message);
      break;
    case Message::destroyRequest:
      onDestroyRequest(message);
      break;
    case Message::peerGone:
      onClientGone(message);
      break;
    default:
      // Answers and beacons are not for a server.
      break;
  }
}

void ServerContext::onSearch(const Message& message) {
  ChannelProvider::shared_pointer provider = currentProvider();
  if (!provider) {
    if (message.flag)
      searchAnswered(message.from, message.channelId, false);
    return;
  }
  auto requester =
      std::make_shared<ServerFindRequester>(queue_, message.from, message.channelId, message.flag);
  // A search the provider cannot handle is a search not answered, as with no reply at all
  // (or a name not found, to a searcher that asked to hear of that).
  std::string what;
  if (!callGuarded([&] { provider->channelFind(message.name, requester); }, &what))
    requester->channelFindResult(Status::error(what), ChannelFind::shared_pointer(), false);
}

namespace {

// Given to a provider's channelFind for one name of a searchMany. An answer given while the
// provider is being called (the usual case) joins the one reply the loop sends for the whole
// message; one given later goes alone, as the answer to a single search would.
class ManyFindRequester : public ChannelFindRequester {
 public:
  ManyFindRequester(const ServerQueueWeakPtr& queue, Address client, std::uint32_t id,
                    bool answerNotFound, SearchList* collect)
      : queue_(queue),
        client_(client),
        id_(id),
        answerNotFound_(answerNotFound),
        collect_(collect) {}
  void channelFindResult(const Status& status, const ChannelFind::shared_pointer& /*find*/,
                         bool wasFound) override {
    const bool found = wasFound && status.isOK();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (answered_)
        return;
      answered_ = true;
      if (!found && !answerNotFound_)
        return;
      if (collect_ != nullptr) {
        collect_->entries.push_back(SearchList::Entry{id_, String(), found});
        return;
      }
    }
    ServerQueuePtr queue = queue_.lock();
    if (!queue)
      return;
    const Address client = client_;
    const std::uint32_t id = id_;
    queue->post([client, id, found](ServerLoop& loop) { loop.searchAnswered(client, id, found); });
  }
  // The provider has returned: the loop's reply is no longer open to this requester.
  void stopCollecting() {
    std::lock_guard<std::mutex> guard(mutex_);
    collect_ = nullptr;
  }

 private:
  const ServerQueueWeakPtr queue_;
  const Address client_;
  const std::uint32_t id_;
  const bool answerNotFound_;
  std::mutex mutex_;
  // Guarded by mutex_.
  bool answered_ = false;
  SearchList* collect_;
};

}  // namespace

// Every name is asked of the provider on its own, in the order given; those answered at once
// go back together, in one reply, and none at all when nothing is found and the searcher did
// not ask to hear of names not found.
void ServerContext::onSearchMany(const Message& message) {
  if (!message.searches)
    return;
  auto reply = std::make_shared<SearchList>();
  ChannelProvider::shared_pointer provider = currentProvider();
  for (const SearchList::Entry& entry : message.searches->entries) {
    if (!provider) {
      if (message.flag)
        reply->entries.push_back(SearchList::Entry{entry.id, String(), false});
      continue;
    }
    auto requester = std::make_shared<ManyFindRequester>(queue_, message.from, entry.id,
                                                         message.flag, reply.get());
    std::string what;
    if (!callGuarded([&] { provider->channelFind(entry.name, requester); }, &what))
      requester->channelFindResult(Status::error(what), ChannelFind::shared_pointer(), false);
    requester->stopCollecting();
  }
  if (reply->entries.empty())
    return;
  Message answer(Message::searchManyReply);
  answer.searches = std::move(reply);
  send(message.from, std::move(answer));
}

void ServerContext::searchAnswered(Address client, std::uint32_t channelId, bool found) {
  Message reply(Message::searchReply);
  reply.channelId = channelId;
  reply.flag = found;
  send(client, std::move(reply));
}

void ServerContext::onCreateChannel(const Message& message) {
  const ChannelKey key{message.from, message.channelId};
  refused_.erase(key);
  auto existing = channels_.find(key);
  if (existing != channels_.end())
    dropChannel(existing);
  ChannelProvider::shared_pointer provider = currentProvider();
  if (!provider) {
    sendNotCreated(key,
                   Status::error("channel provider " + getChannelProviderName() + " not found"));
    rememberRefused(key, message.name);
    return;
  }
  const std::uint64_t serial = ++nextSerial_;
  auto requester = std::make_shared<ServerChannelRequester>(queue_, key, serial, message.text);
  ChannelEntry& entry = channels_[key];
  entry.serial = serial;
  entry.counters = channelCounters(getChannelProviderName(), message.name);
  ChannelPtr channel;
  std::string what;
  if (!callGuarded(
          [&] { channel = provider->createChannel(message.name, requester, message.priority); },
          &what)) {
    channels_.erase(key);
    sendNotCreated(key, Status::error("provider failed: " + what));
    rememberRefused(key, message.name);
    return;
  }
  // The answer, if any, is queued behind this handler; only the loop changes the table, so
  // entry is still ours here.
  if (channel)
    entry.channel = channel;
  if (!channel && !requester->answered()) {
    channels_.erase(key);
    sendNotCreated(key, Status::error("channel " + message.name + " not created"));
    rememberRefused(key, message.name);
  }
}

void ServerContext::rememberRefused(const ChannelKey& key, const String& name) {
  if (refused_.size() >= kMaxRefused)
    refused_.erase(refused_.begin());
  refused_[key] = name;
}

bool ServerContext::waitForChannel(const Message& message) {
  const ChannelKey key{message.from, message.channelId};
  auto entry = channels_.find(key);
  if (entry == channels_.end() || entry->second.created)
    return false;
  std::vector<Message>& waiting = waiting_[key];
  if (waiting.size() >= kMaxWaiting) {
    const String name = entry->second.counters ? entry->second.counters->channelName : String();
    refuseMessage(message, Status::error("channel " + name + " is still being created (" +
                                         std::to_string(kMaxWaiting) + " messages wait for it)"));
    return true;
  }
  waiting.push_back(message);
  return true;
}

void ServerContext::replayWaiting(const ChannelKey& key) {
  auto found = waiting_.find(key);
  if (found == waiting_.end())
    return;
  std::vector<Message> waiting = std::move(found->second);
  waiting_.erase(found);
  for (const Message& message : waiting)
    handleMessage(message);
}

void ServerContext::refuseWaiting(const ChannelKey& key, const ChannelEntry& entry) {
  auto found = waiting_.find(key);
  if (found == waiting_.end())
    return;
  std::vector<Message> waiting = std::move(found->second);
  waiting_.erase(found);
  const String name = entry.counters ? entry.counters->channelName : String();
  const Status status = Status::error("channel " + name + " not created");
  for (const Message& message : waiting)
    refuseMessage(message, status);
}

void ServerContext::refuseMessage(const Message& message, const Status& status) {
  const ChannelKey key{message.from, message.channelId};
  if (message.kind == Message::createRPC)
    sendRPCConnected(key, message.requestId, status);
  else if (message.kind == Message::request)
    sendResponse(key, message.requestId, status, PVStructurePtr());
}

void ServerContext::channelAnswered(const ChannelKey& key, std::uint64_t serial,
                                    const Status& status, const ChannelPtr& channel) {
  auto entry = channels_.find(key);
  if (entry == channels_.end() || entry->second.serial != serial) {
    // The client gave up on it meanwhile: nobody else will destroy this channel.
    if (status.isOK() && channel)
      destroyGuarded(channel);
    return;
  }
  if (channel)
    entry->second.channel = channel;
  if (!status.isOK() || !entry->second.channel) {
    entry->second.channel.reset();
    sendNotCreated(key, status.isOK() ? Status::error("channel not created") : status);
    refuseWaiting(key, entry->second);
    if (entry->second.counters)
      rememberRefused(key, entry->second.counters->channelName);
    channels_.erase(entry);
    return;
  }
  entry->second.created = true;
  ++channelCount_;
  if (entry->second.counters)
    ++entry->second.counters->openChannels;
  sendToClient(key, Message(Message::channelCreated));
  replayWaiting(key);
}

void ServerContext::channelLost(const ChannelKey& key, std::uint64_t serial) {
  auto entry = channels_.find(key);
  if (entry == channels_.end() || entry->second.serial != serial)
    return;
  if (entry->second.created) {
    sendDisconnect(key);
  } else {
    sendNotCreated(key, Status::error("channel lost"));
    refuseWaiting(key, entry->second);
    if (entry->second.counters)
      rememberRefused(key, entry->second.counters->channelName);
  }
  dropChannel(entry);
}

void ServerContext::onCreateRPC(const Message& message) {
  const ChannelKey key{message.from, message.channelId};
  auto entry = channels_.find(key);
  if (entry == channels_.end() || !entry->second.created) {
    // The client believes in a channel this context does not serve.
    sendDisconnect(key);
    return;
  }
  ChannelEntry& channelEntry = entry->second;
  auto old = channelEntry.rpcs.find(message.requestId);
  if (old != channelEntry.rpcs.end()) {
    if (old->second.connected)
      routes_->remove(key, message.requestId);
    ChannelRPCPtr rpc = old->second.served ? old->second.served->letGo() : old->second.rpc;
    channelEntry.rpcs.erase(old);
    if (rpc)
      destroyGuarded(rpc);
  }
  const std::uint64_t serial = ++nextSerial_;
  const std::uint32_t requestId = message.requestId;
  auto served = makeSharedOnOwnLines<ServedRPC>(link_, key.client, key.channelId, requestId,
                                                channelEntry.counters);
  auto requester =
      std::make_shared<ServerRPCRequester>(queue_, key, requestId, serial, message.text, served);
  RPCEntry& rpcEntry = channelEntry.rpcs[requestId];
  rpcEntry.serial = serial;
  rpcEntry.served = served;
  ChannelRPCPtr rpc;
  std::string what;
  if (!callGuarded([&] { rpc = channelEntry.channel->createChannelRPC(requester, message.data); },
                   &what)) {
    channelEntry.rpcs.erase(requestId);
    sendRPCConnected(key, requestId, Status::error("channel failed: " + what));
    return;
  }
  if (rpc) {
    rpcEntry.rpc = rpc;
    served->setRPC(rpc);
  }
  if (!rpc && !requester->answered()) {
    channelEntry.rpcs.erase(requestId);
    sendRPCConnected(key, requestId, Status::error("ChannelRPC not created"));
  }
}

ServerContext::RPCEntry* ServerContext::findRPC(const ChannelKey& key, std::uint32_t requestId,
                                                std::uint64_t serial) {
  auto entry = channels_.find(key);
  if (entry == channels_.end())
    return nullptr;
  auto rpc = entry->second.rpcs.find(requestId);
  if (rpc == entry->second.rpcs.end() || rpc->second.serial != serial)
    return nullptr;
  return &rpc->second;
}

void ServerContext::rpcAnswered(const ChannelKey& key, std::uint32_t requestId,
                                std::uint64_t serial, const Status& status,
                                const ChannelRPCPtr& rpc) {
  RPCEntry* entry = findRPC(key, requestId, serial);
  if (!entry) {
    if (status.isOK() && rpc)
      destroyGuarded(rpc);
    return;
  }
  if (rpc) {
    entry->rpc = rpc;
    entry->served->setRPC(rpc);
  }
  if (!status.isOK() || !entry->rpc) {
    ServedRPCPtr served = entry->served;
    channels_[key].rpcs.erase(requestId);
    sendRPCConnected(key, requestId,
                     status.isOK() ? Status::error("ChannelRPC not created") : status);
    // Requests sent before the answer came are answered as if they came after it.
    if (served)
      served->refuseWaiting(Status(Status::STATUSTYPE_FATAL, "request object not found"));
    return;
  }
  entry->connected = true;
  // The ServedRPC holds the request object from now on.
  entry->rpc.reset();
  ServedRPCPtr served = entry->served;
  sendRPCConnected(key, requestId, status, served);
  served->open();
  // Later requests go to it without the loop (those queued here before reach it first).
  routes_->enter(key, requestId, served);
}

// A request that came as a Message and had to take the loop; it runs on the worker pool
// (see serverRequest.h).
void ServerContext::onRequest(const Message& message) {
  const ChannelKey key{message.from, message.channelId};
  auto entry = channels_.find(key);
  if (entry == channels_.end() || !entry->second.created) {
    sendDisconnect(key);
    return;
  }
  auto found = entry->second.rpcs.find(message.requestId);
  if (found == entry->second.rpcs.end() || !found->second.served) {
    sendResponse(key, message.requestId,
                 Status(Status::STATUSTYPE_FATAL, "request object not found"), PVStructurePtr());
    return;
  }
  // One not connected yet keeps the request until it is (ServedRPC::open).
  found->second.served->requestFromMessage(message.data, message.flag);
}

void ServerContext::forwardMessage(const ChannelKey& key, std::uint32_t requestId,
                                   const String& text, MessageType messageType) {
  if (channels_.find(key) == channels_.end())
    return;
  Message message(Message::requesterMessage);
  message.requestId = requestId;
  message.text = text;
  message.messageType = messageType;
  sendToClient(key, std::move(message));
}

void ServerContext::onDestroyChannel(const Message& message) {
  waiting_.erase(ChannelKey{message.from, message.channelId});
  refused_.erase(ChannelKey{message.from, message.channelId});
  auto entry = channels_.find(ChannelKey{message.from, message.channelId});
  if (entry != channels_.end())
    dropChannel(entry);
}

void ServerContext::onDestroyRequest(const Message& message) {
  auto entry = channels_.find(ChannelKey{message.from, message.channelId});
  if (entry == channels_.end())
    return;
  auto found = entry->second.rpcs.find(message.requestId);
  if (found == entry->second.rpcs.end())
    return;
  if (found->second.connected)
    routes_->remove(entry->first, message.requestId);
  ChannelRPCPtr rpc = found->second.served ? found->second.served->letGo() : ChannelRPCPtr();
  if (!rpc)
    rpc = std::move(found->second.rpc);
  entry->second.rpcs.erase(found);
  if (rpc)
    destroyGuarded(rpc);
}

// A client that has gone will not destroy its channels: they are destroyed here.
void ServerContext::onClientGone(const Message& message) {
  for (auto waiting = waiting_.lower_bound(ChannelKey{message.from, 0});
       waiting != waiting_.end() && waiting->first.client == message.from;)
    waiting = waiting_.erase(waiting);
  for (auto refused = refused_.lower_bound(ChannelKey{message.from, 0});
       refused != refused_.end() && refused->first.client == message.from;)
    refused = refused_.erase(refused);
  std::vector<ChannelPtr> toDestroy;
  for (auto entry = channels_.begin(); entry != channels_.end();) {
    if (entry->first.client != message.from) {
      ++entry;
      continue;
    }
    if (entry->second.created)
      --channelCount_;
    letGoOf(entry->first, entry->second);
    if (entry->second.channel)
      toDestroy.push_back(entry->second.channel);
    entry = channels_.erase(entry);
  }
  for (const ChannelPtr& channel : toDestroy)
    destroyGuarded(channel);
}

}  // namespace

ServerContextImpl::shared_pointer ServerContextImpl::create() {
  return std::make_shared<ServerContext>();
}

}  // namespace lantra
}  // namespace tarvic
