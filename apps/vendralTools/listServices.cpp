// The operator view, a plug-in command pair for the dravsh host:
//   listServices   the names published on "pvService", whether and where it is served, their
//                  open channels, calls, errors and last error
//   listLocal      the same for the names registered with the "local" provider's server
// A name listed twice is marked with the listing that answers. Listing only reads: no record
// or provider is asked for anything but its name.
#include "listServices.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "channelProviderLocalRegister.h"
#include "dravsh/dravsh.h"
#include "lantra/channelAccess.h"
#include "pv/channelProviderLocal.h"
#include "pv/pvServiceProvider.h"
#include "pv/vendralExport.h"

namespace tarvic {
namespace vendral {
namespace cli {

using lantra::ListenAddress;
using lantra::ServerChannelStats;

std::vector<ListedName> groupByName(
    const std::vector<std::pair<std::string, std::uint64_t>>& listings) {
  std::vector<ListedName> names;
  std::map<std::string, std::size_t> index;
  for (const auto& listing : listings) {
    auto found = index.find(listing.first);
    if (found == index.end()) {
      index.emplace(listing.first, names.size());
      ListedName name;
      name.name = listing.first;
      name.listings.push_back(listing.second);
      names.push_back(std::move(name));
    } else {
      names[found->second].listings.push_back(listing.second);
    }
  }
  return names;
}

std::string whereServed(const ListenAddress& address) {
  if (address.port == 0)
    return "in process";
  std::string host = address.address;
  if (host.find(':') != std::string::npos)
    host = "[" + host + "]";
  return host + ":" + std::to_string(address.port);
}

namespace {

// "once", or "2 times, #1 answers (not #4)".
std::string listingText(const std::vector<std::uint64_t>& listings) {
  if (listings.size() <= 1)
    return "once";
  std::string text = std::to_string(listings.size()) + " times, #" +
                     std::to_string(listings.front()) + " answers (not";
  for (std::size_t i = 1; i < listings.size(); ++i)
    text += (i == 1 ? " #" : ", #") + std::to_string(listings[i]);
  return text + ")";
}

const ServerChannelStats* statsOf(const ServiceView& view, const std::string& name) {
  for (const ServerChannelStats& stats : view.stats) {
    if (stats.providerName == view.providerName && stats.channelName == name)
      return &stats;
  }
  return nullptr;
}

}  // namespace

std::vector<std::string> formatView(const ServiceView& view) {
  typedef std::vector<std::string> Row;
  std::vector<Row> rows;
  rows.push_back(
      {"NAME", "SERVED", "WHERE", "CHANNELS", "CALLS", "ERRORS", view.listedAs, "LAST ERROR"});
  const std::string where = view.served ? whereServed(view.address) : "-";
  for (const ListedName& name : view.names) {
    const ServerChannelStats* stats = statsOf(view, name.name);
    std::uint64_t open =
        name.openChannelsKnown ? name.openChannels : (stats ? stats->openChannels : 0);
    std::uint64_t calls = stats ? stats->calls : 0;
    std::uint64_t errors =
        stats ? stats->errorStatus + stats->exceptions + stats->transportFailures : 0;
    std::string lastError = stats && !stats->lastError.empty() ? stats->lastError : "-";
    rows.push_back({name.name, view.served ? "yes" : "no", where, std::to_string(open),
                    std::to_string(calls), std::to_string(errors), listingText(name.listings),
                    lastError});
  }
  // Every column but the last is padded to its widest entry.
  std::vector<std::size_t> width(rows.front().size(), 0);
  for (const Row& row : rows) {
    for (std::size_t i = 0; i + 1 < row.size(); ++i)
      width[i] = std::max(width[i], row[i].size());
  }
  std::vector<std::string> lines;
  for (const Row& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size())
        line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    lines.push_back(line);
  }
  return lines;
}

}  // namespace cli
}  // namespace vendral
}  // namespace tarvic

