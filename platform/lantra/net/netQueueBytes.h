// QueueBytes is the byte vector that holds what waits to be written to one peer. Large
// buffers are mapped from the system on their own and unmapped when freed, so that the
// memory a peer that does not read made the process queue goes back to the system when it
// is closed; malloc's arenas would keep it for the next allocation of the thread that freed
// it. Small buffers come from malloc as usual.
// Ownership and threads: as any std::vector; the allocator keeps no state.
#ifndef LANTRA_NETQUEUEBYTES_H
#define LANTRA_NETQUEUEBYTES_H

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace tarvic {
namespace lantra {

template <typename T>
struct MappedAllocator {
  typedef T value_type;
  // At and above this many bytes a buffer is a mapping of its own.
  static const std::size_t kMapBytes = 128 * 1024;

  MappedAllocator() = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) {}

  T* allocate(std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    void* memory = nullptr;
    if (bytes >= kMapBytes) {
      memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (memory == MAP_FAILED)
        throw std::bad_alloc();
    } else {
      memory = std::malloc(bytes > 0 ? bytes : 1);
      if (memory == nullptr)
        throw std::bad_alloc();
    }
    return static_cast<T*>(memory);
  }

  // Bytes made by a resize are left as they are (the caller writes them next): a vector with an
  // allocator of its own would otherwise fill, or copy into, its buffer a byte at a time.
  template <typename U>
  void construct(U* at) noexcept {
    ::new (static_cast<void*>(at)) U;
  }
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }

  void deallocate(T* memory, std::size_t count) {
    const std::size_t bytes = count * sizeof(T);
    if (bytes >= kMapBytes)
      ::munmap(memory, bytes);
    else
      std::free(memory);
  }
};

template <typename T, typename U>
bool operator==(const MappedAllocator<T>&, const MappedAllocator<U>&) {
  return true;
}
template <typename T, typename U>
bool operator!=(const MappedAllocator<T>&, const MappedAllocator<U>&) {
  return false;
}

typedef std::vector<std::uint8_t, MappedAllocator<std::uint8_t>> QueueBytes;

// Appends size bytes at data to queue in one copy.
inline void appendBytes(QueueBytes& queue, const std::uint8_t* data, std::size_t size) {
  const std::size_t at = queue.size();
  queue.resize(at + size);
  if (size > 0)
    std::memcpy(queue.data() + at, data, size);
}

// Inserts size bytes at data before the byte at offset at of queue, in one copy and one move.
inline void insertBytes(QueueBytes& queue, std::size_t at, const std::uint8_t* data,
                        std::size_t size) {
  const std::size_t old = queue.size();
  queue.resize(old + size);
  if (size == 0)
    return;
  std::memmove(queue.data() + at + size, queue.data() + at, old - at);
  std::memcpy(queue.data() + at, data, size);
}

}  // namespace lantra
}  // namespace tarvic

#endif  // LANTRA_NETQUEUEBYTES_H
