#include "py/convert.hpp"

#include <limits>

#include "py/ref.hpp"

namespace nerit::py {

void throw_type_error(PyObject* got, const char* what) {
  throw ConversionError{PyExc_TypeError,
                        std::string("expected ") + what + ", got " + Py_TYPE(got)->tp_name};
}

std::string to_text(PyObject* o) {
  if (!PyUnicode_Check(o)) throw_type_error(o, "str");
  Py_ssize_t len = 0;
  const char* s = PyUnicode_AsUTF8AndSize(o, &len);
  if (!s) throw take_python_error_as_conversion();
  return std::string(s, static_cast<std::size_t>(len));
}

std::string to_path(PyObject* o) {
  PyObject* encoded = nullptr;
  if (!PyUnicode_FSConverter(o, &encoded)) {
    // Only a value of the wrong kind is an argument-kind error; ValueError ("embedded null byte")
    // and UnicodeEncodeError reach the caller unchanged, as they would from os.stat.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) throw take_python_error_as_conversion();
    throw ErrorAlreadySet{};
  }
  Ref bytes = Ref::steal(encoded);
  return std::string(PyBytes_AS_STRING(bytes.get()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
}

bool to_bool(PyObject* o) {
  if (!PyBool_Check(o)) throw_type_error(o, "bool");
  return o == Py_True;
}

namespace {

// The value of an integer-like object as a signed 64-bit integer, or which way it overflows.
struct IntValue {
  long long value = 0;
  int overflow = 0;  // +1 above the signed 64-bit range, -1 below it
  Ref index;         // the int itself, kept for the unsigned 64-bit path
};

IntValue int_value(PyObject* o) {
  IntValue v;
  v.index = Ref::steal(PyNumber_Index(o));
  if (!v.index) throw take_python_error_as_conversion();
  v.value = PyLong_AsLongLongAndOverflow(v.index.get(), &v.overflow);
  if (v.value == -1 && PyErr_Occurred()) throw take_python_error_as_conversion();
  return v;
}

[[noreturn]] void overflow(bool too_large) {
  throw ConversionError{PyExc_OverflowError, too_large ? kTooLarge : kTooSmall};
}

// A private snapshot of a sequence's items. Converting an item can run Python code (__index__,
// __float__) that empties or refills the caller's list; the tuple keeps every item alive and in
// place whatever happens to the list, so the result is always built from the items as they were
// when the conversion started. A tuple given by the caller is immutable and used as is.
Ref snapshot(PyObject* o, const char* what) {
  if (PyUnicode_Check(o)) {
    throw ConversionError{PyExc_TypeError, "a str cannot be extracted into a list"};
  }
  if (!PySequence_Check(o)) throw_type_error(o, what);
  Ref seq = Ref::steal(PySequence_Tuple(o));
  if (!seq) throw take_python_error_as_conversion();
  return seq;
}

template <class T, class F>
std::vector<T> map_sequence(PyObject* o, const char* what, F&& item) {
  Ref seq = snapshot(o, what);
  const Py_ssize_t n = PyTuple_GET_SIZE(seq.get());
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(item(PyTuple_GET_ITEM(seq.get(), i)));
  return out;
}

template <class T>
std::pair<T, T> int_pair(PyObject* o) {
  Ref seq = snapshot(o, "a pair of int");
  if (PyTuple_GET_SIZE(seq.get()) != 2) {
    throw ConversionError{PyExc_TypeError, "expected a pair of two integers"};
  }
  T first = to_int<T>(PyTuple_GET_ITEM(seq.get(), 0));
  return {first, to_int<T>(PyTuple_GET_ITEM(seq.get(), 1))};
}

}  // namespace

template <class T>
T to_int(PyObject* o) {
  IntValue v = int_value(o);
  if constexpr (std::is_signed_v<T>) {
    if (v.overflow) overflow(v.overflow > 0);
    if (v.value > static_cast<long long>(std::numeric_limits<T>::max())) overflow(true);
    if (v.value < static_cast<long long>(std::numeric_limits<T>::min())) overflow(false);
    return static_cast<T>(v.value);
  } else {
    if (v.overflow < 0 || (v.overflow == 0 && v.value < 0)) overflow(false);
    unsigned long long u;
    if (v.overflow > 0) {
      u = PyLong_AsUnsignedLongLong(v.index.get());
      if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        overflow(true);
      }
    } else {
      u = static_cast<unsigned long long>(v.value);
    }
    if (u > static_cast<unsigned long long>(std::numeric_limits<T>::max())) overflow(true);
    return static_cast<T>(u);
  }
}

template std::int16_t to_int<std::int16_t>(PyObject*);
template std::int32_t to_int<std::int32_t>(PyObject*);
template std::int64_t to_int<std::int64_t>(PyObject*);
template std::uint8_t to_int<std::uint8_t>(PyObject*);
template std::uint32_t to_int<std::uint32_t>(PyObject*);
template std::uint64_t to_int<std::uint64_t>(PyObject*);

std::vector<std::string> to_text_list(PyObject* o) {
  return map_sequence<std::string>(o, "a sequence of str", to_text);
}

std::vector<std::optional<std::string>> to_optional_text_list(PyObject* o) {
  return map_sequence<std::optional<std::string>>(
      o, "a sequence of str or None", [](PyObject* item) -> std::optional<std::string> {
        if (item == Py_None) return std::nullopt;
        return to_text(item);
      });
}

template <class T>
std::vector<T> to_int_list(PyObject* o) {
  return map_sequence<T>(o, "a sequence of int", to_int<T>);
}

template std::vector<std::int16_t> to_int_list<std::int16_t>(PyObject*);
template std::vector<std::int64_t> to_int_list<std::int64_t>(PyObject*);
template std::vector<std::uint32_t> to_int_list<std::uint32_t>(PyObject*);
template std::vector<std::uint64_t> to_int_list<std::uint64_t>(PyObject*);

std::vector<std::vector<std::int64_t>> to_i64_list_list(PyObject* o) {
  return map_sequence<std::vector<std::int64_t>>(o, "a sequence of sequences of int",
                                                 to_int_list<std::int64_t>);
}

std::pair<std::uint32_t, std::uint32_t> to_u32_pair(PyObject* o) { return int_pair<std::uint32_t>(o); }

std::vector<std::pair<std::uint32_t, std::uint32_t>> to_u32_pair_list(PyObject* o) {
  return map_sequence<std::pair<std::uint32_t, std::uint32_t>>(o, "a sequence of pairs",
                                                               to_u32_pair);
}

std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> to_u32_pair_list_list(
    PyObject* o) {
  return map_sequence<std::vector<std::pair<std::uint32_t, std::uint32_t>>>(
      o, "a sequence of sequences of pairs", to_u32_pair_list);
}

std::pair<std::uint64_t, std::uint64_t> to_u64_pair(PyObject* o) { return int_pair<std::uint64_t>(o); }

std::vector<std::uint8_t> to_byte_list(PyObject* o) {
  if (PyBytes_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    return {p, p + PyBytes_GET_SIZE(o)};
  }
  if (PyByteArray_Check(o)) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(o));
    return {p, p + PyByteArray_GET_SIZE(o)};
  }
  return map_sequence<std::uint8_t>(o, "bytes or a sequence of int", to_int<std::uint8_t>);
}

}  // namespace nerit::py
