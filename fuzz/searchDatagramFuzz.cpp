// Fuzz target of the search datagrams of both versions. A datagram that is not one of ours has kind
// 0 and is ignored; one of ours is either refused with a WireError or, encoded again, gives back
// its own bytes, and its name or address keeps within the limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzzCheck.h"
#include "netWire.h"

namespace {

using namespace tarvic::lantra;

bool sameBytes(const std::vector<uint8_t>& written, const uint8_t* data, size_t size) {
  return written.size() == size && std::equal(written.begin(), written.end(), data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wire::Limits limits;
  const uint8_t kind = wire::datagramKind(data, size);
  const uint8_t version = wire::datagramVersion(data, size);
  try {
    if (kind == wire::datagramSearch && version == wire::kSearchVersion2) {
      wire::SearchBatch search = wire::decodeSearchBatch(data, size, limits);
      for (const wire::SearchEntry& entry : search.entries)
        FUZZ_CHECK(entry.name.size() <= limits.maxNameBytes);
      FUZZ_CHECK(sameBytes(wire::encodeSearchBatch(search), data, size));
    } else if (kind == wire::datagramReply && version == wire::kSearchVersion2) {
      wire::ReplyBatch reply = wire::decodeReplyBatch(data, size);
      FUZZ_CHECK(reply.address.size() <= wire::kMaxReplyAddressBytes);
      FUZZ_CHECK(sameBytes(wire::encodeReplyBatch(reply), data, size));
    } else if (kind == wire::datagramSearch) {
      wire::SearchDatagram search = wire::decodeSearchDatagram(data, size, limits);
      FUZZ_CHECK(search.name.size() <= limits.maxNameBytes);
      FUZZ_CHECK(sameBytes(wire::encodeSearchDatagram(search), data, size));
    } else if (kind == wire::datagramReply) {
      wire::ReplyDatagram reply = wire::decodeReplyDatagram(data, size);
      FUZZ_CHECK(reply.address.size() <= 64);
      FUZZ_CHECK(sameBytes(wire::encodeReplyDatagram(reply), data, size));
    } else {
      FUZZ_CHECK(kind == 0);
    }
  } catch (const wire::WireError& e) {
    FUZZ_CHECK(e.what()[0] != '\0');
  }
  return 0;
}
