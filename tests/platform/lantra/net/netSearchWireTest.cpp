// The version-2 search datagrams without sockets: what a client sends always leaves room for
// an answer to every name in it, and each broken datagram is refused with a reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "netWire.h"

namespace {

using namespace tarvic::lantra;
typedef std::vector<std::uint8_t> Bytes;

wire::SearchBatch batchOf(std::size_t names, std::size_t nameBytes) {
  wire::SearchBatch batch;
  batch.nonce = 0x1122334455667788ull;
  // Ids run from 1, so the last entry's searchId equals the number of names. Each name is one
  // letter repeated: three names of 8 bytes are "aaaaaaaa", "bbbbbbbb" and "cccccccc".
  for (std::size_t i = 0; i < names; ++i)
    batch.entries.push_back(
        wire::SearchEntry{static_cast<std::uint32_t>(i + 1), std::string(nameBytes, 'a' + i % 26)});
  // The padding is worked out from the finished entries, so this has to follow the loop. An entry
  // added afterwards would leave it the wrong size.
  batch.padding = wire::searchPaddingFor(batch.entries);
  return batch;
}

TEST(NetSearchWire, BatchesRoundTripAndLeaveRoomForEveryAnswer) {
  for (std::size_t names : {1u, 2u, 50u, 115u}) {
    for (std::size_t nameBytes : {1u, 8u, 40u}) {
      SCOPED_TRACE(std::to_string(names) + " names of " + std::to_string(nameBytes) + " bytes");
      const wire::SearchBatch batch = batchOf(names, nameBytes);
      const Bytes bytes = wire::encodeSearchBatch(batch);
      // The worst reply carries the longest address and an answer to each name. A search at least
      // that large means the reply to it is no bigger than what was sent.
      EXPECT_GE(bytes.size(), wire::replyBatchBytes(wire::kMaxReplyAddressBytes, names));
      ASSERT_EQ(wire::datagramKind(bytes.data(), bytes.size()), wire::datagramSearch);
      ASSERT_EQ(wire::datagramVersion(bytes.data(), bytes.size()), wire::kSearchVersion2);
      const wire::SearchBatch back = wire::decodeSearchBatch(bytes.data(), bytes.size(), {});
      EXPECT_EQ(back.nonce, batch.nonce);
      EXPECT_EQ(back.padding, batch.padding);
      ASSERT_EQ(back.entries.size(), names);
      EXPECT_EQ(back.entries.back().searchId, names);
      EXPECT_EQ(back.entries.back().name, batch.entries.back().name);
    }
  }
  wire::ReplyBatch reply;
  reply.nonce = 9;
  reply.port = 7311;
  reply.address = "192.0.2.1";
  // Each pair is a searchId and then a serverId, so the second entry has to come back with
  // serverId 20.
  reply.entries = {{1, 10}, {2, 20}};
  const Bytes bytes = wire::encodeReplyBatch(reply);
  EXPECT_EQ(bytes.size(), wire::replyBatchBytes(reply.address.size(), 2));
  const wire::ReplyBatch back = wire::decodeReplyBatch(bytes.data(), bytes.size());
  EXPECT_EQ(back.port, 7311);
  EXPECT_EQ(back.address, reply.address);
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(back.entries[1].serverId, 20u);
  // The old decoders take only their own version.
  EXPECT_THROW(wire::decodeReplyDatagram(bytes.data(), bytes.size()), wire::WireError);
}

TEST(NetSearchWire, BrokenDatagramsAreRefusedWithAReason) {
  wire::Limits limits;
  // The 8-byte names of the shared search datagram pass under this limit, while the 17-byte name
  // in the table is one byte past it.
  limits.maxNameBytes = 16;
  const Bytes search = wire::encodeSearchBatch(batchOf(3, 8));
  wire::ReplyBatch replyBatch;
  replyBatch.address = "127.0.0.1";
  replyBatch.entries = {{1, 10}};
  const Bytes reply = wire::encodeReplyBatch(replyBatch);
  // Each row builds its own copy of the datagram, so damage done for one row does not reach the
  // next. The reason is a fragment looked for in the exception's text.
  const struct {
    const char* what;
    std::function<Bytes()> make;
    bool isSearch;
    const char* reason;
  } cases[] = {
      {"padding that is not zero",
       [&] {
         Bytes bytes = search;
         bytes.back() = 1;
         return bytes;
       },
       true, "padding"},
      {"more names than the bytes can hold",
       [&] {
         Bytes bytes = search;
         // Bytes 14 and 15 hold the number of names. Setting both to 0xff claims 65535 names in a
         // datagram built for three.
         bytes[14] = 0xff;
         bytes[15] = 0xff;
         return bytes;
       },
       true, "names in"},
      {"a name over the limit", [] { return wire::encodeSearchBatch(batchOf(1, 17)); }, true,
       "LANTRA_MAX_NAME_BYTES"},
      {"a truncated name", [&] { return Bytes(search.begin(), search.begin() + 58); }, true,
       "truncated"},
      {"a version-1 search to the version-2 decoder",
       [] {
         return wire::encodeSearchDatagram({1, 2, "echo"});
       },
       true, "version 2"},
      {"a reply whose count does not match its size",
       [&] {
         Bytes bytes = reply;
         // One byte too many is refused just as one too few is in the next row: a reply's size has
         // to match its count exactly.
         bytes.push_back(0);
         return bytes;
       },
       false, "answers in"},
      {"a reply cut short", [&] { return Bytes(reply.begin(), reply.end() - 1); }, false,
       "answers in"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.what);
    const Bytes bytes = row.make();
    try {
      if (row.isSearch)
        wire::decodeSearchBatch(bytes.data(), bytes.size(), limits);
      else
        wire::decodeReplyBatch(bytes.data(), bytes.size());
      // Reached when the decoder returned without throwing. An exception of another type is not
      // caught below and fails the test as well.
      ADD_FAILURE() << "not refused";
    } catch (const wire::WireError& e) {
      EXPECT_NE(std::string(e.what()).find(row.reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
