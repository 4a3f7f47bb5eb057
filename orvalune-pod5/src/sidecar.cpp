/*
 * Finds out whether a POD5 file's .p5s sidecar can be used, and reads the sidecar's read index.
 * open_readable opens it without blocking and refuses anything but a regular file. open_sidecar
 * then checks the schema metadata: check_version comes first, then check_identity compares the
 * claimed file id and POD5 size with the caller's. read_sidecar_entries opens the file again with
 * the schema it was given, reads only three columns, validates each batch and returns the entries
 * sorted. Reader::sidecar_metadata runs the open and the checks once per reader, and caches the
 * result, a missing or unusable sidecar included.
 */
#include "orvalune/pod5/sidecar.hpp"

#include <arrow/array.h>
#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "orvalune/fork_safety.hpp"
#include "orvalune/pod5/reader/file_reader.hpp"
#include "orvalune/pod5/uuid.hpp"
#include "regular_file.hpp"

namespace orvalune::pod5 {
namespace {

// Both a null metadata pointer and a key that FindKey does not find give nullopt, so callers treat
// "no metadata" and "no such key" the same way.
std::optional<std::string> metadata_value(const arrow::KeyValueMetadata* md, std::string_view key) {
  if (md == nullptr) return std::nullopt;
  const int i = md->FindKey(std::string(key));
  if (i < 0) return std::nullopt;
  return md->value(i);
}

Error sidecar_parse_error(std::string text) { return Error::parse(text); }

// Opens the sidecar read-only as a descriptor owned by an Arrow file object; null when there is
// no such file. Other failures are Io naming the sidecar, which the caller never named itself.
Result<std::shared_ptr<arrow::io::ReadableFile>> open_readable(const std::filesystem::path& path) {
  // Every failure after the sidecar is found is prefixed with its path, for example "x.p5s:
  // Permission denied".
  auto failed = [&](std::string_view why) {
    return std::unexpected(Error::io(fmt::format("{}: {}", path.string(), why)));
  };
  const int fd = open_for_reading(path);
  if (fd < 0) {
    // errno is read straight after open_for_reading, before any other call can overwrite it; a
    // missing sidecar is an absence, not an error.
    if (errno == ENOENT) return nullptr;
    return failed(std::error_code(errno, std::generic_category()).message());
  }
  // No Arrow object owns the descriptor yet, so each failure path up to the wrap closes it here.
  if (auto st = regular_file_stat(fd); !st) {
    ::close(fd);
    return failed(st.error().detail());
  }
  auto file = arrow::io::ReadableFile::Open(fd);
  if (!file.ok()) {
    ::close(fd);
    return failed(file.status().ToString());
  }
  return *std::move(file);
}

// Decoding runs on the calling thread only, with no IPC worker threads.
arrow::ipc::IpcReadOptions sidecar_read_options() {
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.use_threads = false;
  return options;
}

}  // namespace

// Joins whichever fields are set, in a fixed order: source "a.pod5" and 12 reads give `from
// "a.pod5", 12 reads`; with none set the result is nullopt, so callers can leave out the
// parenthesis.
std::optional<std::string> SidecarProvenance::describe() const {
  std::string text;
  auto add = [&](const std::string& phrase) {
    if (!text.empty()) text += ", ";
    text += phrase;
  };
  if (source_name) add(fmt::format("from \"{}\"", *source_name));
  if (read_count) add(fmt::format("{} reads", *read_count));
  if (writer) add(fmt::format("written by {}", *writer));
  if (text.empty()) return std::nullopt;
  return text;
}

// Accepts one optional '+' followed by at least one digit; leading zeros pass ("+007" is 7), while
// "", "+", "-1", spaces and anything past 2^64-1 give nullopt.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Overflow is tested before the multiply: the step is refused once value*10+digit would pass
    // the maximum.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The text is a comma-separated list of "COUNTxROWS" items, expanded into one entry per batch:
// "2x100,1x37" gives [100,100,37]. A count of zero, an empty item (so an empty text or a trailing
// comma) or a total over max_batches makes the whole text nullopt; a row count of zero is allowed.
std::optional<std::vector<std::uint64_t>> decode_batch_rows(std::string_view text,
                                                            std::uint64_t max_batches) {
  // Two passes: validate every item and the batch total first, so that a hostile count never
  // drives an allocation before the whole text has been accepted.
  struct Item {
    std::uint64_t count, rows;
  };
  std::vector<Item> items;
  std::uint64_t total = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    const std::string_view item =
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Splits at the first 'x' only, so "2x3x4" leaves "3x4" as the rows and fails.
    const std::size_t x = item.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    const auto count = parse_unsigned_decimal(item.substr(0, x));
    const auto rows = parse_unsigned_decimal(item.substr(x + 1));
    if (!count || !rows || *count == 0) return std::nullopt;
    // total never exceeds max_batches, so the subtraction cannot wrap. With a limit of 3 and a
    // total of 2, a count of 2 is refused.
    if (*count > max_batches - total) return std::nullopt;
    total += *count;
    items.push_back({*count, *rows});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::vector<std::uint64_t> out;
  out.reserve(total);
  for (const Item& it : items) out.insert(out.end(), it.count, it.rows);
  if (out.empty()) return std::nullopt;
  return out;
}

// The collection-members key is checked first, so a collection sidecar is named as such even if it
// also carries a version. Versions are compared as exact strings: "1" and "2" pass, "01" does not.
Status check_version(const arrow::KeyValueMetadata* metadata, const std::filesystem::path& p5s) {
  if (metadata_value(metadata, kP5sMembersKey)) {
    return std::unexpected(sidecar_parse_error(fmt::format(
        "{} is a collection sidecar covering a directory of POD5 files, not a per-file sidecar; "
        "read it with `kelvo annotate --list <dir>`",
        p5s.string())));
  }
  const auto version = metadata_value(metadata, kP5sVersionKey);
  if (version && (*version == "1" || *version == "2")) return {};
  if (version) {
    return std::unexpected(sidecar_parse_error(
        fmt::format(".p5s version {} unsupported (this kelvo reads {} and {})", *version, "1", "2")));
  }
  return std::unexpected(sidecar_parse_error(
      fmt::format("{} has no {} metadata; not an orvalune sidecar", p5s.string(), kP5sVersionKey)));
}

// The provenance is gathered before any check so that a mismatch message can say what the sidecar
// claims to be. An unparsable read count only leaves read_count empty, but the file id and the
// POD5 size must both parse.
Result<SidecarProvenance> check_identity(const arrow::KeyValueMetadata* metadata,
                                         const std::filesystem::path& p5s, const ReadId& file_id,
                                         std::uint64_t pod5_size) {
  SidecarProvenance provenance;
  provenance.source_name = metadata_value(metadata, kP5sSourceNameKey);
  provenance.writer = metadata_value(metadata, kP5sWriterKey);
  if (auto count = metadata_value(metadata, kP5sReadCountKey)) {
    provenance.read_count = parse_unsigned_decimal(*count);
  }

  std::optional<ReadId> claimed_id;
  if (auto text = metadata_value(metadata, kP5sFileIdentifierKey)) {
    if (auto id = parse_uuid(*text)) claimed_id = *id;
  }
  if (!claimed_id) {
    return std::unexpected(sidecar_parse_error(fmt::format("{} has no valid file id", p5s.string())));
  }
  std::optional<std::uint64_t> claimed_size;
  if (auto text = metadata_value(metadata, kP5sPod5SizeKey)) claimed_size = parse_unsigned_decimal(*text);
  if (!claimed_size) {
    return std::unexpected(
        sidecar_parse_error(fmt::format("{} has no valid pod5 size", p5s.string())));
  }

  // The id and the size must both match; either one differing counts as stale.
  if (*claimed_id == file_id && *claimed_size == pod5_size) return provenance;
  const auto described = provenance.describe();
  return std::unexpected(sidecar_parse_error(fmt::format(
      "{} does not match this POD5 file (stale or copied from another){}; rebuild with "
      "`kelvo index` / `kelvo annotate`",
      p5s.string(), described ? fmt::format(" ({})", *described) : std::string())));
}

// Returns an empty optional, not an error, when the sidecar does not exist. The ForeignSection is
// held for the whole call, around every Arrow call below.
Result<std::optional<OpenedSidecar>> open_sidecar(const std::filesystem::path& p5s,
                                                  const ReadId& file_id, std::uint64_t pod5_size) {
  const ForeignSection arrow;
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto file, open_readable(p5s));
  if (file == nullptr) return std::optional<OpenedSidecar>();
  auto reader = arrow::ipc::RecordBatchFileReader::Open(file, sidecar_read_options());
  if (!reader.ok()) {
    return std::unexpected(sidecar_parse_error(fmt::format(
        "{} is not a readable .p5s sidecar (legacy .p5i or corrupt?): {}; delete it and rebuild "
        "with `kelvo index` / `kelvo annotate`",
        p5s.string(), reader.status().ToString())));
  }
  // The schema is returned to the caller, and the metadata pointer borrowed from it stays valid as
  // long as the schema does.
  std::shared_ptr<arrow::Schema> schema = (*reader)->schema();
  const arrow::KeyValueMetadata* metadata = schema->metadata().get();
  ORVALUNE_POD5_TRY(check_version(metadata, p5s));
  ORVALUNE_POD5_ASSIGN_OR_RETURN(SidecarProvenance provenance,
                                 check_identity(metadata, p5s, file_id, pod5_size));
  return std::optional<OpenedSidecar>(OpenedSidecar{std::move(schema), std::move(provenance)});
}

