// Placeholder until the server side counts what it serves.
#include "lantra/serverStats.h"

namespace tarvic {
namespace lantra {

std::vector<ServerChannelStats> getServerStats() {
  return {};
}

}  // namespace lantra
}  // namespace tarvic
