#include "direct_reads.hpp"

#include <fcntl.h>
#include <linux/aio_abi.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <new>
#include <sstream>
#include <string>

#include "orvalune/fork_safety.hpp"
#include "orvalune/pod5/env.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"

namespace orvalune::pod5 {

namespace {
std::atomic<std::uint64_t> open_bytes{0};

std::optional<std::string> file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The lowest memory limit of the process's cgroup and of those above it.
std::optional<std::uint64_t> cgroup_memory_limit() {
  std::optional<std::uint64_t> lowest;
  const auto lower = [&](std::optional<std::uint64_t> limit) {
    if (limit && (!lowest || *limit < *lowest)) lowest = limit;
  };
  const auto own = file_text("/proc/self/cgroup");
  if (!own) return std::nullopt;
  std::istringstream lines(*own);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("0::/")) {  // version 2: a path below the mounted hierarchy
      std::filesystem::path group = std::filesystem::path("/sys/fs/cgroup") / line.substr(4);
      for (int depth = 0; depth < 64; ++depth) {
        if (auto text = file_text(group / "memory.max")) lower(parse_cgroup_memory_limit(*text));
        if (group == "/sys/fs/cgroup" || !group.has_parent_path()) break;
        group = group.parent_path();
      }
    }
  }
  if (auto text = file_text("/sys/fs/cgroup/memory/memory.limit_in_bytes")) lower(parse_cgroup_memory_limit(*text));
  return lowest;
}
}  // namespace

void add_open_run_bytes(std::int64_t delta) noexcept {
  open_bytes.fetch_add(static_cast<std::uint64_t>(delta), std::memory_order_relaxed);
}

std::uint64_t open_run_bytes() noexcept { return open_bytes.load(std::memory_order_relaxed); }

std::optional<std::uint64_t> parse_cgroup_memory_limit(std::string_view text) noexcept {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t limit = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return limit;
}

std::uint64_t page_cache_ceiling() {
  static const std::uint64_t ceiling = [] {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    std::uint64_t memory = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
    try {
      if (const auto limit = cgroup_memory_limit(); limit && (memory == 0 || *limit < memory)) memory = *limit;
    } catch (...) {
      // No limit can be read: physical memory stands.
    }
    return memory;
  }();
  return ceiling;
}

bool direct_reads_wanted(std::uint64_t opening) {
  switch (io_direct()) {
    case IoDirect::On: return true;
    case IoDirect::Off: return false;
    case IoDirect::Auto: break;
  }
  return run_outgrows_memory(open_run_bytes() + opening, page_cache_ceiling());
}

namespace {

// The kernel's asynchronous I/O calls; the C library wraps none of them.
long aio_setup(unsigned events, aio_context_t* context) { return ::syscall(SYS_io_setup, events, context); }
long aio_destroy(aio_context_t context) { return ::syscall(SYS_io_destroy, context); }
long aio_submit(aio_context_t context, long count, iocb** requests) {
  return ::syscall(SYS_io_submit, context, count, requests);
}
long aio_getevents(aio_context_t context, long least, long most, io_event* events, timespec* timeout) {
  return ::syscall(SYS_io_getevents, context, least, most, events, timeout);
}

// Requests a context holds at once; beyond it io_submit says EAGAIN and the call collects
// completions before it submits more. Every context has this size, so that any call can take any.
constexpr unsigned kContextEvents = 512;

// Contexts kept between calls. Destroying one waits for a grace period of the kernel (tens of
// milliseconds, more than a whole cold batch takes), so a call returns its context here, drained,
// for the next. A forked child starts without any: contexts are not inherited.
class ContextPool final : ForkParticipant {
 public:
  static ContextPool& instance() {
    static ContextPool* pool = new ContextPool();  // never destroyed: calls may run at exit
    return *pool;
  }
  // A context with nothing in flight, or 0 where the kernel gives none.
  aio_context_t take() noexcept {
    {
      std::lock_guard lock(mutex_);
      if (count_ > 0) return idle_[--count_];
    }
    aio_context_t context = 0;
    return aio_setup(kContextEvents, &context) == 0 ? context : 0;
  }
  // A drained context back for the next call.
  void give(aio_context_t context) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (count_ < kKept) {
        idle_[count_++] = context;
        return;
      }
    }
    aio_destroy(context);
  }

  void fork_prepare() noexcept override { mutex_.lock(); }
  void fork_parent() noexcept override { mutex_.unlock(); }
  void fork_child() noexcept override {
    count_ = 0;  // the parent's; the child's memory has no context
    new (&mutex_) std::mutex();
  }

 private:
  ContextPool() { ForkRegistry::instance().add(this); }
  static constexpr std::size_t kKept = 16;  // about as many as calls run at once
  std::mutex mutex_;
  aio_context_t idle_[kKept] = {};
  std::size_t count_ = 0;
};

