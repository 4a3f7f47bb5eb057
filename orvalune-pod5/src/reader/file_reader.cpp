// Reader::open and the members that need nothing but the map and the footer.

#include "orvalune/pod5/reader/file_reader.hpp"

#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "orvalune/pod5/arrow_helpers.hpp"
#include "orvalune/pod5/env.hpp"
#include "orvalune/pod5/map_limit.hpp"
#include "../direct_reads.hpp"
#include "../positioned_file.hpp"
#include "../regular_file.hpp"

namespace orvalune::pod5 {

// ---------------------------------------------------------------------------- the map

MappedFile MappedFile::copy_of(std::span<const std::uint8_t> bytes) {
  MappedFile copy;
  copy.owned_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size());
  if (!bytes.empty()) std::memcpy(copy.owned_.get(), bytes.data(), bytes.size());
  copy.base_ = copy.owned_.get();
  copy.size_ = bytes.size();
  return copy;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  if (this != &other) {
    if (base_ != nullptr && !owned_) ::munmap(base_, map_length_);
    base_ = std::exchange(other.base_, nullptr);
    map_length_ = std::exchange(other.map_length_, 0);
    size_ = std::exchange(other.size_, 0);
    owned_ = std::move(other.owned_);
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (base_ != nullptr && !owned_) ::munmap(base_, map_length_);
}

namespace {

std::unexpected<Error> io_error_from_errno() { return std::unexpected(Error::io_errno(errno)); }

// Closes the descriptor on every path out of open.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

Result<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return io_error_from_errno();
  return static_cast<std::uint64_t>(st.st_size);
}

Status pread_exact(int fd, std::uint8_t* out, std::size_t count, std::uint64_t offset) {
  while (count > 0) {
    const ssize_t got = ::pread(fd, out, count, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR) continue;
      return io_error_from_errno();
    }
    if (got == 0) return std::unexpected(Error::io("unexpected end of file"));
    out += got;
    count -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

// Brings the signature, the tail and the footer into the page cache with plain reads before the
// map is touched; on network file systems this is much faster than faulting them in. The bytes
// are not used; a nonsensical footer length just ends the warm-up.
Status warm_up(int fd) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(std::uint64_t size, file_size(fd));
  // Exactly these bytes: read-ahead around the head would bring in signal nobody asked for.
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
  if (size < 40) return {};
  std::uint8_t head[8];
  ORVALUNE_POD5_TRY(pread_exact(fd, head, sizeof head, 0));
  std::uint8_t tail[32];
  ORVALUNE_POD5_TRY(pread_exact(fd, tail, sizeof tail, size - 32));
  std::int64_t length = 0;
  std::memcpy(&length, tail, sizeof length);
  if (length < 0 || static_cast<std::uint64_t>(length) > size) return {};
  constexpr std::uint64_t kMaxFooterWarmUp = (1u << 20) - 8;
  const std::uint64_t n = std::min<std::uint64_t>(static_cast<std::uint64_t>(length), kMaxFooterWarmUp) + 8;
  if (size - 32 < n) return {};
  std::vector<std::uint8_t> footer(n);
  return pread_exact(fd, footer.data(), n, size - 32 - n);
}

// mmap's own text for ENOMEM, "Cannot allocate memory", names neither limit a user can act on.
Error map_failure(int error, std::uint64_t size) {
  if (error != ENOMEM) return Error::io_errno(error);
  if (auto limit = map_limit_reached()) return Error::io(fmt::format("cannot map the file: {}", *limit));
  return Error::io(fmt::format(
      "cannot map the file ({} bytes): the address space is exhausted (Cannot allocate memory); "
      "check the process's address-space limit (ulimit -v)", size));
}

// The map and the identity of the file it was made from, taken from one fstat.
Result<std::pair<MappedFile, FileIdentity>> map_whole_file(int fd) {
  ORVALUNE_POD5_ASSIGN_OR_RETURN(struct stat st, regular_file_stat(fd));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // mmap refuses a zero length; an empty file gets a one-byte map that is never read.
  const std::size_t map_length = std::max<std::uint64_t>(size, 1);
  void* base = ::mmap(nullptr, map_length, PROT_READ, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return std::unexpected(map_failure(errno, size));
  // The map serves what a call looks up (footers, batch headers, identifier columns, a few rows of
  // the reads table), scattered small reads: a fault must bring in its own page, not the device's
  // read-ahead around it (8 MiB on many cloud volumes). Signal, the bulk of a file, is read with
  // positioned reads, which say what they need (positioned_file.hpp). Advice only: a failure
  // changes nothing.
  (void)::madvise(base, map_length, MADV_RANDOM);
  return std::pair(MappedFile(base, map_length, size), identity_of(st));
}

Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> open_arrow_file(
    Bytes file, const EmbeddedFile& embedded, std::optional<std::vector<int>> projection) {
  auto range = embedded_range(file, embedded);
  if (!range)
    return std::unexpected(Error::invalid_footer(
        fmt::format("Embedded file extends beyond file end: {} + {} > {}", embedded.offset,
                    embedded.length, file.size())));
  // A non-owning buffer over the mapped bytes: Arrow reads them in place, without a copy.
  auto buffer = std::make_shared<arrow::Buffer>(range->data(), static_cast<std::int64_t>(range->size()));
  auto input = std::make_shared<arrow::io::BufferReader>(std::move(buffer));
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.use_threads = false;  // the worker pool is ours; Arrow must not start threads
  if (projection) options.included_fields = std::move(*projection);
  // Arrow's arrays load their values as the types they hold, so a buffer must be aligned for its
  // type. Buffers are aligned within their table, but a damaged footer can place a table at an odd
  // offset of the file: then Arrow copies the misaligned buffers to aligned memory (buffers
  // already aligned, as in every valid file, are still read in place).
  options.ensure_alignment = arrow::ipc::Alignment::kDataTypeSpecificAlignment;
  auto reader = arrow::ipc::RecordBatchFileReader::Open(input, options);
  if (!reader.ok()) return std::unexpected(Error::arrow(reader.status()));
  return std::move(reader).ValueUnsafe();
}

Result<std::vector<RunInfoData>> decode_run_info(Bytes file, const Footer& footer) {
  const EmbeddedFile* table = find_embedded(footer, ContentType::RunInfoTable);
  if (table == nullptr) return std::vector<RunInfoData>{};
  if (!embedded_range(file, *table))
    return std::unexpected(Error::invalid_footer("Run info table extends beyond file"));
  const ForeignSection arrow;  // the Arrow reader and its batches live and die inside
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto reader, open_arrow_file(file, *table, std::nullopt));
  return read_run_info_table(*reader);
}

}  // namespace

