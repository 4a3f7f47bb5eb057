#pragma once
// An allocator whose value-initialisation leaves new elements uninitialised: for buffers that are
// completely overwritten right after they are sized (decompression targets, encoder outputs),
// zero-filling them first would only cost one more pass over the memory.

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvalune {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

template <class T>
using UninitVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace orvalune