// The alignment direct reads of `fd` need (offset and length; memory), or zeros where the file
// system reads nothing directly.
std::pair<std::uint64_t, std::uint64_t> direct_alignment(int fd) noexcept {
#ifdef STATX_DIOALIGN
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_DIOALIGN, &stx) != 0 || (stx.stx_mask & STATX_DIOALIGN) == 0) return {0, 0};
  const std::uint64_t offset = stx.stx_dio_offset_align, memory = stx.stx_dio_mem_align;
  // Powers of two, as every file system reports them; anything else is not trusted.
  const auto power_of_two = [](std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0 && v <= (1u << 16); };
  if (!power_of_two(offset) || !power_of_two(memory)) return {0, 0};
  return {offset, memory};
#else
  (void)fd;
  return {0, 0};
#endif
}

}  // namespace

void DirectReads::Free::operator()(std::uint8_t* p) const noexcept { std::free(p); }

std::unique_ptr<DirectReads> DirectReads::open(const std::filesystem::path& path, const FileIdentity& mapped,
                                               std::span<const ByteRange> ranges, std::uint64_t depth) {
  if (ranges.empty() || depth == 0) return nullptr;
  // Never blocks and never takes a terminal, as every open of ours: a FIFO put in the file's
  // place fails the identity check below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_DIRECT);
  if (fd < 0) return nullptr;
  struct stat st {};
  const auto [offset_align, memory_align] = direct_alignment(fd);
  aio_context_t context = 0;
  if (::fstat(fd, &st) != 0 || identity_of(st) != mapped || offset_align == 0 ||
      (context = ContextPool::instance().take()) == 0) {
    ::close(fd);
    return nullptr;
  }
  try {
    return std::unique_ptr<DirectReads>(new DirectReads(fd, context, ranges, offset_align, memory_align));
  } catch (const std::bad_alloc&) {
    ContextPool::instance().give(context);
    ::close(fd);
    return nullptr;
  }
}

DirectReads::DirectReads(int fd, std::uint64_t context, std::span<const ByteRange> ranges, std::uint64_t offset_align,
                         std::uint64_t memory_align)
    : fd_(fd),
      context_(context),
      memory_align_(std::max<std::uint64_t>(memory_align, alignof(std::max_align_t))),
      offset_align_(offset_align),
      ranges_(ranges.begin(), ranges.end()),
      slots_(new Slot[ranges.size()]) {
  for (std::size_t r = 0; r < ranges_.size(); ++r) {
    slots_[r].start = ranges_[r].offset / offset_align_ * offset_align_;
    slots_[r].need = ranges_[r].end() - slots_[r].start;
  }
}

DirectReads::~DirectReads() {
  // The buffers are the kernel's until their requests complete, and the next call must not
  // collect this one's completions: drained, the context goes back to the pool. Where collecting
  // fails, io_destroy waits for whatever is still in flight.
  bool drained = true;
  while (in_flight_.load(std::memory_order_relaxed) > 0) {
    if (reap(1, nullptr) < 0 && errno != EINTR) {
      drained = false;
      break;
    }
  }
  if (drained) {
    ContextPool::instance().give(context_);
  } else {
    aio_destroy(context_);
  }
  ::close(fd_);
}

void DirectReads::submit_up_to(std::size_t want) {
  want = std::min(want, ranges_.size());
  std::size_t have = submitted_.load(std::memory_order_relaxed);
  while (have < want) {
    if (submitted_.compare_exchange_weak(have, want, std::memory_order_relaxed)) {
      submit(have, want);
      return;
    }
  }
}

