// The byte pipe of a connection: connecting, the hello, the write queue and its flush, reading
// and cutting frames, heart-beats and time-outs, and the close.

#include "netConnection.h"
#include "netTls.h"

namespace tarvic {
namespace lantra {
#pragma GCC visibility push(hidden)  // the network's own types stay inside liblantra
namespace net {

void Connection::startAccepted(tcp::socket socket) {
  socket_ = std::move(socket);
  asio::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  startTimer();
  if (tls_)
    startServerHandshake();
  else
    serve();
}

void Connection::startOpen() {
  startTimer();
  if (accepted_) {
    serve();
    return;
  }
  sendHello();
  connected();
}

void Connection::serve() {
  sendHello();
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    ready_ = true;
    flushing_ = true;
  }
  flush();
  read();
}

void Connection::startConnect(const tcp::endpoint& endpoint) {
  // The hello goes first; everything queued before the connection is up waits behind it.
  sendHello();
  startTimer();
  auto self = shared_from_this();
  socket_.async_connect(endpoint, [self, endpoint](const asio::error_code& error) {
    if (self->closedIo_)
      return;
    if (error) {
      // Searches retry every second or so: say it once until the host is reached again.
      const bool first = self->network_.unreachable(self->peer_, true);
      self->close(first ? "cannot connect: " + error.message() : std::string());
      return;
    }
    asio::error_code ignored;
    self->socket_.set_option(tcp::no_delay(true), ignored);
    if (self->tls_)
      self->startClientHandshake(endpoint.address());
    else
      self->connected();
  });
}

void Connection::connected() {
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    ready_ = true;
    flushing_ = true;
  }
  lastReceive_ = Clock::now();
  flush();
  read();
}

void Connection::sendHello() {
  wire::Hello hello;
  hello.heartbeatMs = static_cast<std::uint32_t>(network_.config.heartbeatSeconds * 1000 + 0.5);
  if (hello.heartbeatMs == 0)
    hello.heartbeatMs = 1;
  hello.software = "vendral lantra";
  queueFrame(wire::encodeHello(hello));
}

bool Connection::queueFrame(Bytes frame) {
  bool post = false;
  {
    std::unique_lock<std::mutex> lock(writeMutex_);
    if (closed_)
      return false;
    // Behind a hello or heart-beats alone a frame always fits, as it does into an empty queue.
    const std::size_t queued = pending_.size() - pendingSent_ + writingBytes_ + takenBytes_;
    const NetConfig& config = network_.config;
    const char* limitName = nullptr;
    std::size_t limit = 0;
    if (queued > kControlSlack && queued + frame.size() > config.maxQueuedBytes) {
      limitName = "LANTRA_MAX_QUEUED_BYTES";
      limit = config.maxQueuedBytes;
    } else if (queued > kControlSlack &&
               network_.queuedTotal.load() + frame.size() > config.maxQueuedTotalBytes) {
      // All peers together: of those behind, the one whose frame passes the total goes.
      limitName = "LANTRA_MAX_QUEUED_TOTAL_BYTES";
      limit = config.maxQueuedTotalBytes;
    }
    if (limitName != nullptr) {
      // The peer does not read what it asked for: memory must not grow with its patience.
      if (!overfull_) {
        overfull_ = true;
        auto self = shared_from_this();
        const std::string reason = "peer is not reading: " + std::to_string(queued) +
                                   " bytes queued (" + limitName + "=" + std::to_string(limit) +
                                   ")";
        network_.post([self, reason] { self->close(reason); });
      }
      return false;
    }
    network_.counters.bytesOut += frame.size();
    if (!tls_ && ready_ && !flushing_ && !writer_ && pending_.empty()) {
      writeAsCaller(std::move(frame), lock);
      return true;
    }
    if (pending_.empty())
      pendingSent_ = 0;
    appendBytes(pending_, frame.data(), frame.size());
    recount();
    // A caller writing now takes it with its own; else the I/O side writes it.
    if (ready_ && !flushing_ && !writer_) {
      flushing_ = true;
      post = true;
    }
  }
  if (post) {
    auto self = shared_from_this();
    network_.post([self] { self->flush(); });
  }
  return true;
}

// The calling thread writes, with the lock released: its own frame, then the frames that other
// threads queued meanwhile, for as long as the socket takes everything at once. Those threads
// do not wait for it: they queue and leave. What the socket does not take goes to the I/O side,
// so that no caller waits on a slow peer.
void Connection::writeAsCaller(Bytes frame, std::unique_lock<std::mutex>& lock) {
  writer_ = true;
  // Others' frames, once taken from pending_, in the buffer the last writer kept: a large
  // buffer is a mapping of its own, and mapping one for every round costs more than the write.
  QueueBytes taken;
  taken.swap(takenSpare_);
  const std::uint8_t* data = frame.data();
  std::size_t size = frame.size();
  int writeError = 0;
  bool post = false;
  for (int round = 1;; ++round) {
    std::size_t sent = 0;
    lock.unlock();
    while (sent < size) {
      const std::ptrdiff_t count = pipe_->writeNow(data + sent, size - sent, &writeError);
      if (count <= 0)
        break;
      sent += static_cast<std::size_t>(count);
    }
    lock.lock();
    takenBytes_ = 0;
    if (sent > 0)
      lastSend_ = Clock::now();
    if (writeError != 0)
      break;
    if (sent < size) {
      // The socket is full: the rest goes before what was queued since, for the I/O side.
      insertBytes(pending_, pendingSent_, data + sent, size - sent);
      break;
    }
    if (pending_.empty() || closing_ || round == kWriterRounds)
      break;
    taken.clear();
    taken.swap(pending_);
    pendingSent_ = 0;
    takenBytes_ = taken.size();
    data = taken.data();
    size = taken.size();
  }
  writer_ = false;
  taken.clear();
  if (taken.capacity() <= kKeepQueueBytes)
    takenSpare_.swap(taken);
  if (writeError == 0 && !closing_ && !pending_.empty()) {
    flushing_ = true;
    post = true;
  }
  recount();
  if (closing_)
    writerGone_.notify_all();
  lock.unlock();
  auto self = shared_from_this();
  if (writeError != 0)
    network_.post([self, writeError] { self->failWrite(writeError); });
  else if (post)
    network_.post([self] { self->flush(); });
}

void Connection::queuePeerGone(Address gone) {
  Message message(Message::peerGone);
  message.from = gone;
  queueFrame(wire::encodeMessage(0, message, SIZE_MAX));
}

void Connection::failWrite(int error) {
  close(std::string("write failed: ") + std::strerror(error));
}

void Connection::recount() {
  const std::size_t now =
      closed_ ? 0 : pending_.size() - pendingSent_ + writingBytes_ + takenBytes_;
  if (now >= counted_)
    network_.queuedTotal += now - counted_;
  else
    network_.queuedTotal -= counted_ - now;
  counted_ = now;
}

// I/O thread: writes what is queued, waiting for the socket to take more when it is full.
void Connection::flush() {
  if (tls_) {
    flushTls();
    return;
  }
  int writeError = 0;
  bool wait = false;
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    if (closed_)
      return;
    while (pendingSent_ < pending_.size()) {
      const std::ptrdiff_t count = pipe_->writeNow(pending_.data() + pendingSent_,
                                                   pending_.size() - pendingSent_, &writeError);
      if (count > 0) {
        pendingSent_ += static_cast<std::size_t>(count);
        lastSend_ = Clock::now();
        continue;
      }
      wait = count == 0;
      break;
    }
    if (!wait && writeError == 0) {
      pending_.clear();
      pendingSent_ = 0;
      flushing_ = false;
      if (pending_.capacity() > kKeepQueueBytes)
        QueueBytes().swap(pending_);
    }
    recount();
  }
  if (writeError != 0) {
    failWrite(writeError);
    return;
  }
  if (wait) {
    auto self = shared_from_this();
    pipe_->whenWritable([self](const asio::error_code& error) {
      if (!error)
        self->flush();
    });
  }
}

