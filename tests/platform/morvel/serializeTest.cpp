/*
 * Checks that structures, statuses and bit sets survive being written to bytes and read back, and
 * that malformed bytes end in std::runtime_error. makeEverything supplies the wide sample used for
 * round trips, truncation and corruption, while nestedBytes writes bare type descriptions to hit
 * exact depths and name lengths. The hand-written messages pin the layout: a presence byte, the
 * type description, then the values, read in the order they were written. Later tests cover types
 * shared between separate decodes, first on one thread and then on four.
 */
#include "morvel/serialize.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace tarvic {
namespace morvel {
namespace {

// One field of every scalar and array type, with extreme values, nested one level.
PVStructurePtr makeEverything() {
  StructureBuilder builder("everything_t");
  // Counts with an int because a plain enum has no ++. The loop needs the enumerators from
  // pvBoolean to pvString to be contiguous.
  for (int t = pvBoolean; t <= pvString; ++t) {
    ScalarType type = static_cast<ScalarType>(t);
    // The field name is built from the type's own name, so the literals below, such as "s_ubyte",
    // must match getScalarTypeName or the lookups find no field.
    builder.add(std::string("s_") + getScalarTypeName(type), type);
    builder.addArray(std::string("a_") + getScalarTypeName(type), type);
  }
  // The first endNested closes "empty" and the second closes "inner", so create runs on the
  // outermost builder. "empty" covers a nested structure without fields.
  PVStructurePtr pv = builder.addNested("inner", "inner_t")
                          .add("text", pvString)
                          .addNested("empty")
                          .endNested()
                          .endNested()
                          .create();
  pv->getSubFieldT<PVBoolean>("s_boolean")->put(true);
  pv->getSubFieldT<PVByte>("s_byte")->put(std::numeric_limits<int8_t>::min());
  pv->getSubFieldT<PVShort>("s_short")->put(-12345);
  pv->getSubFieldT<PVInt>("s_int")->put(std::numeric_limits<int32_t>::min());
  pv->getSubFieldT<PVLong>("s_long")->put(std::numeric_limits<int64_t>::min());
  pv->getSubFieldT<PVUByte>("s_ubyte")->put(255);
  pv->getSubFieldT<PVUShort>("s_ushort")->put(65535);
  pv->getSubFieldT<PVUInt>("s_uint")->put(std::numeric_limits<uint32_t>::max());
  pv->getSubFieldT<PVULong>("s_ulong")->put(std::numeric_limits<uint64_t>::max());
  pv->getSubFieldT<PVFloat>("s_float")->put(-0.1f);
  // NaN differs from itself under the built-in ==, so the whole-structure comparisons in the tests
  // pass only if the structure's own equality lets NaN match NaN.
  pv->getSubFieldT<PVDouble>("s_double")->put(std::nan(""));
  // The explicit length 8 keeps the embedded zero byte; built from the literal alone, the string
  // would stop after "nul".
  pv->getSubFieldT<PVString>("s_string")->put(std::string("nul\0byte", 8));
  pv->getSubFieldT<PVBooleanArray>("a_boolean")->replace({true, false, true});
  pv->getSubFieldT<PVLongArray>("a_long")->replace({1, -1, 1LL << 62});
  pv->getSubFieldT<PVDoubleArray>("a_double")->replace({0.5, -1e300, INFINITY});
  pv->getSubFieldT<PVStringArray>("a_string")->replace({"", "two", "\xc3\xa9"});
  pv->getSubFieldT<PVUByteArray>("a_ubyte")->replace({0, 128, 255});
  pv->getSubFieldT<PVString>("inner.text")->put("inside");
  return pv;
}

TEST(SerializeTest, StructureRoundTrip) {
  PVStructurePtr original = makeEverything();
  std::vector<uint8_t> bytes = serializeToBytes(original);
  PVStructurePtr copy = deserializeFromBytes(bytes);
  ASSERT_NE(copy, nullptr);
  // Both sides are dereferenced, so this compares the content of the types and does not ask for
  // the same object.
  EXPECT_EQ(*copy->getStructure(), *original->getStructure());
  EXPECT_EQ(copy->getStructure()->getID(), "everything_t");
  EXPECT_EQ(*copy, *original) << *copy;
  // A string cut at its zero byte would have size 3 here instead of 8.
  EXPECT_EQ(copy->getSubFieldT<PVString>("s_string")->get().size(), 8u);

  // A null structure is a legal message and comes back as null, unlike the structure without
  // fields below, which must come back as an object.
  EXPECT_EQ(deserializeFromBytes(serializeToBytes(nullptr)), nullptr);
  PVStructurePtr empty = StructureBuilder().create();
  EXPECT_EQ(*deserializeFromBytes(serializeToBytes(empty)), *empty);
}

TEST(SerializeTest, ValuesAloneIntoAStructureOfTheSameType) {
  PVStructurePtr original = makeEverything();
  SerializeBuffer out;
  serializeValue(out, *original);
  // The target is created from the original's type because deserializeValue fills an existing
  // structure, whose type tells it how to read the bytes.
  PVStructurePtr target = getPVDataCreate()->createPVStructure(original->getStructure());
  DeserializeBuffer in(out.getBytes());
  deserializeValue(in, *target);
  in.checkFinished();
  EXPECT_EQ(*target, *original);
}

TEST(SerializeTest, StatusAndBitSetRoundTrip) {
  // The message of 1000 characters needs more than one byte for its length, since 1000 is 0x3e8.
  const Status statuses[] = {Status::Ok, Status::warning("careful"), Status::error("bad"),
                             Status(Status::STATUSTYPE_FATAL, std::string(1000, 'x'))};
  SerializeBuffer out;
  for (const Status& status : statuses)
    serializeStatus(out, status);
  BitSet bits;
  // Counted in 64-bit words, bits 0, 64 and 300 fall in words 0, 1 and 4, which leaves a gap of
  // two zero words in the middle.
  bits.set(0).set(64).set(300);
  serializeBitSet(out, bits);
  serializeBitSet(out, BitSet());

  DeserializeBuffer in(out.getBytes());
  // Items lie back to back without separators, so they must be read in exactly the order written;
  // one wrong length would shift everything after it.
  for (const Status& status : statuses)
    EXPECT_EQ(deserializeStatus(in), status);
  EXPECT_EQ(deserializeBitSet(in), bits);
  EXPECT_TRUE(deserializeBitSet(in).isEmpty());
  EXPECT_EQ(in.getRemaining(), 0u);
  // The buffer is used up at this point, so one more read has to throw instead of returning a
  // default status.
  EXPECT_THROW(deserializeStatus(in), std::runtime_error);
}

TEST(SerializeTest, EveryTruncationThrows) {
  std::vector<uint8_t> bytes = serializeToBytes(makeEverything());
  for (size_t n = 0; n < bytes.size(); ++n) {
    // A copy of exactly n bytes, so that the address sanitizer sees any read past the end.
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + n);
    EXPECT_THROW(deserializeFromBytes(prefix), std::runtime_error) << n << " bytes";
  }
  // The opposite case: a complete message with one byte left over is refused too, so
  // deserializeFromBytes accepts only an exact fit.
  bytes.push_back(0);
  EXPECT_THROW(deserializeFromBytes(bytes), std::runtime_error);
}

TEST(SerializeTest, MalformedInputThrows) {
  // Completes the common start of a message with the given tail, which begins with the four-byte
  // field count. Each field is then a four-byte name length, the name, a kind (0 scalar, 1 array,
  // 2 structure) and, for scalars and arrays, a type byte; values come last. For example {1,0,0,0,
  // 1,0,0,0,'b', 0, pvBoolean, 2} is one boolean "b" whose value byte is 2.
  auto structureOf = [](std::vector<uint8_t> tail) {
    std::vector<uint8_t> bytes{1, 2, 0, 0, 0, 0};  // present, structure, empty id
    for (uint8_t byte : tail)
      bytes.push_back(byte);
    return bytes;
  };
  // Several rows are complete apart from the named defect, so that running out of bytes can't be
  // what throws: the duplicate names still have a value byte each. A dotted name is refused
  // because getSubFieldT uses the dot to separate path steps, as in "inner.text".
  struct Row {
    const char* what;
    std::vector<uint8_t> bytes;
  } rows[] = {
      {"presence marker", {2}},
      {"unknown field kind", {1, 7}},
      {"top level is no structure", {1, 0, pvInt, 0, 0, 0, 0}},
      {"unknown scalar type", structureOf({1, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 12})},
      {"field count beyond input", structureOf({0xff, 0xff, 0xff, 0xff})},
      {"name longer than input", structureOf({1, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f, 0})},
      {"duplicate names",
       structureOf({2, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0, 0})},
      {"dotted name", structureOf({1, 0, 0, 0, 3, 0, 0, 0, 'a', '.', 'b', 0, 0, 0})},
      {"empty name", structureOf({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"boolean byte", structureOf({1, 0, 0, 0, 1, 0, 0, 0, 'b', 0, pvBoolean, 2})},
      {"array count beyond input",
       structureOf({1, 0, 0, 0, 1, 0, 0, 0, 'd', 1, pvDouble, 0xff, 0xff, 0xff, 0xff, 0})},
      {"string array count beyond input",
       structureOf({1, 0, 0, 0, 1, 0, 0, 0, 's', 1, pvString, 3, 0, 0, 0, 0, 0, 0, 0})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // The exact exception type matters for the huge counts. Reserving memory before comparing the
    // count with the remaining input could raise std::bad_alloc or std::length_error, and neither
    // is a std::runtime_error.
    EXPECT_THROW(deserializeFromBytes(row.bytes), std::runtime_error);
  }

  // Only the leading type byte 9 is wrong; the four zeros are the length of an empty message.
  std::vector<uint8_t> status{9, 0, 0, 0, 0};
  DeserializeBuffer statusIn(status);
  EXPECT_THROW(deserializeStatus(statusIn), std::runtime_error);
  // The count claims 0xffffffff entries while just eight bytes follow.
  std::vector<uint8_t> bitSet{0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8};
  DeserializeBuffer bitSetIn(bitSet);
  EXPECT_THROW(deserializeBitSet(bitSetIn), std::runtime_error);
}

TEST(SerializeTest, DeepNestingIsRefused) {
  // Each level: kind structure, empty id, one field named "n".
  std::vector<uint8_t> bytes{1};
  for (int i = 0; i < 100000; ++i) {
    // One level takes 1 + 4 + 4 + 4 + 1 = 14 bytes, so the message is about 1.4 million bytes
    // long. A decoder recursing once per level without a limit could exhaust the stack.
    const uint8_t level[] = {2, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'n'};
    bytes.insert(bytes.end(), std::begin(level), std::end(level));
  }
  try {
    deserializeFromBytes(bytes);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    // The text is checked because this message also ends too early, which would raise the same
    // exception type for another reason.
    EXPECT_NE(std::string(e.what()).find("nesting deeper than 64 levels"), std::string::npos)
        << e.what();
  }
}

// A structure nested levels deep (the top one is level 1), each level with one field whose
// name is nameBytes long, the innermost with typeIdBytes of type id and no fields.
std::vector<uint8_t> nestedBytes(size_t levels, size_t nameBytes, size_t typeIdBytes) {
  SerializeBuffer out;
  out.putUInt8(1);
  for (size_t level = 1; level <= levels; ++level) {
    out.putUInt8(2);
    out.putString(level == levels ? std::string(typeIdBytes, 't') : std::string());
    // The innermost level has no fields, so nameBytes has no effect when levels is 1. No scalar
    // occurs at any depth, hence no value bytes follow the description. With levels 2, nameBytes 1
    // and typeIdBytes 0 the result is 1 + 14 + 9 = 24 bytes.
    out.putSize(level == levels ? 0 : 1);
    if (level != levels)
      out.putString(std::string(nameBytes, 'n'));
  }
  return out.release();
}

TEST(SerializeTest, DecodeLimitsBoundaries) {
  DecodeLimits defaults;
  DecodeLimits tight;
  tight.maxNesting = 3;
  // This one limit covers field names and type ids alike, as the rows with an 11-byte type id
  // show.
  tight.maxNameBytes = 10;
  DecodeLimits flat;
  flat.maxNesting = 1;
  struct Row {
    const char* what;
    // A reference, so the three limit objects must outlive the rows.
    const DecodeLimits& limits;
    size_t levels, nameBytes, typeIdBytes;
    const char* error;  // null when it must decode
  } rows[] = {
      {"default nesting at the limit", defaults, 64, 1, 0, nullptr},
      {"default nesting one past", defaults, 65, 1, 0, "nesting deeper than 64 levels"},
      {"default name at the limit", defaults, 2, 255, 0, nullptr},
      {"default name one past", defaults, 2, 256, 0, "name longer than 255 bytes"},
      {"default type id at the limit", defaults, 1, 1, 255, nullptr},
      {"default type id one past", defaults, 1, 1, 256, "type id longer than 255 bytes"},
      {"tight nesting at the limit", tight, 3, 1, 0, nullptr},
      {"tight nesting one past", tight, 4, 1, 0, "nesting deeper than 3 levels"},
      {"tight name at the limit", tight, 2, 10, 10, nullptr},
      {"tight name one past", tight, 2, 11, 0, "name longer than 10 bytes"},
      {"tight type id one past", tight, 2, 1, 11, "type id longer than 10 bytes"},
      {"only the top level", flat, 1, 1, 0, nullptr},
      {"only the top level, one past", flat, 2, 1, 0, "nesting deeper than 1 levels"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::vector<uint8_t> bytes = nestedBytes(row.levels, row.nameBytes, row.typeIdBytes);
    // The whole structure, and its introspection alone after the presence byte.
    DeserializeBuffer whole(bytes);
    // deserializeField starts at the kind byte, so the presence byte is skipped.
    DeserializeBuffer introspection(bytes.data() + 1, bytes.size() - 1);
    if (!row.error) {
      PVStructurePtr pv = deserializeStructure(whole, row.limits);
      ASSERT_NE(pv, nullptr);
      EXPECT_EQ(whole.getRemaining(), 0u);
      EXPECT_NE(deserializeField(introspection, row.limits), nullptr);
      continue;
    }
    // Both entry points must enforce the limits with the same message; the address of the buffer
    // selects which one is called.
    for (DeserializeBuffer* in : {&whole, &introspection}) {
      try {
        if (in == &whole)
          deserializeStructure(*in, row.limits);
        else
          deserializeField(*in, row.limits);
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(row.error), std::string::npos) << e.what();
      }
    }
  }
  // Without limits given, the defaults hold.
  EXPECT_NE(deserializeFromBytes(nestedBytes(64, 255, 255)), nullptr);
  EXPECT_THROW(deserializeFromBytes(nestedBytes(65, 1, 0)), std::runtime_error);
  EXPECT_THROW(deserializeFromBytes(nestedBytes(2, 256, 0)), std::runtime_error);
}

// A type read again is the one read before: values share it, limits still hold for it.
TEST(SerializeTest, RepeatedTypesAreSharedAndStillChecked) {
  PVStructurePtr original = makeEverything();
  const std::vector<uint8_t> bytes = serializeToBytes(original);
  PVStructurePtr first = deserializeFromBytes(bytes);
  PVStructurePtr second = deserializeFromBytes(bytes);
  // Compares the pointers themselves: two separate decodes must yield the same type object, while
  // the values stay separate, as the change to "inner.text" shows.
  EXPECT_EQ(first->getStructure(), second->getStructure());
  first->getSubFieldT<PVString>("inner.text")->put("changed");
  EXPECT_EQ(second->getSubFieldT<PVString>("inner.text")->get(), "inside");
  EXPECT_EQ(*deserializeFromBytes(bytes), *original);

  // The same shape with another id, or another name, is another type.
  PVStructurePtr renamed = StructureBuilder("other_t").add("text", pvString).create();
  PVStructurePtr again = StructureBuilder("other_t").add("texts", pvString).create();
  EXPECT_NE(deserializeFromBytes(serializeToBytes(renamed))->getStructure(),
            deserializeFromBytes(serializeToBytes(again))->getStructure());
  EXPECT_EQ(*deserializeFromBytes(serializeToBytes(again))->getStructure(), *again->getStructure());

  // Known to the cache, still refused under tighter limits.
  const std::vector<uint8_t> nested = nestedBytes(4, 1, 0);
  // This decode under default limits must come first, so that the type is already known when the
  // tighter limits are applied.
  ASSERT_NE(deserializeFromBytes(nested), nullptr);
  DecodeLimits tight;
  tight.maxNesting = 3;
  DeserializeBuffer in(nested);
  EXPECT_THROW(deserializeStructure(in, tight), std::runtime_error);
  // Depth is allowed again, so only the name limit can refuse now: "n" has one byte and the limit
  // is 0. The empty type ids still fit.
  tight.maxNesting = 64;
  tight.maxNameBytes = 0;
  DeserializeBuffer named(nested);
  EXPECT_THROW(deserializeStructure(named, tight), std::runtime_error);
}

// Threads decoding more types than are kept at once: every result is right.
TEST(SerializeTest, ConcurrentDecodingOfManyTypes) {
  std::vector<std::vector<uint8_t>> messages;
  for (int n = 0; n < 300; ++n) {
    PVStructurePtr pv = StructureBuilder("t" + std::to_string(n)).add("v", pvInt).create();
    pv->getSubFieldT<PVInt>("v")->put(n);
    messages.push_back(serializeToBytes(pv));
  }
  // Workers only count mismatches; the single assertion runs on the main thread after the joins.
  // The messages are finished before any thread starts and are only read from then on.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t, &messages, &wrong] {
      for (int i = 0; i < 600; ++i) {
        // 7 and 300 share no factor, so 600 steps take each thread through all 300 messages twice.
        // The term t * 13 staggers the threads: at i = 2, thread 0 decodes message 14 and thread 1
        // message 27.
        const int n = (i * 7 + t * 13) % 300;
        PVStructurePtr pv = deserializeFromBytes(messages[n]);
        if (pv->getStructure()->getID() != "t" + std::to_string(n) ||
            pv->getSubFieldT<PVInt>("v")->get() != n)
          ++wrong;
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Changing any one byte of a valid message gives a structure or an exception, nothing worse.
TEST(SerializeTest, CorruptedBytesNeverCrash) {
  const std::vector<uint8_t> bytes = serializeToBytes(makeEverything());
  for (size_t i = 0; i < bytes.size(); ++i) {
    for (uint8_t value : {uint8_t(0), uint8_t(1), uint8_t(0x80), uint8_t(0xff)}) {
      std::vector<uint8_t> corrupted = bytes;
      corrupted[i] = value;
      try {
        // The result is ignored because a changed byte may still form a valid message, for
        // instance inside a number. Only std::runtime_error is caught, so any other exception
        // fails the test.
        deserializeFromBytes(corrupted);
      } catch (const std::runtime_error&) {
      }
    }
  }
}

TEST(SerializeTest, PrimitiveEncodingIsLittleEndian) {
  SerializeBuffer out;
  out.putUInt32(0x01020304);
  out.putString("ab");
  // The extra parentheses are needed because the preprocessor would split the macro argument at
  // the commas inside the braces.
  EXPECT_EQ(out.getBytes(), (std::vector<uint8_t>{4, 3, 2, 1, 2, 0, 0, 0, 'a', 'b'}));
  DeserializeBuffer in(out.getBytes());
  // Reading the 32-bit value as two halves shows the byte order: bytes 4, 3 give 0x0304, then 2, 1
  // give 0x0102.
  EXPECT_EQ(in.getUInt16(), 0x0304);
  EXPECT_EQ(in.getUInt16(), 0x0102);
  EXPECT_EQ(in.getString(), "ab");
  EXPECT_THROW(in.getUInt8(), std::runtime_error);
  // A null field is a caller's mistake, not bad input, hence std::invalid_argument, which a
  // handler for std::runtime_error does not catch.
  EXPECT_THROW(serializeField(out, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace morvel
}  // namespace tarvic
