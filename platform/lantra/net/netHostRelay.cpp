// The host side of a connection: the remote client contexts it stands for on the hub, the
// access rules and limits applied to what they send, refusals, and the answers to search and
// list frames in the order those came.

#include "netConnection.h"
#include "servePool.h"

namespace tarvic {
namespace lantra {
#pragma GCC visibility push(hidden)  // the network's own types stay inside liblantra
namespace net {

void Connection::refusePeer(const std::string& reason, bool tellPlain) {
  ++network_.counters.peersRefused;
  network_.logPeer(peer_, "refused a connection from " + peer_ + ": " + reason);
  // The frame is written straight to the pipe because close follows at once. Whether it got
  // through makes no difference to the refusal, so the result is ignored.
  if (tellPlain) {
    Bytes frame = wire::encodeError("TLS required: this host speaks TLS only");
    int ignored = 0;
    pipe_->writeNow(frame.data(), frame.size(), &ignored);
  }
  close(std::string());
}

// An access denial passes badFrame as false: it counts towards this connection's refusals but not
// in framesRefused, as the frame itself was well formed.
void Connection::noteRefusal(const std::string& line, bool badFrame) {
  if (badFrame)
    ++network_.counters.framesRefused;
  ++refusedFrames_;
  ++refusalsInRow_;
  network_.logPeer(peer_, line);
}

// A frame whose size was right but whose content is not: the stream goes on. A request the
// peer can be told about is answered with the error.
void Connection::refuse(const wire::WireError& error) {
  noteRefusal(peer_ + ": refused a frame: " + error.what());
  const wire::MessageIds& ids = error.ids;
  // Without valid ids there is nobody to address a reply to, so the peer gets a general error
  // frame.
  if (!ids.valid || !accepted_) {
    queueFrame(wire::encodeError(error.what()));
    return;
  }
  Message reply(Message::response);
  switch (ids.kind) {
    case Message::request:
      reply.kind = Message::response;
      break;
    case Message::createRPC:
      reply.kind = Message::rpcConnected;
      break;
    case Message::createChannel:
      reply.kind = Message::channelNotCreated;
      break;
    default:
      queueFrame(wire::encodeError(error.what()));
      return;
  }
  // The reply goes back the way the message came: the server it was meant for becomes the sender,
  // and the client that sent it the receiver.
  reply.from = ids.to;
  reply.channelId = ids.channelId;
  reply.requestId = ids.requestId;
  reply.status = Status::error(error.what());
  if (reply.kind == Message::channelNotCreated) {
    // Requests the client has already sent for this channel are then answered by refusedHere. The
    // empty name marks a channel whose frame could not be read.
    rememberRefused(ids.from, ids.channelId, std::string());
    std::lock_guard<std::mutex> guard(writeMutex_);
    channels_.erase({ids.from, ids.channelId});
  }
  // The limit is SIZE_MAX so that the error reply is not itself refused for its size.
  queueFrame(wire::encodeMessage(ids.from, reply, SIZE_MAX));
}

// The place in answers_ is taken before the query starts, because localQuery may settle it before
// returning. A name not found is settled with empty bytes: nothing is sent for it, but the answers
// behind it can go.
void Connection::onSearch(const wire::Frame& frame) {
  const std::uint32_t token = ++nextAnswer_;
  answers_.push_back(OrderedAnswer{token, false, Bytes(), Clock::now()});
  // The query may outlive the connection, so its callbacks hold a weak pointer and do nothing once
  // the connection is gone.
  std::weak_ptr<Connection> weak = shared_from_this();
  const std::uint32_t searchId = frame.search.searchId;
  network_.localQuery(
      frame.search.name,
      [weak, searchId, token](Address server) {
        if (ConnectionPtr self = weak.lock()) {
          wire::SearchReplyFrame reply;
          reply.searchId = searchId;
          reply.found = true;
          reply.serverId = server;
          self->searchSettled(token, wire::encodeSearchReply(reply));
        }
      },
      [weak, token] {
        if (ConnectionPtr self = weak.lock())
          self->searchSettled(token, Bytes());
      });
  // This also starts the timer when the new search is first in line and still unsettled.
  sendSettledAnswers();
}

// A list is complete at once but still waits its turn: after an unsettled search it is queued as a
// settled entry and goes out behind it. With nothing ahead it is sent directly.
void Connection::onList(const wire::Frame& frame) {
  wire::ListReplyFrame reply;
  reply.listId = frame.listId;
  if (ServedNames source = servedNamesSource.load())
    reply.names = source();
  Bytes bytes;
  try {
    bytes = wire::encodeListReply(reply, network_.limits.maxFrameBytes);
  } catch (const std::exception& e) {
    logLine(peer_ + ": list not sent: " + e.what());
    return;
  }
  if (answers_.empty())
    queueFrame(std::move(bytes));
  else
    answers_.push_back(OrderedAnswer{++nextAnswer_, true, std::move(bytes), Clock::now()});
}

// Fills in the answer reserved under this token and sends what is now ready. Only the frame at the
// front can go, so a settled answer may still wait for an earlier one.
void Connection::searchSettled(std::uint32_t token, Bytes reply) {
  if (closedIo_)
    return;
  for (OrderedAnswer& answer : answers_) {
    if (answer.token == token) {
      answer.settled = true;
      answer.frame = std::move(reply);
      sendSettledAnswers();
      return;
    }
  }
  // Held back too long already: the answer goes now.
  if (!reply.empty())
    queueFrame(std::move(reply));
}

// I/O thread: sends the answers at the front that are settled (or held back long enough),
// and wakes again when the first unsettled one has been held back for kSearchHold.
void Connection::sendSettledAnswers() {
  while (!answers_.empty() && !closedIo_) {
    OrderedAnswer& front = answers_.front();
    if (!front.settled && secondsSince(front.since) < kSearchHold)
      break;
    // An unsettled answer held for too long has an empty frame here and just gives up its place;
    // its real answer is sent by searchSettled when it comes.
    Bytes frame = std::move(front.frame);
    answers_.pop_front();
    if (!frame.empty())
      queueFrame(std::move(frame));
  }
  if (answers_.empty() || closedIo_)
    return;
  if (!answerTimer_)
    answerTimer_.reset(new asio::steady_timer(network_.io));
  // Setting a new expiry cancels the earlier wait, whose handler then gets an error and does
  // nothing, so one wait at most is in effect.
  answerTimer_->expires_at(
      answers_.front().since +
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSearchHold)));
  std::weak_ptr<Connection> weak = shared_from_this();
  answerTimer_->async_wait([weak](const asio::error_code& error) {
    ConnectionPtr self = weak.lock();
    if (!error && self && !self->closedIo_)
      self->sendSettledAnswers();
  });
}

// Handles one message from a remote client. The order of the checks matters: the target must exist
// before access is asked about, and channels and requests are counted only after the client has
// been let through.
void Connection::onMessageFromClient(const wire::Frame& frame) {
  const Message& message = frame.message;
  const Address client = message.from;
  if (!isClientToServer(message.kind)) {
    refuse(wire::WireError("a server's message kind from a client", false));
    return;
  }
  if (message.kind == Message::peerGone) {
    // The keys are ordered by client first, so starting at channel 0 and stopping at another
    // client covers all refused channels of this one.
    for (auto refused = refusedChannels_.lower_bound({client, 0});
         refused != refusedChannels_.end() && refused->first.first == client;)
      refused = refusedChannels_.erase(refused);
    {
      std::lock_guard<std::mutex> guard(writeMutex_);
      dropPending(client, 0, 0, true, true);
    }
    auto found = remoteClients_.find(client);
    if (found != remoteClients_.end()) {
      Address standIn = found->second;
      remoteClients_.erase(found);
      Hub::get().detach(standIn);
    }
    return;
  }
  const Address server = frame.to;
  // The client may still be using a context that has gone. It is told channelNotCreated when it
  // wants a channel and peerGone otherwise.
  if (!Hub::get().isLocalServer(server)) {
    noteRefusal(peer_ + ": message for server context " + std::to_string(server) +
                ", which this host does not have");
    Message reply(Message::peerGone);
    if (message.kind == Message::createChannel) {
      reply.kind = Message::channelNotCreated;
      reply.channelId = message.channelId;
      reply.status = Status::error("no server context " + std::to_string(server) + " here");
    }
    reply.from = server;
    queueFrame(wire::encodeMessage(client, reply, SIZE_MAX));
    return;
  }
  // This comes before admitChannel because a createChannel clears an earlier refusal, so the
  // channel is judged afresh.
  if (refusedHere(server, message))
    return;
  if (message.kind == Message::createChannel && !admitChannel(server, client, message)) {
    rememberRefused(client, message.channelId, message.name);
    return;
  }
  // Limits per connection: refused at once, with the setting named.
  Status refusal;
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    // Recorded so that fromServerContext can tell this peer when a server it has used goes away.
    serversSeen_.insert(server);
    if (message.kind == Message::createChannel) {
      std::pair<Address, std::uint32_t> key{client, message.channelId};
      // A channel already in the set is not counted again: with a limit of 100 and 100 open,
      // creating a known one again passes and a new one is refused.
      if (channels_.count(key) == 0 &&
          channels_.size() >= network_.config.maxChannelsPerConnection) {
        refusal = Status::error("too many channels on one connection (LANTRA_MAX_CHANNELS=" +
                                std::to_string(network_.config.maxChannelsPerConnection) + ")");
      } else {
        channels_.insert(key);
      }
    } else if (message.kind == Message::destroyChannel) {
      channels_.erase({client, message.channelId});
      dropPending(client, message.channelId, 0, true, false);
    } else if (message.kind == Message::destroyRequest) {
      dropPending(client, message.channelId, message.requestId, false, false);
    } else if (message.kind == Message::request) {
      if (pendingRequests_ >= network_.config.maxPendingPerConnection) {
        refusal = Status::error(
            "too many pending requests on one connection (LANTRA_MAX_PENDING_REQUESTS=" +
            std::to_string(network_.config.maxPendingPerConnection) + ")");
      } else {
        // The same ids may be sent again before the response, so each key has a count: two
        // requests need two responses.
        ++unanswered_[std::make_tuple(client, message.channelId, message.requestId)];
        ++pendingRequests_;
      }
    }
  }
  if (!refusal.isOK()) {
    noteRefusal(peer_ + ": " + refusal.getMessage());
    Message reply(message.kind == Message::request ? Message::response
                                                   : Message::channelNotCreated);
    reply.from = server;
    reply.channelId = message.channelId;
    reply.requestId = message.requestId;
    reply.status = refusal;
    queueFrame(wire::encodeMessage(client, reply, SIZE_MAX));
    if (message.kind == Message::createChannel)
      rememberRefused(client, message.channelId, message.name);
    return;
  }
  Address standIn;
  auto found = remoteClients_.find(client);
  if (found != remoteClients_.end()) {
    standIn = found->second;
  } else {
    if (remoteClients_.size() >= kMaxClientsPerConnection) {
      refuse(wire::WireError("too many client contexts on one connection", false));
      return;
    }
    standIn = Hub::get().attach(
        Hub::clientSide, std::make_shared<RemoteClientPort>(shared_from_this(), client), true);
    remoteClients_[client] = standIn;
  }
  // A request for an idle request object may then run on this thread once this handler has
  // re-armed the read and returned (servePool.h).
  ServeInPlaceScope inPlace;
  Hub::get().send(standIn, server, message);
}