void Connection::read() {
  if (buffer_.size() - have_ < kReadChunk / 4)
    buffer_.resize(have_ + kReadChunk);
  auto self = shared_from_this();
  auto done = [self](const asio::error_code& error, std::size_t count) {
    if (self->closedIo_)
      return;
    if (error) {
      // With TLS 1.3 a host checks the client's certificate after the client's handshake has
      // ended: its refusal comes as the first thing read.
      if (self->stream_ && !self->accepted_ && !self->helloSeen_ &&
          error.category() == asio::error::get_ssl_category()) {
        self->clientTlsFailed(handshakeFailure(self->stream_->native_handle(), error));
        return;
      }
      // Peers close without TLS's closing record, as this side does.
      const bool end = error == asio::error::eof || error == asio::ssl::error::stream_truncated;
      self->close(end ? std::string() : "read failed: " + error.message());
      return;
    }
    self->onRead(count);
  };
  pipe_->readSome(buffer_.data() + have_, buffer_.size() - have_, done);
}

void Connection::onRead(std::size_t count) {
  network_.counters.bytesIn += count;
  have_ += count;
  lastReceive_ = Clock::now();
  std::size_t position = 0;
  if (accepted_ && !helloSeen_ && have_ >= wire::kHeaderBytes && isTlsRecord(buffer_.data())) {
    refusePeer("a TLS client on this plain port (LANTRA_TLS is off here)", false);
    return;
  }
  try {
    while (!closedIo_ && have_ - position >= wire::kHeaderBytes) {
      const std::size_t size = wire::frameSize(buffer_.data() + position, network_.limits);
      if (have_ - position < size) {
        // Room for the whole frame, now that its size is known to be within the limit.
        if (buffer_.size() < size + position) {
          if (position > 0) {
            std::memmove(buffer_.data(), buffer_.data() + position, have_ - position);
            have_ -= position;
            position = 0;
          }
          if (buffer_.size() < size)
            buffer_.resize(size);
        }
        break;
      }
      const std::uint64_t refusedBefore = refusedFrames_;
      try {
        wire::Frame frame = wire::decodeFrame(buffer_.data() + position, size, network_.limits);
        position += size;
        handleFrame(frame);
      } catch (const wire::WireError& error) {
        position += size;
        if (error.fatal)
          throw;
        refuse(error);
      }
      if (refusedFrames_ == refusedBefore) {
        refusalsInRow_ = 0;
      } else if (refusalsInRow_ >= network_.config.maxRefusals && !closedIo_) {
        // A peer that sends nothing but what is refused costs the host work and log for
        // nothing: it is told why, then closed.
        const std::string reason = std::to_string(refusalsInRow_) +
                                   " frames refused in a row (LANTRA_MAX_REFUSALS=" +
                                   std::to_string(network_.config.maxRefusals) + ")";
        ++network_.counters.peersRefused;
        queueFrame(wire::encodeError(reason));
        network_.logPeer(peer_, "connection " + std::string(accepted_ ? "from " : "to ") + peer_ +
                                    " closed: " + reason);
        close(std::string());
      }
    }
  } catch (const wire::WireError& error) {
    ++network_.counters.framesRefused;
    queueFrame(wire::encodeError(error.what()));
    network_.logPeer(peer_, "connection " + std::string(accepted_ ? "from " : "to ") + peer_ +
                                " closed: " + error.what());
    close(std::string());
    return;
  }
  if (closedIo_)
    return;
  if (position > 0) {
    std::memmove(buffer_.data(), buffer_.data() + position, have_ - position);
    have_ -= position;
  }
  if (have_ > 0 && !partial_) {
    partial_ = true;
    partialSince_ = Clock::now();
  } else if (have_ == 0) {
    partial_ = false;
  }
  if (buffer_.size() > 4 * kReadChunk && have_ < kReadChunk) {
    buffer_.resize(kReadChunk);
    buffer_.shrink_to_fit();
  }
  read();
}

