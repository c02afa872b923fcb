/*
 * Turns hub messages, control frames and search datagrams into bytes and back. An encoder for a
 * stream frame opens it with startFrame, appends the body and has finishFrame fill in the size;
 * decodeFrame undoes this, checking the header through frameSize before it switches on the kind.
 * Datagrams carry no size field and go through putDatagramHeader on the way out and decodeDatagram
 * on the way in. Both decoding paths turn exceptions thrown while reading a body into WireError,
 * so callers handle one error type for bad input. Each encoder and its decoder list the same
 * fields in the same order and have to change together.
 */
#include "netWire.h"

#include <utility>

#include "morvel/serialize.h"

namespace tarvic {
namespace lantra {
namespace wire {

namespace {

using morvel::DeserializeBuffer;
using morvel::SerializeBuffer;

// The hub messages that travel between processes, each with its code on the wire.
struct KindCode {
  Message::Kind kind;
  // Kept apart from the enumerator's own value, so reordering Message::Kind does not change what
  // peers read.
  std::uint8_t code;
};
// Both directions search this one table, so a kind added here can be sent and received at once,
// and codes must stay unique because the first match wins. A kind with no row, such as
// Message::search, cannot be put into a message frame.
const KindCode kKindCodes[] = {
    {Message::createChannel, 1}, {Message::channelCreated, 2},    {Message::channelNotCreated, 3},
    {Message::createRPC, 4},     {Message::rpcConnected, 5},      {Message::request, 6},
    {Message::response, 7},      {Message::destroyChannel, 8},    {Message::destroyRequest, 9},
    {Message::disconnect, 10},   {Message::requesterMessage, 11}, {Message::peerGone, 12}};

// Throws for a kind without a row: that is a mistake of the calling code, not bad input, hence
// invalid_argument and not WireError.
std::uint8_t codeOf(Message::Kind kind) {
  for (const KindCode& entry : kKindCodes) {
    if (entry.kind == kind)
      return entry.code;
  }
  throw std::invalid_argument("message kind " + std::to_string(kind) +
                              " does not travel between processes");
}

// Leaves kind untouched when it returns false, so the caller must test the result before using it.
bool kindOf(std::uint8_t code, Message::Kind& kind) {
  for (const KindCode& entry : kKindCodes) {
    if (entry.code == code) {
      kind = entry.kind;
      return true;
    }
  }
  return false;
}

// Writes the 8 bytes that kHeaderBytes counts: four of size, one of version, one of kind, two
// reserved. It must come first on a fresh buffer, since finishFrame patches the size at offset 0.
void startFrame(SerializeBuffer& buffer, FrameKind kind) {
  buffer.putUInt32(0);  // the size, written once known
  buffer.putUInt8(kVersion);
  buffer.putUInt8(kind);
  buffer.putUInt16(0);
}

// Takes the bytes out of the buffer, so it is the last step of an encoder. The size it stores
// counts the header too: a heartbeat, which has no body, announces 8.
std::vector<std::uint8_t> finishFrame(SerializeBuffer& buffer, std::size_t maxFrameBytes) {
  std::vector<std::uint8_t> bytes = buffer.release();
  // Checked before sending because a receiver with the same limit treats an oversized frame as
  // fatal and would give up the connection, while here only this one frame fails.
  if (bytes.size() > maxFrameBytes) {
    throw std::runtime_error("frame of " + std::to_string(bytes.size()) +
                             " bytes exceeds LANTRA_MAX_FRAME_BYTES (" +
                             std::to_string(maxFrameBytes) + ")");
  }
  const std::uint32_t size = static_cast<std::uint32_t>(bytes.size());
  // Lowest byte first, whatever the byte order of the machine: a frame of 300 bytes (0x12c) starts
  // with 2c 01 00 00. frameSize reads it back the same way.
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<std::uint8_t>(size >> (8 * i));
  return bytes;
}

// For faults confined to one frame or datagram; errors that end the connection construct WireError
// with fatal set to true instead.
[[noreturn]] void refuse(const std::string& what) {
  throw WireError(what, false);
}

// Reads a four-byte length and then that many bytes. The limit is tested first so that the error
// can name the setting to raise; the test against the remaining bytes follows, and both come
// before the string is allocated, so a length of 4 billion in a short frame costs no memory.
std::string getBoundedString(DeserializeBuffer& buffer, std::size_t limit, const char* what,
                             const char* setting) {
  const std::uint32_t size = buffer.getUInt32();
  if (size > limit) {
    refuse(std::string(what) + " of " + std::to_string(size) + " bytes exceeds " + setting + " (" +
           std::to_string(limit) + ")");
  }
  if (size > buffer.getRemaining())
    refuse(std::string("truncated ") + what);
  // Read again through the buffer so that its own checks stay the only reading code.
  std::string value(size, '\0');
  for (std::uint32_t i = 0; i < size; ++i)
    value[i] = static_cast<char>(buffer.getUInt8());
  return value;
}

// Walks the introspection of one field at nesting level depth (the top structure is 1).
void checkField(DeserializeBuffer& buffer, std::size_t depth, const Limits& limits) {
  const std::uint8_t kind = buffer.getUInt8();
  // Kinds 0 and 1 end the recursion and are let through before the depth test: with a limit of 64,
  // a scalar inside the 64th structure passes, while a structure there would be level 65 and is
  // refused.
  if (kind == 0 || kind == 1) {
    buffer.getUInt8();  // the scalar type, checked by the decoder
    return;
  }
  if (kind != 2)
    refuse("unknown field kind " + std::to_string(kind));
  // Stops the recursion before it goes deeper, which also bounds the stack this function can use
  // on hostile nesting.
  if (depth > limits.maxNesting) {
    refuse("structure nesting of more than " + std::to_string(limits.maxNesting) +
           " levels exceeds LANTRA_MAX_NESTING");
  }
  getBoundedString(buffer, limits.maxNameBytes, "type id", "LANTRA_MAX_NAME_BYTES");
  // A field takes at least 5 bytes here, four for the length of its name and one for its kind.
  const std::size_t count = buffer.getSize(5);
  for (std::size_t i = 0; i < count; ++i) {
    getBoundedString(buffer, limits.maxNameBytes, "field name", "LANTRA_MAX_NAME_BYTES");
    checkField(buffer, depth + 1, limits);
  }
}

// The order here is the wire format: getMessage reads up to requestId and getMessageFields the
// rest. The structure goes last, so that the reader can hand all remaining bytes to
// checkStructure.
void putMessage(SerializeBuffer& buffer, Address to, const Message& message) {
  buffer.putUInt8(codeOf(message.kind));
  buffer.putUInt64(to);
  buffer.putUInt64(message.from);
  buffer.putUInt32(message.channelId);
  buffer.putUInt32(message.requestId);
  buffer.putString(message.name);
  buffer.putString(message.text);
  // A negative priority survives the trip through the unsigned field: -1 travels as 0xffff and the
  // reader's cast to short restores it.
  buffer.putUInt16(static_cast<std::uint16_t>(message.priority));
  buffer.putUInt8(message.flag ? 1 : 0);
  buffer.putUInt8(static_cast<std::uint8_t>(message.messageType));
  morvel::serializeStatus(buffer, message.status);
  morvel::serializeStructure(buffer, message.data);
}

// Split from getMessage so that one try block there covers everything read after the ids.
void getMessageFields(DeserializeBuffer& buffer, Message& message, const Limits& limits,
                      const std::uint8_t* data);

// Reads the kind and the ids first, because a failure after them can still be reported to the
// sender. A failure before that point, such as an unknown kind or a frame cut off inside the ids,
// leaves with ids.valid false. data must be the first byte that buffer was built on.
void getMessage(DeserializeBuffer& buffer, Frame& frame, const Limits& limits,
                const std::uint8_t* data) {
  const std::uint8_t code = buffer.getUInt8();
  Message::Kind kind;
  if (!kindOf(code, kind))
    refuse("unknown message kind " + std::to_string(code));
  Message& message = frame.message;
  message.kind = kind;
  frame.to = buffer.getUInt64();
  message.from = buffer.getUInt64();
  message.channelId = buffer.getUInt32();
  message.requestId = buffer.getUInt32();
  MessageIds ids;
  ids.valid = true;
  ids.kind = kind;
  ids.to = frame.to;
  ids.from = message.from;
  ids.channelId = message.channelId;
  ids.requestId = message.requestId;
  try {
    getMessageFields(buffer, message, limits, data);
  } catch (const WireError& e) {
    throw WireError(e.what(), e.fatal, ids);
  } catch (const std::exception& e) {
    throw WireError(e.what(), false, ids);
  }
}

void getMessageFields(DeserializeBuffer& buffer, Message& message, const Limits& limits,
                      const std::uint8_t* data) {
  message.name =
      getBoundedString(buffer, limits.maxNameBytes, "channel name", "LANTRA_MAX_NAME_BYTES");
  message.text =
      getBoundedString(buffer, limits.maxRequestBytes, "text", "LANTRA_MAX_REQUEST_BYTES");
  message.priority = static_cast<short>(buffer.getUInt16());
  const std::uint8_t flag = buffer.getUInt8();
  // Only 0 and 1 are accepted, the two values putMessage writes.
  if (flag > 1)
    refuse("flag byte " + std::to_string(flag));
  message.flag = flag == 1;
  const std::uint8_t messageType = buffer.getUInt8();
  // The byte is unsigned, so the upper bound is the only one to test; it must be done before the
  // cast to the enum.
  if (messageType > morvel::fatalErrorMessage)
    refuse("unknown requester message type " + std::to_string(messageType));
  message.messageType = static_cast<MessageType>(messageType);
  // Reads by hand what serializeStatus wrote, a type byte and a string, so that the message text
  // falls under the request limit.
  const std::uint8_t statusType = buffer.getUInt8();
  if (statusType > Status::STATUSTYPE_FATAL)
    refuse("unknown status type " + std::to_string(statusType));
  message.status = Status(static_cast<Status::StatusType>(statusType),
                          getBoundedString(buffer, limits.maxRequestBytes, "status message",
                                           "LANTRA_MAX_REQUEST_BYTES"));
  // getPosition counts from the start of the buffer, so data + start is the next unread byte only
  // if data is that same start. The check works on a buffer of its own and leaves this one in
  // place for deserializeStructure.
  const std::size_t start = buffer.getPosition();
  checkStructure(data + start, buffer.getRemaining(), limits);
  message.data = morvel::deserializeStructure(buffer);
}

}  // namespace

// Looks at the presence marker and the type description, and does not read the values behind them.
// Errors come out as non-fatal WireErrors, including those the buffer throws when the description
// is cut short.
void checkStructure(const std::uint8_t* data, std::size_t size, const Limits& limits) {
  DeserializeBuffer buffer(data, size);
  try {
    const std::uint8_t present = buffer.getUInt8();
    // Marker 0 means there is no structure, so no description follows to be checked.
    if (present == 0)
      return;
    if (present != 1)
      refuse("structure marker " + std::to_string(present));
    const std::size_t start = buffer.getPosition();
    if (buffer.getUInt8() != 2)
      refuse("data that is not a structure");
    // The test above consumed the kind byte, which checkField wants to read itself, so a second
    // buffer starts again at that byte.
    DeserializeBuffer again(data + start, size - start);
    checkField(again, 1, limits);
  } catch (const WireError&) {
    throw;
  } catch (const std::exception& e) {
    refuse(e.what());
  }
}

// SIZE_MAX turns off the size check in finishFrame, here and in the other small frames whose
// encoders take no limit.
std::vector<std::uint8_t> encodeHello(const Hello& hello) {
  SerializeBuffer buffer;
  startFrame(buffer, wire::hello);
  buffer.putUInt32(kHelloMagic);
  buffer.putUInt32(hello.heartbeatMs);
  buffer.putString(hello.software);
  return finishFrame(buffer, SIZE_MAX);
}

std::vector<std::uint8_t> encodeError(const std::string& text) {
  SerializeBuffer buffer;
  startFrame(buffer, wire::error);
  // Cut to 1024 bytes, which keeps the whole frame within 1036: 8 of header, 4 of length and the
  // text.
  buffer.putString(text.substr(0, 1024));
  return finishFrame(buffer, SIZE_MAX);
}

std::vector<std::uint8_t> encodeHeartbeat() {
  SerializeBuffer buffer;
  startFrame(buffer, wire::heartbeat);
  return finishFrame(buffer, SIZE_MAX);
}

// A throw from codeOf or finishFrame loses only the local buffer, so no partial frame reaches the
// caller.
std::vector<std::uint8_t> encodeMessage(Address to, const Message& message,
                                        std::size_t maxFrameBytes) {
  SerializeBuffer buffer;
  startFrame(buffer, wire::message);
  putMessage(buffer, to, message);
  return finishFrame(buffer, maxFrameBytes);
}

std::vector<std::uint8_t> encodeSearch(const SearchFrame& search) {
  SerializeBuffer buffer;
  startFrame(buffer, wire::search);
  buffer.putUInt32(search.searchId);
  buffer.putString(search.name);
  return finishFrame(buffer, SIZE_MAX);
}

std::vector<std::uint8_t> encodeSearchReply(const SearchReplyFrame& reply) {
  SerializeBuffer buffer;
  startFrame(buffer, wire::searchReply);
  buffer.putUInt32(reply.searchId);
  buffer.putUInt8(reply.found ? 1 : 0);
  buffer.putUInt64(reply.serverId);
  return finishFrame(buffer, SIZE_MAX);
}

std::vector<std::uint8_t> encodeList(std::uint32_t listId) {
  SerializeBuffer buffer;
  startFrame(buffer, wire::list);
  buffer.putUInt32(listId);
  return finishFrame(buffer, SIZE_MAX);
}

// Takes a limit, unlike the other control frames, because the reply grows with the number of
// channel names.
std::vector<std::uint8_t> encodeListReply(const ListReplyFrame& reply, std::size_t maxFrameBytes) {
  SerializeBuffer buffer;
  startFrame(buffer, wire::listReply);
  buffer.putUInt32(reply.listId);
  buffer.putSize(reply.names.size());
  for (const std::string& name : reply.names)
    buffer.putString(name);
  return finishFrame(buffer, maxFrameBytes);
}

// Needs only the header, so a reader can call it before the body has arrived. The result includes
// the header's own 8 bytes.
std::size_t frameSize(const std::uint8_t* header, const Limits& limits) {
  std::uint32_t size = 0;
  for (int i = 0; i < 4; ++i)
    size |= std::uint32_t(header[i]) << (8 * i);
  // Comes before the size tests, so that a peer of another version is told about the version and
  // not about a strange size.
  if (header[4] != kVersion) {
    throw WireError("unsupported protocol version " + std::to_string(header[4]) +
                        " (this side speaks version " + std::to_string(kVersion) + ")",
                    true);
  }
  // Without this lower bound, size - kHeaderBytes would wrap around to a huge body length.
  if (size < kHeaderBytes)
    throw WireError("frame size " + std::to_string(size) + " is shorter than its header", true);
  if (size > limits.maxFrameBytes) {
    throw WireError("frame of " + std::to_string(size) + " bytes exceeds LANTRA_MAX_FRAME_BYTES (" +
                        std::to_string(limits.maxFrameBytes) + ")",
                    true);
  }
  return size;
}

// Expects exactly one frame and repeats the header checks itself, so it does not depend on the
// caller having used frameSize. Header errors are fatal; errors in the body mostly refuse just
// this frame.
Frame decodeFrame(const std::uint8_t* data, std::size_t size, const Limits& limits) {
  if (size < kHeaderBytes)
    throw WireError("truncated frame header", true);
  if (frameSize(data, limits) != size)
    throw WireError("frame size does not match its bytes", true);
  Frame frame;
  const std::uint8_t kind = data[5];
  // Starts after the header, so positions count from the body; getMessage is given the same
  // starting point as its data.
  DeserializeBuffer buffer(data + kHeaderBytes, size - kHeaderBytes);
  try {
    switch (kind) {
      case wire::hello:
        frame.kind = wire::hello;
        if (buffer.getUInt32() != kHelloMagic)
          throw WireError("not a lantra peer (bad hello)", true);
        frame.hello.heartbeatMs = buffer.getUInt32();
        frame.hello.software =
            getBoundedString(buffer, limits.maxNameBytes, "software name", "LANTRA_MAX_NAME_BYTES");
        break;
      case wire::error:
        frame.kind = wire::error;
        frame.errorText = getBoundedString(buffer, limits.maxRequestBytes, "error text",
                                           "LANTRA_MAX_REQUEST_BYTES");
        break;
      case wire::heartbeat:
        frame.kind = wire::heartbeat;
        break;
      case wire::message:
        frame.kind = wire::message;
        getMessage(buffer, frame, limits, data + kHeaderBytes);
        break;
      case wire::search:
        frame.kind = wire::search;
        frame.search.searchId = buffer.getUInt32();
        frame.search.name =
            getBoundedString(buffer, limits.maxNameBytes, "channel name", "LANTRA_MAX_NAME_BYTES");
        break;
      case wire::searchReply: {
        frame.kind = wire::searchReply;
        frame.searchReply.searchId = buffer.getUInt32();
        const std::uint8_t found = buffer.getUInt8();
        if (found > 1)
          refuse("found byte " + std::to_string(found));
        frame.searchReply.found = found == 1;
        frame.searchReply.serverId = buffer.getUInt64();
        break;
      }
      case wire::list:
        frame.kind = wire::list;
        frame.listId = buffer.getUInt32();
        break;
      case wire::listReply: {
        frame.kind = wire::listReply;
        frame.listReply.listId = buffer.getUInt32();
        // Each name takes at least the 4 bytes of its length.
        const std::size_t count = buffer.getSize(4);
        for (std::size_t i = 0; i < count; ++i) {
          frame.listReply.names.push_back(getBoundedString(
              buffer, limits.maxNameBytes, "channel name", "LANTRA_MAX_NAME_BYTES"));
        }
        break;
      }
      default:
        // Not fatal: the size in the header still tells where the next frame begins.
        refuse("unknown frame kind " + std::to_string(kind));
    }
    buffer.checkFinished();
  } catch (const WireError&) {
    throw;
  } catch (const std::exception& e) {
    // The frame's own bytes are bad; its size was right, so the stream can go on.
    refuse(e.what());
  }
  return frame;
}

namespace {

// Comes to 14. The size functions below build on it, so it must match what putDatagramHeader
// writes.
const std::size_t kDatagramHeaderBytes = 4 + 1 + 1 + 8;  // magic, version, kind, nonce

void putDatagramHeader(SerializeBuffer& buffer, std::uint8_t version, std::uint8_t kind,
                       std::uint64_t nonce) {
  buffer.putUInt32(kDatagramMagic);
  buffer.putUInt8(version);
  buffer.putUInt8(kind);
  buffer.putUInt64(nonce);
}

// Every datagram opens with the magic, the version and its kind; a decoder checks all three
// itself rather than trusting its caller to have asked datagramKind first.
void readHeaderOf(DeserializeBuffer& buffer, std::uint8_t version, std::uint8_t kind,
                  const char* wrongKind) {
  if (buffer.getUInt32() != kDatagramMagic || buffer.getUInt8() != version)
    refuse("not a lantra datagram of version " + std::to_string(version));
  if (buffer.getUInt8() != kind)
    refuse(wrongKind);
}

// Runs a datagram's decoder on a buffer over its bytes: what the buffer itself throws (a
// datagram cut short) becomes a refusal like the decoder's own.
template <class Result, class Decode>
Result decodeDatagram(const std::uint8_t* data, std::size_t size, Decode decode) {
  Result result;
  try {
    DeserializeBuffer buffer(data, size);
    decode(buffer, result);
  } catch (const WireError&) {
    throw;
  } catch (const std::exception& e) {
    refuse(e.what());
  }
  return result;
}
}  // namespace

// The version 1 form: one name per datagram, with no count and no padding.
std::vector<std::uint8_t> encodeSearchDatagram(const SearchDatagram& search) {
  SerializeBuffer buffer;
  putDatagramHeader(buffer, kVersion, datagramSearch, search.nonce);
  buffer.putUInt32(search.searchId);
  buffer.putString(search.name);
  return buffer.release();
}

std::vector<std::uint8_t> encodeReplyDatagram(const ReplyDatagram& reply) {
  SerializeBuffer buffer;
  putDatagramHeader(buffer, kVersion, datagramReply, reply.nonce);
  buffer.putUInt32(reply.searchId);
  buffer.putUInt64(reply.serverId);
  buffer.putUInt16(reply.port);
  buffer.putString(reply.address);
  return buffer.release();
}

// Six bytes are the least that hold magic, version and kind, which both versions place alike.
// Because shorter input returns 0, datagramKind can read data[5] after a nonzero answer.
std::uint8_t datagramVersion(const std::uint8_t* data, std::size_t size) {
  if (size < 6)
    return 0;
  DeserializeBuffer buffer(data, size);
  if (buffer.getUInt32() != kDatagramMagic)
    return 0;
  const std::uint8_t version = buffer.getUInt8();
  return version == kVersion || version == kSearchVersion2 ? version : 0;
}

std::uint8_t datagramKind(const std::uint8_t* data, std::size_t size) {
  if (datagramVersion(data, size) == 0)
    return 0;
  const std::uint8_t kind = data[5];
  return kind == datagramSearch || kind == datagramReply ? kind : 0;
}

// Four bytes of search id, four of name length, then the name.
std::size_t searchEntryBytes(const std::string& name) {
  return 4 + 4 + name.size();
}

// The 2 is the count field. Must follow the layout in encodeSearchBatch; one name of 10 bytes
// gives 14 + 2 + 18 = 34.
std::size_t searchBatchBytes(const std::vector<SearchEntry>& entries) {
  std::size_t bytes = kDatagramHeaderBytes + 2;
  for (const SearchEntry& entry : entries)
    bytes += searchEntryBytes(entry.name);
  return bytes;
}

// In the order of encodeReplyBatch: header, port (2), address length (4), address, count (2),
// entries. One answer with a 64-byte address takes 14 + 2 + 4 + 64 + 2 + 12 = 98.
std::size_t replyBatchBytes(std::size_t addressBytes, std::size_t entries) {
  return kDatagramHeaderBytes + 2 + 4 + addressBytes + 2 + kReplyEntryBytes * entries;
}

// Assumes the longest address a reply may carry, since the searcher cannot know it. One name of 10
// bytes needs 98 - 34 = 64 bytes of padding; twelve such names make 232 bytes against a reply of
// 230 and need none. Comparing before subtracting keeps the unsigned difference from wrapping.
std::size_t searchPaddingFor(const std::vector<SearchEntry>& entries) {
  const std::size_t bytes = searchBatchBytes(entries);
  const std::size_t needed = replyBatchBytes(kMaxReplyAddressBytes, entries.size());
  return needed > bytes ? needed - bytes : 0;
}

// Writes the padding it is given and does not work it out: the caller sets it, with
// searchPaddingFor, once the entries are final.
std::vector<std::uint8_t> encodeSearchBatch(const SearchBatch& search) {
  // The count travels in 16 bits; 65536 entries would be written as 0.
  if (search.entries.size() > 0xffff)
    throw std::invalid_argument("too many names for one search datagram");
  SerializeBuffer buffer;
  putDatagramHeader(buffer, kSearchVersion2, datagramSearch, search.nonce);
  buffer.putUInt16(static_cast<std::uint16_t>(search.entries.size()));
  for (const SearchEntry& entry : search.entries) {
    buffer.putUInt32(entry.searchId);
    buffer.putString(entry.name);
  }
  for (std::size_t i = 0; i < search.padding; ++i)
    buffer.putUInt8(0);
  return buffer.release();
}

std::vector<std::uint8_t> encodeReplyBatch(const ReplyBatch& reply) {
  if (reply.entries.size() > 0xffff)
    throw std::invalid_argument("too many answers for one reply datagram");
  SerializeBuffer buffer;
  putDatagramHeader(buffer, kSearchVersion2, datagramReply, reply.nonce);
  buffer.putUInt16(reply.port);
  buffer.putString(reply.address);
  buffer.putUInt16(static_cast<std::uint16_t>(reply.entries.size()));
  for (const ReplyEntry& entry : reply.entries) {
    buffer.putUInt32(entry.searchId);
    buffer.putUInt64(entry.serverId);
  }
  return buffer.release();
}

// After a successful decode, searchBatchBytes(entries) + padding equals size, which tells how
// large an answer the search has paid for.
SearchBatch decodeSearchBatch(const std::uint8_t* data, std::size_t size, const Limits& limits) {
  return decodeDatagram<SearchBatch>(
      data, size, [&](DeserializeBuffer& buffer, SearchBatch& result) {
        readHeaderOf(buffer, kSearchVersion2, datagramSearch, "not a search datagram");
        result.nonce = buffer.getUInt64();
        const std::size_t count = buffer.getUInt16();
        // Each entry takes at least 8 bytes: a count larger than the rest can hold is refused
        // before anything is reserved for it.
        if (count * 8 > buffer.getRemaining())
          refuse("search datagram of " + std::to_string(count) + " names in " +
                 std::to_string(size) + " bytes");
        result.entries.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
          SearchEntry entry;
          entry.searchId = buffer.getUInt32();
          entry.name = getBoundedString(buffer, limits.maxNameBytes, "channel name",
                                        "LANTRA_MAX_NAME_BYTES");
          result.entries.push_back(std::move(entry));
        }
        // Whatever follows the last entry counts as padding, so there is no check for leftover
        // bytes at the end, only that they are zero.
        while (buffer.getRemaining() > 0) {
          if (buffer.getUInt8() != 0)
            refuse("search datagram padding that is not zero");
          ++result.padding;
        }
      });
}

// Takes no Limits: the one string in a reply is the address, and its bound is a constant of the
// format.
ReplyBatch decodeReplyBatch(const std::uint8_t* data, std::size_t size) {
  return decodeDatagram<ReplyBatch>(data, size, [&](DeserializeBuffer& buffer, ReplyBatch& result) {
    readHeaderOf(buffer, kSearchVersion2, datagramReply, "not a search reply datagram");
    result.nonce = buffer.getUInt64();
    result.port = buffer.getUInt16();
    result.address =
        getBoundedString(buffer, kMaxReplyAddressBytes, "address", "the address limit");
    const std::size_t count = buffer.getUInt16();
    // Entries have a fixed size and replies carry no padding, so the count must fit exactly: 5
    // answers need 60 bytes. This also settles the allocation in resize.
    if (count * kReplyEntryBytes != buffer.getRemaining())
      refuse("reply datagram of " + std::to_string(count) + " answers in " + std::to_string(size) +
             " bytes");
    result.entries.resize(count);
    for (ReplyEntry& entry : result.entries) {
      entry.searchId = buffer.getUInt32();
      entry.serverId = buffer.getUInt64();
    }
    buffer.checkFinished();
  });
}

// Accepts version 1 only; a version 2 search fails in readHeaderOf, so callers choose the decoder
// by datagramVersion.
SearchDatagram decodeSearchDatagram(const std::uint8_t* data, std::size_t size,
                                    const Limits& limits) {
  return decodeDatagram<SearchDatagram>(
      data, size, [&](DeserializeBuffer& buffer, SearchDatagram& result) {
        readHeaderOf(buffer, kVersion, datagramSearch, "not a search datagram");
        result.nonce = buffer.getUInt64();
        result.searchId = buffer.getUInt32();
        result.name =
            getBoundedString(buffer, limits.maxNameBytes, "channel name", "LANTRA_MAX_NAME_BYTES");
        buffer.checkFinished();
      });
}

// The version 1 answer puts id and server before port and address, whereas the batch form starts
// with port and address.
ReplyDatagram decodeReplyDatagram(const std::uint8_t* data, std::size_t size) {
  return decodeDatagram<ReplyDatagram>(
      data, size, [&](DeserializeBuffer& buffer, ReplyDatagram& result) {
        readHeaderOf(buffer, kVersion, datagramReply, "not a search reply datagram");
        result.nonce = buffer.getUInt64();
        result.searchId = buffer.getUInt32();
        result.serverId = buffer.getUInt64();
        result.port = buffer.getUInt16();
        result.address =
            getBoundedString(buffer, kMaxReplyAddressBytes, "address", "the address limit");
        buffer.checkFinished();
      });
}

}  // namespace wire
}  // namespace lantra
}  // namespace tarvic
