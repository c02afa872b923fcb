// The in-process road of a request: a client and a server context of one process meet here,
// so that a request runs through the server side on the caller's thread and its answer
// reaches the client's requester on the thread that answers, with no thread hand-off.
// Values still cross as copies: the client copies the argument, the server the response.
// Over the network the same request object is reached through Messages instead.
// Ownership: the server context makes one DirectRPC per request object and hands it to the
// client in Message::rpcConnected; the client's request proxy holds it while connected. The
// DirectRPC only watches the DirectAnswer, so neither keeps the other alive.
// Threads: every operation from any thread; no lock of either side is held while user code
// runs, except what the user's own objects take.
#ifndef LANTRA_DIRECTROAD_H
#define LANTRA_DIRECTROAD_H

#include <memory>

#include "lantra/channel.h"

namespace tarvic {
namespace lantra {

// The client's end: where the answers to direct requests go.
class DirectAnswer {
 public:
  virtual ~DirectAnswer() = default;
  // The answer to one request made through DirectRPC::request, called once per request
  // (unless cancelPending took it) on the thread that answers; response is the client's own.
  virtual void directAnswer(const Status& status, const PVStructurePtr& response) = 0;
};

// The server's end of one request object.
class DirectRPC {
 public:
  virtual ~DirectRPC() = default;
  // Names the client's end, where every answer goes: called once, before the first request
  // (so that a request passes no reference of its own, which would count references).
  virtual void attach(const std::weak_ptr<DirectAnswer>& answer) = 0;
  // Hands argument (the server's own copy) to the request object on the calling thread; the
  // answer goes to the attached end, perhaps before this returns. On a request object that
  // has had its last request, or that the server let go, the answer comes at once with a
  // failure. caller is the attached end, which lives at least as long as the call: an answer
  // given inside the call then reaches it without reference counts.
  virtual void request(const PVStructurePtr& argument, bool lastRequest, DirectAnswer& caller) = 0;
  // Ends the requests still unanswered, for a client whose connection is lost: returns how
  // many; their answers, should they come later, are dropped.
  virtual int cancelPending() = 0;
};
typedef std::shared_ptr<DirectRPC> DirectRPCPtr;

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_DIRECTROAD_H