// A missing column and a column of the wrong type give the same error; after the type-id check the
// static cast matches the real array type.
Result<std::shared_ptr<arrow::UInt32Array>> downcast_u32(const arrow::RecordBatch& batch,
                                                         std::string_view column) {
  auto array = batch.GetColumnByName(std::string(column));
  if (array == nullptr || array->type_id() != arrow::Type::UINT32) {
    return std::unexpected(
        sidecar_parse_error(fmt::format(".p5s column '{}' is not u32", column)));
  }
  return std::static_pointer_cast<arrow::UInt32Array>(array);
}

Result<std::vector<ReadIndexEntry>> read_sidecar_entries(const std::filesystem::path& p5s,
                                                         const arrow::Schema& schema) {
  const ForeignSection arrow;
  // Projection to the three columns we need: a sidecar may carry further columns, and only the
  // narrow ones should be read.
  std::vector<int> included;
  // FindOne fails when a name is absent or occurs more than once; [0] is the top-level field
  // index.
  for (const char* name : {"read_id", "batch_idx", "row_idx"}) {
    auto path = arrow::FieldRef(name).FindOne(schema);
    if (!path.ok()) return std::unexpected(Error::arrow(path.status()));
    included.push_back((*path)[0]);
  }
  // The indices go to included_fields in schema order, not in lookup order.
  std::sort(included.begin(), included.end());

  // The sidecar was seen by open_sidecar, so if it has vanished since, that is reported as an Io
  // error rather than as an absence.
  ORVALUNE_POD5_ASSIGN_OR_RETURN(auto file, open_readable(p5s));
  if (file == nullptr) return std::unexpected(Error::io(fmt::format("{}: {}", p5s.string(),
      std::error_code(ENOENT, std::generic_category()).message())));
  auto options = sidecar_read_options();
  options.included_fields = included;
  auto corrupt = [](const arrow::Status& status) {
    return sidecar_parse_error(fmt::format("corrupt .p5s: {}", status.ToString()));
  };
  auto reader = arrow::ipc::RecordBatchFileReader::Open(file, options);
  if (!reader.ok()) return std::unexpected(corrupt(reader.status()));

  std::vector<ReadIndexEntry> entries;
  // Entries from all batches go into one vector.
  const int batches = (*reader)->num_record_batches();
  for (int b = 0; b < batches; ++b) {
    auto batch = (*reader)->ReadRecordBatch(b);
    if (!batch.ok()) return std::unexpected(corrupt(batch.status()));
    // The IPC reader trusts the lengths in the message; validation makes sure every buffer holds
    // what the row count promises before we index into it.
    if (auto st = (*batch)->Validate(); !st.ok()) return std::unexpected(corrupt(st));

    // Checked for every batch, since Validate does not hold the columns to the types this code
    // expects.
    auto ids = (*batch)->GetColumnByName("read_id");
    if (ids == nullptr || ids->type_id() != arrow::Type::FIXED_SIZE_BINARY ||
        static_cast<const arrow::FixedSizeBinaryType&>(*ids->type()).byte_width() != 16) {
      return std::unexpected(sidecar_parse_error(".p5s read_id column is not FixedSizeBinary(16)"));
    }
    ORVALUNE_POD5_ASSIGN_OR_RETURN(auto batch_idx, downcast_u32(**batch, "batch_idx"));
    ORVALUNE_POD5_ASSIGN_OR_RETURN(auto row_idx, downcast_u32(**batch, "row_idx"));

    const auto& id_array = static_cast<const arrow::FixedSizeBinaryArray&>(*ids);
    const std::int64_t n = (*batch)->num_rows();
    // Reserved only after Validate, so n is backed by real buffers.
    entries.reserve(entries.size() + static_cast<std::size_t>(n));
    for (std::int64_t r = 0; r < n; ++r) {
      ReadIndexEntry e;
      // The width check above guarantees that each value is 16 bytes.
      std::memcpy(e.read_id.data(), id_array.GetValue(r), 16);
      e.batch_idx = batch_idx->Value(r);
      e.row_idx = row_idx->Value(r);
      entries.push_back(e);
    }
  }
  // The result is in the order set by sort_read_index_entries, not in file order.
  sort_read_index_entries(entries);
  return entries;
}