void Connection::handleFrame(const wire::Frame& frame) {
  if (!helloSeen_) {
    // A TLS host refusing a plain client says so first.
    if (frame.kind == wire::error && !accepted_ && frame.errorText.compare(0, 3, "TLS") == 0) {
      const std::string text = frame.errorText + " (host " + peer_ + ")";
      network_.connectFailed(text);
      network_.refusedBy(peer_);
      network_.unreachable(peer_, true);
      close(std::string());  // said by those waiting for the host, as in clientTlsFailed

      return;
    }
    if (frame.kind != wire::hello)
      throw wire::WireError("the first frame is not a hello", true);
    onHello(frame);
    return;
  }
  // An error frame that the connection outlived was not why it closed: the log keeps it.
  if (!hostSaid_.empty()) {
    network_.logPeer(peer_, peer_ + " says: " + hostSaid_);
    hostSaid_.clear();
  }
  switch (frame.kind) {
    case wire::hello:
    case wire::heartbeat:
      return;
    case wire::error:
      // A host that refuses a frame says why and closes: the callers hear it from their
      // requests, not from a log line beside them.
      if (!accepted_ && !proxies_.empty()) {
        hostSaid_ = frame.errorText;
        return;
      }
      network_.logPeer(peer_, peer_ + " says: " + frame.errorText);
      return;
    case wire::message:
      if (accepted_)
        onMessageFromClient(frame);
      else
        onMessageFromServer(frame);
      return;
    case wire::search:
      if (accepted_)
        onSearch(frame);
      return;
    case wire::searchReply: {
      if (accepted_ || !frame.searchReply.found)
        return;
      std::string host = peer_;
      int port = 0;
      try {
        HostPort hostPort = parseHostPort(peer_);
        host = hostPort.host;
        port = hostPort.port;
      } catch (const std::exception&) {
        return;
      }
      network_.searchAnswered(frame.searchReply.searchId, host, port, frame.searchReply.serverId);
      return;
    }
    case wire::list:
      if (accepted_)
        onList(frame);
      return;
    case wire::listReply:
      if (!accepted_)
        network_.listAnswered(frame.listReply);
      return;
  }
}

