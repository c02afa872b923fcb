// Binary encoding of data for the network transport: introspection, values, whole structures,
// Status and BitSet, written to a SerializeBuffer and read back from a DeserializeBuffer.
// Ownership: a SerializeBuffer owns its bytes; a DeserializeBuffer only refers to bytes that
// the caller keeps alive while reading.
// Threads: a buffer is used by one thread at a time; the free functions keep no state.
//
// Encoding: integers little-endian at fixed width, floating values as their IEEE bits,
// sizes and counts as 32-bit unsigned integers, strings as a size and the bytes. A field is
// a kind byte (0 scalar, 1 array, 2 structure) and a scalar type byte or, for a structure,
// its type id and count followed by (name, field) pairs. Values follow in field order.
//
// Reading checks every size and bound against the bytes that remain: malformed or truncated
// input makes the read functions throw std::runtime_error, never read outside the buffer.
#ifndef MORVEL_SERIALIZE_H
#define MORVEL_SERIALIZE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "morvel/bitSet.h"
#include "morvel/pvData.h"
#include "morvel/status.h"

namespace tarvic {
namespace morvel {

class SerializeBuffer {
 public:
  void putUInt8(uint8_t value) { bytes_.push_back(value); }
  void putUInt16(uint16_t value) { putLittleEndian(value, 2); }
  void putUInt32(uint32_t value) { putLittleEndian(value, 4); }
  void putUInt64(uint64_t value) { putLittleEndian(value, 8); }
  void putFloat(float value);
  void putDouble(double value);
  // Throws std::runtime_error for a size beyond 32 bits.
  void putSize(size_t size);
  void putString(const std::string& value);
  // count raw bytes, as they are.
  void putBytes(const void* data, size_t count) {
    const uint8_t* first = static_cast<const uint8_t*>(data);
    bytes_.insert(bytes_.end(), first, first + count);
  }

  const std::vector<uint8_t>& getBytes() const { return bytes_; }
  std::vector<uint8_t> release() { return std::move(bytes_); }

 private:
  void putLittleEndian(uint64_t value, int width);
  std::vector<uint8_t> bytes_;
};

class DeserializeBuffer {
 public:
  // Reads from size bytes at data, which must stay valid while this buffer is used.
  DeserializeBuffer(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  explicit DeserializeBuffer(const std::vector<uint8_t>& bytes)
      : data_(bytes.data()), size_(bytes.size()) {}

  // Each throws std::runtime_error when fewer bytes remain than it needs.
  uint8_t getUInt8();
  uint16_t getUInt16() { return static_cast<uint16_t>(getLittleEndian(2)); }
  uint32_t getUInt32() { return static_cast<uint32_t>(getLittleEndian(4)); }
  uint64_t getUInt64() { return getLittleEndian(8); }
  float getFloat();
  double getDouble();
  // A count of items each at least minItemSize bytes long; throws when they cannot fit
  // in what remains, so that callers can allocate for it safely.
  size_t getSize(size_t minItemSize);
  std::string getString();
  // The next count bytes, which stay where they are; throws when fewer remain.
  const uint8_t* getBytes(size_t count);

  size_t getRemaining() const { return size_ - position_; }
  // The bytes not read yet, getRemaining() of them.
  const uint8_t* getCurrent() const { return data_ + position_; }
  size_t getPosition() const { return position_; }
  // Throws std::runtime_error unless every byte has been read.
  void checkFinished() const;

 private:
  void need(size_t count) const;
  uint64_t getLittleEndian(int width);

  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

// Bounds on what a reader accepts from a peer. The top structure is nesting level 1, a
// structure inside it level 2, and so on; a name is a field name or a structure's type id.
// Reading stops with std::runtime_error naming the bound ("nesting deeper than 64 levels",
// "name longer than 255 bytes") before recursing or allocating past it.
struct DecodeLimits {
  std::size_t maxNesting = 64;
  std::size_t maxNameBytes = 255;
};

// Structure types read are kept (a bounded number of small ones): a structure type that comes
// again, byte for byte, is the one kept, so that the values of one type share one description
// and reading it again allocates nothing.
//
// Introspection alone. A null field cannot be written (std::invalid_argument).
void serializeField(SerializeBuffer& buffer, const FieldConstPtr& field);
// Without limits given, the default DecodeLimits apply.
FieldConstPtr deserializeField(DeserializeBuffer& buffer);
FieldConstPtr deserializeField(DeserializeBuffer& buffer, const DecodeLimits& limits);

// Values alone, in field order; the reader must already hold a field of the same introspection.
void serializeValue(SerializeBuffer& buffer, const PVField& field);
void deserializeValue(DeserializeBuffer& buffer, PVField& field);

// A whole structure, introspection and values, or null.
void serializeStructure(SerializeBuffer& buffer, const PVStructurePtr& pvStructure);
PVStructurePtr deserializeStructure(DeserializeBuffer& buffer);
PVStructurePtr deserializeStructure(DeserializeBuffer& buffer, const DecodeLimits& limits);

void serializeStatus(SerializeBuffer& buffer, const Status& status);
Status deserializeStatus(DeserializeBuffer& buffer);

void serializeBitSet(SerializeBuffer& buffer, const BitSet& bitSet);
BitSet deserializeBitSet(DeserializeBuffer& buffer);

// Convenience for one structure per message: the bytes, and back; the reader throws also
// when bytes are left over.
std::vector<uint8_t> serializeToBytes(const PVStructurePtr& pvStructure);
PVStructurePtr deserializeFromBytes(const std::vector<uint8_t>& bytes);

}  // namespace morvel
}  // namespace tarvic

#endif  // MORVEL_SERIALIZE_H
