// Pipeline configuration: the checks in order with their exact messages, the
// derived fields, and the per-read anchor choice.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orvalune/signal/chunk/config.hpp"

namespace os = orvalune::signal;
using FC = os::FeatureChannel;

namespace {

// Every feature channel name, in the order the unknown-channel message lists them; there are 14,
// as many as feature_channel_names returns.
const std::string kKnown =
    "dwell, dwell_log, dwell_mean, dwell_std, dwell_ratio, level_mean, level_median, level_std, "
    "level_range, level_skew, level_kurtosis, kmer_expected, kmer_residual, kmer_residual_abs";

// A one-entry level table; these tests only need a table to be present.
std::shared_ptr<const os::KmerLevelTable> some_table() {
    auto t = std::make_shared<os::KmerLevelTable>();
    t->insert_or_assign("ACGTACGTA", 1.0);
    return t;
}

// Reduces channels to their ids so that lists compare by value.
std::vector<FC::Id> ids(const std::vector<FC>& channels) {
    std::vector<FC::Id> out;
    for (FC c : channels) out.push_back(c.id());
    return out;
}

// Each case spoils several inputs at once, but only the first failing check is reported. Checks
// run in the order anchor, seq_encoding, base_justify, then feature channels, and matching is
// case-sensitive.
TEST(BuildConfig, ChecksRunInOrderWithExactMessages) {
    struct Case {
        const char* name;
        void (*setup)(os::ConfigInputs&);
        std::string message;
    };
    const Case cases[] = {
        {"anchor is case-sensitive; checked before everything",
         [](os::ConfigInputs& in) {
             in.anchor = "Reference";
             in.seq_encoding = "bad";
             // Both later fields are also invalid, yet only the anchor is reported.
             in.base_justify = "bad";
         },
         "unrecognised anchor \"Reference\" (expected \"reference\" or \"basecall\")"},
        {"encoding before justification",
         [](os::ConfigInputs& in) {
             in.seq_encoding = "onehot";
             in.base_justify = "bad";
         },
         "unrecognised seq_encoding \"onehot\" (expected \"signal_kmer\" or \"base_onehot\")"},
        {"justification before channels",
         [](os::ConfigInputs& in) {
             in.base_justify = "middle";
             // Channel names are checked only when compute_features is set.
             in.compute_features = true;
             in.feature_channels = std::vector<std::string>{"nope"};
         },
         "unrecognised base_justify \"middle\" (expected \"start\", \"center\" or \"end\")"},
        {"first unknown channel reported",
         [](os::ConfigInputs& in) {
             in.compute_features = true;
             // "dwell" passes and "Dwell" is the first failure, so names match exactly and
             // checking stops at the first bad one.
             in.feature_channels = std::vector<std::string>{"dwell", "Dwell", "nope"};
         },
         "unrecognised feature channel \"Dwell\" (known: " + kKnown + ")"},
        {"quotes, backslashes and control characters escaped",
         [](os::ConfigInputs& in) { in.anchor = "a\"b\\c\nd\te\x01" "f\x7f" "\xc2\x85" "\xc3\xa9"; },
         "unrecognised anchor \"a\\\"b\\\\c\\nd\\te\\u{1}f\\u{7f}\\u{85}\xc3\xa9\" (expected \"reference\" or \"basecall\")"},
        {"embedded NUL escaped",
         [](os::ConfigInputs& in) { in.seq_encoding = std::string("x\0y", 3); },
         "unrecognised seq_encoding \"x\\0y\" (expected \"signal_kmer\" or \"base_onehot\")"},
        {"empty value",
         [](os::ConfigInputs& in) { in.base_justify = ""; },
         "unrecognised base_justify \"\" (expected \"start\", \"center\" or \"end\")"},
    };
    for (const Case& c : cases) {
        os::ConfigInputs in;
        c.setup(in);
        const auto cfg = os::build_config(in);
        // On failure, error() holds the exact message.
        ASSERT_FALSE(cfg.has_value()) << c.name;
        EXPECT_EQ(cfg.error(), c.message) << c.name;
    }
}

// An explicit list is kept as given, with order and duplicates, except that k-mer channels are
// dropped silently when no table is in use. With compute_features off the list is empty and its
// names are never validated.
TEST(BuildConfig, FeatureChannelSelection) {
    struct Case {
        const char* name;
        bool compute;
        std::optional<std::vector<std::string>> names;
        bool with_table;
        std::vector<FC::Id> want;
    };
    // The default set: all channels except level_skew and level_kurtosis.
    const std::vector<FC::Id> twelve = {FC::Dwell,     FC::DwellLog,     FC::DwellMean, FC::DwellStd,
                                        FC::DwellRatio, FC::LevelMean,   FC::LevelMedian, FC::LevelStd,
                                        FC::LevelRange, FC::KmerExpected, FC::KmerResidual,
                                        FC::KmerResidualAbs};
    // The first nine are the default channels minus the three k-mer ones.
    const std::vector<FC::Id> nine(twelve.begin(), twelve.begin() + 9);
    const Case cases[] = {
        {"off: unknown names not even looked at", false, std::vector<std::string>{"bogus"}, true, {}},
        {"defaults with table", true, std::nullopt, true, twelve},
        {"defaults without table drop k-mer channels", true, std::nullopt, false, nine},
        {"k-mer channel dropped silently without table", true,
         std::vector<std::string>{"kmer_expected", "dwell"}, false, {FC::Dwell}},
        {"given order and duplicates kept", true,
         std::vector<std::string>{"level_skew", "kmer_residual", "dwell", "level_skew"}, true,
         {FC::LevelSkew, FC::KmerResidual, FC::Dwell, FC::LevelSkew}},
        {"explicit empty list", true, std::vector<std::string>{}, true, {}},
    };
    for (const Case& c : cases) {
        os::ConfigInputs in;
        in.compute_features = c.compute;
        in.feature_channels = c.names;
        if (c.with_table) {
            // A table counts only when refine_signal_map is set, so the two are set together.
            in.refine_signal_map = true;
            in.kmer_table = some_table();
        }
        const auto cfg = os::build_config(in);
        ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error();
        EXPECT_EQ(ids(cfg->inference_spec.feature_channels), c.want) << c.name;
        // The training and inference specs receive the same channel list.
        EXPECT_EQ(ids(cfg->training_spec.feature_channels), c.want) << c.name;
    }
}

// A name's position in feature_channel_names equals its channel id. from_name accepts only exact
// names: a change of case, a trailing space, a hyphen for an underscore or a bare prefix all fail.
TEST(BuildConfig, FromNameIsExactAndCoversAllFourteen) {
    const auto names = os::feature_channel_names();
    ASSERT_EQ(names.size(), 14u);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto c = FC::from_name(names[i]);
        ASSERT_TRUE(c.has_value());
        EXPECT_EQ(static_cast<std::size_t>(c->id()), i);
        EXPECT_EQ(c->name(), names[i]);
    }
    for (const char* bad : {"", "DWELL", "dwell ", "level-mean", "kmer"}) EXPECT_FALSE(FC::from_name(bad));
}

