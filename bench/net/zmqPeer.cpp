// ZeroMQ through cppzmq: REQ clients to a REP socket, and DEALER clients to a ROUTER socket;
// each server socket is served by one thread, answering from a buffer made once (ZeroMQ
// copies it into its message). A client process's sockets share one context.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>
#include <zmq.hpp>

#include "peer.h"

namespace netbench {

namespace {

// Runs blocking round trips over two ZeroMQ socket pairs, REQ to REP and DEALER to ROUTER, with
// all sockets drawn from one shared context. Each serve function binds its socket, moves the work
// to a detached thread and returns the address that connectAs later dials. The two client kinds
// differ only in socket type, while the servers differ in framing, since a ROUTER must handle an
// identity frame.
zmq::context_t& context() {
  // Never destroyed: sockets of detached threads may outlive main.
  static zmq::context_t* const shared = new zmq::context_t(1);
  return *shared;
}

std::string bound(zmq::socket_t& socket) {
  // The wildcard lets the system pick a free port, so the real one has to be read back from
  // last_endpoint.
  socket.bind("tcp://127.0.0.1:*");
  const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
  return listenAddress(portOf(endpoint));
}

std::string serveRep() {
  auto socket = std::make_shared<zmq::socket_t>(context(), zmq::socket_type::rep);
  const std::string address = bound(*socket);
  // The captured pointer keeps the socket alive after serveRep returns; from then on only this
  // thread uses it, as ZeroMQ sockets are not thread-safe.
  std::thread([socket] {
    const std::vector<char> answers(kMaxAnswerBytes, 7);
    zmq::message_t request;
    while (socket->recv(request, zmq::recv_flags::none)) {
      // Clamping keeps the send inside answers; a larger request gets kMaxAnswerBytes bytes.
      const std::size_t bytes =
          std::min(answerBytesOf(request.data(), request.size()), kMaxAnswerBytes);
      socket->send(zmq::buffer(answers.data(), bytes), zmq::send_flags::none);
    }
  }).detach();
  return address;
}

std::string serveRouter() {
  auto socket = std::make_shared<zmq::socket_t>(context(), zmq::socket_type::router);
  const std::string address = bound(*socket);
  std::thread([socket] {
    const std::vector<char> answers(kMaxAnswerBytes, 7);
    zmq::message_t identity, request;
    // ROUTER puts the sender's identity before the DEALER's single frame, so each request is
    // exactly two receives.
    while (socket->recv(identity, zmq::recv_flags::none) &&
           socket->recv(request, zmq::recv_flags::none)) {
      const std::size_t bytes =
          std::min(answerBytesOf(request.data(), request.size()), kMaxAnswerBytes);
      // The identity goes first to route the reply; ROUTER strips it, so the client receives one
      // frame.
      socket->send(identity, zmq::send_flags::sndmore);
      socket->send(zmq::buffer(answers.data(), bytes), zmq::send_flags::none);
    }
  }).detach();
  return address;
}

RoundTrip connectAs(zmq::socket_type type, const std::string& address, std::size_t answerBytes) {
  auto socket = std::make_shared<zmq::socket_t>(context(), type);
  // With no linger, closing the socket discards unsent messages.
  socket->set(zmq::sockopt::linger, 0);
  socket->connect("tcp://" + address);
  auto request = std::make_shared<const std::vector<char>>(makeRequest(answerBytes));
  auto answer = std::make_shared<zmq::message_t>();
  return [socket, request, answer]() -> std::size_t {
    // One send is paired with one receive, the strict alternation REQ demands.
    if (!socket->send(zmq::buffer(*request), zmq::send_flags::none) ||
        !socket->recv(*answer, zmq::recv_flags::none))
      return 0;
    return answer->size();
  };
}

RoundTrip connectReq(const std::string& address, std::size_t answerBytes) {
  return connectAs(zmq::socket_type::req, address, answerBytes);
}

RoundTrip connectDealer(const std::string& address, std::size_t answerBytes) {
  return connectAs(zmq::socket_type::dealer, address, answerBytes);
}

}  // namespace

Peer zmqReqPeer() {
  return {"zmq-req", "ZeroMQ REQ/REP", serveRep, connectReq};
}
Peer zmqDealerPeer() {
  return {"zmq-dealer", "ZeroMQ DEALER/ROUTER", serveRouter, connectDealer};
}

}  // namespace netbench