// ---------------------------------------------------------------------------- open

Reader::Reader(std::optional<std::filesystem::path> path, MappedFile map, FileIdentity identity,
               KeptDescriptor descriptor, Footer footer, std::vector<RunInfoData> run_info)
    : path_(std::move(path)),
      map_(std::move(map)),
      identity_(identity),
      descriptor_(std::move(descriptor)),
      footer_(std::move(footer)),
      run_info_(std::move(run_info)) {
  if (path_) add_open_run_bytes(static_cast<std::int64_t>(map_.size()));
}

Reader::~Reader() {
  if (path_) add_open_run_bytes(-static_cast<std::int64_t>(map_.size()));
}

Result<std::shared_ptr<Reader>> Reader::open(const std::filesystem::path& path) {
  FileDescriptor file{open_for_reading(path)};
  if (file.fd < 0) return io_error_from_errno();
  // A FIFO, socket or device is refused before the warm-up reads from it.
  ORVALUNE_POD5_TRY(regular_file_stat(file.fd));
  if (!mmap_open_warmup_disabled()) ORVALUNE_POD5_TRY(warm_up(file.fd));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto mapped, map_whole_file(file.fd));
  auto& [map, identity] = mapped;
  // The map alone keeps the bytes reachable; the descriptor serves the positioned reads.
  KeptDescriptor descriptor = KeptDescriptor::keep(std::exchange(file.fd, -1));

  ORVALUNE_POD5_ASSIGN_OR_RETURN(Footer footer, read_container_footer(map.bytes()));
  // What the file's index needs next, asked for together: the run-info table decoded below and
  // the reads table's batch headers (its row count and identifier columns come from them),
  // unless those are to be read past the page cache (index_past_page_cache).
  const bool headers_direct = map.size() >= kIndexPastCacheLeastFileSize && direct_reads_wanted(map.size());
  for (const EmbeddedFile& embedded : footer.contents) {
    const auto range = embedded_range(map.bytes(), embedded);
    if (!range) continue;
    if (embedded.content_type == ContentType::RunInfoTable) will_need(*range);
    if (embedded.content_type == ContentType::ReadsTable && !headers_direct) will_need_batch_headers(*range);
  }
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto run_info, decode_run_info(map.bytes(), footer));
  return std::shared_ptr<Reader>(new Reader(path, std::move(map), identity, std::move(descriptor),
                                            std::move(footer), std::move(run_info)));
}

