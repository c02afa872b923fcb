// The network's side of the hub's remote search (see Hub::searchRemote).
// Threads: any.
#ifndef LANTRA_NETSEARCH_H
#define LANTRA_NETSEARCH_H

#include <cstdint>

#include "transport.h"

namespace tarvic {
namespace lantra {

void netSearchRemote(Address client, std::uint32_t channelId, const String& name);

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_NETSEARCH_H
