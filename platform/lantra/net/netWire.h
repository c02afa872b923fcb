// The wire format of the TCP transport and of the search datagrams: encoding and checked
// decoding, with no sockets (docs/protocol.md describes the bytes).
// A frame is a header (size, version, kind, reserved) and a body; hub Messages travel in
// message frames. Decoding never trusts a length: each is checked against what is left of
// the frame, and against the limits, before anything is allocated.
// Threads: the functions keep no state; a FrameReader belongs to one connection.
#ifndef LANTRA_NETWIRE_H
#define LANTRA_NETWIRE_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "transport.h"

namespace tarvic {
namespace lantra {

namespace wire {

const std::uint8_t kVersion = 1;
const std::size_t kHeaderBytes = 8;
const std::uint32_t kHelloMagic = 0x52544e4c;     // "LNTR" as little-endian bytes
const std::uint32_t kDatagramMagic = 0x53544e4c;  // "LNTS"

enum FrameKind : std::uint8_t {
  hello = 1,
  error = 2,
  heartbeat = 3,
  message = 4,
  search = 5,
  searchReply = 6,
  list = 7,
  listReply = 8
};

enum DatagramKind : std::uint8_t { datagramSearch = 1, datagramReply = 2 };

struct Limits {
  std::size_t maxFrameBytes = 16u << 20;
  std::size_t maxNesting = 64;
  std::size_t maxNameBytes = 255;
  std::size_t maxRequestBytes = 65536;
};

// What could be read of a refused message frame, so that its sender can be answered.
struct MessageIds {
  bool valid = false;
  Message::Kind kind = Message::search;
  Address to = 0;
  Address from = 0;
  std::uint32_t channelId = 0;
  std::uint32_t requestId = 0;
};

// Input that breaks the format or a limit. fatal: the connection cannot go on (the stream
// has lost its framing, or the peer speaks another version); otherwise only the frame is
// refused.
class WireError : public std::runtime_error {
 public:
  WireError(const std::string& what, bool fatal, const MessageIds& ids = MessageIds())
      : std::runtime_error(what), fatal(fatal), ids(ids) {}
  bool fatal;
  MessageIds ids;
};

struct Hello {
  std::uint32_t heartbeatMs = 0;
  std::string software;
};

struct SearchFrame {
  std::uint32_t searchId = 0;
  std::string name;
};

struct SearchReplyFrame {
  std::uint32_t searchId = 0;
  bool found = false;
  std::uint64_t serverId = 0;
};

struct ListReplyFrame {
  std::uint32_t listId = 0;
  std::vector<std::string> names;
};

// One decoded frame; only the part its kind names is filled in.
struct Frame {
  FrameKind kind = heartbeat;
  Hello hello;
  std::string errorText;
  Message message;
  Address to = 0;  // message frames: the receiving side's address
  SearchFrame search;
  SearchReplyFrame searchReply;
  std::uint32_t listId = 0;
  ListReplyFrame listReply;
};

std::vector<std::uint8_t> encodeHello(const Hello& hello);
std::vector<std::uint8_t> encodeError(const std::string& text);
std::vector<std::uint8_t> encodeHeartbeat();
// Throws std::invalid_argument for a kind that does not travel between processes, and
// std::runtime_error when the frame would exceed maxFrameBytes.
std::vector<std::uint8_t> encodeMessage(Address to, const Message& message,
                                        std::size_t maxFrameBytes);
std::vector<std::uint8_t> encodeSearch(const SearchFrame& search);
std::vector<std::uint8_t> encodeSearchReply(const SearchReplyFrame& reply);
std::vector<std::uint8_t> encodeList(std::uint32_t listId);
std::vector<std::uint8_t> encodeListReply(const ListReplyFrame& reply, std::size_t maxFrameBytes);

// The size a header announces, after checking version and limit (WireError, fatal).
std::size_t frameSize(const std::uint8_t* header, const Limits& limits);
// Decodes one whole frame (header included). Throws WireError.
Frame decodeFrame(const std::uint8_t* data, std::size_t size, const Limits& limits);

// Checks a self-described structure (as morvel writes it) against the nesting and name
// limits without building it; throws WireError naming the limit.
void checkStructure(const std::uint8_t* data, std::size_t size, const Limits& limits);

struct SearchDatagram {
  std::uint64_t nonce = 0;  // the searching process's, so that it ignores its own
  std::uint32_t searchId = 0;
  std::string name;
};
struct ReplyDatagram {
  std::uint64_t nonce = 0;  // echoed from the search
  std::uint32_t searchId = 0;
  std::uint64_t serverId = 0;
  std::uint16_t port = 0;
  std::string address;
};

// Version 2: many names in one datagram, answered by one datagram per host. A search is
// padded with zero bytes so that an answer to every name it carries fits in its own size:
// a host never sends back more bytes than a search brought.
const std::uint8_t kSearchVersion2 = 2;
// The largest search a client sends: the payload of one Ethernet frame, never fragmented.
const std::size_t kMaxSearchBytes = 1472;
// The address field of a reply is at most this long.
const std::size_t kMaxReplyAddressBytes = 64;
struct SearchEntry {
  std::uint32_t searchId = 0;
  std::string name;
};
struct SearchBatch {
  std::uint64_t nonce = 0;
  std::vector<SearchEntry> entries;
  std::size_t padding = 0;  // zero bytes after the entries
};
struct ReplyEntry {
  std::uint32_t searchId = 0;
  std::uint64_t serverId = 0;
};
struct ReplyBatch {
  std::uint64_t nonce = 0;
  std::uint16_t port = 0;
  std::string address;
  std::vector<ReplyEntry> entries;
};
// Bytes of a search batch without padding, and of a reply batch, for these contents.
std::size_t searchBatchBytes(const std::vector<SearchEntry>& entries);
std::size_t searchEntryBytes(const std::string& name);
std::size_t replyBatchBytes(std::size_t addressBytes, std::size_t entries);
const std::size_t kReplyEntryBytes = 12;
// The padding a search with these entries needs so that any host can answer all of them.
std::size_t searchPaddingFor(const std::vector<SearchEntry>& entries);

std::vector<std::uint8_t> encodeSearchBatch(const SearchBatch& search);
std::vector<std::uint8_t> encodeReplyBatch(const ReplyBatch& reply);
SearchBatch decodeSearchBatch(const std::uint8_t* data, std::size_t size, const Limits& limits);
ReplyBatch decodeReplyBatch(const std::uint8_t* data, std::size_t size);

// The version of one of our datagrams (1 or 2), or 0 when it is not one of ours.
std::uint8_t datagramVersion(const std::uint8_t* data, std::size_t size);

std::vector<std::uint8_t> encodeSearchDatagram(const SearchDatagram& search);
std::vector<std::uint8_t> encodeReplyDatagram(const ReplyDatagram& reply);
// The kind of a datagram of either version, or 0 when it is not one of ours. Decoders
// throw WireError.
std::uint8_t datagramKind(const std::uint8_t* data, std::size_t size);
SearchDatagram decodeSearchDatagram(const std::uint8_t* data, std::size_t size,
                                    const Limits& limits);
ReplyDatagram decodeReplyDatagram(const std::uint8_t* data, std::size_t size);

}  // namespace wire

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_NETWIRE_H