// A hello's interval only ever shortens this side's own, and the first heart-beat follows it:
// the timer is set anew for the shorter period. An interval of 0 names none.
void Connection::onHello(const wire::Frame& frame) {
  helloSeen_ = true;
  if (!accepted_)
    network_.unreachable(peer_, false);  // reached
  double peerSeconds = frame.hello.heartbeatMs / 1000.0;
  sendInterval_ = network_.config.heartbeatSeconds;
  if (peerSeconds > 0 && peerSeconds < sendInterval_) {
    sendInterval_ = peerSeconds;
    startTimer();
  }
}

void Connection::startTimer() {
  double period = network_.config.heartbeatSeconds / 4;
  if (sendInterval_ > 0 && sendInterval_ / 4 < period)
    period = sendInterval_ / 4;
  if (network_.config.frameTimeoutSeconds / 4 < period)
    period = network_.config.frameTimeoutSeconds / 4;
  if (period < 0.005)
    period = 0.005;
  timer_.expires_after(
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period)));
  auto self = shared_from_this();
  timer_.async_wait([self](const asio::error_code& error) {
    if (!error && !self->closedIo_)
      self->tick();
  });
}

void Connection::tick() {
  // A silent peer cannot hold a slot with a handshake it never ends.
  if (handshaking_) {
    if (secondsSince(handshakeSince_) > network_.config.frameTimeoutSeconds) {
      const std::string reason = "handshake not done within LANTRA_FRAME_TIMEOUT_S (" +
                                 network_.config.frameTimeoutText + " s)";
      if (accepted_)
        refusePeer("TLS " + reason, false);
      else
        clientTlsFailed(reason);
      return;
    }
    startTimer();
    return;
  }
  const double silent = secondsSince(lastReceive_);
  const double limit = 3 * network_.config.heartbeatSeconds;
  if (silent > limit) {
    char text[96];
    std::snprintf(text, sizeof text, "peer silent for %.3g s (3 x LANTRA_HEARTBEAT_S)", silent);
    close(text);
    return;
  }
  if (partial_ && secondsSince(partialSince_) > network_.config.frameTimeoutSeconds) {
    ++network_.counters.peersRefused;
    close("incomplete frame for more than LANTRA_FRAME_TIMEOUT_S (" +
          network_.config.frameTimeoutText + " s)");
    return;
  }
  bool beat = false;
  {
    std::lock_guard<std::mutex> guard(writeMutex_);
    const double interval = sendInterval_ > 0 ? sendInterval_ : network_.config.heartbeatSeconds;
    beat = ready_ && secondsSince(lastSend_) >= interval * 0.9;
  }
  if (beat)
    queueFrame(wire::encodeHeartbeat());
  startTimer();
}

