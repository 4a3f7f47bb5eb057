#pragma once
// One open POD5 file. A Reader maps the whole file read-only once, checks its signatures and
// footer, decodes its run-info table, and then serves every later access (embedded tables,
// signal bytes) from the map. It is immutable after open except for its lazily built members,
// each a thread-safe once-cell filled on first use. Readers are shared through std::shared_ptr;
// the map lives until the last handle goes.
//
// Members are defined by concern: file_reader.cpp (open, footer access, Arrow readers, the signal
// table's footer), signal_extractor.cpp (signal decoding), and the lazily built read index, read
// count and sidecar members in their own files.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvalune/fork_safety.hpp"
#include "orvalune/pod5/advice.hpp"
#include "orvalune/pod5/arrow_ipc.hpp"
#include "orvalune/pod5/error.hpp"
#include "orvalune/pod5/footer.hpp"
#include "orvalune/pod5/reader/publish_once.hpp"
#include "orvalune/pod5/reader/read_index.hpp"
#include "orvalune/pod5/reader/reads_lookup.hpp"
#include "orvalune/pod5/reader/signal_extractor.hpp"
#include "orvalune/pod5/samples.hpp"
#include "orvalune/pod5/sidecar.hpp"
#include "orvalune/pod5/types.hpp"

namespace arrow {
class RecordBatch;
namespace ipc {
class RecordBatchFileReader;
}
}  // namespace arrow

namespace orvalune::pod5 {

// A read-only shared mapping of a whole file, released on destruction; or a private heap copy of
// a file image held in memory.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(void* base, std::size_t map_length, std::uint64_t size) noexcept
      : base_(base), map_length_(map_length), size_(size) {}
  // A heap copy of exactly `bytes.size()` bytes: under AddressSanitizer a read past the end is
  // caught at once, where a page-rounded map would hide it.
  static MappedFile copy_of(std::span<const std::uint8_t> bytes);
  MappedFile(MappedFile&& other) noexcept { *this = std::move(other); }
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The file's bytes as of open (the map length may exceed them by one for an empty file).
  Bytes bytes() const noexcept { return {static_cast<const std::uint8_t*>(base_), size_}; }
  std::uint64_t size() const noexcept { return size_; }

 private:
  void* base_ = nullptr;
  std::size_t map_length_ = 0;
  std::uint64_t size_ = 0;
  std::unique_ptr<std::uint8_t[]> owned_;  // set for a heap copy, which is not unmapped
};

// What tells one state of a file on disk from another: device, inode, size and modification
// time, as one stat reports them. A map stays backed by the file's bytes only while its identity
// holds; a file truncated under a map faults the process on the first page past its new end.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The descriptor a Reader keeps open beside its map, so that its calls' positioned reads need no
// open of their own (on a run of many files, opening each touched file for every batch cost more
// than reading its signal). Kept within a process-wide share of the descriptor limit; a Reader
// beyond it opens its file per call. Never trusted blindly: a process may close descriptors it
// did not open (daemonising code, a careless child), and the number may then name another file.
class KeptDescriptor {
 public:
  KeptDescriptor() = default;
  // Takes `fd` when the process's share allows, closes it otherwise.
  static KeptDescriptor keep(int fd) noexcept;
  KeptDescriptor(KeptDescriptor&& other) noexcept : fd_(other.fd_.exchange(-1)) {}
  KeptDescriptor& operator=(KeptDescriptor&&) = delete;
  KeptDescriptor(const KeptDescriptor&) = delete;
  ~KeptDescriptor();
  // The descriptor while it still refers to the file with identity `mapped` (one fstat), or -1.
  // One that no longer does is given up without a close: its number may be another's now.
  int checked(const FileIdentity& mapped) const noexcept;

 private:
  explicit KeptDescriptor(int fd) noexcept : fd_(fd) {}
  mutable std::atomic<int> fd_{-1};
};

// A read handed to get_signal_bulk_prefix: the caller's key (carried through untouched) and the
// read's global signal-table rows in the order the reads table lists them.
using SignalRequest = std::pair<std::uint64_t, std::vector<std::uint64_t>>;
// One decoded read: the caller's key and the read's samples.
using SignalResult = std::pair<std::uint64_t, Samples>;
using SampleSink = std::function<void(std::uint64_t key, std::span<const std::int16_t> samples)>;

class SignalSource;
class InflateBudget;

