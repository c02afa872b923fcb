// The transport between client and server contexts. Contexts exchange Messages that carry
// only values (ids, names, Status, structures copied for the message), never a pointer to an
// object of the other side, so that the same contexts can later be put on a network.
// Hub is the in-process transport: it gives every attached endpoint an address, carries each
// message to the endpoint it is addressed to, and tells the other side when an endpoint comes
// (a beacon, for servers) or goes.
// Ownership: the hub is process-wide, allocated once and never freed, so that contexts can
// still use it while static objects are destroyed at exit. It holds the endpoints attached to
// it; an endpoint only posts into its context's queue and never keeps the context alive.
// Threads: every operation from any thread. The hub's mutex is a leaf: deliveries and
// notifications are made after it has been released.
#ifndef LANTRA_TRANSPORT_H
#define LANTRA_TRANSPORT_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lantra/channel.h"

namespace tarvic {
namespace lantra {

typedef std::uint64_t Address;  // 0 is no address.

class DirectRPC;

// The names of one searchMany message, each under its own id; or the answers of one
// searchManyReply, by id (names left empty). One message asks a server context about many
// names, so that a search datagram of many names costs one delivery and one wake-up of the
// context's loop, not one per name. Never changed once sent: contexts share it.
struct SearchList {
  struct Entry {
    std::uint32_t id = 0;
    String name;
    bool found = false;
  };
  std::vector<Entry> entries;
};

struct Message {
  enum Kind {
    search,             // client -> server: name, channelId
    searchReply,        // server -> client: channelId, flag (found)
    createChannel,      // client -> server: name, channelId, priority, text (requester name)
    channelCreated,     // server -> client: channelId
    channelNotCreated,  // server -> client: channelId, status
    createRPC,          // client -> server: channelId, requestId, data (pvRequest), text
    rpcConnected,       // server -> client: channelId, requestId, status
    request,            // client -> server: channelId, requestId, data (argument), flag (last)
    response,           // server -> client: channelId, requestId, status, data
    destroyChannel,     // client -> server: channelId
    destroyRequest,     // client -> server: channelId, requestId
    disconnect,         // server -> client: channelId; the server no longer serves it
    requesterMessage,   // server -> client: channelId, requestId (0: the channel), text, type
    beacon,             // hub -> clients: a server context became reachable at from
    peerGone,           // hub -> other side: the endpoint at from is gone
    refusal,            // hub -> clients: a host refused this process (text: why)
    searchMany,         // client -> server: searches (ids and names), flag (say not found)
    searchManyReply     // server -> client: searches (ids settled, with found)
  };

  explicit Message(Kind kind = search) : kind(kind) {}

  Kind kind;
  Address from = 0;
  std::uint32_t channelId = 0;
  std::uint32_t requestId = 0;
  String name;
  String text;
  short priority = 0;
  bool flag = false;
  MessageType messageType = morvel::infoMessage;
  Status status;
  // Always a structure of this message alone (see copyData), or a read-only request
  // structure that nobody changes, or a request's argument sent to a network proxy, which
  // encodes it before send returns; null for none.
  PVStructurePtr data;
  // rpcConnected from a server context of this process: its end of the request object, so
  // that requests take the in-process road (directRoad.h). Never encoded: over the network
  // it is null and requests travel as Messages.
  std::shared_ptr<DirectRPC> direct;
  // searchMany and searchManyReply only; null otherwise.
  std::shared_ptr<const SearchList> searches;
};

// A structure that shares nothing with source, to travel in a message; null for null.
// The only place in this library that looks inside structured data.
PVStructurePtr copyData(const PVStructurePtr& source);

// A context's receiving end. deliver() is called on the sender's thread and must only queue;
// a client context's end may deliver an answer itself inside a ReaderScope.
class Endpoint {
 public:
  virtual ~Endpoint() = default;
  virtual void deliver(const Message& message) = 0;
};
typedef std::shared_ptr<Endpoint> EndpointPtr;

// Marks, while it lives, the thread that read a message from a network peer and hands it to
// the hub with no lock held: a client endpoint may then deliver an answer on this thread
// rather than queue it. Any thread; scopes nest.
class ReaderScope {
 public:
  ReaderScope();
  ~ReaderScope();
  ReaderScope(const ReaderScope&) = delete;
  ReaderScope& operator=(const ReaderScope&) = delete;
  static bool active();

  // Clears the mark while it lives: user code called from the reader is not the reader.
  class Pause {
   public:
    Pause();
    ~Pause();
    Pause(const Pause&) = delete;
    Pause& operator=(const Pause&) = delete;

   private:
    const int saved_;
  };
};

// The road to other processes. The hub knows only this interface; the network gives it one
// when the channel library loads, and without one (no network built in) nothing is remote.
// Threads: any; the hub never calls it with its mutex held.
class RemoteRoad {
 public:
  virtual ~RemoteRoad() = default;
  // See Hub::searchRemote.
  virtual void searchRemote(Address client, std::uint32_t channelId, const String& name) = 0;
  // An in-process server context has attached: the road may start listening.
  virtual void serverAttached() = 0;
};

class Hub {
 public:
  enum Side { clientSide, serverSide };

  // Installs the road to other processes, once, before any context attaches; road stays
  // alive for the rest of the process.
  static void setRemoteRoad(RemoteRoad* road);

  // The process's hub; always the same object, never destroyed.
  static Hub& get();

  // Attaches an endpoint and returns its new address. A server attaching sends a beacon to
  // every client. A remote endpoint stands for a context of another process (a network
  // proxy): it sends no beacon and is not among servers().
  Address attach(Side side, const EndpointPtr& endpoint, bool remote = false);
  // Detaches the endpoint at address and sends peerGone to every endpoint of the other side,
  // with reason as its text (why it went, when a host said so; empty otherwise).
  // An address not attached changes nothing.
  void detach(Address address, const String& reason = String());
  // Delivers message, stamped with from, to the endpoint at to. Returns false when nothing is
  // attached there (the message is then lost, as on a closed connection).
  bool send(Address from, Address to, Message message);
  // Sends Message::refusal with text to the client contexts of this process: a host refused
  // this process's connection for a reason a retry does not cure (its TLS, or the lack of it).
  void tellRefusal(const String& text);
  // The addresses of the in-process server contexts attached now, in the order they attached.
  std::vector<Address> servers();
  // True when an in-process server context is attached at address.
  bool isLocalServer(Address address);
  // True when a client-side endpoint standing for a client of another process (a network
  // stand-in, whose deliver encodes what it is given and keeps nothing) is attached at address.
  bool isRemoteClient(Address address);
  // Searches other processes for name on behalf of the client context at client. Answers
  // nothing when the network is off or no host serves name; otherwise the first host that
  // answers wins: a serverSide proxy for its server context is attached (or reused) and the
  // client gets Message::searchReply (channelId, flag true) from the proxy's address, through
  // which it then talks to that server as to a local one. Returns at once; any thread.
  void searchRemote(Address client, std::uint32_t channelId, const String& name);

 private:
  Hub() = default;
  struct Entry {
    Side side;
    EndpointPtr endpoint;
    bool remote;
  };
  std::mutex mutex_;
  // Guarded by mutex_.
  std::map<Address, Entry> endpoints_;
  Address nextAddress_ = 1;
};

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_TRANSPORT_H
