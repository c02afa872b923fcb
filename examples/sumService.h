// The example services, shared by the plug-in and the client program.
#ifndef EXAMPLES_SUMSERVICE_H
#define EXAMPLES_SUMSERVICE_H

#include <memory>

#include "pv/service.h"

namespace examples {

// "sum": answers {double value = a + b}, or an error status naming a missing or
// non-numeric operand.
std::shared_ptr<tarvic::vendral::ServiceRPC> makeSumService();
// "echo": answers its argument unchanged.
std::shared_ptr<tarvic::vendral::ServiceRPC> makeEchoService();

}  // namespace examples

#endif  // EXAMPLES_SUMSERVICE_H
