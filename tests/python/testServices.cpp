// Services for the Python tests, as a plug-in that the tests load with vendral.load:
// "slow" answers its argument after `delay` seconds from a thread of its own, leaving the
// serving thread free; "fatal" answers a FATAL status, as a broken road does; "nothing"
// answers success without a structure.
#include <chrono>
#include <memory>
#include <thread>

#include "morvel/pvData.h"
#include "pv/service.h"
#include "pv/vendralExport.h"

namespace {

using tarvic::lantra::ChannelRPCRequester;
using tarvic::morvel::PVScalar;
using tarvic::morvel::PVStructurePtr;
using tarvic::morvel::Status;

class SlowService : public tarvic::vendral::ServiceRPC {
 public:
  void destroy() override {}
  void request(const ChannelRPCRequester::shared_pointer& requester,
               const PVStructurePtr& argument) override {
    auto field = argument ? argument->getSubField<PVScalar>("delay") : nullptr;
    const double delay = field ? field->getAs<double>() : 1.0;
    std::thread([requester, argument, delay] {
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      requester->requestDone(Status::Ok, argument);
    }).detach();
  }
};

class FixedService : public tarvic::vendral::ServiceRPC {
 public:
  explicit FixedService(Status status) : status(status) {}
  void destroy() override {}
  void request(const ChannelRPCRequester::shared_pointer& requester,
               const PVStructurePtr&) override {
    requester->requestDone(status, nullptr);
  }

 private:
  const Status status;
};

void pyTestServicesRegister() {
  static auto slow =
      std::make_shared<tarvic::vendral::ServiceChannelRPC>("slow", std::make_shared<SlowService>());
  static auto fatal = std::make_shared<tarvic::vendral::ServiceChannelRPC>(
      "fatal", std::make_shared<FixedService>(
                   Status(Status::STATUSTYPE_FATAL, "fatal: the road is broken")));
  static auto nothing = std::make_shared<tarvic::vendral::ServiceChannelRPC>(
      "nothing", std::make_shared<FixedService>(Status::Ok));
  (void)slow;
  (void)fatal;
  (void)nothing;
}

}  // namespace

extern "C" {
VENDRAL_API void (*pvar_func_pyTestServicesRegister)(void) = pyTestServicesRegister;
}
