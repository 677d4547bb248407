// A memory resource on the global operator new for blocks of ordinary
// alignment. The standard library's new_delete_resource takes the aligned
// operator new for every block, which the C library serves with memalign, a
// path several times longer than malloc's; a parsed message's record array
// needs no more than operator new's own alignment.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>

namespace dns {

class HeapResource final : public std::pmr::memory_resource {
 private:
  static constexpr bool plain(std::size_t alignment) noexcept {
    return alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  }
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    if (plain(alignment)) return ::operator new(bytes);
    return ::operator new(bytes, std::align_val_t{alignment});
  }
  // Unsized: clang before 19 declares the sized operator delete only with
  // -fsized-deallocation, and malloc's free needs no size.
  void do_deallocate(void* block, std::size_t /*bytes*/, std::size_t alignment) override {
    if (plain(alignment)) return ::operator delete(block);
    ::operator delete(block, std::align_val_t{alignment});
  }
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

// The process's one HeapResource.
inline std::pmr::memory_resource* heapResource() noexcept {
  static HeapResource resource;
  return &resource;
}

}  // namespace dns
