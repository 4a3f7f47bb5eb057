#pragma once
// Telling the kernel which pages of a file's map a call is about to read.
//
// A walk that touches many small pieces of a cold file (record-batch headers, identifier
// columns, a batch's rows, its signal) finds them in flight together instead of faulting one
// after another. On a warm page cache the advice is wasted work, so it has to be cheap: the
// pieces of one walk are merged into page runs and handed over in as few system calls as the
// kernel takes (one per 1,024 runs where it takes a vector of them, one per run otherwise).
// Advice only: the reads that follow are correct whether or not the kernel takes it, and on
// memory that is not a file's map it does nothing.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace orvalune::pod5 {

using Bytes = std::span<const std::uint8_t>;

// Asks for the pages under `bytes` now, without waiting.
void will_need(Bytes bytes) noexcept;

// Asks for the pages under every range of `ranges`, in their order, without waiting.
void will_need_all(std::span<const Bytes> ranges) noexcept;

// Many small pieces of maps to ask for together (a few bytes of each of many rows): their pages
// are merged into runs, each asked for once, when the collector is flushed or destroyed.
class WillNeed {
 public:
  WillNeed() = default;
  WillNeed(const WillNeed&) = delete;
  WillNeed& operator=(const WillNeed&) = delete;
  ~WillNeed() { flush(); }
  void add(Bytes bytes);
  // Moves `other`'s pieces into this collector: workers collect apart, one flush asks for all.
  void take(WillNeed& other);
  void flush() noexcept;

 private:
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> pages_;  // [first, last + 1) page numbers
};

}  // namespace orvalune::pod5
