// BitSet is a growable set of bit indices, used by monitors to mark which fields of a
// structure changed or overran since the last update.
// Ownership: a value type; monitors share one through BitSetPtr.
// Threads: no lock of its own; callers serialise access to one set.
#ifndef MORVEL_BITSET_H
#define MORVEL_BITSET_H

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "morvel/pvDataFwd.h"

namespace tarvic {
namespace morvel {

class BitSet {
 public:
  typedef std::shared_ptr<BitSet> shared_pointer;

  BitSet() = default;
  // Reserves room for bits 0 to nbits-1; all are clear.
  explicit BitSet(uint32_t nbits);
  static BitSetPtr create(uint32_t nbits = 0) { return std::make_shared<BitSet>(nbits); }

  // False for any bit never set, however large the index.
  bool get(uint32_t bitIndex) const;
  // Grows as needed.
  BitSet& set(uint32_t bitIndex);
  BitSet& set(uint32_t bitIndex, bool value) { return value ? set(bitIndex) : clear(bitIndex); }
  BitSet& clear(uint32_t bitIndex);
  BitSet& flip(uint32_t bitIndex);
  // Clears every bit.
  void clear();

  // The number of set bits.
  uint32_t cardinality() const;
  bool isEmpty() const;
  // The first set bit at or after fromIndex, or -1 when there is none.
  int32_t nextSetBit(uint32_t fromIndex) const;
  // One past the highest set bit; 0 when empty.
  uint32_t length() const;

  BitSet& operator|=(const BitSet& other);
  BitSet& operator&=(const BitSet& other);
  // Equal when the same bits are set, whatever room each has reserved.
  bool operator==(const BitSet& other) const;
  bool operator!=(const BitSet& other) const { return !(*this == other); }

  // The set bits in ascending order, e.g. "{0, 3, 5}"; "{}" when empty.
  std::string toString() const;

  // The 64-bit words, bit i in word i / 64 at position i % 64; for serialization.
  const std::vector<uint64_t>& getWords() const { return words_; }
  void setWords(std::vector<uint64_t> words) { words_ = std::move(words); }

 private:
  std::vector<uint64_t> words_;
};

std::ostream& operator<<(std::ostream& out, const BitSet& bitSet);

}  // namespace morvel
}  // namespace tarvic

#endif  // MORVEL_BITSET_H
