// The client side of a connection: the proxies that stand on the hub for the remote server
// contexts this process talks to, and what comes back from them.

#include "netConnection.h"

namespace tarvic {
namespace lantra {
#pragma GCC visibility push(hidden)  // the network's own types stay inside liblantra
namespace net {

void Connection::onMessageFromServer(const wire::Frame& frame) {
  const Message& message = frame.message;
  if (!isServerToClient(message.kind)) {
    ++network_.counters.framesRefused;
    network_.logPeer(peer_, peer_ + ": refused a frame: a client's message kind from a server");
    return;
  }
  auto found = proxies_.find(message.from);
  if (found == proxies_.end())
    return;  // a server context this side no longer uses
  if (message.kind == Message::peerGone) {
    Address proxy = found->second;
    proxies_.erase(found);
    Hub::get().detach(proxy);
    return;
  }
  {
    std::shared_lock<std::shared_mutex> guard(seenMutex_);
    if (clientsSeen_.count(frame.to) == 0)
      return;  // not a client context that talks through here
  }
  // An answer may reach its requester from here, with nothing of this connection held.
  ReaderScope reading;
  Hub::get().send(found->second, frame.to, message);
}

void Connection::fromClientContext(Address remoteServer, Address proxy, const Message& message) {
  if (message.kind == Message::peerGone) {
    // A client context of this process has gone: the server over there frees its channels.
    {
      std::lock_guard<std::shared_mutex> guard(seenMutex_);
      if (clientsSeen_.erase(message.from) == 0)
        return;
    }
    queuePeerGone(message.from);
    return;
  }
  if (!isClientToServer(message.kind))
    return;
  bool seen;
  {
    std::shared_lock<std::shared_mutex> guard(seenMutex_);
    seen = clientsSeen_.count(message.from) != 0;
  }
  if (!seen) {
    std::lock_guard<std::shared_mutex> guard(seenMutex_);
    clientsSeen_.insert(message.from);
  }
  Bytes frame;
  try {
    frame = wire::encodeMessage(remoteServer, message, network_.limits.maxFrameBytes);
  } catch (const std::exception& e) {
    // Too large to send: the caller's request ends with the reason, as if answered, as a
    // failure of the road (FATAL), not of the service.
    if (message.kind == Message::request) {
      Message failed(Message::response);
      failed.channelId = message.channelId;
      failed.requestId = message.requestId;
      failed.status =
          Status(Status::STATUSTYPE_FATAL, std::string("request not sent: ") + e.what());
      Hub::get().send(proxy, message.from, failed);
    }
    return;
  }
  if (!queueFrame(std::move(frame)) && message.kind == Message::request) {
    Message failed(Message::response);
    failed.channelId = message.channelId;
    failed.requestId = message.requestId;
    failed.status = Status::error("connection to " + peer_ + " lost");
    Hub::get().send(proxy, message.from, failed);
  }
}

Address Connection::proxyFor(Address serverId) {
  auto found = proxies_.find(serverId);
  if (found != proxies_.end())
    return found->second;
  auto port = std::make_shared<ProxyPort>(shared_from_this(), serverId);
  Address proxy = Hub::get().attach(Hub::serverSide, port, true);
  port->address = proxy;
  proxies_[serverId] = proxy;
  return proxy;
}

}  // namespace net
#pragma GCC visibility pop
}  // namespace lantra
}  // namespace tarvic