// One file's share of a bulk call, located and asked of the disk, ready to decode
// (Reader::plan_signal, Reader::decode_planned). Holds an open descriptor of the file.
struct PlannedSignal {
  PlannedSignal();
  PlannedSignal(PlannedSignal&&) noexcept;
  PlannedSignal& operator=(PlannedSignal&&) noexcept;
  ~PlannedSignal();
  std::vector<SignalRequest> reads;   // the caller's requests (keys and rows)
  std::vector<RawSignalChunk> chunks;  // read i owns chunks [starts[i], starts[i + 1])
  std::vector<std::size_t> starts;
  std::unique_ptr<SignalSource> source;
};

class Reader {
 public:
  // Opens, maps and validates one file; the descriptor is kept for positioned reads when the
  // process's share allows (KeptDescriptor), closed once the map exists otherwise.
  static Result<std::shared_ptr<Reader>> open(const std::filesystem::path& path);
  // Opens a file image held in memory (the Reader keeps its own copy) with the same checks. It
  // has no path, so no sidecar is ever consulted.
  static Result<std::shared_ptr<Reader>> open_bytes(std::span<const std::uint8_t> bytes);

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  ~Reader();

  // ---- contents fixed at open
  const Footer& footer() const noexcept { return footer_; }
  const std::vector<RunInfoData>& run_info() const noexcept { return run_info_; }
  // The path the file was opened from, as given; nullopt for a Reader without one.
  const std::optional<std::filesystem::path>& path() const noexcept { return path_; }
  // The path as text for messages, or "<unknown POD5>".
  std::string file_description() const;
  Bytes bytes() const noexcept { return map_.bytes(); }
  // What the index is parsed from: the map, or while index_past_page_cache runs, its copy of the
  // pieces the index needs, laid out as the file is (the rest reads as zeros).
  Bytes index_bytes() const noexcept { return index_image_ != nullptr ? index_image_->bytes() : bytes(); }
  // Builds the index of a cold file from direct reads (O_DIRECT) when this process reads past the
  // page cache (direct_reads_wanted): the read count, the look-up layout, the signal table's
  // footer and, for a file of at most `most_indexed` reads, the read index. Their pieces (every
  // batch header of both tables, every identifier column) lie scattered through the file, and
  // through the page cache each costs whole pages; read directly, the device's blocks. The
  // copy's memory goes back as soon as they are built. Returns whether the index was built so;
  // otherwise (a warm or pathless file, a file under `least_file_size`, a sidecar, a file system
  // without direct reads) nothing is built and the index comes from the map on first use, as
  // always. Only for a Reader no other thread uses yet: it swaps what index_bytes() returns.
  bool index_past_page_cache(std::uint64_t most_indexed,
                             std::uint64_t least_file_size = kIndexPastCacheLeastFileSize) const;
  static constexpr std::uint64_t kIndexPastCacheLeastFileSize = 32u << 20;
  std::uint64_t file_size() const noexcept { return map_.size(); }
  // The file's identity as it was mapped (all zero for a Reader without a path).
  const FileIdentity& identity() const noexcept { return identity_; }
  // The descriptor kept open on the mapped file, checked to still be that file; -1 when there is
  // none (a Reader without a path, or beyond the process's share of descriptors).
  int kept_descriptor() const noexcept { return descriptor_.checked(identity_); }

  // Whether a call should ask the kernel for this file's pages before reading them: true until a
  // call finds the pages it reads already in the page cache, and again once one finds them on
  // disk. Asking costs a warm call more than its reads (each file's rows located twice more, a
  // system call per stretch of ranges) and gains it nothing; a cold call needs it.
  bool expects_cold_pages() const noexcept { return cold_pages_.load(std::memory_order_relaxed); }
  void saw_pages(bool cached) const noexcept { cold_pages_.store(!cached, std::memory_order_relaxed); }
  // Whether the page under file offset `offset` is in the page cache, asked without waiting for
  // the disk on the kept descriptor; false without one.
  bool page_cached(std::uint64_t offset) const noexcept;

  // Whether the file at path() is still the one that was mapped (one stat). A changed,
  // replaced or removed file is Io "file changed on disk since it was opened; ...": the caller
  // must not touch the map, whose pages may no longer be backed, and should open the path afresh.
  // A Reader without a path has nothing to compare and always passes.
  Status check_unchanged_on_disk() const;

  // The first embedded file of a kind, in footer order; nullptr when there is none.
  const EmbeddedFile* find_embedded(ContentType type) const noexcept {
    return pod5::find_embedded(footer_, type);
  }

  // A general Arrow IPC reader over one embedded file's bytes in the map (no copy). `projection`
  // lists column positions handed to Arrow unchanged. The Arrow reader and every batch it yields
  // borrow the map: keep the Reader alive while they are used.
  Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> create_arrow_reader_with_projection(
      const EmbeddedFile& embedded, std::optional<std::vector<int>> projection = std::nullopt) const;

