// ClientFactory starts and stops the client side of the channel-protocol library: the client
// provider "lantra", which reaches the server contexts that serve in this process.
// The client provider's createChannel answers channelCreated with Status::Ok at once and then
// searches in the background until a server finds the name: first the server contexts of this
// process, then other processes, again and again with a jittered pause that grows from 10 ms
// to 1 s. It then reports channelStateChange CONNECTED, DISCONNECTED at once when the server
// stops serving the channel or goes away (its pending requests end first, with a FATAL
// status naming the cause), and CONNECTED again when it is found again; request objects are
// then made again on the new server.
// Ownership: the registry holds the client provider between start() and stop().
// Threads: start and stop from any thread; call-backs arrive on the client's own thread,
// except requestDone from a server of this process, which comes on the thread that answers
// (inside request when the service answers at once).
#ifndef LANTRA_CLIENTFACTORY_H
#define LANTRA_CLIENTFACTORY_H

namespace tarvic {
namespace lantra {

class ClientFactory {
 public:
  // Registers the client provider "lantra"; a second start before stop does nothing.
  static void start();
  // Withdraws it, disconnects its channels and forgets them without further call-backs (their
  // state becomes DESTROYED), and ends its thread; without start, nothing. start() after
  // stop() starts a new client. Safe in an exit hook while server contexts still serve.
  static void stop();
};

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_CLIENTFACTORY_H