// Returns true when the message belongs to a refused channel and has been dealt with here.
// Creating or destroying the channel removes the record and lets the message go on.
bool Connection::refusedHere(Address server, const Message& message) {
  const std::pair<Address, std::uint32_t> key{message.from, message.channelId};
  if (message.kind == Message::createChannel || message.kind == Message::destroyChannel) {
    refusedChannels_.erase(key);
    return false;
  }
  if (message.kind != Message::createRPC && message.kind != Message::request &&
      message.kind != Message::destroyRequest)
    return false;
  auto refused = refusedChannels_.find(key);
  if (refused == refusedChannels_.end())
    return false;
  // A destroyRequest expects no answer and is dropped silently; the other two would leave the
  // client waiting without the error reply.
  if (message.kind != Message::destroyRequest) {
    Message reply(message.kind == Message::request ? Message::response : Message::rpcConnected);
    reply.from = server;
    reply.channelId = message.channelId;
    reply.requestId = message.requestId;
    // A channel refused for its frame has no name that can be trusted.
    reply.status =
        Status::error(refused->second.empty() ? std::string("channel not created")
                                              : "channel " + refused->second + " not created");
    queueFrame(wire::encodeMessage(message.from, reply, SIZE_MAX));
  }
  return true;
}

// Keeps at most kMaxRefusedChannels records. The one dropped for room has the smallest key, which
// need not be the oldest.
void Connection::rememberRefused(Address client, std::uint32_t channelId, const std::string& name) {
  if (refusedChannels_.size() >= kMaxRefusedChannels)
    refusedChannels_.erase(refusedChannels_.begin());
  refusedChannels_[{client, channelId}] = name;
}

