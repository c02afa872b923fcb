// Discovery: search datagrams and their answers, searches through the directory and
// LANTRA_SERVERS, the in-process servers asked for names searched from elsewhere, and lists.

#include "netConnection.h"

namespace tarvic {
namespace lantra {
#pragma GCC visibility push(hidden)  // the network's own types stay inside liblantra
namespace net {

// Finds the host that serves a name, and answers the same question when others ask it. Searches
// are posted to the network's thread, kept in searches_ under a search id, and sent as frames to
// the configured servers and as batched datagrams by flushSearches; answers end in searchAnswered,
// which calls the stored callback. In the other direction, a datagram read by respond passes
// through answerSearch and localQueryMany to the in-process servers on the hub, and comes back
// through localAnswered to settleBatch, which replies. The tables of searches, queries and lists
// are used here without a lock, so code touching them must run on that thread.
void Network::search(const String& name, SearchAnswer answer, Address client,
                     std::uint32_t channelId, bool every, bool askDirectory) {
  if (!config.enabled)
    return;
  startThread();
  // The lambda holds copies, because the caller's arguments may be gone by the time the posted
  // work runs.
  post([this, name, answer, client, channelId, every, askDirectory] {
    startSearch(name, answer, client, channelId, every, askDirectory);
  });
}

// The whole vector goes in one post, so its names are all in sendQueue_ before the flush posted by
// startSearch can run, and they can share datagrams. The client address is 0 and the directory is
// asked too.
void Network::searchOwn(std::vector<OwnSearch> searches, bool every) {
  if (!config.enabled || searches.empty())
    return;
  startThread();
  post([this, searches, every] {
    for (const OwnSearch& search : searches)
      startSearch(search.name, search.answer, 0, search.channelId, every, true);
  });
}

// Starts a search or a new round of one. A client and channel that search again keep their search
// id while the old entry is in searches_, so a late reply to the earlier round still counts.
void Network::startSearch(const String& name, SearchAnswer answer, Address client,
                          std::uint32_t channelId, bool every, bool askDirectory) {
  std::uint32_t searchId = 0;
  // Client channels have an address; a search of this process's own (find) names itself by
  // a channel id alone.
  const auto key = std::make_pair(client, channelId);
  // Client 0 with channel 7 is keyed; client 0 with channel 0 is not and gets a new id on each
  // call. Otherwise unrelated searches without a channel would overwrite one another's entry.
  const bool keyed = client != 0 || channelId != 0;
  if (keyed) {
    auto previous = channelSearches_.find(key);
    // channelSearches_ can still name an id that searches_ no longer holds, so both are checked
    // before the id is reused.
    if (previous != channelSearches_.end() && searches_.count(previous->second) != 0)
      searchId = previous->second;
  }
  if (searchId == 0) {
    searchId = ++nextSearchId_;
    // Zero means that no id was chosen yet, so when the counter wraps from 4294967295 to 0 it is
    // stepped once more, to 1.
    if (searchId == 0)
      searchId = ++nextSearchId_;
    if (keyed)
      channelSearches_[key] = searchId;
  }
  // On a reused id the fields not set below keep their values: inFlight still holds its place in
  // the window, and seen still hides hosts that an "every" search has already reported.
  PendingSearch& pending = searches_[searchId];
  pending.answer = answer;
  pending.started = Clock::now();
  pending.name = name;
  pending.every = every;
  // A new round after an answer: the channel wants a host again (its own went away).
  pending.answered = false;
  pending.firstDatagram.clear();
  // Servers and directory are asked before the test of searchAddresses, so a setup without
  // datagram addresses still searches through them.
  sendSearchFrame(searchId, name);
  if (askDirectory)
    directory->search(searchId, name);
  // A search already waiting needs no second place in the queue: flushSearches reads the name from
  // the entry when it builds the datagram, so the newest name is sent.
  if (config.searchAddresses.empty() || pending.queued)
    return;
  pending.queued = true;
  sendQueue_.push_back(searchId);
  // One flush serves all searches started before it runs. The flag also stays set while
  // flushTimer_ waits, so a burst of 100 searches posts one flush and not 100.
  if (!flushPosted_) {
    flushPosted_ = true;
    post([this] { flushSearches(); });
  }
}

// Each name this host starts serving is searched for once: another host answering it means
// two hosts serve one name, which clients are told of one by one; the host counts them.
void Network::searchOwnNames() {
  ServedNames source = servedNamesSource.load();
  if (source == nullptr)
    return;
  const ListenAddress own = listenAddress();  // the listening thread sets it
  // Without a listening port this host's own answers could not be told from another's. Returning
  // before the names are marked leaves them to be searched by a later call.
  if (own.port == 0)
    return;
  for (const std::string& name : source()) {
    // The name is marked before its search starts, so repeated calls search only the names added
    // since.
    if (!ownNamesSearched_.insert(name).second)
      continue;
    // With every false the callback runs at most once for a search, so the counter counts names
    // and not hosts. Client and channel are both 0, which gives each name an id of its own.
    search(
        name,
        [this, name, own](const std::string& host, int port, Address, FoundBy) {
          if (port == own.port && (host == own.address || own.address == "0.0.0.0"))
            return;
          ++counters.namesServedElsewhere;
          if (elsewhereWarned_)
            return;
          elsewhereWarned_ = true;
          logLine("\"" + printable(name) + "\", served here, is also served by " + host + ":" +
                  std::to_string(port) +
                  " (names served elsewhere too are counted, not said again)");
        },
        0, 0, false, false);
  }
}

// Takes the hosts the directory has for a name, but does not answer the search with them. One host
// is chosen and sent a search frame, so that the host itself has to confirm that it serves the
// name.
void Network::directoryFound(std::uint32_t searchId, const String& name,
                             const NetDirectory::Hosts& hosts) {
  auto pending = searches_.find(searchId);
  if (pending == searches_.end() || pending->second.answered)
    return;  // answered already, or given up
  // The first host that registered, unless it could not be reached: then the next, so that
  // a hung host whose lease lives on hides no name; none reachable, the first again.
  auto chosen = std::find_if(hosts.begin(), hosts.end(), [this](const auto& host) {
    // A host text that is no IP address is passed over here like an unreachable one, though the
    // fallback below can still choose it.
    asio::error_code code;
    asio::ip::address address = asio::ip::make_address(host.first, code);
    return !code && unreachable_.count(endpointText(address, host.second)) == 0;
  });
  // For an empty list begin() equals end(), so chosen stays at the end and no connection is made.
  if (chosen == hosts.end())
    chosen = hosts.begin();
  ConnectionPtr connection =
      chosen == hosts.end() ? ConnectionPtr() : clientConnection(chosen->first, chosen->second);
  if (connection) {
    asio::error_code code;
    const asio::ip::address address = asio::ip::make_address(chosen->first, code);
    // named lets searchAnswered report FoundBy::directory for this endpoint. The limit of 16
    // bounds what repeated rounds add; a host beyond it is still asked, but its answer counts as
    // FoundBy::search.
    if (!code && pending->second.named.size() < 16)
      pending->second.named.insert(endpointText(address, chosen->second));
    wire::SearchFrame frame;
    frame.searchId = searchId;
    frame.name = name;
    connection->queueFrame(wire::encodeSearch(frame));
  }
}

// The servers are all sent the same search id, so whichever replies first settles a search that
// wants a single answer. A server without a connection is skipped.
void Network::sendSearchFrame(std::uint32_t searchId, const String& name) {
  for (const HostPort& server : config.servers) {
    ConnectionPtr connection = clientConnection(server.host, server.port);
    if (connection) {
      wire::SearchFrame frame;
      frame.searchId = searchId;
      frame.name = name;
      connection->queueFrame(wire::encodeSearch(frame));
    }
  }
}

// Sends one datagram of the names waiting, then lets the loop read answers before the next:
// reading never waits behind a whole burst.
void Network::flushSearches() {
  flushPosted_ = false;
  const Clock::time_point now = Clock::now();
  // A name sent a second ago and not answered no longer holds back others.
  while (!sent_.empty() && now - sent_.front().first >= std::chrono::seconds(1)) {
    auto found = searches_.find(sent_.front().second);
    // The slot is freed only by the record of the latest sending. A name sent at 0.0 s and again
    // at 0.6 s has lastSent 0.6, so the first record expires at 1.0 s without effect and the
    // second frees the slot at 1.6 s.
    if (found != searches_.end() && found->second.inFlight &&
        found->second.lastSent <= sent_.front().first) {
      found->second.inFlight = false;
      --inFlight_;
    }
    sent_.pop_front();
  }
  // Opened on first need; if that fails, the next flush tries again.
  openSearchSocket();
  std::vector<wire::SearchEntry> entries;
  // inFlight_ counts names sent and neither answered nor expired. Stopping at kMaxUnansweredNames
  // keeps a large burst from drawing all its answers at once.
  while (!sendQueue_.empty() && inFlight_ < kMaxUnansweredNames) {
    auto found = searches_.find(sendQueue_.front());
    // searchAnswered clears queued without searching the deque, so an id whose search was answered
    // or removed meanwhile is dropped when it reaches the front.
    if (found == searches_.end() || !found->second.queued) {
      sendQueue_.pop_front();
      continue;
    }
    PendingSearch& pending = found->second;
    entries.push_back(wire::SearchEntry{found->first, pending.name});
    // The entry is added first and then measured with its padding. If it does not fit, it is taken
    // out again and stays at the front of the queue for the next datagram. A single entry is
    // accepted whatever its size, since otherwise it would block the queue for good.
    if (entries.size() > 1 &&
        wire::searchBatchBytes(entries) + wire::searchPaddingFor(entries) > wire::kMaxSearchBytes) {
      entries.pop_back();
      break;
    }
    sendQueue_.pop_front();
    pending.queued = false;
    // A name sent again while still in flight keeps its one slot, so inFlight_ must not be raised
    // twice for it.
    if (!pending.inFlight) {
      pending.inFlight = true;
      ++inFlight_;
    }
    pending.lastSent = now;
    sent_.emplace_back(now, found->first);
  }
  if (!entries.empty() && searchSocket_) {
    wire::SearchBatch batch;
    batch.nonce = nonce;
    batch.padding = wire::searchPaddingFor(entries);
    batch.entries = std::move(entries);
    const Bytes bytes = wire::encodeSearchBatch(batch);
    for (const std::string& text : config.searchAddresses) {
      asio::error_code code;
      asio::ip::address address = asio::ip::make_address(text, code);
      // The search socket is a v4 socket, so v6 addresses and texts that are no address are left
      // out.
      if (code || !address.is_v4())
        continue;
      // The error code is set but not looked at, so a failed send to one address does not keep the
      // datagram from the others.
      searchSocket_->send_to(asio::buffer(bytes),
                             udp::endpoint(address, static_cast<unsigned short>(config.searchPort)),
                             0, code);
    }
  }
  if (sendQueue_.empty())
    return;
  flushPosted_ = true;
  if (inFlight_ < kMaxUnansweredNames) {
    post([this] { flushSearches(); });
    return;
  }
  // Full: try again when answers may have freed room.
  if (!flushTimer_)
    flushTimer_.reset(new asio::steady_timer(io));
  // flushPosted_ stays true during these 50 ms, so new searches just join sendQueue_ and the
  // timer's flush takes them along.
  flushTimer_->expires_after(std::chrono::milliseconds(50));
  flushTimer_->async_wait([this](const asio::error_code& error) {
    if (!error)
      flushSearches();
  });
}

// Asks for the configured receive buffer and reads back what was granted, because the system can
// give less without reporting an error. The warning is logged once for all sockets.
void Network::askReceiveBuffer(udp::socket& socket) {
  asio::error_code code;
  socket.set_option(asio::socket_base::receive_buffer_size(
                        static_cast<int>(std::min<std::size_t>(config.searchBufferBytes, INT_MAX))),
                    code);
  asio::socket_base::receive_buffer_size given;
  // On Linux, asking for 4194304 bytes under an rmem_max of 212992 reads back 425984 and warns.
  // Under an rmem_max of 2500000 it reads back 5000000 and does not, although less than asked is
  // kept.
  socket.get_option(given, code);
  // Linux reports twice what it keeps for the data, so the comparison is generous.
  if (!code && static_cast<std::size_t>(given.value()) < config.searchBufferBytes &&
      !bufferWarned_) {
    bufferWarned_ = true;
    logLine("the search sockets asked for a receive buffer of " +
            std::to_string(config.searchBufferBytes) +
            " bytes (LANTRA_SEARCH_BUFFER_BYTES) and got " + std::to_string(given.value()) +
            ": bursts of searches may be dropped; raise net.core.rmem_max");
  }
}

// Opens the one socket that sends searches, receives their replies and sends this host's own
// answers. It is stored only after every step has succeeded, so a non-null searchSocket_ can be
// used at once, and calling this again does nothing.
void Network::openSearchSocket() {
  if (searchSocket_)
    return;
  asio::error_code code;
  auto socket = std::make_unique<udp::socket>(io);
  socket->open(udp::v4(), code);
  if (!code)
    socket->set_option(asio::socket_base::broadcast(true), code);
  if (!code)
    socket->bind(udp::endpoint(udp::v4(), 0), code);
  if (code) {
    logLine("cannot open the search socket: " + code.message());
    return;
  }
  askReceiveBuffer(*socket);
  searchSocket_ = std::move(socket);
  // The size is set before the first receive and must stay as it is, because a pending receive
  // writes straight into this storage.
  replyBuffer_.resize(2048);
  receiveReplies();
}

// Keeps one receive pending at a time. replyBuffer_ and replyFrom_ are shared between rounds, so
// the next receive starts only after takeReply has finished with them. Closing or cancelling the
// socket ends the loop; other errors do not.
void Network::receiveReplies() {
  searchSocket_->async_receive_from(asio::buffer(replyBuffer_), replyFrom_,
                                    [this](const asio::error_code& error, std::size_t count) {
                                      if (error == asio::error::operation_aborted)
                                        return;
                                      if (!error)
                                        takeReply(replyBuffer_.data(), count, replyFrom_);
                                      receiveReplies();
                                    });
}

// Reads a reply of either version and passes its entries to searchAnswered. Search ids are plain
// counters that other processes use too, so the nonce is what ties a reply to this process's
// searches.
void Network::takeReply(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
  if (wire::datagramKind(data, size) != wire::datagramReply)
    return;
  auto hostOf = [&from](const std::string& address) {
    if (address.empty() || address == "0.0.0.0" || address == "::")
      return from.address().to_string();
    return address;
  };
  try {
    if (wire::datagramVersion(data, size) == wire::kSearchVersion2) {
      wire::ReplyBatch reply = wire::decodeReplyBatch(data, size);
      if (reply.nonce != nonce)
        return;
      const std::string host = hostOf(reply.address);
      for (const wire::ReplyEntry& entry : reply.entries)
        searchAnswered(entry.searchId, host, reply.port, entry.serverId, true);
    } else {
      wire::ReplyDatagram reply = wire::decodeReplyDatagram(data, size);
      if (reply.nonce == nonce)
        searchAnswered(reply.searchId, hostOf(reply.address), reply.port, reply.serverId, true);
    }
  } catch (const wire::WireError&) {
    // Decoding finishes before any entry is handed on, so a malformed batch answers none of its
    // names.
    ++counters.framesRefused;
  }
}

// Settles a search for datagram and connection replies alike. The entry stays in searches_ after
// the first answer, marked as answered, so that later answers can be recognised and compared with
// it.
void Network::searchAnswered(std::uint32_t searchId, const std::string& host, int port,
                             Address serverId, bool datagram) {
  auto found = searches_.find(searchId);
  if (found == searches_.end())
    return;
  PendingSearch& pending = found->second;
  // Any answer frees the slot in the window, a repeated one included; the flag makes sure that
  // inFlight_ goes down once per slot.
  if (pending.inFlight) {
    pending.inFlight = false;
    --inFlight_;
  }
  pending.queued = false;
  const bool v6 = host.find(':') != std::string::npos;
  const std::string where = (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
  const FoundBy by =
      !datagram && pending.named.count(where) != 0 ? FoundBy::directory : FoundBy::search;
  if (pending.every) {
    // A search for every host reports each endpoint once, however many addresses or rounds brought
    // its reply.
    if (!pending.seen.insert(where).second)
      return;
    // The callback is copied because more hosts may answer. The copy also stays alive if the
    // callback itself starts a new round that replaces pending.answer.
    SearchAnswer answer = pending.answer;
    answer(host, port, serverId, by);
    return;
  }
  // Only datagram answers are compared with each other: after a first answer by connection,
  // firstDatagram is empty and nothing is logged. The limit of 4096 bounds both the set and the
  // number of log lines.
  if (pending.answered) {
    // The first answer is kept; a second host serving the name is said once per name.
    if (datagram && !pending.firstDatagram.empty() && where != pending.firstDatagram &&
        duplicatesTold_.size() < 4096 && duplicatesTold_.insert(pending.name).second)
      logLine("\"" + printable(pending.name) + "\" is served by " + pending.firstDatagram +
              " and by " + where + "; using " + pending.firstDatagram);
    return;
  }
  pending.answered = true;
  if (datagram)
    pending.firstDatagram = where;
  // The callback is moved out and called last, after the entry is in its final state. It may start
  // another search, so pending must not be used after the call.
  SearchAnswer answer = std::move(pending.answer);
  pending.answer = nullptr;
  answer(host, port, serverId, by);
}

namespace {

// The broadcast address of the interface that has address, if any.
bool broadcastOf(const asio::ip::address_v4& address, asio::ip::address_v4* broadcast) {
  if ((address.to_uint() >> 24) == 127) {
    *broadcast = asio::ip::address_v4(0x7fffffffu);
    return true;
  }
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return false;
  bool found = false;
  for (ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET ||
        entry->ifa_netmask == nullptr)
      continue;
    const std::uint32_t own =
        ntohl(reinterpret_cast<sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    if (own != address.to_uint())
      continue;
    const std::uint32_t mask =
        ntohl(reinterpret_cast<sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
    *broadcast = asio::ip::address_v4(own | ~mask);
    found = true;
  }
  // The loop ends through found and not through a return, so the list is freed in both cases.
  freeifaddrs(list);
  return found;
}

}  // namespace

// A socket bound to one specific address does not get broadcasts on Linux, so a second one is
// bound to the interface's broadcast address. The unspecified address receives both kinds and
// needs one socket. A search port of 0 turns answering off.
void Network::startResponders(const asio::ip::address& address) {
  if (config.searchPort == 0)
    return;
  std::vector<asio::ip::address> binds{address};
  asio::ip::address_v4 broadcast;
  if (address.is_v4() && !address.is_unspecified() && broadcastOf(address.to_v4(), &broadcast))
    binds.push_back(broadcast);
  for (const asio::ip::address& bind : binds) {
    asio::error_code code;
    auto socket = std::make_unique<udp::socket>(io);
    socket->open(bind.is_v6() ? udp::v6() : udp::v4(), code);
    // Lets several processes on one machine bind the same search port.
    if (!code)
      socket->set_option(asio::socket_base::reuse_address(true), code);
    if (!code)
      socket->bind(udp::endpoint(bind, static_cast<unsigned short>(config.searchPort)), code);
    if (code) {
      logLine("cannot answer searches on " + endpointText(bind, config.searchPort) + ": " +
              code.message());
      // One address that cannot be bound does not stop the other from answering.
      continue;
    }
    askReceiveBuffer(*socket);
    responders_.push_back(std::move(socket));
    // respond keeps a reference to the socket itself. It stays valid when responders_ grows,
    // because only the pointers move.
    respond(*responders_.back());
  }
}

// What a host's answer to one search datagram gathers: the names found, until every name
// has been settled; its replies never carry more bytes than the search did.
struct Network::AnswerBatch {
  std::uint8_t version = 0;
  std::uint64_t nonce = 0;
  udp::endpoint target;
  // Bytes that may still be sent in reply, starting from the size of the search datagram.
  std::size_t budget = 0;
  // Names still waiting for an outcome, plus one held by answerSearch while it hands them out.
  std::size_t unsettled = 0;
  std::vector<wire::ReplyEntry> found;
};

// Each receive has its own buffer and sender, kept alive by the handler. An aborted receive
// returns before socket is touched, since the socket may be gone by then.
void Network::respond(udp::socket& socket) {
  auto buffer = std::make_shared<Bytes>(2048);
  auto from = std::make_shared<udp::endpoint>();
  socket.async_receive_from(
      asio::buffer(*buffer), *from,
      [this, &socket, buffer, from](const asio::error_code& error, std::size_t count) {
        if (error == asio::error::operation_aborted)
          return;
        if (!error)
          answerSearch(buffer->data(), count, *from);
        respond(socket);
      });
}

// Counts datagrams per source address in windows of one second, all reset together. When
// kMaxSearchSources addresses are known, a new one is refused until the next window, while the
// known ones go on.
bool Network::allowSearchFrom(const asio::ip::address& source) {
  const Clock::time_point now = Clock::now();
  if (now - sourceWindow_ >= std::chrono::seconds(1)) {
    sourceWindow_ = now;
    sourceCounts_.clear();
  }
  auto found = sourceCounts_.find(source);
  if (found == sourceCounts_.end()) {
    if (sourceCounts_.size() >= kMaxSearchSources)
      return false;
    found = sourceCounts_.emplace(source, 0).first;
  }
  // The datagram is counted before the comparison: with a limit of 5, the first five in a window
  // pass and the sixth does not.
  return ++found->second <= config.searchAnswersPerSecond;
}

// Decodes a search of either version into one list of entries, so the steps after it are the same
// for both. The nonce is compared before the rate limit, so this process's own broadcasts use up
// nothing of it.
void Network::answerSearch(const std::uint8_t* data, std::size_t size, const udp::endpoint& from) {
  if (wire::datagramKind(data, size) != wire::datagramSearch)
    return;
  auto batch = std::make_shared<AnswerBatch>();
  batch->version = wire::datagramVersion(data, size);
  batch->target = from;
  batch->budget = size;
  std::vector<wire::SearchEntry> entries;
  try {
    if (batch->version == wire::kSearchVersion2) {
      wire::SearchBatch search = wire::decodeSearchBatch(data, size, limits);
      batch->nonce = search.nonce;
      entries = std::move(search.entries);
    } else {
      wire::SearchDatagram search = wire::decodeSearchDatagram(data, size, limits);
      batch->nonce = search.nonce;
      entries.push_back(wire::SearchEntry{search.searchId, search.name});
    }
  } catch (const wire::WireError& e) {
    ++counters.framesRefused;
    const std::string sender = endpointText(from.address(), from.port());
    logPeer(sender, "refused a search datagram from " + sender + ": " + e.what());
    return;
  }
  // A process never answers itself over the network: its clients take in-process servers
  // straight from the hub.
  if (batch->nonce == nonce || entries.empty())
    return;
  if (!allowSearchFrom(from.address())) {
    ++counters.searchesLimited;
    return;
  }
  // Names can be settled while localQueryMany is still running, and the extra one keeps the batch
  // open until it returns. Three names start at 4; if one is refused at once that leaves 3, and
  // the call below leaves 2 still waiting.
  batch->unsettled = entries.size() + 1;  // one more, settled below, once all are asked
  localQueryMany(batch, entries);
  settleBatch(batch);
}

// Must be called once for each name, found or not, and once by answerSearch; the last call sends
// the reply. If nothing was found no datagram goes out, so silence means the names are not served
// here.
void Network::settleBatch(const std::shared_ptr<AnswerBatch>& batch) {
  if (--batch->unsettled != 0 || batch->found.empty())
    return;
  openSearchSocket();
  if (!searchSocket_)
    return;
  ListenAddress listening = listenAddress();
  const auto port = static_cast<std::uint16_t>(listening.port);
  asio::error_code ignored;
  if (batch->version != wire::kSearchVersion2) {
    // An old client's search names one name and gets one small answer.
    wire::ReplyDatagram reply;
    reply.nonce = batch->nonce;
    reply.searchId = batch->found.front().searchId;
    reply.serverId = batch->found.front().serverId;
    reply.port = port;
    reply.address = listening.address;
    searchSocket_->send_to(asio::buffer(wire::encodeReplyDatagram(reply)), batch->target, 0,
                           ignored);
    return;
  }
  // As many answers as fit, in as few datagrams as fit, within the search's own size.
  const std::size_t empty = wire::replyBatchBytes(listening.address.size(), 0);
  std::size_t left = batch->budget;
  std::size_t next = 0;
  while (next < batch->found.size() && left > empty) {
    // Takes the least of the names left, the remaining budget and the largest datagram. Say the
    // header takes 30 bytes, an entry 8 and the budget is 100: (100 - 30) / 8 gives 8 entries in
    // 94 bytes, and the 6 left cannot hold another header, so the loop ends.
    std::size_t count =
        std::min<std::size_t>({batch->found.size() - next, (left - empty) / wire::kReplyEntryBytes,
                               (wire::kMaxSearchBytes - empty) / wire::kReplyEntryBytes});
    // There may be room for a header but not for an entry; without this the loop would send empty
    // replies.
    if (count == 0)
      break;
    wire::ReplyBatch reply;
    reply.nonce = batch->nonce;
    reply.port = port;
    reply.address = listening.address;
    reply.entries.assign(batch->found.begin() + next, batch->found.begin() + next + count);
    const Bytes bytes = wire::encodeReplyBatch(reply);
    searchSocket_->send_to(asio::buffer(bytes), batch->target, 0, ignored);
    left -= bytes.size();
    next += count;
  }
}

// Asks all in-process servers for one name. The token travels as the message's channel id and
// leads the replies back to the entry in queries_. A call over the rate limit runs notFound before
// this returns, so callers must be ready for that.
void Network::localQuery(const String& name, std::function<void(Address)> answer,
                         std::function<void()> notFound) {
  const Clock::time_point now = Clock::now();
  if (now - queryWindow_ >= std::chrono::seconds(1)) {
    queryWindow_ = now;
    queriesInWindow_ = 0;
  }
  if (++queriesInWindow_ > kQueriesPerSecond) {
    ++counters.framesRefused;
    if (notFound)
      notFound();
    return;
  }
  if (searcher_ == 0)
    searcher_ = Hub::get().attach(Hub::clientSide, std::make_shared<SearcherPort>(), true);
  // What an unanswered search keeps: its answer (which holds the name) and the entry.
  const std::size_t bytes = 2 * name.size() + 256;
  // Tokens rise, so the first entry is the oldest and is given up first to make room.
  while (!queries_.empty() &&
         (queries_.size() >= kMaxQueries || queryBytes_ + bytes > kMaxQueryBytes))
    forgetQuery(queries_.begin());
  const std::uint32_t token = ++nextQuery_;
  Query& query = queries_.emplace_hint(queries_.end(), token, Query())->second;
  query.answer = std::move(answer);
  query.started = now;
  query.notFound = std::move(notFound);
  query.bytes = bytes;
  queryBytes_ += bytes;
  for (Address server : Hub::get().servers()) {
    Message search(Message::search);
    search.channelId = token;
    search.name = name;
    search.flag = true;  // say so when not found: the query is then over at once
    if (Hub::get().send(searcher_, server, std::move(search)))
      ++query.unanswered;
  }
  // No server took the question, so no reply will come; the query is ended as not found right
  // away.
  if (query.unanswered == 0)
    localAnswered(token, 0, false);
}

void Network::localAnswered(std::uint32_t token, Address server, bool found) {
  auto query = queries_.find(token);
  if (query == queries_.end())
    return;
  // Asked of 3 servers, two answers of "no" take the count from 3 to 1 and the third ends the
  // query. A "yes" ends it at once, and later answers find no entry and are ignored.
  if (!found && query->second.unanswered > 1) {
    --query->second.unanswered;
    return;
  }
  auto answer = std::move(query->second.answer);
  std::shared_ptr<AnswerBatch> batch;
  const std::uint32_t searchId = query->second.searchId;
  // What is cleared or moved out here is kept from forgetQuery, which would otherwise report a
  // found name as not found or settle its batch a second time.
  if (found) {
    query->second.notFound = nullptr;
    batch = std::move(query->second.batch);
  }
  forgetQuery(query);  // not found: its notFound runs, or its batch is settled
  if (batch) {
    // The entry must be added before settleBatch, because that call may be the last one and send
    // the reply.
    batch->found.push_back(wire::ReplyEntry{searchId, server});
    settleBatch(batch);
  } else if (found) {
    answer(server);
  }
}

namespace {

// The network's client on the hub for the names of search datagrams: a context answers
// all the names of one message in one reply, and one it answers later on its own.
class ManySearcherPort : public Endpoint {
 public:
  void deliver(const Message& message) override {
    const Address server = message.from;
    if (message.kind == Message::searchManyReply && message.searches) {
      std::shared_ptr<const SearchList> answers = message.searches;
      // queries_ belongs to the network's thread, so the answers are posted there. The shared list
      // is held by the lambda, as the message is only a reference.
      Network::get().post([server, answers] {
        for (const SearchList::Entry& entry : answers->entries)
          Network::get().localAnswered(entry.id, server, entry.found);
      });
    } else if (message.kind == Message::searchReply) {
      const std::uint32_t token = message.channelId;
      const bool found = message.flag;
      Network::get().post(
          [token, server, found] { Network::get().localAnswered(token, server, found); });
    }
  }
};

}  // namespace

// The same limits as localQuery's, name by name; but every context gets one message for
// all the names, and the loop that reads them is woken once.
void Network::localQueryMany(const std::shared_ptr<AnswerBatch>& batch,
                             const std::vector<wire::SearchEntry>& entries) {
  const Clock::time_point now = Clock::now();
  if (now - queryWindow_ >= std::chrono::seconds(1)) {
    queryWindow_ = now;
    queriesInWindow_ = 0;
  }
  if (manySearcher_ == 0)
    manySearcher_ = Hub::get().attach(Hub::clientSide, std::make_shared<ManySearcherPort>(), true);
  auto list = std::make_shared<SearchList>();
  list->entries.reserve(entries.size());
  for (const wire::SearchEntry& entry : entries) {
    if (++queriesInWindow_ > kQueriesPerSecond) {
      ++counters.framesRefused;
      // A name over the limit is settled as not found, since no query will do it later; the other
      // names go on.
      settleBatch(batch);
      continue;
    }
    const std::size_t bytes = 2 * entry.name.size() + 256;
    // Making room may push out an earlier name of this same datagram, which is why the loop at the
    // end looks each token up again.
    while (!queries_.empty() &&
           (queries_.size() >= kMaxQueries || queryBytes_ + bytes > kMaxQueryBytes))
      forgetQuery(queries_.begin());
    const std::uint32_t token = ++nextQuery_;
    Query& query = queries_.emplace_hint(queries_.end(), token, Query())->second;
    query.started = now;
    query.bytes = bytes;
    query.batch = batch;
    // The sender's id is kept apart from the token, because different senders may use the same id
    // at the same time.
    query.searchId = entry.searchId;
    queryBytes_ += bytes;
    list->entries.push_back(SearchList::Entry{token, entry.name, false});
  }
  if (list->entries.empty())
    return;
  std::size_t asked = 0;
  for (Address server : Hub::get().servers()) {
    Message search(Message::searchMany);
    // All messages share one list, so it must not change once the first has been sent.
    search.searches = list;
    search.flag = true;  // say so when not found: the name is then settled at once
    if (Hub::get().send(manySearcher_, server, std::move(search)))
      ++asked;
  }
  // Answers come through this thread's queue, after this returns.
  for (const SearchList::Entry& entry : list->entries) {
    auto query = queries_.find(entry.id);
    if (query == queries_.end())
      continue;  // pushed out by a later name of this datagram
    query->second.unanswered = asked;
    // No server was reached, so each name is ended here and its batch can complete.
    if (asked == 0)
      localAnswered(entry.id, 0, false);
  }
}

// Asks a host for the names it serves. Without an open connection answer gets false before this
// returns; otherwise it is called later, by listAnswered or listFailed, whichever removes the
// entry first.
void Network::list(const std::string& host, int port,
                   std::function<void(bool, const std::vector<std::string>&)> answer) {
  ConnectionPtr connection = clientConnection(host, port);
  if (!connection || connection->isClosed()) {
    answer(false, {});
    return;
  }
  const std::uint32_t listId = ++nextList_;
  // The entry is stored before the frame is queued. The raw pointer does not keep the connection
  // alive and serves listFailed for comparison.
  lists_[listId] = PendingList{std::move(answer), connection.get()};
  connection->queueFrame(wire::encodeList(listId));
}

// The entry is erased before the callback runs, so an id answered twice calls it once, and the
// callback can start another list.
void Network::listAnswered(const wire::ListReplyFrame& reply) {
  auto found = lists_.find(reply.listId);
  if (found == lists_.end())
    return;
  auto answer = std::move(found->second.answer);
  lists_.erase(found);
  answer(true, reply.names);
}

// Ends the lists waiting on this connection with false; those sent to other hosts stay.
void Network::listFailed(Connection* connection) {
  for (auto it = lists_.begin(); it != lists_.end();) {
    if (it->second.connection == connection) {
      auto answer = std::move(it->second.answer);
      it = lists_.erase(it);
      answer(false, {});
    } else {
      ++it;
    }
  }
}

}  // namespace net
#pragma GCC visibility pop
}  // namespace lantra
}  // namespace tarvic
