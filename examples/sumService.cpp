// Two example RPC services: "sum" adds the numbers a and b of its argument and answers a
// structure with a field value; "echo" answers its argument unchanged.
#include "sumService.h"

#include <string>

#include "morvel/pvData.h"

namespace {

using tarvic::lantra::ChannelRPCRequester;
using tarvic::morvel::PVScalar;
using tarvic::morvel::PVStructurePtr;
using tarvic::morvel::Status;

class SumService : public tarvic::vendral::ServiceRPC {
 public:
  void destroy() override {}

  // Answers through requestDone, at once; a missing or non-numeric operand is an error
  // status that names it.
  void request(const ChannelRPCRequester::shared_pointer& requester,
               const PVStructurePtr& argument) override {
    double operands[2];
    const char* names[2] = {"a", "b"};
    for (int i = 0; i < 2; ++i) {
      std::shared_ptr<PVScalar> field =
          argument ? argument->getSubField<PVScalar>(names[i]) : nullptr;
      if (!field) {
        requester->requestDone(Status::error(std::string("sum: missing numeric field ") + names[i]),
                               nullptr);
        return;
      }
      try {
        operands[i] = field->getAs<double>();
      } catch (const std::exception&) {
        requester->requestDone(
            Status::error(std::string("sum: field ") + names[i] + " is not a number"), nullptr);
        return;
      }
    }
    PVStructurePtr response =
        tarvic::morvel::StructureBuilder().add("value", tarvic::morvel::pvDouble).create();
    response->getSubField<tarvic::morvel::PVDouble>("value")->put(operands[0] + operands[1]);
    requester->requestDone(Status::Ok, response);
  }
};

class EchoService : public tarvic::vendral::ServiceRPC {
 public:
  void destroy() override {}
  void request(const ChannelRPCRequester::shared_pointer& requester,
               const PVStructurePtr& argument) override {
    requester->requestDone(Status::Ok, argument);
  }
};

}  // namespace

namespace examples {

std::shared_ptr<tarvic::vendral::ServiceRPC> makeSumService() {
  return std::make_shared<SumService>();
}

std::shared_ptr<tarvic::vendral::ServiceRPC> makeEchoService() {
  return std::make_shared<EchoService>();
}

}  // namespace examples
