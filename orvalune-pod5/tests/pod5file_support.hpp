#pragma once
// Shared helpers of the POD5 file-layer tests: a per-test temporary directory, running the Python
// fixture writers, whole-file byte I/O and the ".expected" line format the writer emits.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "orvalune/pod5/error.hpp"
#include "orvalune/pod5/uuid.hpp"

namespace orvalune::pod5::test {

namespace fs = std::filesystem;

// Little-endian byte images built by hand for the footer and IPC tests.
using Bytes8 = std::vector<std::uint8_t>;

template <class T>
void put(Bytes8& b, std::size_t pos, T v) {
  if (b.size() < pos + sizeof v) b.resize(pos + sizeof v);
  std::memcpy(b.data() + pos, &v, sizeof v);
}

// A fresh directory removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "pod5file-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs the Python interpreter the build found with the given script text; true on exit code 0.
inline bool run_python(const std::string& script, const fs::path& dir) {
  const fs::path script_path = dir / "script.py";
  std::ofstream(script_path) << script;
  const std::string cmd = std::string("PYTHONDONTWRITEBYTECODE=1 ") + shell_quote(NERIT_PYTHON) +
                          " " + shell_quote(script_path.string());
  return std::system(cmd.c_str()) == 0;
}

inline std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One read of a fixture as the writer recorded it, in reads-table order.
struct ExpectedRead {
  ReadId read_id{};
  std::vector<std::uint64_t> rows;
  std::vector<std::int16_t> samples;
};

inline std::vector<ExpectedRead> read_expected(const fs::path& pod5) {
  std::ifstream in(pod5.string() + ".expected");
  std::vector<ExpectedRead> reads;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string tag;
    words >> tag;
    if (tag == "read") {
      std::string id;
      words >> id;
      reads.emplace_back();
      auto parsed = parse_uuid(id);
      EXPECT_TRUE(parsed.has_value()) << id;
      if (parsed) reads.back().read_id = *parsed;
    } else if (tag == "rows") {
      for (std::uint64_t r; words >> r;) reads.back().rows.push_back(r);
    } else if (tag == "samples") {
      for (int s; words >> s;) reads.back().samples.push_back(static_cast<std::int16_t>(s));
    }
  }
  return reads;
}

// Sets or unsets a variable for the duration of a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

template <class T>
std::string error_text(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error().message();
}

}  // namespace orvalune::pod5::test
