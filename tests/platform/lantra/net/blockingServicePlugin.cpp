// A plug-in for the blocked-pool test: publishes "pool.block", whose request says
// "block started" on standard output, holds its serving thread for the seconds its argument's
// value names, and then answers the argument unchanged.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "morvel/pvData.h"
#include "pv/service.h"
#include "pv/vendralExport.h"

namespace {

class BlockingService : public tarvic::vendral::ServiceRPC {
 public:
  void destroy() override {}
  void request(const tarvic::lantra::ChannelRPCRequester::shared_pointer& requester,
               const tarvic::morvel::PVStructurePtr& argument) override {
    auto value = argument ? argument->getSubField<tarvic::morvel::PVString>("value") : nullptr;
    const double seconds = value ? std::atof(value->get().c_str()) : 0;
    std::printf("block started\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    requester->requestDone(tarvic::morvel::Status::Ok, argument);
  }
};

void blockingServiceRegister() {
  static auto block = std::make_shared<tarvic::vendral::ServiceChannelRPC>(
      "pool.block", std::make_shared<BlockingService>());
  (void)block;
}

}  // namespace

extern "C" {
VENDRAL_API void (*pvar_func_blockingServiceRegister)(void) = blockingServiceRegister;
}
