#pragma once
// The immutable configuration of one chunk-extraction call, and the per-read
// choice of what the base-to-signal map is expressed in.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "orvalune/signal/mapping.hpp"
#include "orvalune/signal/resquiggle/kmer_levels.hpp"

namespace orvalune::signal {

// Per-base feature channel. Identifiers are also the order of the known names.
class FeatureChannel {
public:
    enum Id : std::uint8_t {
        Dwell = 0,
        DwellLog = 1,
        DwellMean = 2,
        DwellStd = 3,
        DwellRatio = 4,
        LevelMean = 5,
        LevelMedian = 6,
        LevelStd = 7,
        LevelRange = 8,
        LevelSkew = 9,
        LevelKurtosis = 10,
        KmerExpected = 11,
        KmerResidual = 12,
        KmerResidualAbs = 13,
    };
    static constexpr std::size_t COUNT = 14;

    constexpr FeatureChannel(Id id) : id_(id) {}
    constexpr Id id() const { return id_; }
    constexpr operator Id() const { return id_; }  // lets a switch dispatch on it

    // Exact, case-sensitive; nullopt for an unknown name.
    static std::optional<FeatureChannel> from_name(std::string_view name);
    std::string_view name() const;

private:
    Id id_;
};

// The fourteen names in identifier order.
std::span<const std::string_view> feature_channel_names();

enum class SignalChannel : std::uint8_t {
    Signal = 0,    // the prepared signal
    Residual = 1,  // signal minus the expected level of the sample's base
};

// Sequence encoding of a chunk; the variant index is the tag (0, 1, 2).
struct NoEncoding {};
struct BaseOnehot {
    std::uint64_t context = 0;  // k: bases each side, 2k + 1 columns
};
struct SignalKmer {
    std::uint64_t before = 4;
    std::uint64_t after = 4;
};
using SeqEncoding = std::variant<NoEncoding, BaseOnehot, SignalKmer>;

// Which sample of a base is its anchor.
enum class BaseJustify : std::uint8_t { Start = 0, Center = 1, End = 2 };

struct ChunkSpec {
    SeqEncoding seq_encoding = NoEncoding{};
    std::vector<SignalChannel> signal_channels;
    std::vector<FeatureChannel> feature_channels;
    std::int64_t signal_context_left = 0;
    std::int64_t signal_context_right = 0;
    std::uint64_t signal_len = 0;     // samples per chunk
    std::int64_t feature_start = 0;   // first feature base relative to the motif base
    std::int64_t feature_end = 0;     // last feature base relative to the motif base
    std::uint64_t dwell_window = 5;   // rolling dwell statistics window, in bases
    BaseJustify base_justify = BaseJustify::Center;
};

struct RefineOptions {
    std::optional<std::uint64_t> seed = 42;
    std::uint64_t half_bandwidth = 5;
    std::uint32_t scale_iters = 2;
};

struct ReadPrepOptions {
    std::optional<RefineOptions> refine;               // present: refinement runs
    std::shared_ptr<const KmerLevelTable> kmer_table;  // null: no expected levels
    std::uint64_t kmer_len = 9;
    std::uint64_t kmer_center_idx = 4;
    bool reverse_signal = true;
    bool normalize = true;
};

struct PipelineConfig {
    ReadPrepOptions read_prep;
    ChunkSpec inference_spec;
    ChunkSpec training_spec;  // inference_spec without a sequence encoding
    // Driver values, read directly by the batch drivers.
    std::pair<std::uint64_t, std::uint64_t> signal_kmer_context{4, 4};  // (before, after)
    std::int64_t signal_context_left = 0;
    std::uint64_t signal_len = 0;
    std::int64_t kmer_context = 0;
    bool anchor_is_reference = false;
};

// The keyword arguments shared by the chunk-extraction entry points, already
// converted to C++ values. Defaults are those of the Python signature.
struct ConfigInputs {
    bool reverse_signal = true;
    std::string anchor = "basecall";
    std::string seq_encoding = "base_onehot";
    std::optional<std::pair<std::uint64_t, std::uint64_t>> signal_kmer_context;
    std::int64_t signal_context_left = 0;
    std::int64_t signal_context_right = 0;
    std::int64_t kmer_context = 0;
    std::uint64_t signal_len = 0;
    bool compute_features = false;
    std::optional<std::int64_t> feature_start;
    std::optional<std::int64_t> feature_end;
    bool refine_signal_map = false;
    std::shared_ptr<const KmerLevelTable> kmer_table;
    std::uint64_t kmer_len = 9;
    std::int32_t kmer_center_idx = -1;  // negative: kmer_len / 2
    std::int32_t refine_half_bandwidth = 5;
    std::int32_t refine_scale_iters = 2;  // negative disables refinement
    std::uint64_t signal_in_channels = 1;
    std::string base_justify = "center";
    std::optional<std::vector<std::string>> feature_channels;
};

// A value as a double-quoted literal for an error message: quotes, backslashes and control
// characters escaped, so that invisible characters are unambiguous.
std::string quoted_value(std::string_view text);

// Validates the inputs; the error is the ValueError message.
std::expected<PipelineConfig, std::string> build_config(const ConfigInputs& inputs);

// What the base-to-signal map of a read is expressed in. Borrows its text and
// operations: they must outlive the anchor.
struct BasecallAnchor {
    std::string_view sequence;
};
struct ReferenceAnchor {
    std::string_view sequence;                  // aligned reference
    std::span<const CigarOperation> cigar;      // internal numbering
};
using SignalAnchor = std::variant<BasecallAnchor, ReferenceAnchor>;

// Reference anchor only when asked for and both the CIGAR and the reference
// are present; otherwise the basecall anchor, silently. The converted
// operations are written into `cigar_buffer`, which the anchor then views.
SignalAnchor build_anchor(bool anchor_is_reference, std::string_view basecall_sequence,
                          std::optional<std::span<const SamCigarPair>> cigar,
                          std::optional<std::string_view> reference_sequence,
                          std::vector<CigarOperation>& cigar_buffer);

}  // namespace orvalune::signal
