/*
 * Turns caller options into a checked PipelineConfig and picks the signal anchor for a read.
 * build_config checks the anchor, encoding and justify strings and the feature channel names, then
 * fills the read-prep options and an inference chunk spec. It copies that spec into a training
 * spec that has no sequence encoding. Error messages pass user text through quoted_value so
 * control bytes stay visible. build_anchor anchors on the reference only when that is asked for
 * and both a cigar and a reference sequence are given.
 */
#include "orvalune/signal/chunk/config.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

namespace orvalune::signal {

namespace {

// from_name turns an index into an Id and name() indexes by id_, so this order must match the
// FeatureChannel::Id values.
constexpr std::array<std::string_view, FeatureChannel::COUNT> kChannelNames = {
    "dwell",       "dwell_log",    "dwell_mean", "dwell_std",   "dwell_ratio",
    "level_mean",  "level_median", "level_std",  "level_range", "level_skew",
    "level_kurtosis", "kmer_expected", "kmer_residual", "kmer_residual_abs",
};

// Used when the caller gives no list: everything but skew and kurtosis.
constexpr std::array<FeatureChannel::Id, 12> kDefaultChannels = {
    FeatureChannel::Dwell,       FeatureChannel::DwellLog,     FeatureChannel::DwellMean,
    FeatureChannel::DwellStd,    FeatureChannel::DwellRatio,   FeatureChannel::LevelMean,
    FeatureChannel::LevelMedian, FeatureChannel::LevelStd,     FeatureChannel::LevelRange,
    FeatureChannel::KmerExpected, FeatureChannel::KmerResidual, FeatureChannel::KmerResidualAbs,
};

// These channels come from a k-mer table, so resolve_channels keeps them only when a table is in
// use.
bool needs_kmer_table(FeatureChannel c) {
    return c == FeatureChannel::KmerExpected || c == FeatureChannel::KmerResidual ||
           c == FeatureChannel::KmerResidualAbs;
}

}  // namespace

std::string quoted_value(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"': out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n"; continue;
            case '\r': out += "\\r"; continue;
            case '\t': out += "\\t"; continue;
            case '\0': out += "\\0"; continue;
            default: break;
        }
        if (c < 0x20 || c == 0x7F) {
            out += fmt::format("\\u{{{:x}}}", c);
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            // C1 control characters, U+0080 to U+009F.
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            // Skips the continuation byte that was just written as part of the escape.
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

namespace {

// Both spellings of center are accepted, and any other text, including empty, is an error.
std::expected<BaseJustify, std::string> parse_justify(std::string_view text) {
    if (text == "start") return BaseJustify::Start;
    if (text == "center" || text == "centre") return BaseJustify::Center;
    if (text == "end") return BaseJustify::End;
    return std::unexpected(fmt::format(
        "unrecognised base_justify {} (expected \"start\", \"center\" or \"end\")", quoted_value(text)));
}

// With compute_features off the result is empty, and the name list is not checked at all. A given
// list keeps its order and duplicates. One unknown name fails the whole config.
std::expected<std::vector<FeatureChannel>, std::string> resolve_channels(
    const ConfigInputs& in, bool table_in_use) {
    std::vector<FeatureChannel> channels;
    if (!in.compute_features) return channels;
    std::vector<FeatureChannel> resolved;
    if (in.feature_channels) {
        resolved.reserve(in.feature_channels->size());
        for (const std::string& name : *in.feature_channels) {
            const auto channel = FeatureChannel::from_name(name);
            if (!channel) {
                return std::unexpected(fmt::format("unrecognised feature channel {} (known: {})",
                                                   quoted_value(name), fmt::join(kChannelNames, ", ")));
            }
            resolved.push_back(*channel);
        }
    } else {
        resolved.assign(kDefaultChannels.begin(), kDefaultChannels.end());
    }
    // Without a table the k-mer channels have nothing to show: drop them quietly.
    for (FeatureChannel c : resolved) {
        if (table_in_use || !needs_kmer_table(c)) channels.push_back(c);
    }
    return channels;
}

// -v without overflowing at the bottom of the range.
std::int64_t negate_saturating(std::int64_t v) {
    // The minimum maps to the maximum, one less than its true negation.
    return v == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max()
                                                         : -v;
}

}  // namespace

// Linear, exact and case-sensitive comparison against kChannelNames.
std::optional<FeatureChannel> FeatureChannel::from_name(std::string_view name) {
    for (std::size_t i = 0; i < kChannelNames.size(); ++i) {
        if (kChannelNames[i] == name) return FeatureChannel(static_cast<Id>(i));
    }
    return std::nullopt;
}

std::string_view FeatureChannel::name() const { return kChannelNames[id_]; }

std::span<const std::string_view> feature_channel_names() { return kChannelNames; }

// Checks run in order: anchor, seq_encoding, base_justify, channels. The first failure is
// returned.
std::expected<PipelineConfig, std::string> build_config(const ConfigInputs& in) {
    if (in.anchor != "basecall" && in.anchor != "reference") {
        return std::unexpected(fmt::format(
            "unrecognised anchor {} (expected \"reference\" or \"basecall\")", quoted_value(in.anchor)));
    }
    const bool anchor_is_reference = in.anchor == "reference";

    if (in.seq_encoding != "signal_kmer" && in.seq_encoding != "base_onehot") {
        return std::unexpected(
            fmt::format("unrecognised seq_encoding {} (expected \"signal_kmer\" or \"base_onehot\")",
                        quoted_value(in.seq_encoding)));
    }

    const auto justify = parse_justify(in.base_justify);
    if (!justify) return std::unexpected(justify.error());

    // A table without refine_signal_map is ignored, which drops the k-mer channels and the
    // residual signal channel.
    const bool table_in_use = in.refine_signal_map && in.kmer_table != nullptr;
    auto channels = resolve_channels(in, table_in_use);
    if (!channels) return std::unexpected(channels.error());

    PipelineConfig cfg;
    ReadPrepOptions& prep = cfg.read_prep;
    prep.kmer_len = in.kmer_len;
    // A negative index selects the middle, so kmer_len 9 gives 4. This geometry is validated only
    // when a table is in use.
    prep.kmer_center_idx = in.kmer_center_idx >= 0 ? static_cast<std::uint64_t>(in.kmer_center_idx)
                                                   : in.kmer_len / 2;
    if (table_in_use) {
        // Expected levels index the centre of every window; refuse geometry
        // that would place it outside the window.
        if (prep.kmer_len == 0) return std::unexpected(std::string("kmer_len must be at least 1"));
        if (prep.kmer_center_idx >= prep.kmer_len) {
            return std::unexpected(fmt::format("kmer_center_idx ({}) must be less than kmer_len ({})",
                                               prep.kmer_center_idx, prep.kmer_len));
        }
        prep.kmer_table = in.kmer_table;
        // A negative refine_scale_iters leaves prep.refine at its default. A negative half
        // bandwidth is raised to 0.
        if (in.refine_scale_iters >= 0) {
            prep.refine = RefineOptions{
                .seed = 42,
                .half_bandwidth = static_cast<std::uint64_t>(std::max(in.refine_half_bandwidth, 0)),
                .scale_iters = static_cast<std::uint32_t>(in.refine_scale_iters),
            };
        }
    }
    prep.reverse_signal = in.reverse_signal;
    // Normalisation is always on here, whatever the inputs.
    prep.normalize = true;

    // Without a given context, (4, 4) is used for the encoding and also stored in cfg.
    const auto kmer_ctx = in.signal_kmer_context.value_or(std::pair<std::uint64_t, std::uint64_t>{4, 4});
    ChunkSpec& chunk_spec = cfg.inference_spec;
    if (in.seq_encoding == "base_onehot") {
        // The one-hot context clamps kmer_context at 0. The default feature window below uses the
        // unclamped value.
        chunk_spec.seq_encoding = BaseOnehot{static_cast<std::uint64_t>(std::max<std::int64_t>(in.kmer_context, 0))};
    } else {
        chunk_spec.seq_encoding = SignalKmer{kmer_ctx.first, kmer_ctx.second};
    }
    chunk_spec.signal_channels = {SignalChannel::Signal};
    // The spec ends up with one or two signal channels. Residual is added only with a table and
    // signal_in_channels above 1.
    if (table_in_use && in.signal_in_channels > 1) chunk_spec.signal_channels.push_back(SignalChannel::Residual);
    chunk_spec.feature_channels = std::move(*channels);
    chunk_spec.signal_context_left = in.signal_context_left;
    chunk_spec.signal_context_right = in.signal_context_right;
    chunk_spec.signal_len = in.signal_len;
    // The default feature window is -kmer_context..kmer_context, so kmer_context 3 gives -3..3,
    // which is seven bases.
    chunk_spec.feature_start = in.feature_start.value_or(negate_saturating(in.kmer_context));
    chunk_spec.feature_end = in.feature_end.value_or(in.kmer_context);
    chunk_spec.dwell_window = 5;
    chunk_spec.base_justify = *justify;

    // The training spec is the inference spec with the sequence encoding removed.
    cfg.training_spec = chunk_spec;
    cfg.training_spec.seq_encoding = NoEncoding{};

    cfg.signal_kmer_context = kmer_ctx;
    cfg.signal_context_left = in.signal_context_left;
    cfg.signal_len = in.signal_len;
    cfg.kmer_context = in.kmer_context;
    cfg.anchor_is_reference = anchor_is_reference;
    return cfg;
}

SignalAnchor build_anchor(bool anchor_is_reference, std::string_view basecall_sequence,
                          std::optional<std::span<const SamCigarPair>> cigar,
                          std::optional<std::string_view> reference_sequence,
                          std::vector<CigarOperation>& cigar_buffer) {
    // A reference anchor that lacks its cigar or its sequence falls back to the basecall anchor.
    if (!anchor_is_reference || !cigar || !reference_sequence) {
        return BasecallAnchor{basecall_sequence};
    }
    // convert_sam_cigar fills the caller's buffer, which can be reused across reads. The returned
    // anchor is built from it.
    convert_sam_cigar(*cigar, cigar_buffer);
    return ReferenceAnchor{*reference_sequence, cigar_buffer};
}

}  // namespace orvalune::signal