bool Reader::page_cached(std::uint64_t offset) const noexcept {
  const int fd = kept_descriptor();
  return fd >= 0 && pod5::page_cached(fd, offset);
}

Status Reader::check_unchanged_on_disk() const {
  if (!path_) return {};
  constexpr std::string_view kChanged = "file changed on disk since it was opened";
  constexpr std::string_view kAfresh = "the next call opens it afresh";
  struct stat st {};
  if (::stat(path_->c_str(), &st) != 0) {
    return std::unexpected(Error::io(fmt::format(
        "{} ({}); {}", kChanged, std::error_code(errno, std::generic_category()).message(), kAfresh)));
  }
  if (identity_of(st) != identity_) return std::unexpected(Error::io(fmt::format("{}; {}", kChanged, kAfresh)));
  return {};
}

Result<std::shared_ptr<Reader>> Reader::open_bytes(std::span<const std::uint8_t> bytes) {
  MappedFile copy = MappedFile::copy_of(bytes);
  ORVALUNE_POD5_ASSIGN_OR_RETURN(Footer footer, read_container_footer(copy.bytes()));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto run_info, decode_run_info(copy.bytes(), footer));
  return std::shared_ptr<Reader>(
      new Reader(std::nullopt, std::move(copy), FileIdentity{}, KeptDescriptor{}, std::move(footer),
                 std::move(run_info)));
}

std::string Reader::file_description() const {
  return path_ ? path_->string() : std::string("<unknown POD5>");
}

Result<std::shared_ptr<arrow::ipc::RecordBatchFileReader>> Reader::create_arrow_reader_with_projection(
    const EmbeddedFile& embedded, std::optional<std::vector<int>> projection) const {
  return open_arrow_file(bytes(), embedded, std::move(projection));
}

Result<std::shared_ptr<arrow::RecordBatch>> Reader::reads_table_batch(std::uint32_t batch) const {
  // The kept reader serves one call at a time. A call that finds it busy opens a reader of its
  // own instead of waiting: no call ever blocks on it. (The section comes first: none may start
  // while a listed lock is held.)
  const ForeignSection arrow;
  std::unique_lock lock(reads_table_mutex_, std::try_to_lock);
  std::shared_ptr<arrow::ipc::RecordBatchFileReader> own;
  auto& reader = lock.owns_lock() ? reads_table_reader_ : own;
  if (reader == nullptr) {
    const EmbeddedFile* table = find_embedded(ContentType::ReadsTable);
    if (table == nullptr) return std::unexpected(Error::missing_required_field("reads table"));
    ORVALUNE_POD5_ASSIGN_OR_RETURN(auto whole, create_arrow_reader_with_projection(*table));
    // Small batches are decoded with only the columns a lookup needs, through a second reader
    // (the schema names them): a batch of a hundred rows then costs a fraction of its two dozen
    // columns. Arrow copies the buffers of a projected batch, though, so batches of a thousand
    // rows decode faster whole, and a process's first projected read starts Arrow's allocator
    // (about half a millisecond): large batches, as most files have, are read whole.
    const int batch_count = whole->num_record_batches();
    const std::uint64_t* rows = read_count_if_known();
    const bool small_batches =
        batch_count > 0 && rows != nullptr && *rows / static_cast<std::uint64_t>(batch_count) <= kSmallReadsBatch;
    std::vector<int> fields;
    const arrow::Schema& schema = *whole->schema();
    for (int i = 0; i < schema.num_fields() && small_batches; ++i) {
      const std::string& name = schema.field(i)->name();
      if (std::ranges::find(kReadsLookupColumns, name) != std::end(kReadsLookupColumns)) fields.push_back(i);
    }
    if (!small_batches || fields.size() == static_cast<std::size_t>(schema.num_fields())) {
      reader = std::move(whole);
    } else {
      ORVALUNE_POD5_ASSIGN_OR_RETURN(reader, create_arrow_reader_with_projection(*table, std::move(fields)));
    }
  }
  const int batch_count = reader->num_record_batches();
  // Arrow does not range-check the batch number itself in release builds.
  if (batch >= static_cast<std::uint32_t>(batch_count)) {
    return std::unexpected(Error::arrow(arrow::Status::IndexError(fmt::format(
        "record batch {} requested from a table of {} record batches", batch, batch_count))));
  }
  auto read = reader->ReadRecordBatch(static_cast<int>(batch));
  if (!read.ok()) return std::unexpected(Error::arrow(read.status()));
  return *std::move(read);
}