bool Connection::admitChannel(Address server, Address client, const Message& message) {
  if (!network_.access.isSet())
    return true;
  std::string address;
  try {
    address = parseHostPort(peer_).host;
    asio::error_code code;
    asio::ip::address ip = asio::ip::make_address(address, code);
    // A v4 client of a dual-stack port is known by its v4 address.
    if (!code && ip.is_v6() && ip.to_v6().is_v4_mapped())
      address = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).to_string();
  } catch (const std::exception&) {
    // With a peer text that cannot be parsed, the rules are asked with an empty address and the
    // certificate name alone.
    address.clear();
  }
  const std::string channel = message.name;
  if (network_.access.allows(certificateName_, address, channel))
    return true;
  const std::string identity =
      certificateName_.empty() ? "addr:" + address : "certificate '" + certificateName_ + "'";
  noteRefusal(
      peer_ + ": access denied to channel '" + printable(channel) + "' for " + printable(identity),
      false);
  Message reply(Message::channelNotCreated);
  reply.from = server;
  reply.channelId = message.channelId;
  // The client gets this short text; the identity and the channel stand in the log line.
  reply.status = Status::error("access denied");
  queueFrame(wire::encodeMessage(client, reply, SIZE_MAX));
  return false;
}

// The caller must hold writeMutex_. Keys are ordered by client, channel and request: for channel 7
// with allRequests the scan starts at (client, 7, 0) and stops at the first key of another
// channel. With allChannels the ids are ignored and the client's channels go too.
void Connection::dropPending(Address client, std::uint32_t channelId, std::uint32_t requestId,
                             bool allRequests, bool allChannels) {
  auto it = unanswered_.lower_bound(
      std::make_tuple(client, allChannels ? 0 : channelId, allRequests ? 0 : requestId));
  while (it != unanswered_.end() && std::get<0>(it->first) == client &&
         (allChannels || std::get<1>(it->first) == channelId) &&
         (allRequests || std::get<2>(it->first) == requestId)) {
    // One key can stand for several requests, so its whole count is taken off.
    pendingRequests_ -= it->second;
    it = unanswered_.erase(it);
  }
  if (allChannels) {
    auto channel = channels_.lower_bound({client, 0});
    while (channel != channels_.end() && channel->first == client)
      channel = channels_.erase(channel);
  }
}

