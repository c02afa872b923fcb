// makeSharedOnOwnLines makes an object, with its reference counts, in cache lines of its own:
// the block starts on a line and fills whole lines. Objects that one thread writes on every
// request (request proxies, their locks and counts) are made one after another for many
// clients; packed together by the allocator, the lines at their edges would pass between
// the cores of clients that share nothing (false sharing). Aligning the class itself would
// put a line of padding between the counts and the object; this pads only the end.
// Ownership: as std::make_shared; the memory goes back through the same allocator.
// Threads: any.
// vendral keeps a copy of its own, on purpose: it may lean only on the platform's interfaces.
#ifndef TARVIC_TARVICOWNLINES_H
#define TARVIC_TARVICOWNLINES_H

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace tarvic {

constexpr std::size_t kCacheLine = 64;

template <typename T>
class OwnLinesAllocator {
 public:
  typedef T value_type;

  OwnLinesAllocator() noexcept = default;
  template <typename U>
  OwnLinesAllocator(const OwnLinesAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new(bytes(n), std::align_val_t(alignment())));
  }
  // The unsized form: compilers need not declare the sized one.
  void deallocate(T* p, std::size_t) noexcept {
    ::operator delete(p, std::align_val_t(alignment()));
  }

  template <typename U>
  bool operator==(const OwnLinesAllocator<U>&) const noexcept {
    return true;
  }
  template <typename U>
  bool operator!=(const OwnLinesAllocator<U>&) const noexcept {
    return false;
  }

 private:
  static constexpr std::size_t alignment() {
    return alignof(T) > kCacheLine ? alignof(T) : kCacheLine;
  }
  static std::size_t bytes(std::size_t n) {
    return (n * sizeof(T) + kCacheLine - 1) / kCacheLine * kCacheLine;
  }
};

template <typename T, typename... Args>
std::shared_ptr<T> makeSharedOnOwnLines(Args&&... args) {
  return std::allocate_shared<T>(OwnLinesAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace tarvic

#endif  // TARVIC_TARVICOWNLINES_H
