// The client context: searching, connecting, carrying RPC requests and reporting the results.
// Everything below runs on the client thread unless its comment says otherwise (see
// clientContext.h for ownership and the lock order).
#include "clientContext.h"

#include "morvel/createRequest.h"
#include "tarvic/tarvicOwnLines.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <random>
#include <utility>

namespace tarvic {
namespace lantra {

namespace {

// Other processes are searched again after the first pause, then after twice that, up to
// the long one: a datagram lost, or a host still starting, costs little, while a storm of
// clients starting together does not search every name ten times a second.
const double kFirstSearchPause = 0.1;
const double kLongSearchPause = 1.0;
// The servers of this process are asked first, and say whether they serve the name; other
// processes are asked once all have said no, or after this if one of them has not answered
// (a server context stuck in a provider cannot keep a name from being found elsewhere).
const double kLocalSearchPause = 1.0;

const unsigned int kClientThreadPriority = 50;

// A requestDone that held the network thread longer than this (it reads every connection of
// the process, the host side's too) gets its later answers from the client thread.
const std::chrono::milliseconds kSlowCallBack(10);

// Failures of the road, not of the service, are of type FATAL so that a requester can tell
// them from a service's own refusal.
Status roadFailure(const char* text) {
  return Status(Status::STATUSTYPE_FATAL, text);
}

// A pause of 50 % to 100 % of pause, so that clients that lost one server together do not
// search again in step.
double jittered(double pause) {
  thread_local std::minstd_rand random(std::random_device{}());
  return pause * (0.5 + 0.5 * std::uniform_real_distribution<double>(0, 1)(random));
}

// A call-back that throws must not end the client thread, which serves every channel.
template <typename CallBack>
void callUser(const char* what, CallBack callBack) {
  try {
    callBack();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "lantra client: %s threw: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "lantra client: %s threw an unknown exception\n", what);
  }
}

}  // namespace

std::uint32_t nextClientRequestId() {
  static std::atomic<std::uint32_t> next{0};
  return ++next;
}

// The context's endpoint: it queues what the hub delivers, except an answer that the
// network's reader may hand over itself. It only watches the context, which the factory owns.
class ClientPort : public Endpoint {
 public:
  explicit ClientPort(const std::weak_ptr<ClientContext>& context) : context_(context) {}
  void deliver(const Message& message) override {
    std::shared_ptr<ClientContext> context = context_.lock();
    if (!context)
      return;
    if (message.kind == Message::response && ReaderScope::active() && context->answerHere(message))
      return;
    context->queueMessage(message);
  }

