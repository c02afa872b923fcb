// The server context: a message loop on the owner's thread that answers clients with the
// provider registered under the context's provider name.
//
// Threads and locks. Client messages and the answers of server-side requesters are queued
// on the context's WorkQueue and handled inside serve(), on the owner's thread; the table of
// channels is touched only there and by release() and the destructor, which run on the owner's
// thread while serve() does not. Server-side requesters may be called on any thread, inside
// or after the call that caused them: they only queue. So no lock of this file is held while
// a provider, channel or request object is called; configMutex_ guards only the provider name
// and the registry, and the hub's and the queue's mutexes are leaves.
//
// Nothing here holds a client object: a client is an address on the hub, its channels and
// request objects are ids, and every structure that goes to a client is a copy.
#include "lantra/serverContext.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "transport.h"
#include "workQueue.h"

namespace tarvic {
namespace lantra {

namespace {

class ServerContext;
typedef WorkQueue<ServerContext> ServerQueue;
typedef std::shared_ptr<ServerQueue> ServerQueuePtr;
typedef std::weak_ptr<ServerQueue> ServerQueueWeakPtr;

// A client's channel: the client's address and its channel id.
struct ChannelKey {
  Address client;
  std::uint32_t channelId;
  bool operator<(const ChannelKey& other) const {
    return client != other.client ? client < other.client : channelId < other.channelId;
  }
};

class ServerPort : public Endpoint {
 public:
  explicit ServerPort(const ServerQueuePtr& queue) : queue_(queue) {}
  void deliver(const Message& message) override;

 private:
  const ServerQueuePtr queue_;
};

// The server-side requesters. Each answer is queued for the loop with the serial of the entry
// it belongs to, so that an answer for an entry that has gone (or been replaced) is known.
class ServerFindRequester : public ChannelFindRequester {
 public:
  ServerFindRequester(const ServerQueueWeakPtr& queue, Address client, std::uint32_t channelId)
      : queue_(queue), client_(client), channelId_(channelId) {}
  void channelFindResult(const Status& status, const ChannelFind::shared_pointer& find,
                         bool wasFound) override;

 private:
  const ServerQueueWeakPtr queue_;
  const Address client_;
  const std::uint32_t channelId_;
  std::atomic<bool> answered_{false};
};

class ServerChannelRequester : public ChannelRequester {
 public:
  ServerChannelRequester(const ServerQueueWeakPtr& queue, const ChannelKey& key,
                         std::uint64_t serial, const String& requesterName)
      : queue_(queue), key_(key), serial_(serial), requesterName_(requesterName) {}
  String getRequesterName() override { return requesterName_; }
  void message(const String& text, MessageType messageType) override;
  void channelCreated(const Status& status, const Channel::shared_pointer& channel) override;
  void channelStateChange(const Channel::shared_pointer& channel,
                          Channel::ConnectionState connectionState) override;
  bool answered() const { return answered_; }

 private:
  const ServerQueueWeakPtr queue_;
  const ChannelKey key_;
  const std::uint64_t serial_;
  const String requesterName_;
  std::atomic<bool> answered_{false};
};

class ServerRPCRequester : public ChannelRPCRequester {
 public:
  ServerRPCRequester(const ServerQueueWeakPtr& queue, const ChannelKey& key,
                     std::uint32_t requestId, std::uint64_t serial, const String& requesterName)
      : queue_(queue),
        key_(key),
        requestId_(requestId),
        serial_(serial),
        requesterName_(requesterName) {}
  String getRequesterName() override { return requesterName_; }
  void message(const String& text, MessageType messageType) override;
  void channelRPCConnect(const Status& status,
                         const ChannelRPC::shared_pointer& channelRPC) override;
  void requestDone(const Status& status, const PVStructurePtr& pvResponse) override;
  bool answered() const { return answered_; }
  // A request is handed to the request object; its first answer is the one that counts.
  void expectAnswer() { ++pending_; }
  // Takes back expectAnswer when the request object threw instead of answering.
  bool takeAnswer() {
    int pending = pending_.load();
    while (pending > 0 && !pending_.compare_exchange_weak(pending, pending - 1)) {
    }
    return pending > 0;
  }

 private:
  std::atomic<int> pending_{0};
  const ServerQueueWeakPtr queue_;
  const ChannelKey key_;
  const std::uint32_t requestId_;
  const std::uint64_t serial_;
  const String requesterName_;
  std::atomic<bool> answered_{false};
};

class ServerContext : public ServerContextImpl {
 public:
  ServerContext() : queue_(std::make_shared<ServerQueue>()) {}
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
  void handleMessage(const Message& message);
  void searchAnswered(Address client, std::uint32_t channelId);
  void channelAnswered(const ChannelKey& key, std::uint64_t serial, const Status& status,
                       const ChannelPtr& channel);
  void channelLost(const ChannelKey& key, std::uint64_t serial);
  void rpcAnswered(const ChannelKey& key, std::uint32_t requestId, std::uint64_t serial,
                   const Status& status, const ChannelRPCPtr& rpc);
  void requestAnswered(const ChannelKey& key, std::uint32_t requestId, std::uint64_t serial,
                       const Status& status, const PVStructurePtr& response);
  void forwardMessage(const ChannelKey& key, std::uint32_t requestId, const String& text,
                      MessageType messageType);

