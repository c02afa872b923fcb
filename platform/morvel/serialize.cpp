/*
 * Converts type descriptions, values, statuses and bit sets to little-endian bytes and back. A
 * structure travels as a presence byte, its type description, then its values in field order; the
 * values carry no tags, so a reader must have the type before it can take them. Reads go through
 * DeserializeBuffer, which checks the bytes left before moving its position. Decoded structure
 * types are shared between calls and threads through one mutex-guarded cache keyed by their bytes.
 * Malformed input detected here throws std::runtime_error, with the buffer left wherever reading
 * stopped.
 */
#include "morvel/serialize.h"

#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

namespace tarvic {
namespace morvel {

namespace {

// These numbers are the kind bytes on the wire, so changing one makes existing data unreadable.
enum FieldKind : uint8_t { scalarKind = 0, arrayKind = 1, structureKind = 2 };

[[noreturn]] void malformed(const std::string& what) {
  throw std::runtime_error("malformed data: " + what);
}

// The check precedes the cast so that later dispatch on the scalar type meets only known values.
ScalarType readScalarType(DeserializeBuffer& buffer) {
  uint8_t type = buffer.getUInt8();
  if (!isValidScalarType(type))
    malformed("unknown scalar type " + std::to_string(type));
  return static_cast<ScalarType>(type);
}

// Numbers travel little-endian at their own width, floating ones as their IEEE bits: on a
// little-endian machine an array of them is its memory as it stands, copied in one go.
template <typename T>
constexpr bool bulkElements() {
  // is_iec559 is false for integers, so the equality admits them and demands IEEE format of
  // floating types only. bool stays out because its bytes need checking and std::vector<bool> has
  // no plain element memory.
  return std::is_arithmetic<T>::value && !std::is_same<T, bool>::value &&
         std::numeric_limits<T>::is_iec559 == std::is_floating_point<T>::value &&
         __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
}

template <typename T>
void putValue(SerializeBuffer& buffer, const T& value) {
  // The named types must come before the size tests: a float also has size 4 and would be
  // converted to an integer there, 1.5 becoming 1.
  if constexpr (std::is_same<T, bool>::value)
    buffer.putUInt8(value ? 1 : 0);
  else if constexpr (std::is_same<T, std::string>::value)
    buffer.putString(value);
  else if constexpr (std::is_same<T, float>::value)
    buffer.putFloat(value);
  else if constexpr (std::is_same<T, double>::value)
    buffer.putDouble(value);
  else if constexpr (sizeof(T) == 1)
    buffer.putUInt8(static_cast<uint8_t>(value));
  else if constexpr (sizeof(T) == 2)
    buffer.putUInt16(static_cast<uint16_t>(value));
  else if constexpr (sizeof(T) == 4)
    buffer.putUInt32(static_cast<uint32_t>(value));
  else
    buffer.putUInt64(static_cast<uint64_t>(value));
}

template <typename T>
T getValue(DeserializeBuffer& buffer) {
  if constexpr (std::is_same<T, bool>::value) {
    uint8_t byte = buffer.getUInt8();
    // Only 0 and 1 are accepted, matching what putValue writes, so a bool has a single encoding.
    if (byte > 1)
      malformed("boolean byte " + std::to_string(byte));
    return byte == 1;
  } else if constexpr (std::is_same<T, std::string>::value) {
    return buffer.getString();
  } else if constexpr (std::is_same<T, float>::value) {
    return buffer.getFloat();
  } else if constexpr (std::is_same<T, double>::value) {
    return buffer.getDouble();
  } else if constexpr (sizeof(T) == 1) {
    return static_cast<T>(buffer.getUInt8());
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(buffer.getUInt16());
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(buffer.getUInt32());
  } else {
    return static_cast<T>(buffer.getUInt64());
  }
}

// The fewest bytes one element of type T takes, for checking counts before allocating.
template <typename T>
size_t minimumSize() {
  // A string needs at least its 4-byte size, which is all an empty one takes.
  if constexpr (std::is_same<T, bool>::value)
    return 1;
  else if constexpr (std::is_same<T, std::string>::value)
    return 4;
  else
    return sizeof(T);
}

// A name or type id, refused by its announced size before any of it is copied.
std::string readName(DeserializeBuffer& buffer, const DecodeLimits& limits, const char* what) {
  // getSize(1) has already established that this many bytes remain, so the limit below is the only
  // further test.
  size_t size = buffer.getSize(1);
  if (size > limits.maxNameBytes)
    malformed(std::string(what) + " longer than " + std::to_string(limits.maxNameBytes) + " bytes");
  return std::string(reinterpret_cast<const char*>(buffer.getBytes(size)), size);
}

// level is the nesting level a structure read here would have; the top one is level 1.
FieldConstPtr readField(DeserializeBuffer& buffer, const DecodeLimits& limits, size_t level) {
  // Scalars and arrays return before the level test, since they cannot nest. With maxNesting 1 the
  // top structure may hold scalars but no structure. The test also bounds the recursion depth.
  uint8_t kind = buffer.getUInt8();
  switch (kind) {
    case scalarKind:
      return getFieldCreate()->createScalar(readScalarType(buffer));
    case arrayKind:
      return getFieldCreate()->createScalarArray(readScalarType(buffer));
    case structureKind:
      break;
    default:
      malformed("unknown field kind " + std::to_string(kind));
  }
  if (level > limits.maxNesting)
    malformed("nesting deeper than " + std::to_string(limits.maxNesting) + " levels");
  std::string id = readName(buffer, limits, "type id");
  // Each entry takes at least a name size and a kind byte.
  size_t count = buffer.getSize(5);
  // count is already bounded by the bytes left, so these reservations stay in proportion to the
  // input: 100 bytes left allow at most 20 entries.
  StringArray names;
  FieldConstPtrArray fields;
  names.reserve(count);
  fields.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    names.push_back(readName(buffer, limits, "name"));
    fields.push_back(readField(buffer, limits, level + 1));
  }
  // A refusal by the factory is caused by the data here, so it is rethrown as the same exception
  // type as other malformed input.
  try {
    return getFieldCreate()->createStructure(std::move(names), std::move(fields), std::move(id));
  } catch (const std::invalid_argument& e) {
    malformed(e.what());
  }
}

// The length of the field description at data, checked as readField checks it, limits
// included; 0 when readField would refuse it (readField then says why).
size_t measureField(const uint8_t* data, size_t size, const DecodeLimits& limits, size_t level) {
  // Does no bounds check: callers must first know that four bytes exist at this offset. Widening
  // before the shift keeps a high top byte out of the sign bit of int.
  auto u32 = [data](size_t at) {
    return uint32_t(data[at]) | uint32_t(data[at + 1]) << 8 | uint32_t(data[at + 2]) << 16 |
           uint32_t(data[at + 3]) << 24;
  };
  if (size < 1)
    return 0;
  if (data[0] == scalarKind || data[0] == arrayKind)
    return size >= 2 && isValidScalarType(data[1]) ? 2 : 0;
  // Five bytes cover the kind and the id size, which makes the first u32 call valid.
  if (data[0] != structureKind || level > limits.maxNesting || size < 5)
    return 0;
  size_t at = 1;
  size_t idSize = u32(at);
  at += 4;
  // The order matters: idSize must be known to fit before it is subtracted, or the unsigned
  // difference would wrap. The last test leaves room for the entry count, so the smallest
  // structure takes 9 bytes.
  if (idSize > limits.maxNameBytes || idSize > size - at || size - at - idSize < 4)
    return 0;
  at += idSize;
  size_t count = u32(at);
  at += 4;
  // Uses the same five-byte minimum per entry as readField, and dividing avoids an overflowing
  // product.
  if (count > (size - at) / 5)
    return 0;
  for (size_t i = 0; i < count; ++i) {
    if (size - at < 4)
      return 0;
    size_t nameSize = u32(at);
    at += 4;
    if (nameSize > limits.maxNameBytes || nameSize > size - at)
      return 0;
    at += nameSize;
    // Zero can stand for failure because a valid field takes at least two bytes.
    size_t field = measureField(data + at, size - at, limits, level + 1);
    if (field == 0)
      return 0;
    at += field;
  }
  // With an empty id and one scalar named "x" this is 1 + 4 + 0 + 4 for the head and 4 + 1 + 2 for
  // the entry, 16 in all.
  return at;
}

// Structure types read before, by their bytes. Bounded: when full it starts afresh.
class TypeCache {
 public:
  // deserializeField applies this limit; longer descriptions are simply decoded each time. With
  // maxEntries it caps the stored key bytes at 256 * 4096, or 1 MiB.
  static const size_t maxTypeBytes = 4096;

