#pragma once
// An allocator whose value-initialisation leaves new elements uninitialised: for buffers that are
// completely overwritten right after they are sized (decompression targets, encoder outputs),
// zero-filling them first would only cost one more pass over the memory.

#include <algorithm>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvalune {

// The construct members of such allocators: default-initialisation for value-initialisation,
// anything else as given.
struct DefaultInitConstruct {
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
struct DefaultInitAllocator : std::allocator<T>, DefaultInitConstruct {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  using std::allocator<T>::allocator;
  using DefaultInitConstruct::construct;
};

template <class T>
using UninitVector = std::vector<T, DefaultInitAllocator<T>>;

// The allocator does not change what a vector holds: compare element by element with any other.
template <class T, class A, class B>
  requires(!std::is_same_v<A, B>)
bool operator==(const std::vector<T, A>& a, const std::vector<T, B>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace orvalune