namespace {

using tarvic::vendral::ChannelProviderLocal;
using tarvic::vendral::PVServiceProvider;
using tarvic::vendral::cli::formatView;
using tarvic::vendral::cli::ServiceView;

void printLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines)
    std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void listServices(const dravshArgBuf* /*args*/) {
  std::shared_ptr<PVServiceProvider> provider = PVServiceProvider::getPVServiceProvider();
  ServiceView view;
  view.providerName = provider->getProviderName();
  view.listedAs = "PUBLISHED";
  view.served = tarvic::lantra::getChannelAccess()->getProvider(view.providerName) == provider;
  view.address = tarvic::lantra::getListenAddress();
  view.stats = tarvic::lantra::getServerStats();

  std::vector<tarvic::vendral::ServiceRecordInfo> records = provider->listRecords();
  std::vector<std::pair<std::string, std::uint64_t>> listings;
  for (const auto& record : records)
    listings.emplace_back(record.name, record.listing);
  view.names = tarvic::vendral::cli::groupByName(listings);
  // The record's own count is exact: its channels leave it as they are destroyed. Only the
  // listing that answers has channels of this name made from now on, but an earlier one
  // withdrawn may have left some open, so all listings of the name count.
  for (auto& name : view.names) {
    name.openChannelsKnown = true;
    for (const auto& record : records) {
      if (record.name == name.name)
        name.openChannels += record.openChannels;
    }
  }
  if (view.names.empty()) {
    std::printf("no names are published on \"%s\"\n", view.providerName.c_str());
    std::fflush(stdout);
    return;
  }
  printLines(formatView(view));
}

void listLocal(const dravshArgBuf* /*args*/) {
  // Each start of the local server makes a new provider, so there is a table to show only
  // while the running server serves its own; the server thread offers it shortly after the
  // start command has returned.
  bool started = false;
  auto provider = std::dynamic_pointer_cast<ChannelProviderLocal>(
      tarvic::vendral::channelProviderLocalServed(&started));
  if (!provider) {
    std::printf(started ? "\"local\" is starting\n"
                        : "\"local\" is not served (startChannelProviderLocal starts it)\n");
    std::fflush(stdout);
    return;
  }
  ServiceView view;
  view.providerName = provider->getProviderName();
  view.listedAs = "REGISTERED";
  view.served = true;
  view.address = tarvic::lantra::getListenAddress();
  view.stats = tarvic::lantra::getServerStats();
  std::vector<std::pair<std::string, std::uint64_t>> listings;
  std::uint64_t number = 0;
  for (const auto& entry : provider->listRegistrations())
    listings.emplace_back(entry.channelName, ++number);
  view.names = tarvic::vendral::cli::groupByName(listings);
  if (view.names.empty()) {
    std::printf("no names are registered with \"%s\"\n", view.providerName.c_str());
    std::fflush(stdout);
    return;
  }
  printLines(formatView(view));
}

const dravshFuncDef listServicesFuncDef = {"listServices", 0, nullptr};
const dravshFuncDef listLocalFuncDef = {"listLocal", 0, nullptr};

void listServicesRegister() {
  static int firstTime = 1;
  if (firstTime) {
    firstTime = 0;
    dravshRegister(&listServicesFuncDef, listServices);
    dravshDescribe("listServices",
                   "lists the names published on \"pvService\": served or not and where, open "
                   "channels, calls, errors and the last error; a name published twice shows "
                   "which publication answers");
    dravshRegister(&listLocalFuncDef, listLocal);
    dravshDescribe("listLocal",
                   "lists the names registered with the \"local\" provider's server, as "
                   "listServices does for \"pvService\"");
  }
}

}  // namespace

// The host's loader calls the registrar held by every pvar_func_ symbol.
extern "C" {
VENDRAL_API void (*pvar_func_listServicesRegister)(void) = listServicesRegister;
}
