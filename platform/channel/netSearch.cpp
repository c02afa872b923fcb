#include "netSearch.h"

namespace tarvic {
namespace lantra {

// Until the network serves, no other process is ever found.
void netSearchRemote(Address, std::uint32_t, const String&) {}

}  // namespace lantra
}  // namespace tarvic
