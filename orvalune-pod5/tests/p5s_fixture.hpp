#pragma once
// Test helper: runs tests/p5s_writer.py to write a named scenario of POD5 files and .p5s
// sidecars into a fresh temporary directory, and parses the manifest it leaves there, which
// lists what was written (identity of each file, every read with its position, calibration,
// run labels and samples).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace orvalune::pod5::testing {

struct ManifestRead {
  std::string file;  // relative path of the POD5 file
  std::string id;    // canonical text
  std::uint32_t batch = 0, row = 0;
  float calibration_offset = 0, calibration_scale = 1;
  std::string run_id, flow_cell_id;  // empty when the read has none
  std::size_t sample_count = 0;
  std::vector<std::int16_t> samples;
};

struct ManifestFile {
  std::string file;
  std::string identifier;
  std::uint64_t size = 0;
  std::vector<std::uint64_t> batch_rows;
};

struct Scenario {
  std::filesystem::path dir;
  std::vector<ManifestFile> files;
  std::vector<ManifestRead> reads;
  std::map<std::string, std::string> sidecars;  // name -> description

  std::filesystem::path path(const std::string& rel) const { return dir / rel; }
  const ManifestFile& file(const std::string& rel) const {
    for (const auto& f : files)
      if (f.file == rel) return f;
    throw std::runtime_error("no file " + rel + " in manifest");
  }
  std::vector<ManifestRead> reads_of(const std::string& rel) const {
    std::vector<ManifestRead> out;
    for (const auto& r : reads)
      if (r.file == rel) out.push_back(r);
    return out;
  }
};

inline std::filesystem::path fresh_temp_dir(const std::string& tag) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("orvalune_" + tag + "_XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

inline std::string unquote_dash(std::string s) { return s == "-" ? std::string() : s; }

// Writes scenario `name` into a new temporary directory and parses its manifest. Throws when the
// writer fails, so that a broken fixture fails the test loudly.
inline Scenario write_scenario(const std::string& name) {
  Scenario sc;
  sc.dir = fresh_temp_dir(name);
  const std::string cmd = std::string(NERIT_PYTHON) + " " + NERIT_SOURCE_DIR +
                          "/tests/p5s_writer.py scenario " + name + " " + sc.dir.string();
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("writer failed: " + cmd);

  std::ifstream in(sc.dir / "manifest.txt");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string tag;
    ls >> tag;
    if (tag == "pod5") {
      ManifestFile f;
      std::string rows;
      ls >> f.file >> f.identifier >> f.size >> rows;
      std::istringstream rs(rows == "-" ? "" : rows);
      for (std::string item; std::getline(rs, item, ',');) f.batch_rows.push_back(std::stoull(item));
      sc.files.push_back(std::move(f));
    } else if (tag == "read") {
      ManifestRead r;
      std::string off, scale;
      ls >> r.file >> r.id >> r.batch >> r.row >> off >> scale >> r.run_id >> r.flow_cell_id >>
          r.sample_count;
      r.calibration_offset = std::stof(off);
      r.calibration_scale = std::stof(scale);
      r.run_id = unquote_dash(r.run_id);
      r.flow_cell_id = unquote_dash(r.flow_cell_id);
      sc.reads.push_back(std::move(r));
    } else if (tag == "samples") {
      auto& samples = sc.reads.back().samples;
      samples.reserve(sc.reads.back().sample_count);
      for (int v; ls >> v;) samples.push_back(static_cast<std::int16_t>(v));
    } else if (tag == "sidecar") {
      std::string name, what;
      ls >> name;
      std::getline(ls, what);
      sc.sidecars[name] = what;
    }
  }
  return sc;
}

// Copies a scenario's sidecar variant into place as `<pod5>.p5s`.
inline void install_sidecar(const Scenario& sc, const std::string& variant, const std::string& pod5) {
  std::filesystem::copy_file(sc.path(variant), sc.path(pod5 + ".p5s"),
                             std::filesystem::copy_options::overwrite_existing);
}

}  // namespace orvalune::pod5::testing