// Every failure (no path, no identity, an open error, a failed check) leaves sidecar_metadata_
// null; errors are dropped rather than returned. The reference stays valid as long as the Reader
// does.
const std::shared_ptr<const SidecarMetadata>& Reader::sidecar_metadata() const {
  // Computed inside the once-cell: concurrent first callers wait for the one computation, and
  // the answer "no usable sidecar" is remembered like any other.
  std::call_once(sidecar_metadata_once_, [this] {
    const auto p5s = p5s_path();
    if (!p5s) return;
    const auto identity = sidecar_identity();
    if (!identity) return;
    auto opened = open_sidecar(*p5s, identity->first, identity->second);
    // Both an error and an absent sidecar end here.
    if (!opened || !*opened) return;
    auto md = std::make_shared<SidecarMetadata>();
    md->provenance = (*opened)->provenance;
    md->read_count = md->provenance.read_count;
    const arrow::KeyValueMetadata* kv = (*opened)->schema->metadata().get();
    // When the key is absent, signal_batch_rows is not assigned; a malformed list is stored as
    // nullopt.
    if (auto rows = metadata_value(kv, kP5sSignalBatchRowsKey)) {
      // Every record batch costs a 24-byte block in the signal table's footer, so a list longer
      // than the file could hold cannot be right; refusing it early avoids allocating for it.
      const std::uint64_t bound = std::min<std::uint64_t>(kMaxClaimedBatches, file_size() / 24);
      // For example, a 2400-byte file bounds the list at min(kMaxClaimedBatches, 100) batches.
      md->signal_batch_rows = decode_batch_rows(*rows, bound);
    }
    sidecar_metadata_ = std::move(md);
  });
  return sidecar_metadata_;
}

}  // namespace orvalune::pod5
