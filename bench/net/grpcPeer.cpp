// gRPC C++: a unary call to the synchronous server, as gRPC's guides show first, without
// credentials. Each client has its own channel with a subchannel pool of its own, so that the
// clients of a process do not share one connection.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <memory>

#include "answer.grpc.pb.h"
#include "peer.h"

namespace netbench {

namespace {

class AnswerService final : public Answer::Service {
 public:
  AnswerService() : answers_(kMaxAnswerBytes, 7) {}
  grpc::Status Call(grpc::ServerContext*, const Payload* request, Payload* answer) override {
    const std::size_t bytes =
        std::min(answerBytesOf(request->data().data(), request->data().size()), kMaxAnswerBytes);
    answer->set_data(answers_.data(), bytes);
    return grpc::Status::OK;
  }

 private:
  const std::string answers_;
};

std::string serve() {
  // Served until the process ends.
  static AnswerService* const service = new AnswerService;
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service);
  builder.SetMaxReceiveMessageSize(int(kMaxAnswerBytes) * 2);
  builder.SetMaxSendMessageSize(int(kMaxAnswerBytes) * 2);
  static grpc::Server* const server = builder.BuildAndStart().release();
  return server && port > 0 ? listenAddress(port) : std::string();
}

RoundTrip connect(const std::string& address, std::size_t answerBytes) {
  grpc::ChannelArguments arguments;
  arguments.SetInt("grpc.use_local_subchannel_pool", 1);
  arguments.SetMaxReceiveMessageSize(int(kMaxAnswerBytes) * 2);
  std::shared_ptr<grpc::Channel> channel =
      grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), arguments);
  std::shared_ptr<Answer::Stub> stub = Answer::NewStub(channel);
  auto request = std::make_shared<Payload>();
  const std::vector<char> bytes = makeRequest(answerBytes);
  request->set_data(bytes.data(), bytes.size());
  return [stub, request]() -> std::size_t {
    grpc::ClientContext context;
    Payload answer;
    return stub->Call(&context, *request, &answer).ok() ? answer.data().size() : 0;
  };
}

}  // namespace

Peer grpcPeer() {
  return {"grpc", "gRPC unary", serve, connect};
}

}  // namespace netbench
