// The wire format without sockets: every message kind that travels survives the round trip,
// each limit passes at its value and fails one past it naming its setting, and bad input is
// refused with the right severity (fatal only where the stream has lost its framing).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "morvel/pvData.h"
#include "morvel/serialize.h"
#include "netWire.h"

namespace {

using namespace tarvic::lantra;
using tarvic::morvel::PVStructurePtr;
using tarvic::morvel::StructureBuilder;
typedef std::vector<std::uint8_t> Bytes;

// Hands the vector's whole length to decodeFrame, so a size field that disagrees with the bytes
// really present is noticed. Without a limits argument the default settings apply.
wire::Frame decode(const Bytes& bytes, const wire::Limits& limits = wire::Limits()) {
  return wire::decodeFrame(bytes.data(), bytes.size(), limits);
}

// The error text of decoding bytes, or "" when they decode; fatal tells which kind.
std::string refusal(const Bytes& bytes, const wire::Limits& limits, bool* fatal = nullptr) {
  try {
    decode(bytes, limits);
  } catch (const wire::WireError& e) {
    // Written only when a WireError is caught, so after a successful decode the caller's value
    // stands. Callers therefore preset it to the opposite of what they expect.
    if (fatal)
      *fatal = e.fatal;
    return e.what();
  }
  // Only WireError counts as a refusal. An exception of another type leaves this function and
  // fails the test.
  return std::string();
}

// A structure nested depth levels deep (the top is level 1), each level named name.
PVStructurePtr nested(std::size_t depth, const std::string& name = "n") {
  StructureBuilder builder;
  // Counting starts at 1 because the top structure is itself level 1: nested(1) holds just
  // "value", while nested(3) opens two structures and puts "value" in the innermost.
  for (std::size_t level = 1; level < depth; ++level)
    builder.addNested(name);
  builder.add("value", tarvic::morvel::pvInt);
  // Closes as many levels as the first loop opened, so that create() is called on the top
  // structure.
  for (std::size_t level = 1; level < depth; ++level)
    builder.endNested();
  return builder.create();
}

// Builds a request with fixed ids and leaves name, text and status at their defaults. The byte
// offsets computed in the bad input test depend on those strings being empty, and its last check
// expects request id 9.
Message request(const PVStructurePtr& data) {
  Message message(Message::request);
  message.from = 7;
  message.channelId = 3;
  message.requestId = 9;
  message.data = data;
  return message;
}

TEST(NetWire, EveryTravellingKindRoundTrips) {
  PVStructurePtr data = StructureBuilder()
                            .add("a", tarvic::morvel::pvDouble)
                            .addArray("list", tarvic::morvel::pvString)
                            .addNested("inner")
                            .add("flag", tarvic::morvel::pvBoolean)
                            .endNested()
                            .create();
  data->getSubField<tarvic::morvel::PVDouble>("a")->put(2.5);
  for (Message::Kind kind :
       {Message::createChannel, Message::channelCreated, Message::channelNotCreated,
        Message::createRPC, Message::rpcConnected, Message::request, Message::response,
        Message::destroyChannel, Message::destroyRequest, Message::disconnect,
        Message::requesterMessage, Message::peerGone}) {
    Message message(kind);
    // All eight bytes differ, so a dropped or swapped byte changes the value. The request id below
    // needs all 32 bits, and the negative priority shows whether the sign survives its two bytes.
    message.from = 0x1122334455667788ull;
    message.channelId = 42;
    message.requestId = 0xfffffffe;
    message.name = "sum";
    message.text = "requester";
    message.priority = -3;
    message.flag = true;
    message.messageType = tarvic::morvel::warningMessage;
    message.status = Status::error("no b");
    // One kind travels without data, so the null structure is covered as well as the filled one.
    message.data = kind == Message::destroyChannel ? PVStructurePtr() : data;
    // The last argument is the largest frame the encoder may produce, here 1048576 bytes, far
    // above what these messages need.
    Bytes bytes = wire::encodeMessage(99, message, 1 << 20);
    wire::Frame frame = decode(bytes);
    ASSERT_EQ(frame.kind, wire::message) << kind;
    EXPECT_EQ(frame.to, 99u);
    const Message& back = frame.message;
    EXPECT_EQ(back.kind, kind);
    EXPECT_EQ(back.from, message.from);
    EXPECT_EQ(back.channelId, 42u);
    EXPECT_EQ(back.requestId, 0xfffffffeu);
    EXPECT_EQ(back.name, "sum");
    EXPECT_EQ(back.text, "requester");
    EXPECT_EQ(back.priority, -3);
    EXPECT_TRUE(back.flag);
    EXPECT_EQ(back.messageType, tarvic::morvel::warningMessage);
    EXPECT_EQ(back.status, Status::error("no b"));
    if (message.data) {
      ASSERT_TRUE(back.data);
      // The decoded structure is a separate object, so its contents are compared through their
      // serialized bytes and not by pointer.
      EXPECT_EQ(tarvic::morvel::serializeToBytes(back.data),
                tarvic::morvel::serializeToBytes(message.data));
    } else {
      EXPECT_FALSE(back.data);
    }
  }
  // The search's own kinds do not travel as messages: they have frames of their own.
  EXPECT_THROW(wire::encodeMessage(1, Message(Message::search), 1 << 20), std::invalid_argument);
  EXPECT_THROW(wire::encodeMessage(1, Message(Message::beacon), 1 << 20), std::invalid_argument);
}

TEST(NetWire, ControlFramesAndDatagramsRoundTrip) {
  wire::Hello hello;
  hello.heartbeatMs = 250;
  hello.software = "test";
  wire::Frame frame = decode(wire::encodeHello(hello));
  EXPECT_EQ(frame.kind, wire::hello);
  EXPECT_EQ(frame.hello.heartbeatMs, 250u);
  EXPECT_EQ(decode(wire::encodeHeartbeat()).kind, wire::heartbeat);
  EXPECT_EQ(decode(wire::encodeError("bad")).errorText, "bad");
  wire::SearchFrame search{5, "sum"};
  EXPECT_EQ(decode(wire::encodeSearch(search)).search.name, "sum");
  wire::SearchReplyFrame reply{5, true, 77};
  wire::Frame answer = decode(wire::encodeSearchReply(reply));
  EXPECT_TRUE(answer.searchReply.found);
  EXPECT_EQ(answer.searchReply.serverId, 77u);

  wire::SearchDatagram datagram{0xabcdef, 12, "echo"};
  Bytes bytes = wire::encodeSearchDatagram(datagram);
  ASSERT_EQ(wire::datagramKind(bytes.data(), bytes.size()), wire::datagramSearch);
  // The empty braces stand for default limits.
  wire::SearchDatagram back = wire::decodeSearchDatagram(bytes.data(), bytes.size(), {});
  EXPECT_EQ(back.nonce, 0xabcdefu);
  EXPECT_EQ(back.searchId, 12u);
  EXPECT_EQ(back.name, "echo");
  wire::ReplyDatagram replyDatagram{0xabcdef, 12, 4, 7311, "127.0.0.1"};
  bytes = wire::encodeReplyDatagram(replyDatagram);
  ASSERT_EQ(wire::datagramKind(bytes.data(), bytes.size()), wire::datagramReply);
  wire::ReplyDatagram replyBack = wire::decodeReplyDatagram(bytes.data(), bytes.size());
  EXPECT_EQ(replyBack.port, 7311);
  EXPECT_EQ(replyBack.address, "127.0.0.1");
  // Datagrams of other programs are not ours and are not decoded.
  const Bytes foreign{'h', 'e', 'l', 'l', 'o', '!', 0, 0};
  EXPECT_EQ(wire::datagramKind(foreign.data(), foreign.size()), 0);
  Bytes truncated = wire::encodeSearchDatagram(datagram);
  // Only the tail is cut and the leading bytes stay as they were, so it is the decoder that has to
  // notice the missing end.
  truncated.resize(truncated.size() - 2);
  EXPECT_THROW(wire::decodeSearchDatagram(truncated.data(), truncated.size(), {}), wire::WireError);
}

// Each limit: at the limit passes, one past fails with the setting's name.
TEST(NetWire, LimitsPassAtTheirValueAndFailOnePast) {
  wire::Limits limits;
  // The limits are small, but the names "n" and "value" fit in 12 bytes and the depths used in the
  // other cases stay within 5, so each case can exceed only the limit it is about.
  limits.maxNesting = 5;
  limits.maxNameBytes = 12;
  limits.maxRequestBytes = 20;
  struct Case {
    const char* what;
    std::function<Bytes(std::size_t)> make;  // bytes for a value of the limited quantity
    std::size_t limit;
    const char* setting;
  };
  const std::vector<Case> cases = {
      {"nesting", [](std::size_t n) { return wire::encodeMessage(1, request(nested(n)), 1 << 20); },
       limits.maxNesting, "LANTRA_MAX_NESTING"},
      {"field name",
       [](std::size_t n) {
         // Depth 2 gives exactly one nested field, whose name has n letters: 12 pass and 13 are
         // refused.
         return wire::encodeMessage(1, request(nested(2, std::string(n, 'f'))), 1 << 20);
       },
       limits.maxNameBytes, "LANTRA_MAX_NAME_BYTES"},
      {"channel name",
       [](std::size_t n) {
         Message message(Message::createChannel);
         message.name = std::string(n, 'c');
         return wire::encodeMessage(1, message, 1 << 20);
       },
       limits.maxNameBytes, "LANTRA_MAX_NAME_BYTES"},
      {"request text",
       [](std::size_t n) {
         Message message(Message::createRPC);
         message.text = std::string(n, 't');
         return wire::encodeMessage(1, message, 1 << 20);
       },
       limits.maxRequestBytes, "LANTRA_MAX_REQUEST_BYTES"},
  };
  // The encoder is given only a frame size limit, so it can write values that the decoder must
  // then refuse. For nesting, depth 5 decodes and depth 6 does not.
  for (const Case& c : cases) {
    EXPECT_EQ(refusal(c.make(c.limit), limits), "") << c.what;
    // Starts as true so that the false expected below must have been written by the refusal.
    bool fatal = true;
    const std::string error = refusal(c.make(c.limit + 1), limits, &fatal);
    EXPECT_NE(error.find(c.setting), std::string::npos) << c.what << ": " << error;
    EXPECT_FALSE(fatal) << c.what;
  }
  // The frame size counts the header: a frame of exactly the limit passes.
  const Bytes frame = wire::encodeMessage(1, request(nested(1)), 1 << 20);
  // The encoder's and the decoder's limits are both tried at this frame's exact size and then one
  // byte below it.
  limits.maxFrameBytes = frame.size();
  EXPECT_EQ(refusal(frame, limits), "");
  EXPECT_NO_THROW(wire::encodeMessage(1, request(nested(1)), frame.size()));
  limits.maxFrameBytes = frame.size() - 1;
  bool fatal = false;
  EXPECT_NE(refusal(frame, limits, &fatal).find("LANTRA_MAX_FRAME_BYTES"), std::string::npos);
  // Unlike the limits above, an oversized frame is fatal.
  EXPECT_TRUE(fatal);
  try {
    wire::encodeMessage(1, request(nested(1)), frame.size() - 1);
    ADD_FAILURE() << "an oversized frame was encoded";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("LANTRA_MAX_FRAME_BYTES"), std::string::npos);
  }
}

