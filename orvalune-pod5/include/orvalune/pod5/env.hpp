#pragma once
// Environment switches of the POD5 layer. Values that cannot be understood are ignored: a flag
// reads as false and a count as absent; nothing is ever reported about them.

#include <cstdint>
#include <optional>

namespace orvalune::pod5 {

// true for "1", "on", "yes", "true" (any ASCII case, surrounding white space ignored); false for
// everything else, including an unset variable or one that is not valid UTF-8.
bool flag(const char* name);

// A decimal unsigned 64-bit count with one optional leading '+'; 0 is a valid count. Absent when
// unset, blank, not valid UTF-8, not all digits, or beyond the 64-bit range.
std::optional<std::uint64_t> count_allow_zero(const char* name);

// POD5_DISABLE_MMAP_OPEN: set (any value, the empty one included) skips the plain-read warm-up of
// Reader::open. Looked up on every call.
bool mmap_open_warmup_disabled();

// ORVALUNE_POD5_FOOTER_SERIAL: forces the serial walk of record-batch headers. Read once per
// process; later changes of the variable have no effect.
bool footer_walk_forced_serial();

// ORVALUNE_AUTOINDEX_MAX: the largest read count for which an index is built eagerly. Looked up on
// every call; 5000000 when absent.
inline constexpr std::uint64_t kDefaultAutoindexMax = 5'000'000;
std::uint64_t autoindex_max();

// ORVALUNE_IO_DEPTH: how many byte ranges of signal a bulk call asks the kernel for ahead of the
// decoding, so that as many requests are in flight (and never more than 384 KiB of them: see
// kMostAhead). Looked up on every call; kDefaultIoDepth when absent. 0 decodes signal straight
// from the file's map, faulting its pages in.
inline constexpr std::uint64_t kDefaultIoDepth = 1024;
std::uint64_t io_depth();

// ORVALUNE_IO_DIRECT: whether a bulk call reads the signal of a file whose pages are not cached
// past the page cache (O_DIRECT), in the device's blocks rather than whole pages. What is read this
// way is never cached. On ("1", "on", "yes", "true"): always, where it saves bytes. Off ("0",
// "off", "no", "false"): never. Auto (unset or anything else): when the files the process has
// open are far bigger than the memory that could cache them (run_outgrows_memory), so that their
// pages are evicted before they are read again. Looked up on every call.
enum class IoDirect { Auto, On, Off };
IoDirect io_direct();

// ORVALUNE_MAX_INFLATE_MB: the most content, in MiB, that one bulk call may inflate from VBZ
// chunks, all its reads together (InflateBudget). Looked up on every call; kDefaultMaxInflateMiB
// (64 GiB) when absent. The ceiling counts bytes inflated over the call, not bytes held at once:
// a streaming call hands each read to its sink and reuses the buffers, so a fraction of memory
// would refuse honest calls over a large run; 64 GiB is far above any batch a caller asks for at
// once, while a file of a few MB whose RLE blocks claim 128 KiB per 4 bytes could otherwise make
// one call inflate a multiple of it.
inline constexpr std::uint64_t kDefaultMaxInflateMiB = 64 * 1024;
std::uint64_t max_inflate_mib();

}  // namespace orvalune::pod5
