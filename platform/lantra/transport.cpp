/*
 * Carries messages between attached endpoints by looking up the target under the hub's mutex,
 * copying its shared pointer, and delivering once the mutex is released. Attaching and detaching
 * work the same way: the endpoints to notify are gathered under the lock and told afterwards, so a
 * delivery may call back into the hub without deadlock. Searches beyond this process go to the
 * installed road, if there is one. Apart from the hub, a per-thread depth records whether the
 * current thread is delivering as a network reader.
 */
#include "transport.h"

#include <atomic>
#include <utility>

#include "morvel/pvData.h"

namespace tarvic {
namespace lantra {

namespace {

// Constant-initialised: the network's static initialiser may set it before or after any
// other of the library's, and it is read without a lock on every search.
std::atomic<RemoteRoad*> remoteRoad{nullptr};

}  // namespace

void Hub::setRemoteRoad(RemoteRoad* road) {
  remoteRoad.store(road);
}

PVStructurePtr copyData(const PVStructurePtr& source) {
  return morvel::deepCopy(source);
}

namespace {
// A depth rather than a flag, so that the end of an inner scope does not clear the mark of the
// outer one.
thread_local int readerDepth = 0;
}  // namespace

ReaderScope::ReaderScope() {
  ++readerDepth;
}

ReaderScope::~ReaderScope() {
  --readerDepth;
}

bool ReaderScope::active() {
  return readerDepth > 0;
}

// Saves the whole depth, not just whether it was set: a pause at depth 2 makes active() false, and
// its end puts 2 back. Scopes and pauses must therefore end in reverse order on the thread that
// made them.
ReaderScope::Pause::Pause() : saved_(readerDepth) {
  readerDepth = 0;
}

ReaderScope::Pause::~Pause() {
  readerDepth = saved_;
}

Hub& Hub::get() {
  // Never freed: server contexts of other libraries may still send while the process exits.
  static Hub* hub = new Hub;
  return *hub;
}

Address Hub::attach(Side side, const EndpointPtr& endpoint, bool remote) {
  Address address;
  std::vector<EndpointPtr> clients;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Addresses only go up and are not reused after detach, so a late message to a departed
    // endpoint fails in send instead of reaching a newcomer. The map's key order is thus also the
    // order of attaching.
    address = nextAddress_++;
    endpoints_[address] = Entry{side, endpoint, remote};
    if (side == serverSide && !remote) {
      // Gathered under the same lock as the insertion, so no client misses the server: one already
      // attached gets the beacon, and one attaching later finds it through servers().
      for (const auto& entry : endpoints_) {
        if (entry.second.side == clientSide)
          clients.push_back(entry.second.endpoint);
      }
    }
  }
  Message beacon(Message::beacon);
  beacon.from = address;
  for (const auto& client : clients)
    client->deliver(beacon);
  if (side == serverSide && !remote)
    if (RemoteRoad* road = remoteRoad.load())
      road->serverAttached();
  return address;
}

void Hub::detach(Address address, const String& reason) {
  EndpointPtr gone;
  std::vector<EndpointPtr> others;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = endpoints_.find(address);
    if (found == endpoints_.end())
      return;
    Side side = found->second.side;
    // Moved out before the erase so that, if this is the last reference, the endpoint is destroyed
    // when the function returns, after the mutex has been released.
    gone = std::move(found->second.endpoint);
    endpoints_.erase(found);
    for (const auto& entry : endpoints_) {
      if (entry.second.side != side)
        others.push_back(entry.second.endpoint);
    }
  }
  Message peerGone(Message::peerGone);
  peerGone.from = address;
  peerGone.text = reason;
  for (const auto& other : others)
    other->deliver(peerGone);
}

void Hub::tellRefusal(const String& text) {
  std::vector<EndpointPtr> clients;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& entry : endpoints_) {
      if (entry.second.side == clientSide && !entry.second.remote)
        clients.push_back(entry.second.endpoint);
    }
  }
  Message refusal(Message::refusal);
  refusal.text = text;
  for (const auto& client : clients)
    client->deliver(refusal);
}

bool Hub::send(Address from, Address to, Message message) {
  EndpointPtr target;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = endpoints_.find(to);
    if (found == endpoints_.end())
      return false;
    // The copied pointer keeps the endpoint alive through deliver even if another thread detaches
    // it meanwhile, so a message can still reach an endpoint that has just been detached.
    target = found->second.endpoint;
  }
  // Overwrites whatever sender the caller left in the message.
  message.from = from;
  target->deliver(message);
  return true;
}

std::vector<Address> Hub::servers() {
  std::vector<Address> result;
  std::lock_guard<std::mutex> guard(mutex_);
  for (const auto& entry : endpoints_) {
    if (entry.second.side == serverSide && !entry.second.remote)
      result.push_back(entry.first);
  }
  return result;
}

bool Hub::isLocalServer(Address address) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = endpoints_.find(address);
  // A network proxy for a server gives false, as does an unknown address. The answer may be out of
  // date once the lock is released.
  return found != endpoints_.end() && found->second.side == serverSide && !found->second.remote;
}

bool Hub::isRemoteClient(Address address) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto found = endpoints_.find(address);
  return found != endpoints_.end() && found->second.side == clientSide && found->second.remote;
}

void Hub::searchRemote(Address client, std::uint32_t channelId, const String& name) {
  if (RemoteRoad* road = remoteRoad.load())
    road->searchRemote(client, channelId, name);
}

}  // namespace lantra
}  // namespace tarvic