  // Record batch `batch` of the reads table for a bulk lookup, through one Arrow reader opened
  // on first use and kept for the life of the Reader: opening one (footer, schema, dictionaries)
  // costs more than decoding a small batch, and bulk calls come back to the same files. When the
  // table's batches hold kSmallReadsBatch rows or fewer on average (the read count known), the
  // batch holds only the columns a lookup uses (kReadsLookupColumns, those the table has);
  // otherwise all. A call that finds the reader in use opens its own. A table that fails to open
  // is tried again on the next call.
  Result<std::shared_ptr<arrow::RecordBatch>> reads_table_batch(std::uint32_t batch) const;
  static constexpr std::uint64_t kSmallReadsBatch = 256;
  // Where the look-up columns lie in the reads table's record batches, worked out once from the
  // table's schema and footer (reads_lookup.cpp); an unusable layout when the table is not of the
  // plain kind the direct path reads, or cannot be parsed (Arrow's path then reports why).
  const ReadsLookupLayout& reads_lookup_layout() const;
  // Whether Arrow's reader has decoded (and ReadsBatchView::for_lookup bound) a batch of the reads
  // table: then its footer, schema and dictionaries, which Arrow reads before any batch and which
  // the direct look-up does not judge, are known to pass, and batches of the plain layout may be
  // read directly (reads_lookup.hpp). Set by look_up_batch_arrow, never cleared.
  bool reads_table_arrow_accepted() const noexcept { return reads_table_arrow_accepted_.load(std::memory_order_acquire); }
  void note_reads_table_arrow_accepted() const noexcept { reads_table_arrow_accepted_.store(true, std::memory_order_release); }

  // Asks for the identifier column of every reads-table batch without waiting (the batch headers
  // are read); opening many files, their columns are then in flight together before any is
  // scanned.
  void will_need_read_ids() const;

  // The string-to-string map in `column` at `row` of a batch; never fails.
  static std::map<std::string, std::string> parse_map_column(const arrow::RecordBatch& batch,
                                                             std::string_view column,
                                                             std::int64_t row);

  // ---- signal table
  // The signal table's parsed Arrow IPC footer, computed on first use; null when there is no
  // usable signal table (no table, bad range, unparsable footer, no rows). Errors are swallowed
  // here: callers that need the reason parse the footer themselves. The first parse may take its
  // row counts from the sidecar's claim (rows_claimed); such a footer is replaced once, by
  // signal_footer_without_claims, when the rows it locates turn out not to be the ones asked for.
  std::shared_ptr<const ArrowIpcFooter> signal_ipc_footer() const;
  // Parses the footer again from the batch headers alone and stores that parse in place of
  // `refuted` (unless another caller replaced it already); returns the footer now stored.
  std::shared_ptr<const ArrowIpcFooter> signal_footer_without_claims(
      const std::shared_ptr<const ArrowIpcFooter>& refuted) const;
  // The frames of the signal table's batches when they were resolved for the footer now stored.
  std::shared_ptr<const SignalBatchFrames> signal_batch_frames() const;

  // Like get_signal_bulk_prefix, but each read's samples go to sink(key, samples) on the worker
  // that decoded them, in a buffer of that worker reused from read to read (valid only during
  // the call to sink), instead of being returned. The sink runs concurrently for different
  // reads; it must not start parallel work of its own. Fails as get_signal_bulk_prefix does
  // (then the sink may have seen some of the reads).
  Status for_each_signal(std::span<const SignalRequest> reads, std::span<const ReadId> expected_ids,
                         const SampleSink& sink) const;

  // Asks for the signal-table entries (identifier, offsets, sample count) that locating these
  // reads' rows will read, without waiting; a call over many files asks for every file's before
  // locating any. The pieces go into `pages`, which the caller flushes (with other files').
  void will_need_signal_rows(std::span<const SignalRequest> reads, WillNeed& pages) const;
  // The first half of both: locates the reads' signal rows and asks the disk for their bytes
  // (a window of ORVALUNE_IO_DEPTH ranges), without waiting for them. A call over many files
  // plans them all before decoding any, so that every file's requests are in flight together.
  // With `pages`, the first window's ranges go there for the caller to flush with other files'.
  Result<PlannedSignal> plan_signal(std::vector<SignalRequest> reads, std::span<const ReadId> expected_ids,
                                    WillNeed* pages = nullptr) const;
  // The second half: decodes every planned read on the pool, in the order its bytes lie in the
  // file, into into(key) (a buffer the caller keeps or reuses), then calls done(key, samples) on
  // the same worker. The first failure in read order is returned. A call over many files shares
  // one `budget` among them; without one the call gets its own (ORVALUNE_MAX_INFLATE_MB).
  Status decode_planned(PlannedSignal& planned, const std::function<Samples&(std::uint64_t key)>& into,
                        const std::function<void(std::uint64_t key, const Samples& samples)>& done,
                        InflateBudget* budget = nullptr) const;