  // The hash only selects candidates; the byte comparison decides, since different descriptions
  // may share a hash. A miss returns a null pointer.
  StructureConstPtr find(const uint8_t* bytes, size_t size) {
    // Hashing needs no shared state, so it is done before taking the lock.
    const size_t hash = hashOf(bytes, size);
    std::lock_guard<std::mutex> guard(mutex_);
    auto range = entries_.equal_range(hash);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second.bytes.size() == size && std::memcmp(it->second.bytes.data(), bytes, size) == 0)
        return it->second.type;
    return StructureConstPtr();
  }

  // Does not look for an existing entry: two threads that both missed may store the same bytes
  // twice, which costs a slot but gives find an equivalent type either way.
  void add(const uint8_t* bytes, size_t size, const StructureConstPtr& type) {
    const size_t hash = hashOf(bytes, size);
    std::lock_guard<std::mutex> guard(mutex_);
    // Clearing drops only the cache's own references; types already handed out live on through
    // their shared pointers.
    if (entries_.size() >= maxEntries)
      entries_.clear();
    entries_.emplace(hash, Entry{std::string(reinterpret_cast<const char*>(bytes), size), type});
  }

 private:
  static const size_t maxEntries = 256;
  // The bytes are copied because the input they came from may be gone by the next lookup.
  struct Entry {
    std::string bytes;
    StructureConstPtr type;
  };
  static size_t hashOf(const uint8_t* bytes, size_t size) {
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(bytes), size));
  }

  std::mutex mutex_;
  // A multimap, so that descriptions with colliding hashes can coexist.
  std::unordered_multimap<size_t, Entry> entries_;
};

