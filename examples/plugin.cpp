// The example plug-in. The host loads it with `load libvendralExamples.so` and runs its one
// registrar, which publishes "sum" and "echo" on the "pvService" provider.
#include <memory>

#include "pv/service.h"
#include "pv/vendralExport.h"
#include "sumService.h"

namespace {

void vendralExamplesRegister() {
  // Function statics: loading the library again publishes nothing twice, and the handles
  // stay until the process exits.
  static auto sum =
      std::make_shared<tarvic::vendral::ServiceChannelRPC>("sum", examples::makeSumService());
  static auto echo =
      std::make_shared<tarvic::vendral::ServiceChannelRPC>("echo", examples::makeEchoService());
  (void)sum;
  (void)echo;
}

}  // namespace

// The host's loader calls the registrar held by every pvar_func_ symbol.
extern "C" {
VENDRAL_API void (*pvar_func_vendralExamplesRegister)(void) = vendralExamplesRegister;
}
