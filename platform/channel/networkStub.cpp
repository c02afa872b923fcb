// Placeholders until the TCP transport serves: no listening port, no loop to probe.
#include "lantra/network.h"
#include "lantra/serverStats.h"

namespace tarvic {
namespace lantra {

ListenAddress getListenAddress() {
  return ListenAddress();
}
void setListenObserver(ListenObserver) {}
bool pingNetworkLoop(double) {
  return true;
}
NetworkCounters getNetworkCounters() {
  return NetworkCounters();
}
std::vector<ServerChannelStats> getServerStats() {
  return {};
}

}  // namespace lantra
}  // namespace tarvic