std::map<std::string, std::string> Reader::parse_map_column(const arrow::RecordBatch& batch,
                                                            std::string_view column,
                                                            std::int64_t row) {
  return pod5::parse_map_column(batch, column, row);
}

// ---------------------------------------------------------------------------- signal footer

std::optional<std::vector<std::uint64_t>> Reader::claimed_signal_batch_rows() const {
  const auto& sidecar = sidecar_metadata();
  if (!sidecar) return std::nullopt;
  return sidecar->signal_batch_rows;
}

namespace {

// The signal table's footer, or nothing when there is no usable one: no table, a range outside
// the file, a footer that does not parse, or no rows at all. A claim that makes the parse fail is
// dropped and the headers are read instead: a sidecar's hint may cost time, never the footer.
std::shared_ptr<const ArrowIpcFooter> parse_signal_footer(
    Bytes file, const Footer& footer, const std::optional<std::vector<std::uint64_t>>& claimed) {
  const EmbeddedFile* table = find_embedded(footer, ContentType::SignalTable);
  if (table == nullptr) return nullptr;
  auto range = embedded_range(file, *table);
  if (!range) return nullptr;
  auto fb = footer_flatbuffer(*range);
  if (!fb) return nullptr;
  std::optional<std::span<const std::uint64_t>> claim;
  if (claimed) claim = std::span<const std::uint64_t>(*claimed);
  auto parsed = parse_footer_flatbuffer(*fb, *range, claim);
  if (!parsed && claim) parsed = parse_footer_flatbuffer(*fb, *range);
  if (!parsed || parsed->blocks.empty() || parsed->total_rows == 0) return nullptr;
  return std::make_shared<const ArrowIpcFooter>(std::move(*parsed));
}

}  // namespace

std::shared_ptr<const ArrowIpcFooter> Reader::signal_ipc_footer() const {
  std::call_once(signal_ipc_footer_once_, [this] {
    // The parse may walk batch headers on the pool; that walk is isolated (read_row_counts), so
    // while this thread waits for it, it never runs an outer task that could re-enter this
    // once-cell.
    std::shared_ptr<const ArrowIpcFooter> parsed =
        parse_signal_footer(index_bytes(), footer_, claimed_signal_batch_rows());
    std::shared_ptr<const SignalBatchFrames> frames;
    if (parsed && !parsed->rows_claimed)
      frames = std::make_shared<const SignalBatchFrames>(SignalBatchFrames{parsed, KeptFrames<SignalBatchFrame>(parsed->blocks.size())});
    std::lock_guard lock(signal_ipc_footer_mutex_);
    signal_ipc_footer_ = std::move(parsed);
    signal_frames_ = std::move(frames);
  });
  std::lock_guard lock(signal_ipc_footer_mutex_);
  return signal_ipc_footer_;
}

std::shared_ptr<const SignalBatchFrames> Reader::signal_batch_frames() const {
  (void)signal_ipc_footer();
  std::lock_guard lock(signal_ipc_footer_mutex_);
  return signal_frames_ && signal_frames_->footer == signal_ipc_footer_ ? signal_frames_ : nullptr;
}

std::shared_ptr<const ArrowIpcFooter> Reader::signal_footer_without_claims(
    const std::shared_ptr<const ArrowIpcFooter>& refuted) const {
  auto fresh = parse_signal_footer(bytes(), footer_, std::nullopt);
  std::lock_guard lock(signal_ipc_footer_mutex_);
  if (signal_ipc_footer_ == refuted) signal_ipc_footer_ = std::move(fresh);
  return signal_ipc_footer_;
}

}  // namespace orvalune::pod5
