// ClientFactory starts and stops the client side of the channel-protocol library: the client
// provider "lantra", which reaches the server contexts that serve in this process.
// The client provider's createChannel answers channelCreated with Status::Ok at once and then
// searches in the background, retrying with a growing pause, until a server finds the name;
// it then reports channelStateChange CONNECTED, DISCONNECTED when the server stops serving
// the channel, and CONNECTED again when it comes back.
// Ownership: the registry holds the client provider between start() and stop().
// Threads: start and stop from any thread; call-backs arrive on the client's own thread.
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
