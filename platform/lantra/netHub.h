// The network's hooks for the hub: remote search, and listening once a server context of
// this process becomes reachable (see Hub::searchRemote and Hub::attach).
// Threads: any; neither is called with the hub's mutex held.
#ifndef LANTRA_NETHUB_H
#define LANTRA_NETHUB_H

#include <cstdint>

#include "transport.h"

namespace tarvic {
namespace lantra {

void netSearchRemote(Address client, std::uint32_t channelId, const String& name);
// Starts listening the first time an in-process server context attaches.
void netServerAttached();

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_NETHUB_H