// The table is used only when refinement is asked for and a table is given, and refinement also
// needs scale_iters of at least 0. In these cases a second Residual signal channel appears only
// where the table is in use and signal_in_channels is 2.
TEST(BuildConfig, TableUseDecidesRefinementLevelsAndResidualChannel) {
    struct Case {
        const char* name;
        bool refine;
        bool table;
        std::int32_t scale_iters;
        std::int32_t half_bw;
        std::uint64_t in_channels;
        bool want_table, want_refine;
        std::size_t want_signal_channels;
    };
    const Case cases[] = {
        {"no refinement: table ignored", false, true, 2, 5, 2, false, false, 1},
        {"refinement without table", true, false, 2, 5, 2, false, false, 1},
        {"table in use, two channels", true, true, 2, 5, 2, true, true, 2},
        {"negative scale iters: levels but no refinement", true, true, -1, 5, 1, true, false, 1},
        {"negative half bandwidth becomes 0", true, true, 0, -3, 1, true, true, 1},
    };
    for (const Case& c : cases) {
        os::ConfigInputs in;
        in.refine_signal_map = c.refine;
        if (c.table) in.kmer_table = some_table();
        in.refine_scale_iters = c.scale_iters;
        in.refine_half_bandwidth = c.half_bw;
        in.signal_in_channels = c.in_channels;
        const auto cfg = os::build_config(in);
        ASSERT_TRUE(cfg.has_value()) << c.name;
        EXPECT_EQ(cfg->read_prep.kmer_table != nullptr, c.want_table) << c.name;
        ASSERT_EQ(cfg->read_prep.refine.has_value(), c.want_refine) << c.name;
        if (c.want_refine) {
            // Every refinement here gets seed 42.
            EXPECT_EQ(cfg->read_prep.refine->seed, std::optional<std::uint64_t>(42));
            // A negative half bandwidth is clamped to 0.
            EXPECT_EQ(cfg->read_prep.refine->half_bandwidth,
                      static_cast<std::uint64_t>(std::max(c.half_bw, 0)));
            EXPECT_EQ(cfg->read_prep.refine->scale_iters, static_cast<std::uint32_t>(c.scale_iters));
        }
        const auto& sc = cfg->inference_spec.signal_channels;
        ASSERT_EQ(sc.size(), c.want_signal_channels) << c.name;
        EXPECT_EQ(sc[0], os::SignalChannel::Signal);
        if (sc.size() == 2) {
            EXPECT_EQ(sc[1], os::SignalChannel::Residual);
        }
    }
}

