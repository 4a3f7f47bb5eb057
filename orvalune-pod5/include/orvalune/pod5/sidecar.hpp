#pragma once
// The .p5s sidecar index: an Arrow IPC file next to one POD5 file (its path with ".p5s"
// appended) carrying that file's read index, its read count and the row count of every
// signal-table record batch, written by the `kelvo` tool. A sidecar is trusted only once its
// metadata names a supported version and this very POD5 file (identifier and exact size).
//
// It is consulted two ways. Strictly when the read index is built: a sidecar that exists but is
// unreadable, of another kind or version, or written for another file is an error, never a quiet
// fall-back. Leniently through Reader::sidecar_metadata when only hints are wanted (claimed row
// counts, which the Arrow footer parse verifies): any problem there just means "no sidecar".

#include <arrow/type_fwd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orvalune/pod5/error.hpp"
#include "orvalune/pod5/reader/read_index.hpp"

namespace orvalune::pod5 {

inline constexpr std::string_view kP5sVersionKey = "orvalune:p5s_version";
inline constexpr std::string_view kP5sMembersKey = "orvalune:members";
inline constexpr std::string_view kP5sFileIdentifierKey = "orvalune:file_identifier";
inline constexpr std::string_view kP5sPod5SizeKey = "orvalune:pod5_size";
inline constexpr std::string_view kP5sReadCountKey = "orvalune:read_count";
inline constexpr std::string_view kP5sSourceNameKey = "orvalune:source_name";
inline constexpr std::string_view kP5sWriterKey = "orvalune:writer";
inline constexpr std::string_view kP5sSignalBatchRowsKey = "orvalune:signal_batch_rows";

// Who made a sidecar, shown when it turns out to belong to another file.
struct SidecarProvenance {
  std::optional<std::uint64_t> read_count;
  std::optional<std::string> source_name;
  std::optional<std::string> writer;

  // e.g. `from "run1.pod5", 4000 reads, written by kelvo 1.2`; absent when nothing is known.
  std::optional<std::string> describe() const;
};

// The lenient view of a valid sidecar, cached per Reader.
struct SidecarMetadata {
  SidecarProvenance provenance;
  std::optional<std::uint64_t> read_count;
  std::optional<std::vector<std::uint64_t>> signal_batch_rows;
};

// An unsigned decimal: optional leading '+', then decimal digits only, no overflow.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept;

// "3x1000,1x250" -> 1000, 1000, 1000, 250. Any malformed item, a zero count, more than
// `max_batches` (at most 4294967295) batches in all, or an empty result gives nothing. Callers
// that know how many batches can possibly exist pass that bound, so that a hostile count is
// refused before anything is allocated for it.
inline constexpr std::uint64_t kMaxClaimedBatches = 4294967295ULL;
std::optional<std::vector<std::uint64_t>> decode_batch_rows(
    std::string_view text, std::uint64_t max_batches = kMaxClaimedBatches);

// Refuses collection sidecars and unsupported or missing versions. `metadata` may be null.
Status check_version(const arrow::KeyValueMetadata* metadata, const std::filesystem::path& p5s);

// Checks that the sidecar describes the POD5 file with identifier `file_id` and `pod5_size`
// bytes; returns what the sidecar says about where it came from.
Result<SidecarProvenance> check_identity(const arrow::KeyValueMetadata* metadata,
                                         const std::filesystem::path& p5s, const ReadId& file_id,
                                         std::uint64_t pod5_size);

// A sidecar that passed the opening checks: its schema (with metadata) and provenance.
struct OpenedSidecar {
  std::shared_ptr<arrow::Schema> schema;
  SidecarProvenance provenance;
};

// The opening steps shared by both ways of consulting a sidecar: open, read as Arrow IPC, check
// version and identity. Nothing (not an error) when the file does not exist.
Result<std::optional<OpenedSidecar>> open_sidecar(const std::filesystem::path& p5s,
                                                  const ReadId& file_id, std::uint64_t pod5_size);

// Reads every (read_id, batch_idx, row_idx) of an opened sidecar, sorted by read_id.
Result<std::vector<ReadIndexEntry>> read_sidecar_entries(const std::filesystem::path& p5s,
                                                         const arrow::Schema& schema);

// The named column of a sidecar batch as unsigned 32-bit integers, or Parse ".p5s column '{}'
// is not u32".
Result<std::shared_ptr<arrow::UInt32Array>> downcast_u32(const arrow::RecordBatch& batch,
                                                         std::string_view column);

}  // namespace orvalune::pod5
