#include "orvalune/signal/resquiggle/kmer_levels.hpp"

#include <algorithm>

namespace orvalune::signal {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 character at s[i], or 0 when the bytes at i
// start an ill-formed sequence; `bad` is then the length of its maximal
// subpart (at least 1), which is replaced by a single U+FFFD.
std::size_t utf8_char_len(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
        if (!ok) {
            bad = k;
            return 0;
        }
    }
    return need + 1;
}

// Valid UTF-8 with invalid sequences replaced, letters upper-cased, U -> T.
std::string normalise_sequence(std::string_view seq) {
    std::string text;
    text.reserve(seq.size());
    std::size_t i = 0;
    while (i < seq.size()) {
        std::size_t bad = 0;
        const std::size_t len = utf8_char_len(seq, i, bad);
        if (len == 0) {
            text.append(kReplacement);
            i += bad;
        } else {
            text.append(seq.substr(i, len));
            i += len;
        }
    }
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (c == 'U') c = 'T';
    }
    return text;
}

}  // namespace

KmerLevelTable::KmerLevelTable(std::size_t capacity) { levels_.reserve(capacity); }

void KmerLevelTable::insert_or_assign(std::string kmer, double level) {
    levels_.insert_or_assign(std::move(kmer), level);
}

std::optional<double> KmerLevelTable::find(std::string_view kmer) const {
    const auto it = levels_.find(kmer);
    if (it == levels_.end()) return std::nullopt;
    return it->second;
}

std::vector<double> expected_levels(std::string_view sequence, const KmerLevelTable& table,
                                    std::size_t kmer_len, std::size_t kmer_center_idx) {
    const std::string text = normalise_sequence(sequence);
    const std::size_t n = text.size();
    std::vector<double> levels(n, 0.0);
    if (kmer_len == 0 || kmer_center_idx >= kmer_len) return levels;  // refused upstream
    if (n < kmer_len || table.empty()) return levels;

    const std::string_view view(text);
    for (std::size_t i = 0; i + kmer_len <= n; ++i) {
        // The text is valid UTF-8, so a window is valid on its own exactly
        // when it neither starts nor ends inside a multi-byte character.
        const bool cuts = is_continuation(static_cast<unsigned char>(view[i])) ||
                          (i + kmer_len < n &&
                           is_continuation(static_cast<unsigned char>(view[i + kmer_len])));
        const auto level = table.find(cuts ? std::string_view{} : view.substr(i, kmer_len));
        if (level) levels[i + kmer_center_idx] = *level;
    }
    return levels;
}

}  // namespace orvalune::signal
