// Fuzz target of the structured-data decoder. The first byte picks what the rest is read as:
// a whole structure, introspection alone, a Status or a BitSet, and whether the reader uses
// the default decode limits or small ones taken from that byte. Either the read is refused
// with std::runtime_error, or the value read, written again, gives back exactly the bytes it
// was read from (the encoding has one form per value), those bytes read again give an equal
// value, and what was accepted keeps within the limits.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "fuzzCheck.h"
#include "morvel/pvData.h"
#include "morvel/serialize.h"

namespace {

using namespace tarvic::morvel;

DecodeLimits limits;

// The nesting level of the deepest structure in field (the field itself at level 1, a
// scalar at 0), checking every name and type id against the limit on the way.
size_t nestingWithinLimits(const Field& field) {
  if (field.getType() != structure)
    return 0;
  const Structure& s = static_cast<const Structure&>(field);
  FUZZ_CHECK(s.getTypeId().size() <= limits.maxNameBytes);
  size_t deepest = 0;
  for (size_t i = 0; i < s.getNumberFields(); ++i) {
    FUZZ_CHECK(s.getFieldNames()[i].size() <= limits.maxNameBytes);
    deepest = std::max(deepest, nestingWithinLimits(*s.getFields()[i]));
  }
  FUZZ_CHECK(deepest + 1 <= limits.maxNesting);
  return deepest + 1;
}

bool sameBytes(const std::vector<uint8_t>& written, const uint8_t* data, size_t size) {
  return written.size() == size && std::equal(written.begin(), written.end(), data);
}

void structureRoundTrip(const uint8_t* data, size_t size) {
  PVStructurePtr value;
  try {
    DeserializeBuffer in(data, size);
    value = deserializeStructure(in, limits);
    in.checkFinished();
  } catch (const std::runtime_error&) {
    return;
  }
  if (value)
    nestingWithinLimits(*value->getField());
  const std::vector<uint8_t> written = serializeToBytes(value);
  FUZZ_CHECK(sameBytes(written, data, size));
  PVStructurePtr again = deserializeFromBytes(written);
  FUZZ_CHECK((value == nullptr) == (again == nullptr));
  if (value) {
    FUZZ_CHECK(*again == *value);
    FUZZ_CHECK(*again->getField() == *value->getField());
    // A copy made in memory is equal too, and writes the same bytes.
    PVStructurePtr copy = std::static_pointer_cast<PVStructure>(value->clone());
    FUZZ_CHECK(*copy == *value);
    FUZZ_CHECK(serializeToBytes(copy) == written);
  }
}

void fieldRoundTrip(const uint8_t* data, size_t size) {
  DeserializeBuffer in(data, size);
  FieldConstPtr field;
  try {
    field = deserializeField(in, limits);
  } catch (const std::runtime_error&) {
    return;
  }
  FUZZ_CHECK(field != nullptr);
  nestingWithinLimits(*field);
  const size_t used = in.getPosition();
  SerializeBuffer out;
  serializeField(out, field);
  FUZZ_CHECK(sameBytes(out.getBytes(), data, used));
  DeserializeBuffer second(out.getBytes());
  FieldConstPtr again = deserializeField(second, limits);
  FUZZ_CHECK(second.getRemaining() == 0);
  FUZZ_CHECK(*again == *field);

  // The rest of the input as the values of that introspection.
  PVFieldPtr pv = getPVDataCreate()->createPVField(field);
  DeserializeBuffer values(data + used, size - used);
  try {
    deserializeValue(values, *pv);
  } catch (const std::runtime_error&) {
    return;
  }
  SerializeBuffer valueOut;
  serializeValue(valueOut, *pv);
  FUZZ_CHECK(sameBytes(valueOut.getBytes(), data + used, values.getPosition()));
}

void statusRoundTrip(const uint8_t* data, size_t size) {
  DeserializeBuffer in(data, size);
  Status status;
  try {
    status = deserializeStatus(in);
  } catch (const std::runtime_error&) {
    return;
  }
  SerializeBuffer out;
  serializeStatus(out, status);
  FUZZ_CHECK(sameBytes(out.getBytes(), data, in.getPosition()));
  DeserializeBuffer second(out.getBytes());
  FUZZ_CHECK(deserializeStatus(second) == status);
}

void bitSetRoundTrip(const uint8_t* data, size_t size) {
  DeserializeBuffer in(data, size);
  BitSet bits;
  try {
    bits = deserializeBitSet(in);
  } catch (const std::runtime_error&) {
    return;
  }
  SerializeBuffer out;
  serializeBitSet(out, bits);
  FUZZ_CHECK(sameBytes(out.getBytes(), data, in.getPosition()));
  DeserializeBuffer second(out.getBytes());
  BitSet again = deserializeBitSet(second);
  FUZZ_CHECK(again == bits);
  FUZZ_CHECK(again.toString() == bits.toString());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  limits = DecodeLimits();
  if (data[0] & 4) {
    limits.maxNesting = 1 + ((data[0] >> 3) & 3);
    limits.maxNameBytes = 2 + ((data[0] >> 5) & 7);
  }
  const uint8_t* rest = data + 1;
  const size_t restSize = size - 1;
  switch (data[0] % 4) {
    case 0:
      structureRoundTrip(rest, restSize);
      break;
    case 1:
      fieldRoundTrip(rest, restSize);
      break;
    case 2:
      statusRoundTrip(rest, restSize);
      break;
    default:
      bitSetRoundTrip(rest, restSize);
      break;
  }
  return 0;
}