  // Decodes the samples of many reads of this file, one entry per read in input order.
  // `expected_ids` is empty or holds one identifier per read: the read_id its signal rows must
  // carry, so that rows located through a stale row count are never decoded as this read. The
  // call's VBZ chunks together inflate at most ORVALUNE_MAX_INFLATE_MB (a Decompression error
  // naming the file and the read that would pass it otherwise).
  Result<std::vector<SignalResult>> get_signal_bulk_prefix(
      std::span<const SignalRequest> reads, std::span<const ReadId> expected_ids = {}) const;

  // ---- lazily built members of the read index, read count and sidecar (defined in their own
  // files; add declarations and once-cells in this section)
  // Rows of the reads table; cached after the first success (read_index.cpp).
  Result<std::uint64_t> read_count() const;
  // The count if it has been computed already; never computes.
  const std::uint64_t* read_count_if_known() const noexcept;
  // The read index, from the .p5s sidecar or a scan of the identifier column; built once and
  // kept for the life of the Reader (read_index.cpp).
  Result<const ReadIndex*> read_index() const;
  // The index if it has been built already; never builds.
  const ReadIndex* read_index_if_built() const noexcept;
  // The sidecar's path: the whole path with ".p5s" appended; nullopt without a path.
  std::optional<std::filesystem::path> p5s_path() const;
  // What a sidecar must carry to be trusted: the footer's file identifier and the file size.
  Result<std::pair<ReadId, std::uint64_t>> sidecar_identity() const;
  // The lenient view of a valid sidecar, computed once; null when there is none (sidecar.cpp).
  const std::shared_ptr<const SidecarMetadata>& sidecar_metadata() const;

 private:
  // The signal chunks of every read, one run per read in read order, each checked to belong to
  // its read (the retry without sidecar claims included): the first steps of both decoders.
  Result<std::vector<RawSignalChunk>> locate_signal_chunks(std::span<const SignalRequest> reads,
                                                           std::span<const ReadId> expected_ids) const;
  Reader(std::optional<std::filesystem::path> path, MappedFile map, FileIdentity identity,
         KeptDescriptor descriptor, Footer footer, std::vector<RunInfoData> run_info);

  // Per-batch signal row counts claimed by a sidecar index, taken on trust by signal_ipc_footer
  // after a spot check of the first and last batch. No sidecar yet: no claim.
  std::optional<std::vector<std::uint64_t>> claimed_signal_batch_rows() const;

  std::optional<std::filesystem::path> path_;
  MappedFile map_;
  FileIdentity identity_;  // of the file as it was mapped
  KeptDescriptor descriptor_;  // of that file, when kept
  mutable std::atomic<bool> cold_pages_{true};
  mutable const MappedFile* index_image_ = nullptr;  // set only inside index_past_page_cache
  Footer footer_;
  std::vector<RunInfoData> run_info_;

  // fork: the mutexes and PublishOnce cells are fork participants, so a worker forked while
  // another thread of the parent held one finds it free. The once_flags need nothing: glibc's
  // pthread_once, under std::call_once, restarts in a child an initialisation that was running
  // in the parent when it forked.
  mutable std::once_flag signal_ipc_footer_once_;
  mutable ForkSafeMutex signal_ipc_footer_mutex_;  // held only to read or swap the pointer
  mutable std::shared_ptr<const ArrowIpcFooter> signal_ipc_footer_;
  // Made with the first footer when its row counts came from the batch headers; a footer from a
  // claim, or its replacement, has none.
  mutable std::shared_ptr<const SignalBatchFrames> signal_frames_;

  mutable std::once_flag reads_lookup_once_;
  mutable std::unique_ptr<const ReadsLookupLayout> reads_lookup_;
  mutable std::atomic<bool> reads_table_arrow_accepted_{false};

  mutable ForkSafeMutex reads_table_mutex_;  // guards the reader below and its use; only tried
  mutable std::shared_ptr<arrow::ipc::RecordBatchFileReader> reads_table_reader_;

  PublishOnce<std::uint64_t> read_count_cell_;
  PublishOnce<ReadIndex> read_index_cell_;
  mutable std::once_flag sidecar_metadata_once_;
  mutable std::shared_ptr<const SidecarMetadata> sidecar_metadata_;
};

}  // namespace orvalune::pod5