void Connection::fromServerContext(Address remoteClient, const Message& message) {
  if (message.kind == Message::peerGone) {
    // A server context of this process has gone: its clients over here must hear of it.
    {
      std::lock_guard<std::mutex> guard(writeMutex_);
      if (serversSeen_.erase(message.from) == 0)
        return;
    }
    queuePeerGone(message.from);
    return;
  }
  if (!isServerToClient(message.kind))
    return;
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    if (message.kind == Message::response) {
      auto found =
          unanswered_.find(std::make_tuple(remoteClient, message.channelId, message.requestId));
      // A response whose request was already dropped is not counted a second time, which would
      // take pendingRequests_ too low, but its frame is still sent.
      if (found != unanswered_.end()) {
        --pendingRequests_;
        if (--found->second == 0)
          unanswered_.erase(found);
      }
    }
    if (message.kind == Message::channelNotCreated || message.kind == Message::disconnect) {
      channels_.erase({remoteClient, message.channelId});
      // No responses are awaited on a channel that has ended, so its requests must stop counting
      // against the limit.
      dropPending(remoteClient, message.channelId, 0, true, false);
    }
  }
  Bytes frame;
  try {
    frame = wire::encodeMessage(remoteClient, message, network_.limits.maxFrameBytes);
  } catch (const std::exception& e) {
    // A response that cannot be encoded, for one because it exceeds maxFrameBytes, is replaced by
    // an error with the same ids so that the client does not wait for it. Other kinds are dropped.
    if (message.kind != Message::response)
      return;
    Message failed(Message::response);
    failed.from = message.from;
    failed.channelId = message.channelId;
    failed.requestId = message.requestId;
    failed.status = Status::error(std::string("response not sent: ") + e.what());
    frame = wire::encodeMessage(remoteClient, failed, SIZE_MAX);
  }
  queueFrame(std::move(frame));
}

}  // namespace net
#pragma GCC visibility pop
}  // namespace lantra
}  // namespace tarvic