// kmer_center_idx −1 picks kmer_len / 2, so 9 gives 4 and 7 gives 3. An explicit centre must be
// below kmer_len, and kmer_len 0 is refused. Both rules apply only while a table is in use.
TEST(BuildConfig, KmerGeometry) {
    struct Case {
        std::uint64_t len;
        std::int32_t centre;
        bool table;
        std::optional<std::uint64_t> want_centre;  // nullopt: refused
        std::string message;
    };
    const Case cases[] = {
        {9, -1, true, 4, ""},
        {7, -1, true, 3, ""},
        {7, 6, true, 6, ""},
        {7, 7, true, std::nullopt, "kmer_center_idx (7) must be less than kmer_len (7)"},
        {0, -1, true, std::nullopt, "kmer_len must be at least 1"},
        {0, 5, false, 5, ""},  // no table: geometry unused, accepted
    };
    for (const Case& c : cases) {
        os::ConfigInputs in;
        in.kmer_len = c.len;
        in.kmer_center_idx = c.centre;
        in.refine_signal_map = true;
        if (c.table) in.kmer_table = some_table();
        const auto cfg = os::build_config(in);
        if (!c.want_centre) {
            ASSERT_FALSE(cfg.has_value()) << c.len << "/" << c.centre;
            EXPECT_EQ(cfg.error(), c.message);
            continue;
        }
        ASSERT_TRUE(cfg.has_value()) << cfg.error();
        EXPECT_EQ(cfg->read_prep.kmer_len, c.len);
        // The chosen centre lands in read_prep.
        EXPECT_EQ(cfg->read_prep.kmer_center_idx, *c.want_centre);
    }
}