 private:
  struct RPCEntry {
    std::uint64_t serial = 0;
    std::shared_ptr<ServerRPCRequester> requester;
    ChannelRPCPtr rpc;
    bool connected = false;
    int outstanding = 0;
    bool lastSent = false;
  };
  struct ChannelEntry {
    std::uint64_t serial = 0;
    std::shared_ptr<ServerChannelRequester> requester;
    ChannelPtr channel;
    bool created = false;  // reported to the client
    std::map<std::uint32_t, RPCEntry> rpcs;
  };
  typedef std::map<ChannelKey, ChannelEntry> ChannelTable;

  ChannelProvider::shared_pointer currentProvider();
  bool send(Address to, Message message);
  void sendToClient(const ChannelKey& key, Message message);
  void sendDisconnect(const ChannelKey& key);
  void sendNotCreated(const ChannelKey& key, const Status& status);
  void sendRPCConnected(const ChannelKey& key, std::uint32_t requestId, const Status& status);
  void sendResponse(const ChannelKey& key, std::uint32_t requestId, const Status& status,
                    const PVStructurePtr& data);
  RPCEntry* findRPC(const ChannelKey& key, std::uint32_t requestId, std::uint64_t serial);
  // Removes an entry and destroys its server-side channel, which destroys its request objects.
  void dropChannel(ChannelTable::iterator entry);
  // Ends every channel: clients hear of it as a disconnect, or as a refusal while pending.
  void dropAllChannels(bool tellClients);
  void withdraw();

  void onSearch(const Message& message);
  void onCreateChannel(const Message& message);
  void onCreateRPC(const Message& message);
  void onRequest(const Message& message);
  void onDestroyChannel(const Message& message);
  void onDestroyRequest(const Message& message);
  void onClientGone(const Message& message);

  // Constant after construction.
  const ServerQueuePtr queue_;

  std::mutex configMutex_;
  // Guarded by configMutex_.
  String providerName_;
  ChannelAccess::shared_pointer channelAccess_;