 private:
  const std::weak_ptr<ClientContext> context_;
};

ClientContext::ClientContext()
    : queue_(std::make_shared<ClientQueue>()),
      thread_(*this, "lantraClient", tarvicThreadGetStackSize(tarvicThreadStackBig),
              kClientThreadPriority) {}

ClientContext::~ClientContext() = default;

void ClientContext::start() {
  address_ = Hub::get().attach(Hub::clientSide, std::make_shared<ClientPort>(weak_from_this()));
  try {
    thread_.start();
  } catch (...) {
    Hub::get().detach(address_);
    throw;
  }
}

bool ClientContext::stop() {
  queue_->stop();
  const bool onClientThread = thread_.isCurrentThread();
  if (!onClientThread)
    thread_.exitWait();
  // From here no message is handled: servers learn that this client is gone and destroy its
  // channels on their side.
  Hub::get().detach(address_);
  std::map<std::uint32_t, ClientChannelPtr> channels;
  {
    std::lock_guard<std::mutex> guard(channelsMutex_);
    stopping_ = true;
    channels.swap(channels_);
  }
  for (auto& entry : channels)
    entry.second->forget();
  queue_->clear();
  return !onClientThread;
}

void ClientContext::run() {
  queue_->run(*this, 0);
}

// Called on the user's thread.
ChannelPtr ClientContext::createChannel(const ChannelProvider::shared_pointer& provider,
                                        const String& name,
                                        const ChannelRequester::shared_pointer& requester,
                                        short priority) {
  if (!requester)
    return ChannelPtr();
  const std::uint32_t id = ++nextChannelId_;
  auto channel = makeSharedOnOwnLines<ClientChannel>(queue_, provider, name, requester,
                                                     requester->getRequesterName(), priority, id);
  bool added;
  {
    std::lock_guard<std::mutex> guard(channelsMutex_);
    added = !stopping_;
    if (added)
      channels_[id] = channel;
  }
  if (!added) {
    channel->forget();
    requester->channelCreated(Status::error(kClientStopped), ChannelPtr());
    return ChannelPtr();
  }
  requester->channelCreated(Status::Ok, channel);
  // Posted after channelCreated has returned, so that the requester never hears of the
  // connection before it has the channel. If the client is stopping, stop() forgets it.
  queue_->post([id](ClientContext& context) { context.channelAdded(id); });
  return channel;
}

ClientChannelPtr ClientContext::findChannel(std::uint32_t channelId) {
  std::lock_guard<std::mutex> guard(channelsMutex_);
  auto found = channels_.find(channelId);
  return found == channels_.end() ? ClientChannelPtr() : found->second;
}

std::vector<ClientChannelPtr> ClientContext::channelList() {
  std::vector<ClientChannelPtr> result;
  std::lock_guard<std::mutex> guard(channelsMutex_);
  for (const auto& entry : channels_)
    result.push_back(entry.second);
  return result;
}

void ClientContext::queueMessage(const Message& message) {
  ClientChannelPtr channel = message.channelId != 0 ? findChannel(message.channelId) : nullptr;
  if (channel)
    ++channel->queuedMessages;
  const bool posted = queue_->post([message, channel](ClientContext& context) {
    context.handleMessage(message);
    // Counted until its call-backs are over, so that no answer overtakes them.
    if (channel)
      --channel->queuedMessages;
  });
  if (!posted && channel)
    --channel->queuedMessages;
}

// On the network thread that read message. The channel's deliverMutex is only tried: while
// it is busy another call-back of the channel runs, and the answer must not wait beside it
// nor overtake what that call-back was for.
bool ClientContext::answerHere(const Message& message) {
  ClientChannelPtr channel = findChannel(message.channelId);
  if (!channel)
    return false;
  ClientRPCPtr rpc = channel->findRPC(message.requestId);
  if (!rpc)
    return false;
  if (!channel->deliverMutex.tryLock())
    return false;
  std::lock_guard<morvel::Mutex> deliver(channel->deliverMutex, std::adopt_lock);
  if (channel->queuedMessages.load() != 0 || !rpc->answersHere(message.from))
    return false;
  // A request the call-back makes, and its failure, are the call-back's, not the reader's.
  ReaderScope::Pause user;
  deliverAnswer(rpc, message.status, message.data);
  return true;
}

bool ClientContext::send(Address to, Message message) {
  return to != 0 && Hub::get().send(address_, to, std::move(message));
}

// ---------------------------------------------------------------------------------------------
// Searching

void ClientContext::channelAdded(std::uint32_t channelId) {
  ClientChannelPtr channel = findChannel(channelId);
  if (channel && !channel->isDestroyed())
    startSearch(channel);
}

void ClientContext::startSearch(const ClientChannelPtr& channel) {
  if (channel->isDestroyed())
    return;
  channel->searching = true;
  channel->searchPause = kFirstSearchPause;
  channel->searchRounds = 0;
  ++channel->searchGeneration;
  searchRound(channel);
}

// After a refusal the search goes on at the pause it had reached, without an extra round.
void ClientContext::resumeSearch(const ClientChannelPtr& channel) {
  if (channel->isDestroyed())
    return;
  channel->searching = true;
  if (channel->searchPause <= 0)
    channel->searchPause = kFirstSearchPause;
  const std::uint64_t generation = ++channel->searchGeneration;
  const std::uint32_t channelId = channel->id;
  queue_->postAfter(jittered(channel->searchPause),
                    [channelId, generation](ClientContext& context) {
                      context.searchTick(channelId, generation);
                    });
}

void ClientContext::searchRound(const ClientChannelPtr& channel) {
  const std::vector<Address> servers = Hub::get().servers();
  // A name served in this process is taken from there: other processes are asked only
  // from the second round on, once every server of this process has said it does not serve
  // the name (or has not answered in time).
  const bool remote = servers.empty() || channel->searchRounds > 0;
  channel->localUnanswered = 0;
  for (Address server : servers) {
    Message search(Message::search);
    search.channelId = channel->id;
    search.name = channel->channelName;
    search.flag = !remote;  // the first round asks to hear "not found" too
    if (send(server, std::move(search)) && !remote && channel->localUnanswered < UINT16_MAX)
      ++channel->localUnanswered;
  }
  if (!remote && channel->localUnanswered == 0) {
    // No server of this process could be asked: the other processes are asked at once.
    ++channel->searchRounds;
    searchRound(channel);
    return;
  }
  if (remote)
    Hub::get().searchRemote(address_, channel->id, channel->channelName);
  ++channel->searchRounds;
  const std::uint64_t generation = channel->searchGeneration;
  const std::uint32_t channelId = channel->id;
  queue_->postAfter(jittered(remote ? channel->searchPause : kLocalSearchPause),
                    [channelId, generation](ClientContext& context) {
                      context.searchTick(channelId, generation);
                    });
  if (remote)
    channel->searchPause = std::min(channel->searchPause * 2, kLongSearchPause);
}

void ClientContext::searchTick(std::uint32_t channelId, std::uint64_t generation) {
  ClientChannelPtr channel = findChannel(channelId);
  if (!channel || !channel->searching || channel->searchGeneration != generation)
    return;
  if (channel->isDestroyed())
    return;
  searchRound(channel);
}

// A new server context: every search starts again at the first pause, as after a beacon.
void ClientContext::onBeacon() {
  for (const ClientChannelPtr& channel : channelList()) {
    if (channel->searching)
      startSearch(channel);
  }
}

void ClientContext::onSearchReply(const Message& message) {
  ClientChannelPtr channel = findChannel(message.channelId);
  if (!channel || !channel->searching || channel->isDestroyed())
    return;
  if (!message.flag) {
    // A server of this process does not serve the name: once all have said so, the other
    // processes are asked without waiting for the round's pause.
    if (channel->searchRounds == 1 && channel->localUnanswered > 0 &&
        --channel->localUnanswered == 0) {
      ++channel->searchGeneration;
      searchRound(channel);
    }
    return;
  }
  channel->searching = false;
  ++channel->searchGeneration;
  channel->pendingServer = message.from;
  Message create(Message::createChannel);
  create.channelId = channel->id;
  create.name = channel->channelName;
  create.priority = channel->priority;
  create.text = channel->requesterName;
  if (!send(message.from, std::move(create))) {
    channel->pendingServer = 0;
    resumeSearch(channel);
  }
}

// ---------------------------------------------------------------------------------------------
// Connection

void ClientContext::onChannelCreated(const Message& message) {
  ClientChannelPtr channel = findChannel(message.channelId);
  if (!channel || channel->pendingServer != message.from)
    return;
  channel->pendingServer = 0;
  if (channel->isDestroyed()) {
    Message destroy(Message::destroyChannel);
    destroy.channelId = channel->id;
    send(message.from, std::move(destroy));
    return;
  }
  channel->server = message.from;
  channel->setConnection(Channel::CONNECTED, message.from);
  deliverStateChange(channel, Channel::CONNECTED);
  // Request objects made before the connection, or on the connection that was lost, are
  // made (again) on this server.
  for (const ClientRPCPtr& rpc : channel->rpcList())
    sendCreateRPC(channel, rpc);
}

void ClientContext::onChannelNotCreated(const Message& message) {
  ClientChannelPtr channel = findChannel(message.channelId);
  if (!channel || channel->pendingServer != message.from)
    return;
  channel->pendingServer = 0;
  // The server's reason (a refusal by its access rules, a limit) goes to the requester; the
  // search goes on, since another server may serve the name.
  if (!message.status.isOK())
    deliverRefusal(channel, message.status.getMessage());
  resumeSearch(channel);
}

void ClientContext::deliverRefusal(const ClientChannelPtr& channel, const String& text) {
  std::lock_guard<morvel::Mutex> deliver(channel->deliverMutex);
  if (ChannelRequester::shared_pointer requester = channel->liveRequester())
    callUser("message", [&] { requester->message(text, morvel::errorMessage); });
}

void ClientContext::onDisconnect(const Message& message) {
  ClientChannelPtr channel = findChannel(message.channelId);
  if (!channel)
    return;
  if (channel->server == message.from) {
    channelLost(channel);
  } else if (channel->pendingServer == message.from) {
    channel->pendingServer = 0;
    startSearch(channel);
  }
}

void ClientContext::onPeerGone(const Message& message) {
  for (const ClientChannelPtr& channel : channelList()) {
    if (channel->server == message.from) {
      channelLost(channel, message.text);
    } else if (channel->pendingServer == message.from) {
      channel->pendingServer = 0;
      startSearch(channel);
    }
  }
}

// A channel without a server hears why a host refused this process: that host may be the one
// that serves it. The search goes on.
void ClientContext::onRefusal(const Message& message) {
  for (const ClientChannelPtr& channel : channelList()) {
    if (channel->server == 0)
      deliverRefusal(channel, message.text);
  }
}

// Outstanding requests fail first, then the requester hears DISCONNECTED, then the search
// starts again. The roads are closed and the failures delivered under the channel's
// deliverMutex, so that no answer read by the network thread comes between: each request
// ends once.
void ClientContext::channelLost(const ClientChannelPtr& channel, const String& reason) {
  channel->server = 0;
  const std::vector<ClientRPCPtr> rpcs = channel->rpcList();
  // Requests on the in-process road are counted by the server's end, which drops their
  // answers from now on. Asked before the call-backs are held: that end is the server's.
  std::vector<int> cancelled;
  for (const ClientRPCPtr& rpc : rpcs) {
    DirectRPCPtr direct = rpc->takeDirect();
    cancelled.push_back(direct ? direct->cancelPending() : 0);
  }
  std::unique_lock<morvel::Mutex> deliver(channel->deliverMutex);
  channel->setConnection(Channel::DISCONNECTED, 0);
  for (std::size_t r = 0; r < rpcs.size(); ++r) {
    const ClientRPCPtr& rpc = rpcs[r];
    rpc->createSent = false;
    rpc->connected = false;
    const int outstanding = rpc->closeRoad() + cancelled[r];
    for (int i = 0; i < outstanding; ++i) {
      deliverRequestDone(rpc, roadFailure(reason.empty() ? kChannelDisconnected : reason.c_str()),
                         PVStructurePtr());
    }
    if (rpc->hasLastSent())
      finishRPC(rpc);
  }
  deliverStateChange(channel, Channel::DISCONNECTED);
  deliver.unlock();
  startSearch(channel);
}

void ClientContext::channelDestroyed(const ClientChannelPtr& channel) {
  {
    std::lock_guard<std::mutex> guard(channelsMutex_);
    auto found = channels_.find(channel->id);
    if (found != channels_.end() && found->second == channel)
      channels_.erase(found);
  }
  channel->searching = false;
  ++channel->searchGeneration;
  for (Address server : {channel->server, channel->pendingServer}) {
    if (server == 0)
      continue;
    Message destroy(Message::destroyChannel);
    destroy.channelId = channel->id;
    send(server, std::move(destroy));
  }
  channel->server = 0;
  channel->pendingServer = 0;
}

// ---------------------------------------------------------------------------------------------
// RPC

void ClientContext::rpcAdded(const ClientRPCPtr& rpc) {
  if (rpc->isDestroyed())
    return;
  if (rpc->channel->server != 0)
    sendCreateRPC(rpc->channel, rpc);
}

void ClientContext::sendCreateRPC(const ClientChannelPtr& channel, const ClientRPCPtr& rpc) {
  if (rpc->createSent || rpc->hasLastSent() || rpc->isDestroyed())
    return;
  Message create(Message::createRPC);
  create.channelId = channel->id;
  create.requestId = rpc->id;
  create.text = rpc->requesterName;
  // A read-only request structure is handed on as it is: neither side may change it.
  create.data = morvel::getCreateRequest()->isShared(rpc->pvRequest) ? rpc->pvRequest
                                                                     : copyData(rpc->pvRequest);
  // A failed send is followed by the server's peerGone, which starts the search again.
  rpc->createSent = send(channel->server, std::move(create));
}

void ClientContext::rpcDestroyed(const ClientRPCPtr& rpc) {
  const ClientChannelPtr& channel = rpc->channel;
  if (!rpc->createSent || channel->server == 0)
    return;
  rpc->createSent = false;
  Message destroy(Message::destroyRequest);
  destroy.channelId = channel->id;
  destroy.requestId = rpc->id;
  send(channel->server, std::move(destroy));
}

void ClientContext::sendRequest(const ClientRPCPtr& rpc, const PVStructurePtr& argument,
                                bool lastRequest) {
  // Until this request is sent and counted, the caller's own road stays shut: a later request
  // must not overtake it, nor its answer come before it is counted.
  struct Handled {
    ClientRPC& rpc;
    ~Handled() { rpc.requestHandled(); }
  } handled{*rpc};
  if (rpc->isDestroyed())
    return;
  const ClientChannelPtr& channel = rpc->channel;
  if (rpc->hasLastSent()) {
    deliverRequestDone(rpc, Status(Status::STATUSTYPE_FATAL, kRequestObjectDestroyed),
                       PVStructurePtr());
    return;
  }
  if (!rpc->connected || channel->server == 0) {
    // A channel that lost its server says so, as its state change does.
    const bool lost = channel->getConnectionState() == Channel::DISCONNECTED;
    deliverRequestDone(rpc, roadFailure(lost ? kChannelDisconnected : kChannelNotConnected),
                       PVStructurePtr());
    return;
  }
  Message request(Message::request);
  request.channelId = channel->id;
  request.requestId = rpc->id;
  request.data = argument;
  request.flag = lastRequest;
  // Counted before it goes: the answer may come on the network thread before send returns.
  rpc->countRequest(lastRequest, true);
  if (!send(channel->server, std::move(request))) {
    rpc->countRequest(lastRequest, false);
    deliverRequestDone(rpc, roadFailure(kChannelDisconnected), PVStructurePtr());
  }
}

// A request object whose last request has been answered is done, here as on the server.
void ClientContext::finishRPC(const ClientRPCPtr& rpc) {
  rpc->channel->removeRPC(rpc->id);
  std::lock_guard<morvel::Mutex> deliver(rpc->channel->deliverMutex);
  rpc->finish();
}

void ClientContext::onRPCConnected(const Message& message) {
  ClientChannelPtr channel = findChannel(message.channelId);
  if (!channel || channel->server != message.from)
    return;
  ClientRPCPtr rpc = channel->findRPC(message.requestId);
  if (!rpc || !rpc->createSent)
    return;
  if (message.status.isOK()) {
    rpc->connected = true;
    rpc->setDirect(message.direct);
    if (!message.direct)
      rpc->openRoad(address_, channel->server, !Hub::get().isLocalServer(channel->server));
    deliverRPCConnect(rpc, message.status, true);
  } else {
    // Refused by the server: the request object ends with this answer.
    channel->removeRPC(rpc->id);
    deliverRPCConnect(rpc, message.status, false);
    std::lock_guard<morvel::Mutex> deliver(channel->deliverMutex);
    rpc->forget();
  }
}

void ClientContext::onResponse(const Message& message) {
  ClientChannelPtr channel = findChannel(message.channelId);
  if (!channel || channel->server != message.from)
    return;
  ClientRPCPtr rpc = channel->findRPC(message.requestId);
  if (!rpc)
    return;
  std::lock_guard<morvel::Mutex> deliver(channel->deliverMutex);
  deliverAnswer(rpc, message.status, message.data);
}

void ClientContext::deliverAnswer(const ClientRPCPtr& rpc, const Status& status,
                                  const PVStructurePtr& response) {
  const bool done = rpc->countAnswer();
  const auto start = std::chrono::steady_clock::now();
  deliverRequestDone(rpc, status, response);
  if (std::chrono::steady_clock::now() - start > kSlowCallBack)
    rpc->markSlow();
  if (done)
    finishRPC(rpc);
}

void ClientContext::onRequesterMessage(const Message& message) {
  ClientChannelPtr channel = findChannel(message.channelId);
  if (!channel || channel->server != message.from)
    return;
  std::lock_guard<morvel::Mutex> deliver(channel->deliverMutex);
  if (message.requestId == 0) {
    ChannelRequester::shared_pointer requester = channel->liveRequester();
    if (requester) {
      callUser("message", [&] { requester->message(message.text, message.messageType); });
    }
    return;
  }
  ClientRPCPtr rpc = channel->findRPC(message.requestId);
  ChannelRPCRequester::shared_pointer requester = rpc ? rpc->liveRequester() : nullptr;
  if (requester) {
    callUser("message", [&] { requester->message(message.text, message.messageType); });
  }
}

// ---------------------------------------------------------------------------------------------
// Call-backs to user requesters

void ClientContext::deliverStateChange(const ClientChannelPtr& channel,
                                       Channel::ConnectionState state) {
  std::lock_guard<morvel::Mutex> deliver(channel->deliverMutex);
  ChannelRequester::shared_pointer requester = channel->liveRequester();
  if (!requester)
    return;
  callUser("channelStateChange", [&] { requester->channelStateChange(channel, state); });
}

void ClientContext::deliverRPCConnect(const ClientRPCPtr& rpc, const Status& status,
                                      bool withProxy) {
  std::lock_guard<morvel::Mutex> deliver(rpc->channel->deliverMutex);
  ChannelRPCRequester::shared_pointer requester = rpc->liveRequester();
  if (!requester)
    return;
  ChannelRPC::shared_pointer proxy = withProxy ? rpc : ChannelRPC::shared_pointer();
  callUser("channelRPCConnect", [&] { requester->channelRPCConnect(status, proxy); });
}

void ClientContext::deliverRequestDone(const ClientRPCPtr& rpc, const Status& status,
                                       const PVStructurePtr& response) {
  std::lock_guard<morvel::Mutex> deliver(rpc->channel->deliverMutex);
  ChannelRPCRequester::shared_pointer requester = rpc->liveRequester();
  if (!requester)
    return;
  callUser("requestDone", [&] { requester->requestDone(status, response); });
}

void ClientContext::handleMessage(const Message& message) {
  switch (message.kind) {
    case Message::searchReply:
      onSearchReply(message);
      break;
    case Message::channelCreated:
      onChannelCreated(message);
      break;
    case Message::channelNotCreated:
      onChannelNotCreated(message);
      break;
    case Message::rpcConnected:
      onRPCConnected(message);
      break;
    case Message::response:
      onResponse(message);
      break;
    case Message::disconnect:
      onDisconnect(message);
      break;
    case Message::requesterMessage:
      onRequesterMessage(message);
      break;
    case Message::beacon:
      onBeacon();
      break;
    case Message::peerGone:
      onPeerGone(message);
      break;
    case Message::refusal:
      onRefusal(message);
      break;
    default:
      // Requests of the server side are not for a client.
      break;
  }
}

}  // namespace lantra
}  // namespace tarvic