// Inputs not set keep their defaults: dwell_window 5, normalisation on and signal_kmer_context {4,
// 4}.
TEST(BuildConfig, GeometryEncodingAndDriverValues) {
    os::ConfigInputs in;
    in.anchor = "reference";
    in.seq_encoding = "base_onehot";
    // With feature_start and feature_end unset, the feature window defaults to −kmer_context
    // through kmer_context, here 2 through −2.
    in.kmer_context = -2;
    in.signal_context_left = 30;
    in.signal_context_right = -4;
    in.signal_len = 64;
    // The spelling "centre" is accepted and maps to Center.
    in.base_justify = "centre";
    in.reverse_signal = false;
    auto cfg = os::build_config(in);
    ASSERT_TRUE(cfg.has_value());
    const auto& chunk_spec = cfg->inference_spec;
    ASSERT_TRUE(std::holds_alternative<os::BaseOnehot>(chunk_spec.seq_encoding));
    EXPECT_EQ(std::get<os::BaseOnehot>(chunk_spec.seq_encoding).context, 0u);  // max(-2, 0)
    EXPECT_EQ(chunk_spec.feature_start, 2);  // default window from 2 to -2: empty
    EXPECT_EQ(chunk_spec.feature_end, -2);
    EXPECT_EQ(chunk_spec.base_justify, os::BaseJustify::Center);
    EXPECT_EQ(chunk_spec.dwell_window, 5u);
    EXPECT_EQ(chunk_spec.signal_context_left, 30);
    // A negative sample context is kept as given.
    EXPECT_EQ(chunk_spec.signal_context_right, -4);
    EXPECT_EQ(chunk_spec.signal_len, 64u);
    // The training spec gets NoEncoding, while the inference spec uses the chosen encoding.
    EXPECT_TRUE(std::holds_alternative<os::NoEncoding>(cfg->training_spec.seq_encoding));
    EXPECT_EQ(cfg->training_spec.signal_len, 64u);
    EXPECT_TRUE(cfg->anchor_is_reference);
    EXPECT_FALSE(cfg->read_prep.reverse_signal);
    EXPECT_TRUE(cfg->read_prep.normalize);
    EXPECT_EQ(cfg->signal_kmer_context, (std::pair<std::uint64_t, std::uint64_t>{4, 4}));
    EXPECT_EQ(cfg->signal_context_left, 30);
    EXPECT_EQ(cfg->signal_len, 64u);
    // The raw kmer_context is kept as given; only the one-hot context is clamped.
    EXPECT_EQ(cfg->kmer_context, -2);

    in.seq_encoding = "signal_kmer";
    in.signal_kmer_context = std::pair<std::uint64_t, std::uint64_t>{2, 3};
    in.feature_start = -7;
    in.feature_end = 1;
    in.base_justify = "end";
    in.kmer_context = std::numeric_limits<std::int64_t>::min();  // negation must not overflow
    cfg = os::build_config(in);
    ASSERT_TRUE(cfg.has_value());
    const auto* sk = std::get_if<os::SignalKmer>(&cfg->inference_spec.seq_encoding);
    ASSERT_NE(sk, nullptr);
    EXPECT_EQ(sk->before, 2u);
    EXPECT_EQ(sk->after, 3u);
    EXPECT_EQ(cfg->signal_kmer_context, (std::pair<std::uint64_t, std::uint64_t>{2, 3}));
    EXPECT_EQ(cfg->inference_spec.feature_start, -7);
    EXPECT_EQ(cfg->inference_spec.feature_end, 1);
    EXPECT_EQ(cfg->inference_spec.base_justify, os::BaseJustify::End);
    // Unsetting feature_start brings back the default −kmer_context, and negating INT64_MIN
    // saturates to INT64_MAX.
    in.feature_start.reset();
    cfg = os::build_config(in);
    ASSERT_TRUE(cfg.has_value());
    EXPECT_EQ(cfg->inference_spec.feature_start, std::numeric_limits<std::int64_t>::max());
}

// A ReferenceAnchor needs the reference flag, a cigar and a reference sequence all at once;
// without any one of them the result is a BasecallAnchor holding the basecall sequence.
TEST(BuildAnchor, ReferenceOnlyWithBothPiecesAndCodesConverted) {
    std::vector<os::CigarOperation> buf;
    const std::vector<os::SamCigarPair> sam = {{4, 2}, {0, 3}, {1, 1}, {2, 1}, {7, 1}, {8, 1}, {12, 5}};
    const std::span<const os::SamCigarPair> cigar(sam);

    auto a = os::build_anchor(false, "ACGT", cigar, "GGGG", buf);
    ASSERT_TRUE(std::holds_alternative<os::BasecallAnchor>(a));
    EXPECT_EQ(std::get<os::BasecallAnchor>(a).sequence, "ACGT");
    a = os::build_anchor(true, "ACGT", std::nullopt, "GGGG", buf);
    EXPECT_TRUE(std::holds_alternative<os::BasecallAnchor>(a));
    a = os::build_anchor(true, "ACGT", cigar, std::nullopt, buf);
    EXPECT_TRUE(std::holds_alternative<os::BasecallAnchor>(a));

    // The reference sequence may differ in length from the basecall.
    a = os::build_anchor(true, "ACGT", cigar, "GGGGG", buf);
    const auto* ref = std::get_if<os::ReferenceAnchor>(&a);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->sequence, "GGGGG");
    using C = os::CigarOp;
    const std::vector<C> want = {C::SoftClip, C::Match, C::Ins, C::Del, C::SeqMatch, C::Mismatch, C::Pad};
    ASSERT_EQ(ref->cigar.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(ref->cigar[i].op, want[i]);
        // Each SAM pair's first value becomes the CigarOp listed in want, and its second value is
        // kept as the length.
        EXPECT_EQ(ref->cigar[i].length, sam[i].second);
    }
}

}  // namespace
