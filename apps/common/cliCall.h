// One bounded RPC call by channel name through the client provider "lantra", for the
// command-line client and the rpcCall tool: the whole call (search, connect, answer) ends
// within the time-out, and the outcome says which way it ended without parsing texts.
// It is one EZChannelRPC, used once: connect, one request bounded by what is left of the
// time-out, and destroy.
// Ownership: the call destroys its channel before it returns; call-backs that come later go
// to a requester the library still holds and change nothing.
// Threads: blocks the calling thread; call from any thread but the lantra client's. A request
// to a service of this process is made on a thread of its own, which a service that blocks
// keeps after the call has returned.
#ifndef VENDRAL_CLICALL_H
#define VENDRAL_CLICALL_H

#include <functional>
#include <string>

#include "morvel/pvData.h"

namespace tarvic {
namespace vendral {
namespace cli {

struct CallResult {
  enum Outcome {
    answered,        // the service answered with success
    errorStatus,     // the service (or its server) answered with an error status
    notFound,        // no server found the channel in time
    timedOut,        // connected, but no answer in time
    connectionLost,  // the server went away during the call (its host's reason, when given)
    interrupted,     // the caller gave up (interrupted() said so)
    notSent          // this process refused to send the request (too large, not encodable)
  };
  Outcome outcome = notFound;
  tarvic::morvel::PVStructurePtr response;
  std::string message;  // for people: what went wrong, or the status message of a warning
};

// Calls channel with argument; timeOut in seconds bounds the whole call. interrupted, when
// given, is asked about every 50 ms on the calling thread. Starts the client provider if it is not
// running.
CallResult callService(const std::string& channel, const tarvic::morvel::PVStructurePtr& argument,
                       double timeOut,
                       const std::function<bool()>& interrupted = std::function<bool()>());

// True for a message that says the host would not serve this client: "access denied" by its
// access rules, or a TLS failure (those messages start with "TLS").
bool isRefusal(const std::string& message);

}  // namespace cli
}  // namespace vendral
}  // namespace tarvic

#endif  // VENDRAL_CLICALL_H
