// Fuzz target of the network's frame decoder. The first byte picks the default limits or
// small ones and whether the rest is one frame or a stream of frames, read as a connection
// reads them (a header, the size it announces, the frame; a fatal refusal ends the stream).
// Every frame is either refused with a WireError, or encoded again gives back its own bytes
// (but for the header's reserved bytes) and decodes again to an equal frame.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzzCheck.h"
#include "morvel/pvData.h"
#include "netWire.h"

namespace {

using namespace tarvic::lantra;

bool sameData(const PVStructurePtr& a, const PVStructurePtr& b) {
  return a == nullptr ? b == nullptr : b != nullptr && *a == *b;
}

bool sameFrame(const wire::Frame& a, const wire::Frame& b) {
  if (a.kind != b.kind)
    return false;
  switch (a.kind) {
    case wire::hello:
      return a.hello.heartbeatMs == b.hello.heartbeatMs && a.hello.software == b.hello.software;
    case wire::error:
      return a.errorText == b.errorText;
    case wire::heartbeat:
      return true;
    case wire::message: {
      const Message& x = a.message;
      const Message& y = b.message;
      return a.to == b.to && x.kind == y.kind && x.from == y.from && x.channelId == y.channelId &&
             x.requestId == y.requestId && x.name == y.name && x.text == y.text &&
             x.priority == y.priority && x.flag == y.flag && x.messageType == y.messageType &&
             x.status == y.status && sameData(x.data, y.data);
    }
    case wire::search:
      return a.search.searchId == b.search.searchId && a.search.name == b.search.name;
    case wire::searchReply:
      return a.searchReply.searchId == b.searchReply.searchId &&
             a.searchReply.found == b.searchReply.found &&
             a.searchReply.serverId == b.searchReply.serverId;
    case wire::list:
      return a.listId == b.listId;
    case wire::listReply:
      return a.listReply.listId == b.listReply.listId && a.listReply.names == b.listReply.names;
  }
  return false;
}

std::vector<uint8_t> encode(const wire::Frame& frame, const wire::Limits& limits) {
  switch (frame.kind) {
    case wire::hello:
      return wire::encodeHello(frame.hello);
    case wire::error:
      return wire::encodeError(frame.errorText);
    case wire::heartbeat:
      return wire::encodeHeartbeat();
    case wire::message:
      return wire::encodeMessage(frame.to, frame.message, limits.maxFrameBytes);
    case wire::search:
      return wire::encodeSearch(frame.search);
    case wire::searchReply:
      return wire::encodeSearchReply(frame.searchReply);
    case wire::list:
      return wire::encodeList(frame.listId);
    case wire::listReply:
      return wire::encodeListReply(frame.listReply, limits.maxFrameBytes);
  }
  FUZZ_CHECK(false);
  return {};
}

// Returns false when the refusal is fatal (the stream cannot go on).
bool checkOneFrame(const uint8_t* data, size_t size, const wire::Limits& limits) {
  wire::Frame frame;
  try {
    frame = wire::decodeFrame(data, size, limits);
  } catch (const wire::WireError& e) {
    FUZZ_CHECK(e.what()[0] != '\0');
    return !e.fatal;
  }
  FUZZ_CHECK(size >= wire::kHeaderBytes && size <= limits.maxFrameBytes);
  FUZZ_CHECK(wire::frameSize(data, limits) == size);
  const std::vector<uint8_t> written = encode(frame, limits);
  // An error text is cut to 1024 bytes when written, so only shorter ones come back whole.
  if (frame.kind != wire::error || frame.errorText.size() <= 1024) {
    FUZZ_CHECK(written.size() == size);
    for (size_t i = 0; i < size; ++i)
      FUZZ_CHECK(written[i] == data[i] || i == 6 || i == 7);
  }
  wire::Frame again = wire::decodeFrame(written.data(), written.size(), limits);
  if (frame.kind == wire::error && frame.errorText.size() > 1024)
    FUZZ_CHECK(again.errorText == frame.errorText.substr(0, 1024));
  else
    FUZZ_CHECK(sameFrame(frame, again));
  return true;
}

void checkStream(const uint8_t* data, size_t size, const wire::Limits& limits) {
  size_t position = 0;
  while (size - position >= wire::kHeaderBytes) {
    size_t frameSize;
    try {
      frameSize = wire::frameSize(data + position, limits);
    } catch (const wire::WireError& e) {
      FUZZ_CHECK(e.fatal);
      return;
    }
    FUZZ_CHECK(frameSize >= wire::kHeaderBytes && frameSize <= limits.maxFrameBytes);
    if (frameSize > size - position)
      return;  // the rest of the frame has not come yet
    if (!checkOneFrame(data + position, frameSize, limits))
      return;
    position += frameSize;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  wire::Limits limits;
  if (data[0] & 2) {
    limits.maxFrameBytes = 64 + ((data[0] >> 2) & 3) * 256;
    limits.maxNesting = 1 + ((data[0] >> 4) & 3);
    limits.maxNameBytes = 4 + ((data[0] >> 6) & 3) * 8;
    limits.maxRequestBytes = 16;
  }
  if (data[0] & 1)
    checkStream(data + 1, size - 1, limits);
  else
    checkOneFrame(data + 1, size - 1, limits);
  return 0;
}
