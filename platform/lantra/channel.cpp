/*
 * Defines the printable connection state names; their order must match the ConnectionState values.
 */
#include "lantra/channel.h"

namespace tarvic {
namespace lantra {

const char* const Channel::ConnectionStateNames[4] = {"NEVER_CONNECTED", "CONNECTED",
                                                      "DISCONNECTED", "DESTROYED"};

}  // namespace lantra
}  // namespace tarvic
