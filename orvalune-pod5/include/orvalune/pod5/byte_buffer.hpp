#pragma once
// A byte buffer for decompressed content (VBZ frames, compressed Arrow buffers).

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace orvalune::pod5 {

// A decompression target: the codec writes it before it is read, so growing it leaves the new
// bytes uninitialised, and resizing within the capacity costs nothing (no per-element loop,
// which instrumented builds keep even when the elements need no construction).
class ByteBuffer {
 public:
  ByteBuffer() = default;
  ByteBuffer(ByteBuffer&& other) noexcept { *this = std::move(other); }
  ByteBuffer& operator=(ByteBuffer&& other) noexcept {
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    return *this;
  }

  std::size_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return capacity_; }
  bool empty() const noexcept { return size_ == 0; }
  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::uint8_t* begin() noexcept { return data_.get(); }
  std::uint8_t* end() noexcept { return data_.get() + size_; }
  const std::uint8_t* begin() const noexcept { return data_.get(); }
  const std::uint8_t* end() const noexcept { return data_.get() + size_; }

  void clear() noexcept { size_ = 0; }
  // Keeps the first size() bytes.
  void reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    std::unique_ptr<std::uint8_t[]> grown(new std::uint8_t[capacity]);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_);
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  // Bytes beyond the old size are uninitialised.
  void resize(std::size_t size) {
    reserve(size);
    size_ = size;
  }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace orvalune::pod5
