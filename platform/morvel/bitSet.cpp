/*
 * Keeps a set of bit indices in a vector of 64-bit words, with bit n at position n % 64 of word n
 * / 64. Words past the end of the vector count as zero, so reads there find nothing and sets of
 * different vector lengths can be equal. Setting a bit and or-ing grow the vector when needed;
 * clearing and and-ing leave its length alone.
 */
#include "morvel/bitSet.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <ostream>

namespace tarvic {
namespace morvel {

namespace {

const uint32_t wordBits = 64;

int lowestBit(uint64_t word) {
  // The builtin is undefined for zero, so callers must check the word first.
  return __builtin_ctzll(word);
}

}  // namespace

BitSet::BitSet(uint32_t nbits) {
  // Reserves space without adding words, rounding up: 65 bits need (65 + 63) / 64 = 2 words. The
  // sum is done in size_t so that a large nbits does not wrap where size_t is wider than 32 bits.
  words_.reserve((static_cast<size_t>(nbits) + 63) / wordBits);
}

bool BitSet::get(uint32_t bitIndex) const {
  size_t word = bitIndex / wordBits;
  return word < words_.size() && ((words_[word] >> (bitIndex % wordBits)) & 1u) != 0;
}

BitSet& BitSet::set(uint32_t bitIndex) {
  size_t word = bitIndex / wordBits;
  if (word >= words_.size())
    words_.resize(word + 1, 0);
  words_[word] |= uint64_t(1) << (bitIndex % wordBits);
  return *this;
}

BitSet& BitSet::clear(uint32_t bitIndex) {
  size_t word = bitIndex / wordBits;
  // A bit past the end is already clear, so the vector need not grow.
  if (word < words_.size())
    words_[word] &= ~(uint64_t(1) << (bitIndex % wordBits));
  return *this;
}

BitSet& BitSet::flip(uint32_t bitIndex) {
  return get(bitIndex) ? clear(bitIndex) : set(bitIndex);
}

void BitSet::clear() {
  words_.assign(words_.size(), 0);
}

uint32_t BitSet::cardinality() const {
  uint32_t count = 0;
  for (uint64_t word : words_)
    count += static_cast<uint32_t>(__builtin_popcountll(word));
  return count;
}

bool BitSet::isEmpty() const {
  for (uint64_t word : words_)
    if (word != 0)
      return false;
  return true;
}

int32_t BitSet::nextSetBit(uint32_t fromIndex) const {
  size_t word = fromIndex / wordBits;
  if (word >= words_.size())
    return -1;
  // Masks off the bits below fromIndex but keeps fromIndex itself: from 70, bits 0 to 5 of word 1
  // are dropped and bit 6 still counts.
  uint64_t bits = words_[word] & (~uint64_t(0) << (fromIndex % wordBits));
  for (;;) {
    if (bits != 0) {
      uint64_t index = word * wordBits + lowestBit(bits);
      // Indices above INT32_MAX cannot be returned; they are reported as none.
      return index > INT32_MAX ? -1 : static_cast<int32_t>(index);
    }
    if (++word >= words_.size())
      return -1;
    bits = words_[word];
  }
}

uint32_t BitSet::length() const {
  // One more than the highest set bit: with bit 70 highest, word 1 has 57 leading zeros, giving 64
  // + 64 - 57 = 71.
  for (size_t word = words_.size(); word-- > 0;)
    if (words_[word] != 0)
      return static_cast<uint32_t>(word * wordBits + wordBits - __builtin_clzll(words_[word]));
  return 0;
}

BitSet& BitSet::operator|=(const BitSet& other) {
  if (other.words_.size() > words_.size())
    words_.resize(other.words_.size(), 0);
  for (size_t i = 0; i < other.words_.size(); ++i)
    words_[i] |= other.words_[i];
  return *this;
}

BitSet& BitSet::operator&=(const BitSet& other) {
  // Words that other lacks count as zero, so they are cleared here.
  for (size_t i = 0; i < words_.size(); ++i)
    words_[i] &= i < other.words_.size() ? other.words_[i] : 0;
  return *this;
}

bool BitSet::operator==(const BitSet& other) const {
  size_t common = std::min(words_.size(), other.words_.size());
  for (size_t i = 0; i < common; ++i)
    if (words_[i] != other.words_[i])
      return false;
  // Left-over words must be zero for equality: a set that had bit 70 set and cleared again still
  // equals an empty one.
  for (size_t i = common; i < words_.size(); ++i)
    if (words_[i] != 0)
      return false;
  for (size_t i = common; i < other.words_.size(); ++i)
    if (other.words_[i] != 0)
      return false;
  return true;
}

std::string BitSet::toString() const {
  std::string result = "{";
  bool first = true;
  for (size_t word = 0; word < words_.size(); ++word) {
    // bits &= bits - 1 removes the lowest set bit, so indices come out ascending: binary 1010
    // gives 1, then 3.
    for (uint64_t bits = words_[word]; bits != 0; bits &= bits - 1) {
      if (!first)
        result += ", ";
      first = false;
      result += std::to_string(word * wordBits + lowestBit(bits));
    }
  }
  return result + "}";
}

std::ostream& operator<<(std::ostream& out, const BitSet& bitSet) {
  return out << bitSet.toString();
}

}  // namespace morvel
}  // namespace tarvic