TypeCache& typeCache() {
  // Never destroyed, so that decoding during static destruction still works.
  static TypeCache* const cache = new TypeCache;
  return *cache;
}

}  // namespace

// Low byte first: 0x1234 with width 2 appends 0x34, then 0x12. Bits above the width are dropped.
void SerializeBuffer::putLittleEndian(uint64_t value, int width) {
  for (int i = 0; i < width; ++i)
    bytes_.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void SerializeBuffer::putFloat(float value) {
  uint32_t bits;
  // Copies the bit pattern; a cast would convert the number instead.
  std::memcpy(&bits, &value, sizeof bits);
  putUInt32(bits);
}

void SerializeBuffer::putDouble(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  putUInt64(bits);
}

void SerializeBuffer::putSize(size_t size) {
  // Without this test the narrowing below would wrap, and a size of 2^32 + 1 would be written as
  // 1.
  if (size > std::numeric_limits<uint32_t>::max())
    throw std::runtime_error("size " + std::to_string(size) + " is too large to serialize");
  putUInt32(static_cast<uint32_t>(size));
}

// The size counts bytes and no terminator is written, so embedded zero bytes survive. "ab" takes 6
// bytes.
void SerializeBuffer::putString(const std::string& value) {
  putSize(value.size());
  bytes_.insert(bytes_.end(), value.begin(), value.end());
}

// Comparing with the remainder avoids adding count to the position, a sum that could wrap for a
// huge count.
void DeserializeBuffer::need(size_t count) const {
  if (count > getRemaining())
    throw std::runtime_error("truncated data: " + std::to_string(count) + " bytes needed at " +
                             std::to_string(position_) + ", " + std::to_string(getRemaining()) +
                             " left");
}

uint64_t DeserializeBuffer::getLittleEndian(int width) {
  // Checked before anything moves, so a truncated number leaves the position unchanged.
  need(width);
  uint64_t value = 0;
  for (int i = 0; i < width; ++i)
    value |= uint64_t(data_[position_ + i]) << (8 * i);
  position_ += width;
  return value;
}

uint8_t DeserializeBuffer::getUInt8() {
  need(1);
  return data_[position_++];
}

float DeserializeBuffer::getFloat() {
  uint32_t bits = getUInt32();
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

double DeserializeBuffer::getDouble() {
  uint64_t bits = getUInt64();
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Reads an item count and refuses one the remaining bytes cannot hold: with 10 bytes left and 4
// per item, 2 pass and 3 do not. A minItemSize of 0 skips the test. The position in the error is
// just past the count.
size_t DeserializeBuffer::getSize(size_t minItemSize) {
  size_t count = getUInt32();
  if (minItemSize > 0 && count > getRemaining() / minItemSize)
    throw std::runtime_error("truncated data: " + std::to_string(count) + " items announced at " +
                             std::to_string(position_) + ", " + std::to_string(getRemaining()) +
                             " bytes left");
  return count;
}

std::string DeserializeBuffer::getString() {
  size_t size = getSize(1);
  return std::string(reinterpret_cast<const char*>(getBytes(size)), size);
}

// The pointer refers to the buffer's underlying data, not a copy, so it is usable only while that
// data exists.
const uint8_t* DeserializeBuffer::getBytes(size_t count) {
  need(count);
  const uint8_t* bytes = data_ + position_;
  position_ += count;
  return bytes;
}

// Suits input that holds exactly one item; calling it between items of a longer message would
// throw.
void DeserializeBuffer::checkFinished() const {
  if (getRemaining() != 0)
    malformed(std::to_string(getRemaining()) + " bytes left over at " + std::to_string(position_));
}

// Writes the layout that readField and measureField expect, so the three must change together. A
// missing subfield throws only after the bytes before it have been appended.
void serializeField(SerializeBuffer& buffer, const FieldConstPtr& field) {
  if (!field)
    throw std::invalid_argument("a missing field cannot be written");
  switch (field->getType()) {
    case scalar:
      buffer.putUInt8(scalarKind);
      buffer.putUInt8(static_cast<uint8_t>(static_cast<const Scalar&>(*field).getScalarType()));
      return;
    case scalarArray:
      buffer.putUInt8(arrayKind);
      buffer.putUInt8(
          static_cast<uint8_t>(static_cast<const ScalarArray&>(*field).getElementType()));
      return;
    case structure:
      break;
  }
  const Structure& s = static_cast<const Structure&>(*field);
  buffer.putUInt8(structureKind);
  buffer.putString(s.getTypeId());
  buffer.putSize(s.getNumberFields());
  for (size_t i = 0; i < s.getNumberFields(); ++i) {
    buffer.putString(s.getFieldNames()[i]);
    serializeField(buffer, s.getFields()[i]);
  }
}

FieldConstPtr deserializeField(DeserializeBuffer& buffer) {
  return deserializeField(buffer, DecodeLimits());
}

FieldConstPtr deserializeField(DeserializeBuffer& buffer, const DecodeLimits& limits) {
  // Kept from before the read because it is also the cache key after readField has advanced the
  // buffer.
  const uint8_t* start = buffer.getCurrent();
  // Measuring comes before the lookup so that this caller's limits apply to cached types too, even
  // ones stored under looser limits.
  const size_t length = measureField(start, buffer.getRemaining(), limits, 1);
  // Excludes 0, meaning refused, and 2, the length of a scalar or array description, for which
  // caching gains nothing.
  const bool cacheable = length > 2 && length <= TypeCache::maxTypeBytes;
  if (cacheable) {
    if (StructureConstPtr known = typeCache().find(start, length)) {
      // A hit must still consume the description, leaving the position at the first value.
      buffer.getBytes(length);
      return known;
    }
  }
  // Refused descriptions come here as well, and readField throws the specific error.
  FieldConstPtr field = readField(buffer, limits, 1);
  if (cacheable && field->getType() == structure)
    typeCache().add(start, length, std::static_pointer_cast<const Structure>(field));
  return field;
}

// Walks the fields depth first and writes bare values; deserializeValue must walk an identical
// structure to read them back.
void serializeValue(SerializeBuffer& buffer, const PVField& field) {
  switch (field.getField()->getType()) {
    case scalar: {
      const PVScalar& pv = static_cast<const PVScalar&>(field);
      // The generic lambda is instantiated per scalar type, and the tag supplies the V that makes
      // the downcast match the object.
      detail::visitScalarType(pv.getScalarType(), [&](auto tag) {
        typedef typename decltype(tag)::type V;
        putValue(buffer, static_cast<const PVScalarValue<V>&>(pv).get());
      });
      return;
    }
    case scalarArray: {
      const PVArray& pv = static_cast<const PVArray&>(field);
      detail::visitScalarType(pv.getElementType(), [&](auto tag) {
        typedef typename decltype(tag)::type V;
        const std::vector<V>& values = static_cast<const PVValueArray<V>&>(pv).get();
        buffer.putSize(values.size());
        if constexpr (bulkElements<V>()) {
          // An empty vector may have a null data pointer, so the copy is skipped. The bytes equal
          // what the loop below would produce.
          if (!values.empty())
            buffer.putBytes(values.data(), values.size() * sizeof(V));
        } else {
          // V is given explicitly because an element of std::vector<bool> is a proxy, from which
          // the wrong type would be deduced.
          for (size_t i = 0; i < values.size(); ++i)
            putValue<V>(buffer, values[i]);
        }
      });
      return;
    }
    case structure:
      break;
  }
  for (const PVFieldPtr& sub : static_cast<const PVStructure&>(field).getPVFields())
    serializeValue(buffer, *sub);
}

// Fills an existing tree in place. If the input fails partway, fields already read keep their new
// values.
void deserializeValue(DeserializeBuffer& buffer, PVField& field) {
  switch (field.getField()->getType()) {
    case scalar: {
      PVScalar& pv = static_cast<PVScalar&>(field);
      detail::visitScalarType(pv.getScalarType(), [&](auto tag) {
        typedef typename decltype(tag)::type V;
        static_cast<PVScalarValue<V>&>(pv).put(getValue<V>(buffer));
      });
      return;
    }
    case scalarArray: {
      PVArray& pv = static_cast<PVArray&>(field);
      detail::visitScalarType(pv.getElementType(), [&](auto tag) {
        typedef typename decltype(tag)::type V;
        // The count is checked against the bytes left before any allocation, which also keeps
        // count * sizeof(V) from overflowing.
        size_t count = buffer.getSize(minimumSize<V>());
        std::vector<V> values;
        if constexpr (bulkElements<V>()) {
          values.resize(count);
          if (count != 0)
            std::memcpy(values.data(), buffer.getBytes(count * sizeof(V)), count * sizeof(V));
        } else {
          values.reserve(count);
          for (size_t i = 0; i < count; ++i)
            values.push_back(getValue<V>(buffer));
        }
        // Replaced only once the whole array has been read, so a failed read leaves the old
        // elements in place.
        static_cast<PVValueArray<V>&>(pv).replace(std::move(values));
      });
      return;
    }
    case structure:
      break;
  }
  for (const PVFieldPtr& sub : static_cast<PVStructure&>(field).getPVFields())
    deserializeValue(buffer, *sub);
}

// A null pointer is legitimate and takes one zero byte; deserializeStructure turns it back into
// null.
void serializeStructure(SerializeBuffer& buffer, const PVStructurePtr& pvStructure) {
  if (!pvStructure) {
    buffer.putUInt8(0);
    return;
  }
  buffer.putUInt8(1);
  serializeField(buffer, pvStructure->getStructure());
  serializeValue(buffer, *pvStructure);
}

PVStructurePtr deserializeStructure(DeserializeBuffer& buffer) {
  return deserializeStructure(buffer, DecodeLimits());
}

PVStructurePtr deserializeStructure(DeserializeBuffer& buffer, const DecodeLimits& limits) {
  uint8_t present = buffer.getUInt8();
  if (present == 0)
    return PVStructurePtr();
  if (present != 1)
    malformed("structure marker " + std::to_string(present));
  FieldConstPtr field = deserializeField(buffer, limits);
  // A lone scalar or array description decodes properly but cannot serve as the type of a
  // structure, so it is refused before the cast.
  if (field->getType() != structure)
    malformed("a " + field->getID() + " where a structure was due");
  // The tree must exist first, because its types tell deserializeValue what to read.
  PVStructurePtr pv =
      getPVDataCreate()->createPVStructure(std::static_pointer_cast<const Structure>(field));
  deserializeValue(buffer, *pv);
  return pv;
}

void serializeStatus(SerializeBuffer& buffer, const Status& status) {
  buffer.putUInt8(static_cast<uint8_t>(status.getType()));
  buffer.putString(status.getMessage());
}

Status deserializeStatus(DeserializeBuffer& buffer) {
  uint8_t type = buffer.getUInt8();
  // The byte is unsigned, so testing the upper end is enough before the cast to the enum.
  if (type > Status::STATUSTYPE_FATAL)
    malformed("status type " + std::to_string(type));
  std::string message = buffer.getString();
  return Status(static_cast<Status::StatusType>(type), message);
}

void serializeBitSet(SerializeBuffer& buffer, const BitSet& bitSet) {
  const std::vector<uint64_t>& words = bitSet.getWords();
  buffer.putSize(words.size());
  for (uint64_t word : words)
    buffer.putUInt64(word);
}

BitSet deserializeBitSet(DeserializeBuffer& buffer) {
  // Eight bytes per word: 24 bytes left allow 3 words. The limit below is 2^26 words of 64 bits,
  // exactly 2^32 bit indices.
  size_t count = buffer.getSize(8);
  // Bit indices are 32-bit, so more words than that can address carry no meaning.
  if (count > (size_t(1) << 26))
    malformed(std::to_string(count) + " words in a bit set");
  std::vector<uint64_t> words;
  words.reserve(count);
  for (size_t i = 0; i < count; ++i)
    words.push_back(buffer.getUInt64());
  BitSet result;
  result.setWords(std::move(words));
  return result;
}

std::vector<uint8_t> serializeToBytes(const PVStructurePtr& pvStructure) {
  SerializeBuffer buffer;
  serializeStructure(buffer, pvStructure);
  return buffer.release();
}

PVStructurePtr deserializeFromBytes(const std::vector<uint8_t>& bytes) {
  DeserializeBuffer buffer(bytes);
  PVStructurePtr result = deserializeStructure(buffer);
  // The vector must hold one structure and nothing after it, so trailing bytes are an error.
  buffer.checkFinished();
  return result;
}

}  // namespace morvel
}  // namespace tarvic