void DirectReads::submit(std::size_t from, std::size_t to) {
  std::vector<iocb> requests;
  std::vector<iocb*> pointers;
  try {
    requests.reserve(to - from);
    pointers.reserve(to - from);
  } catch (const std::bad_alloc&) {
    for (std::size_t r = from; r < to; ++r) slots_[r].state.store(kFailed, std::memory_order_release);
    return;
  }
  for (std::size_t r = from; r < to; ++r) {
    Slot& slot = slots_[r];
    // The length rounded up to the block: past the file's end the read is only shorter.
    const std::uint64_t length = (slot.need + offset_align_ - 1) / offset_align_ * offset_align_;
    void* buffer = nullptr;
    if (::posix_memalign(&buffer, memory_align_, length) != 0) {
      slot.state.store(kFailed, std::memory_order_release);
      continue;
    }
    slot.buffer.reset(static_cast<std::uint8_t*>(buffer));
    iocb request{};
    request.aio_data = r;
    request.aio_lio_opcode = IOCB_CMD_PREAD;
    request.aio_fildes = static_cast<std::uint32_t>(fd_);
    request.aio_buf = reinterpret_cast<std::uint64_t>(buffer);
    request.aio_nbytes = length;
    request.aio_offset = static_cast<std::int64_t>(slot.start);
    slot.state.store(kInFlight, std::memory_order_relaxed);
    requests.push_back(request);
  }
  for (auto& request : requests) pointers.push_back(&request);
  std::size_t done = 0;
  while (done < pointers.size()) {
    in_flight_.fetch_add(pointers.size() - done, std::memory_order_relaxed);
    const long taken = broken_.load(std::memory_order_relaxed)
                           ? -1
                           : aio_submit(context_, static_cast<long>(pointers.size() - done), pointers.data() + done);
    const int error = taken < 0 ? errno : 0;
    const std::size_t accepted = taken > 0 ? static_cast<std::size_t>(taken) : 0;
    in_flight_.fetch_sub(pointers.size() - done - accepted, std::memory_order_relaxed);
    done += accepted;
    if (taken > 0) continue;
    if (taken < 0 && (error == EAGAIN || error == EINTR) && in_flight_.load(std::memory_order_relaxed) > 0) {
      // The context is full: collect what completed (waiting for one if need be), then go on.
      std::lock_guard lock(reaping_);
      timespec pause{0, 10'000'000};
      reap(1, &pause);
      continue;
    }
    // Refused (a file system that takes no asynchronous direct reads, a request it cannot align):
    // these ranges are read through the page cache, and so is everything after them.
    broken_.store(true, std::memory_order_relaxed);
    for (std::size_t k = done; k < pointers.size(); ++k) {
      Slot& slot = slots_[pointers[k]->aio_data];
      slot.buffer.reset();
      slot.state.store(kFailed, std::memory_order_release);
    }
    return;
  }
}

long DirectReads::reap(long least, timespec* timeout) {
  io_event events[64];
  const long got = aio_getevents(context_, least, 64, events, timeout);
  for (long k = 0; k < got; ++k) {
    if (events[k].data >= ranges_.size()) continue;  // never: every call drains its context
    Slot& slot = slots_[events[k].data];
    // A short read (the file cut short under the call) or an error: read through the page
    // cache, which reports it.
    const bool whole = events[k].res >= 0 && static_cast<std::uint64_t>(events[k].res) >= slot.need;
    if (!whole) slot.buffer.reset();
    slot.state.store(whole ? kDone : kFailed, std::memory_order_release);
    in_flight_.fetch_sub(1, std::memory_order_relaxed);
  }
  return got;
}

const std::uint8_t* DirectReads::wait(std::size_t r) {
  Slot& slot = slots_[r];
  submit_up_to(r + 1);
  for (;;) {
    const std::uint8_t state = slot.state.load(std::memory_order_acquire);
    if (state == kDone) return slot.buffer.get() + (ranges_[r].offset - slot.start);
    if (state == kFailed) return nullptr;
    std::lock_guard lock(reaping_);
    if (slot.state.load(std::memory_order_acquire) >= kDone) continue;
    // A bounded wait: the range may still be on its way to io_submit in another thread.
    timespec pause{0, 10'000'000};
    if (reap(1, &pause) < 0 && errno != EINTR) {
      broken_.store(true, std::memory_order_relaxed);
      return nullptr;
    }
  }
}

void DirectReads::release(std::size_t r) {
  Slot& slot = slots_[r];
  if (slot.users.fetch_sub(1, std::memory_order_acq_rel) == 1 && slot.state.load(std::memory_order_acquire) == kDone) {
    slot.buffer.reset();
  }
}

}  // namespace orvalune::pod5