  std::atomic<bool> shutdown_{false};
  std::atomic<std::size_t> channelCount_{0};
  // Set and read on the owner's thread (see the top of this file).
  Address address_ = 0;
  ChannelTable channels_;
  std::uint64_t nextSerial_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Endpoint and requesters: they only queue.

void ServerPort::deliver(const Message& message) {
  queue_->post([message](ServerContext& context) { context.handleMessage(message); });
}

void ServerFindRequester::channelFindResult(const Status& status,
                                            const ChannelFind::shared_pointer& /*find*/,
                                            bool wasFound) {
  // A server answers only the searches it can serve.
  if (!wasFound || !status.isOK() || answered_.exchange(true))
    return;
  ServerQueuePtr queue = queue_.lock();
  if (!queue)
    return;
  const Address client = client_;
  const std::uint32_t channelId = channelId_;
  queue->post(
      [client, channelId](ServerContext& context) { context.searchAnswered(client, channelId); });
}

void ServerChannelRequester::message(const String& text, MessageType messageType) {
  ServerQueuePtr queue = queue_.lock();
  if (!queue)
    return;
  const ChannelKey key = key_;
  queue->post([key, text, messageType](ServerContext& context) {
    context.forwardMessage(key, 0, text, messageType);
  });
}

void ServerChannelRequester::channelCreated(const Status& status,
                                            const Channel::shared_pointer& channel) {
  if (answered_.exchange(true))
    return;
  ServerQueuePtr queue = queue_.lock();
  if (!queue)
    return;
  const ChannelKey key = key_;
  const std::uint64_t serial = serial_;
  queue->post([key, serial, status, channel](ServerContext& context) {
    context.channelAnswered(key, serial, status, channel);
  });
}

void ServerChannelRequester::channelStateChange(const Channel::shared_pointer& /*channel*/,
                                                Channel::ConnectionState connectionState) {
  if (connectionState != Channel::DISCONNECTED && connectionState != Channel::DESTROYED)
    return;
  ServerQueuePtr queue = queue_.lock();
  if (!queue)
    return;
  const ChannelKey key = key_;
  const std::uint64_t serial = serial_;
  queue->post([key, serial](ServerContext& context) { context.channelLost(key, serial); });
}

void ServerRPCRequester::message(const String& text, MessageType messageType) {
  ServerQueuePtr queue = queue_.lock();
  if (!queue)
    return;
  const ChannelKey key = key_;
  const std::uint32_t requestId = requestId_;
  queue->post([key, requestId, text, messageType](ServerContext& context) {
    context.forwardMessage(key, requestId, text, messageType);
  });
}

void ServerRPCRequester::channelRPCConnect(const Status& status,
                                           const ChannelRPC::shared_pointer& channelRPC) {
  if (answered_.exchange(true))
    return;
  ServerQueuePtr queue = queue_.lock();
  if (!queue)
    return;
  const ChannelKey key = key_;
  const std::uint32_t requestId = requestId_;
  const std::uint64_t serial = serial_;
  queue->post([key, requestId, serial, status, channelRPC](ServerContext& context) {
    context.rpcAnswered(key, requestId, serial, status, channelRPC);
  });
}

void ServerRPCRequester::requestDone(const Status& status, const PVStructurePtr& pvResponse) {
  // Only the first answer to each request reaches the client: an answer when none is awaited
  // would be taken for the answer of the client's next request.
  if (!takeAnswer())
    return;
  ServerQueuePtr queue = queue_.lock();
  if (!queue)
    return;
  // Copied now: the service may reuse its response structure once we return.
  PVStructurePtr response = copyData(pvResponse);
  const ChannelKey key = key_;
  const std::uint32_t requestId = requestId_;
  const std::uint64_t serial = serial_;
  queue->post([key, requestId, serial, status, response](ServerContext& context) {
    context.requestAnswered(key, requestId, serial, status, response);
  });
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
  address_ = Hub::get().attach(Hub::serverSide, std::make_shared<ServerPort>(queue_));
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
}

void ServerContext::withdraw() {
  if (address_ == 0)
    return;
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
      }
    }
    if (entry.second.channel)
      toDestroy.push_back(entry.second.channel);
  }
  for (const ChannelPtr& channel : toDestroy)
    channel->destroy();
}

void ServerContext::dropChannel(ChannelTable::iterator entry) {
  ChannelPtr channel = std::move(entry->second.channel);
  if (entry->second.created)
    --channelCount_;
  channels_.erase(entry);
  if (channel)
    channel->destroy();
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
                                     const Status& status) {
  Message message(Message::rpcConnected);
  message.requestId = requestId;
  message.status = status;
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
    case Message::search:
      onSearch(message);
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
  if (!provider)
    return;
  auto requester = std::make_shared<ServerFindRequester>(queue_, message.from, message.channelId);
  try {
    provider->channelFind(message.name, requester);
  } catch (const std::exception&) {
    // A search the provider cannot handle is a search not answered, as with no reply at all.
  }
}

void ServerContext::searchAnswered(Address client, std::uint32_t channelId) {
  Message reply(Message::searchReply);
  reply.channelId = channelId;
  reply.flag = true;
  send(client, std::move(reply));
}

void ServerContext::onCreateChannel(const Message& message) {
  const ChannelKey key{message.from, message.channelId};
  auto existing = channels_.find(key);
  if (existing != channels_.end())
    dropChannel(existing);
  ChannelProvider::shared_pointer provider = currentProvider();
  if (!provider) {
    sendNotCreated(key,
                   Status::error("channel provider " + getChannelProviderName() + " not found"));
    return;
  }
  const std::uint64_t serial = ++nextSerial_;
  auto requester = std::make_shared<ServerChannelRequester>(queue_, key, serial, message.text);
  ChannelEntry& entry = channels_[key];
  entry.serial = serial;
  entry.requester = requester;
  ChannelPtr channel;
  try {
    channel = provider->createChannel(message.name, requester, message.priority);
  } catch (const std::exception& e) {
    channels_.erase(key);
    sendNotCreated(key, Status::error(e.what()));
    return;
  }
  // The answer, if any, is queued behind this handler; only the loop changes the table, so
  // entry is still ours here.
  if (channel)
    entry.channel = channel;
  if (!channel && !requester->answered()) {
    channels_.erase(key);
    sendNotCreated(key, Status::error("channel " + message.name + " not created"));
  }
}

void ServerContext::channelAnswered(const ChannelKey& key, std::uint64_t serial,
                                    const Status& status, const ChannelPtr& channel) {
  auto entry = channels_.find(key);
  if (entry == channels_.end() || entry->second.serial != serial) {
    // The client gave up on it meanwhile: nobody else will destroy this channel.
    if (status.isOK() && channel)
      channel->destroy();
    return;
  }
  if (channel)
    entry->second.channel = channel;
  if (!status.isOK() || !entry->second.channel) {
    entry->second.channel.reset();
    channels_.erase(entry);
    sendNotCreated(key, status.isOK() ? Status::error("channel not created") : status);
    return;
  }
  entry->second.created = true;
  ++channelCount_;
  sendToClient(key, Message(Message::channelCreated));
}

void ServerContext::channelLost(const ChannelKey& key, std::uint64_t serial) {
  auto entry = channels_.find(key);
  if (entry == channels_.end() || entry->second.serial != serial)
    return;
  if (entry->second.created) {
    sendDisconnect(key);
  } else {
    sendNotCreated(key, Status::error("channel lost"));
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
    ChannelRPCPtr rpc = std::move(old->second.rpc);
    channelEntry.rpcs.erase(old);
    if (rpc)
      rpc->destroy();
  }
  const std::uint64_t serial = ++nextSerial_;
  auto requester =
      std::make_shared<ServerRPCRequester>(queue_, key, message.requestId, serial, message.text);
  RPCEntry& rpcEntry = channelEntry.rpcs[message.requestId];
  rpcEntry.serial = serial;
  rpcEntry.requester = requester;
  ChannelRPCPtr rpc;
  try {
    rpc = channelEntry.channel->createChannelRPC(requester, message.data);
  } catch (const std::exception& e) {
    channelEntry.rpcs.erase(message.requestId);
    sendRPCConnected(key, message.requestId, Status::error(e.what()));
    return;
  }
  if (rpc)
    rpcEntry.rpc = rpc;
  if (!rpc && !requester->answered()) {
    channelEntry.rpcs.erase(message.requestId);
    sendRPCConnected(key, message.requestId, Status::error("ChannelRPC not created"));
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
      rpc->destroy();
    return;
  }
  if (rpc)
    entry->rpc = rpc;
  if (!status.isOK() || !entry->rpc) {
    channels_[key].rpcs.erase(requestId);
    sendRPCConnected(key, requestId,
                     status.isOK() ? Status::error("ChannelRPC not created") : status);
    return;
  }
  entry->connected = true;
  sendRPCConnected(key, requestId, status);
}

void ServerContext::onRequest(const Message& message) {
  const ChannelKey key{message.from, message.channelId};
  auto entry = channels_.find(key);
  if (entry == channels_.end() || !entry->second.created) {
    sendDisconnect(key);
    return;
  }
  auto found = entry->second.rpcs.find(message.requestId);
  if (found == entry->second.rpcs.end() || !found->second.connected || found->second.lastSent) {
    sendResponse(key, message.requestId, Status::error("request object not found"),
                 PVStructurePtr());
    return;
  }
  RPCEntry& rpcEntry = found->second;
  ++rpcEntry.outstanding;
  if (message.flag)
    rpcEntry.lastSent = true;
  ChannelRPCPtr rpc = rpcEntry.rpc;
  rpcEntry.requester->expectAnswer();
  try {
    rpc->request(message.data, message.flag);
  } catch (const std::exception& e) {
    if (!rpcEntry.requester->takeAnswer())
      return;
    // Answered here instead of by the request object; the entry is still ours (see above).
    --rpcEntry.outstanding;
    sendResponse(key, message.requestId, Status::error(e.what()), PVStructurePtr());
    if (rpcEntry.lastSent && rpcEntry.outstanding == 0)
      entry->second.rpcs.erase(found);
  }
}

void ServerContext::requestAnswered(const ChannelKey& key, std::uint32_t requestId,
                                    std::uint64_t serial, const Status& status,
                                    const PVStructurePtr& response) {
  RPCEntry* entry = findRPC(key, requestId, serial);
  if (!entry)
    return;
  if (entry->outstanding > 0)
    --entry->outstanding;
  sendResponse(key, requestId, status, response);
  // After its last request the request object destroys itself; forget it.
  if (entry->lastSent && entry->outstanding == 0)
    channels_[key].rpcs.erase(requestId);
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
  ChannelRPCPtr rpc = std::move(found->second.rpc);
  entry->second.rpcs.erase(found);
  if (rpc)
    rpc->destroy();
}

// A client that has gone will not destroy its channels: they are destroyed here.
void ServerContext::onClientGone(const Message& message) {
  std::vector<ChannelPtr> toDestroy;
  for (auto entry = channels_.begin(); entry != channels_.end();) {
    if (entry->first.client != message.from) {
      ++entry;
      continue;
    }
    if (entry->second.created)
      --channelCount_;
    if (entry->second.channel)
      toDestroy.push_back(entry->second.channel);
    entry = channels_.erase(entry);
  }
  for (const ChannelPtr& channel : toDestroy)
    channel->destroy();
}

}  // namespace

ServerContextImpl::shared_pointer ServerContextImpl::create() {
  return std::make_shared<ServerContext>();
}

}  // namespace lantra
}  // namespace tarvic