Bytes withByte(Bytes bytes, std::size_t at, std::uint8_t value) {
  // The vector is taken by value, so the caller's good frame stays intact for the next case. The
  // index is not checked and must lie inside the frame.
  bytes[at] = value;
  return bytes;
}

Bytes withSize(Bytes bytes, std::uint32_t size) {
  // The size field is the first four bytes, lowest byte first: 300 becomes 0x2c, 0x01, 0, 0. The
  // vector must hold at least four bytes.
  for (int i = 0; i < 4; ++i)
    bytes[i] = static_cast<std::uint8_t>(size >> (8 * i));
  return bytes;
}

TEST(NetWire, BadInputIsRefusedWithTheRightSeverity) {
  const Bytes good = wire::encodeMessage(1, request(nested(2)), 1 << 20);
  // The message frame's body: kind(1) to(8) from(8) channel(4) request(4) name(4) text(4)
  // priority(2) flag(1) type(1) status(1+4), then the structure's presence byte and field kind.
  const std::size_t body = wire::kHeaderBytes;
  // Name and text are empty here, so only their four-byte lengths count, which puts the flag 35
  // bytes into the body.
  const std::size_t flagAt = body + 1 + 8 + 8 + 4 + 4 + 4 + 4 + 2;
  // Skips the flag and message type, then the status type and the four-byte length of its empty
  // message. The presence byte is at this offset and the field kind one after it.
  const std::size_t structureAt = flagAt + 2 + 5;
  Bytes truncated = good;
  // The size field still states the full length, so the three missing bytes show up as a mismatch.
  truncated.resize(good.size() - 3);
  Bytes longer = good;
  longer.push_back(0);
  // Past the presence byte, the field kind and four more bytes lies the first byte of the field
  // count. The top structure has one field, so the raised count asks for more than the frame
  // holds.
  Bytes hugeCount = withByte(good, structureAt + 2 + 4, 0xff);  // structure's field count
  struct Case {
    const char* what;
    Bytes bytes;
    bool fatal;
    const char* says;
  };
  // Bytes 0 to 3 hold the size, byte 4 the version and byte 5 the frame kind. The scalar type code
  // is found from the end, just before the four bytes of the int value. The case with a byte left
  // over corrects the size field first, since otherwise the mismatch would be reported instead.
  const std::vector<Case> cases = {
      {"unknown version", withByte(good, 4, 9), true, "unsupported protocol version 9"},
      {"size shorter than a header", withSize(good, 3), true, "shorter than its header"},
      {"size beyond the limit", withSize(good, 0x7fffffff), true, "LANTRA_MAX_FRAME_BYTES"},
      {"size that does not match", truncated, true, "does not match"},
      {"unknown frame kind", withByte(good, 5, 200), false, "unknown frame kind 200"},
      {"unknown message kind", withByte(good, body, 99), false, "unknown message kind 99"},
      {"flag that is no boolean", withByte(good, flagAt, 2), false, "flag byte 2"},
      {"unknown message type", withByte(good, flagAt + 1, 7), false, "requester message type"},
      {"unknown status type", withByte(good, flagAt + 2, 4), false, "status type"},
      {"data that is no structure", withByte(good, structureAt + 1, 9), false, "not a structure"},
      {"unknown field kind", withByte(good, structureAt + 1 + 1 + 4 + 4 + 4 + 1, 9), false,
       "field kind"},
      {"unknown scalar type code", withByte(good, good.size() - 4 - 1, 99), false, "scalar type"},
      {"count beyond the frame", hugeCount, false, "truncated"},
      {"bytes left over", withSize(longer, static_cast<std::uint32_t>(longer.size())), false,
       "left over"},
  };
  for (const Case& c : cases) {
    // Preset to the wrong answer, so a case that decodes without an error also fails the severity
    // check.
    bool fatal = !c.fatal;
    const std::string error = refusal(c.bytes, wire::Limits(), &fatal);
    EXPECT_NE(error.find(c.says), std::string::npos) << c.what << ": '" << error << "'";
    EXPECT_EQ(fatal, c.fatal) << c.what;
  }
  // Garbage of every length up to a frame decodes to an error, never past the bytes given.
  Bytes garbage;
  // The garbage grows by one byte a round, giving lengths 1 to 300 with the bytes 11, 48, 85 and
  // so on.
  for (int i = 0; i < 300; ++i) {
    garbage.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    Bytes frame = garbage;
    // From a full header on, the size and version are made right so that those checks do not end
    // the decoding first. Shorter input stays raw, since it has no complete header to patch.
    if (frame.size() >= wire::kHeaderBytes) {
      frame = withSize(frame, static_cast<std::uint32_t>(frame.size()));
      frame[4] = wire::kVersion;
    }
    EXPECT_THROW(decode(frame), wire::WireError) << i;
  }
  // A refused message frame tells who sent it, so that the sender can be answered.
  try {
    // The encoder accepts 70 levels, but the default nesting limit refuses them on decoding.
    decode(wire::encodeMessage(5, request(nested(70)), 1 << 20));
    ADD_FAILURE() << "too deep a structure was taken";
  } catch (const wire::WireError& e) {
    // The ids precede the structure in the body, so they can be read before the nesting is found
    // too deep. They match the 5 given to the encoder and the 9 set by request().
    EXPECT_TRUE(e.ids.valid);
    EXPECT_EQ(e.ids.kind, Message::request);
    EXPECT_EQ(e.ids.to, 5u);
    EXPECT_EQ(e.ids.requestId, 9u);
  }
}

}  // namespace
