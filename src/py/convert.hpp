#pragma once
// One converter per argument kind. Each takes a borrowed reference (never null: the caller handles
// omitted optional arguments) and returns a C++ value or throws ConversionError with exactly the
// failure its kind allows: TypeError for a value of the wrong kind, OverflowError for an integer
// outside its width. Arguments<N>::convert adds the parameter name to TypeErrors.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/errors.hpp"

namespace nerit::py {

inline constexpr const char* kTooLarge = "number too large to fit in target type";
inline constexpr const char* kTooSmall = "number too small to fit in target type";

// text: `str` only.
std::string to_text(PyObject* o);

// file-system path: `str`, `bytes` or any os.PathLike, through the interpreter's own path
// protocol, giving the bytes the operating system sees (a `str` is encoded as os.fsencode does).
// Like the os functions, a path holding a NUL byte raises ValueError "embedded null byte" rather
// than naming whatever file its first part names; a value of the wrong kind is a TypeError.
std::string to_path(PyObject* o);

// boolean: `bool` only.
bool to_bool(PyObject* o);

// integers of a fixed width: any object with an integer index.
template <class T>
T to_int(PyObject* o);

// lists: any sequence; a `str` is refused rather than taken as a sequence of characters.
std::vector<std::string> to_text_list(PyObject* o);
std::vector<std::optional<std::string>> to_optional_text_list(PyObject* o);
template <class T>
std::vector<T> to_int_list(PyObject* o);
std::vector<std::vector<std::int64_t>> to_i64_list_list(PyObject* o);
std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> to_u32_pair_list_list(PyObject* o);
std::vector<std::pair<std::uint32_t, std::uint32_t>> to_u32_pair_list(PyObject* o);
// (a, b) from any sequence of exactly two integers.
std::pair<std::uint64_t, std::uint64_t> to_u64_pair(PyObject* o);
// bytes-like list of unsigned 8-bit values: bytes or bytearray taken as is, else a sequence of
// integers 0-255.
std::vector<std::uint8_t> to_byte_list(PyObject* o);

// optional X: absent (nullptr) and None both give nullopt.
template <class Conv>
auto optional(PyObject* o, Conv&& conv) -> std::optional<decltype(conv(o))> {
  if (o == nullptr || o == Py_None) return std::nullopt;
  return conv(o);
}

// A parameter with a non-None default: absent gives the default; None is a conversion error.
template <class T, class Conv>
T or_default(PyObject* o, T dflt, Conv&& conv) {
  if (o == nullptr) return dflt;
  return conv(o);
}

// "expected <what>, got <type name>"
[[noreturn]] void throw_type_error(PyObject* got, const char* what);

}  // namespace nerit::py
