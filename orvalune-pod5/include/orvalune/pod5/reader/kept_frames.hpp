#pragma once
// Per record batch of a file, what a call found when it checked the batch's message: where the
// buffers it reads lie, or that the batch takes the slow path. The first call to check a batch
// keeps its finding (any thread; a thread that finds another keeping it just uses its own), and
// later calls read it instead of parsing the message again. A message never changes while the
// Reader that maps it lives.
//
// fork: nothing to do. A child forked while a parent thread was keeping a finding sees that
// batch as being kept for ever, and checks it on every call, as before any finding was kept.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace orvalune::pod5 {

template <class Frame>
class KeptFrames {
 public:
  KeptFrames() = default;
  explicit KeptFrames(std::size_t n)
      : n_(n), state_(std::make_unique<std::atomic<std::uint8_t>[]>(n)), frames_(std::make_unique<Frame[]>(n)) {}

  std::size_t size() const noexcept { return n_; }

  // Kept: the frame (engaged) or the slow path (empty). Not kept yet: nothing.
  std::optional<std::optional<Frame>> find(std::size_t b) const noexcept {
    if (b >= n_) return std::nullopt;
    switch (state_[b].load(std::memory_order_acquire)) {
      case kFrame: return std::optional<Frame>(frames_[b]);
      case kSlow: return std::optional<Frame>();
      default: return std::nullopt;
    }
  }

  void keep(std::size_t b, const std::optional<Frame>& frame) const noexcept {
    if (b >= n_) return;
    std::uint8_t unknown = kUnknown;
    if (!state_[b].compare_exchange_strong(unknown, kKeeping, std::memory_order_acquire)) return;
    if (frame) frames_[b] = *frame;
    state_[b].store(frame ? kFrame : kSlow, std::memory_order_release);
  }

 private:
  static constexpr std::uint8_t kUnknown = 0, kKeeping = 1, kFrame = 2, kSlow = 3;
  std::size_t n_ = 0;
  std::unique_ptr<std::atomic<std::uint8_t>[]> state_;
  std::unique_ptr<Frame[]> frames_;
};

}  // namespace orvalune::pod5
