#pragma once
// The one UTF-8 check of the POD5 layer, for the text it meets: footer strings, file names met in
// a directory walk, environment switches. Each wants a different answer (why it failed, whether
// it failed, the code points), so the walk gives all three.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvalune::pod5 {

// Where `s` first stops being UTF-8, as text ("overlong encoding at index 0"); nullopt when all
// of it is. Overlong forms, surrogates, code points past U+10FFFF and a sequence cut short by the
// end are faults. When `code_points` is given it receives the code points up to the first fault.
std::optional<std::string> utf8_fault(std::string_view s, std::u32string* code_points = nullptr);

inline bool is_valid_utf8(std::string_view s) { return !utf8_fault(s); }

}  // namespace orvalune::pod5