void Connection::close(const std::string& reason) {
  if (closedIo_)
    return;
  closedIo_ = true;
  // Said before the socket closes: whoever sees the connection end can find why in the log.
  if (!reason.empty())
    logLine("connection " + std::string(accepted_ ? "from " : "to ") + peer_ +
            " closed: " + reason);
  bool linger = false;
  // Plain TCP: what is still queued (answers, a last error frame) and its unsent rest.
  auto rest = std::make_shared<Bytes>();
  bool drain = false;
  {
    std::unique_lock<std::mutex> guard(writeMutex_);
    // A caller writing now is let finish its write (it does not wait for the socket): the
    // socket stays open under it, and what it has not sent is queued again, in order.
    closing_ = true;
    writerGone_.wait(guard, [this] { return !writer_; });
    if (ready_ && !tls_ && !overfull_) {
      // Closed with the peer's input unread, the socket would be reset and the peer lose
      // the answers it has not read yet: the rest is written, then the input is read and
      // dropped until the peer closes too, within a bounded time.
      drain = true;
      if (pendingSent_ < pending_.size())
        rest->assign(pending_.begin() + static_cast<std::ptrdiff_t>(pendingSent_), pending_.end());
    } else if (ready_ && pendingSent_ < pending_.size()) {
      // A last error frame may still be queued: give it one try.
      if (!tls_) {
        int ignored = 0;
        pipe_->writeNow(pending_.data() + pendingSent_, pending_.size() - pendingSent_, &ignored);
      } else if (writing_.empty()) {
        writing_.swap(pending_);
        linger = true;
      }
    }
    closed_ = true;
    ready_ = false;
    // Its memory goes back now, whoever still holds the connection.
    QueueBytes().swap(pending_);
    writingBytes_ = 0;
    recount();
    if (drain)
      pipe_->cancel();  // the pending read and write wait end; the drain reads instead
    else if (!linger)
      pipe_->close();
  }
  timer_.cancel();
  if (answerTimer_)
    answerTimer_->cancel();
  answers_.clear();
  if (drain)
    drainAndClose(rest);
  if (linger) {
    // With TLS the last frame goes through the engine: a write of its own, closed within a
    // second whatever the peer does.
    auto self = shared_from_this();
    pipe_->writeAll(writing_.data(), writing_.size(), [self](const asio::error_code&, std::size_t) {
      self->pipe_->close();
      self->timer_.cancel();
    });
    timer_.expires_after(std::chrono::seconds(1));
    timer_.async_wait([self](const asio::error_code& error) {
      if (!error)
        self->pipe_->close();
    });
  }
  std::map<Address, Address> clients, proxies;
  clients.swap(remoteClients_);
  proxies.swap(proxies_);
  for (const auto& entry : clients)
    Hub::get().detach(entry.second);
  const std::string why =
      hostSaid_.empty() ? std::string() : "host " + peer_ + " closed the connection: " + hostSaid_;
  for (const auto& entry : proxies)
    Hub::get().detach(entry.second, why);
  network_.connectionClosed(this);
}

// I/O thread, after close: writes rest within kCloseWriteWait, ends the write side, and reads
// and drops the peer's input until it closes too or kCloseDrainWait has passed.
void Connection::drainAndClose(const std::shared_ptr<Bytes>& rest) {
  auto self = shared_from_this();
  closeAfter(kCloseWriteWait);
  pipe_->writeAll(rest->data(), rest->size(),
                  [self, rest](const asio::error_code& error, std::size_t) {
                    if (error) {
                      self->pipe_->close();
                      self->timer_.cancel();
                      return;
                    }
                    self->pipe_->shutdownSend();
                    self->closeAfter(kCloseDrainWait);
                    self->dropInput(std::make_shared<Bytes>(4096));
                  });
}

void Connection::closeAfter(std::chrono::milliseconds wait) {
  auto self = shared_from_this();
  timer_.expires_after(wait);  // ends a wait set before
  timer_.async_wait([self](const asio::error_code& error) {
    if (!error)
      self->pipe_->close();
  });
}

void Connection::dropInput(const std::shared_ptr<Bytes>& scratch) {
  auto self = shared_from_this();
  pipe_->readSome(scratch->data(), scratch->size(),
                  [self, scratch](const asio::error_code& error, std::size_t) {
                    if (!error) {
                      self->dropInput(scratch);
                      return;
                    }
                    self->pipe_->close();
                    self->timer_.cancel();
                  });
}

}  // namespace net
#pragma GCC visibility pop
}  // namespace lantra
}  // namespace tarvic
