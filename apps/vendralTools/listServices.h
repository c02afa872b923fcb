// The operator view of the tools plug-in: what the host publishes and serves, one line per
// name, for the commands listServices ("pvService") and listLocal ("local").
// The table is built from plain values, so that it can be made without a running host.
// Ownership: values only. Threads: any thread; the commands run on the shell's thread.
#ifndef VENDRALTOOLS_LISTSERVICES_H
#define VENDRALTOOLS_LISTSERVICES_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "lantra/network.h"
#include "lantra/serverStats.h"

namespace tarvic {
namespace vendral {
namespace cli {

// One name as a provider lists it.
struct ListedName {
  std::string name;
  // The numbers of the listings under this name in look-up order; the first answers.
  std::vector<std::uint64_t> listings;
  // Open channels as the provider counts them; when not known, the server's count is shown.
  bool openChannelsKnown = false;
  std::uint64_t openChannels = 0;
};

// Everything one view shows.
struct ServiceView {
  std::string providerName;  // "pvService" or "local": the server counts are looked up by it
  std::string listedAs;      // the header of the column that counts listings per name
  bool served = false;       // the provider's factory is registered now
  tarvic::lantra::ListenAddress address;
  std::vector<ListedName> names;  // in look-up order of their first listing
  std::vector<tarvic::lantra::ServerChannelStats> stats;
};

// Groups listings (name and listing number, in look-up order) by name, keeping the order in
// which each name first appears.
std::vector<ListedName> groupByName(
    const std::vector<std::pair<std::string, std::uint64_t>>& listings);

// "ADDRESS:PORT" ("[ADDRESS]:PORT" for IPv6), or "in process" while no port is listened on.
std::string whereServed(const tarvic::lantra::ListenAddress& address);

// The view as lines without line ends: a header, then one line per name with the columns
// NAME, SERVED, WHERE, CHANNELS, CALLS, ERRORS, the listing count and LAST ERROR, aligned.
std::vector<std::string> formatView(const ServiceView& view);

}  // namespace cli
}  // namespace vendral
}  // namespace tarvic

#endif  // VENDRALTOOLS_LISTSERVICES_H
