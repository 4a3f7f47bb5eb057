#pragma once
// Helpers for the reads-table and run-info tests: record batches built from JSON column
// literals, an opaque extension type, and tables written by the Python test-file writer
// (pyarrow) and opened from memory through the general Arrow IPC file reader.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include <arrow/api.h>
#include <arrow/extension_type.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/json/from_string.h>

#include "orvalune/pod5/error.hpp"
#include "orvalune/pod5/uuid.hpp"

namespace orvalune::pod5::testing {

inline std::shared_ptr<arrow::Array> json(const std::shared_ptr<arrow::DataType>& type, std::string_view text) {
  auto array = arrow::json::ArrayFromJSONString(type, text);
  EXPECT_TRUE(array.ok()) << array.status().ToString() << " for " << text;
  return array.ValueOrDie();
}

// A dictionary array built without validation, so keys may point outside the dictionary.
inline std::shared_ptr<arrow::Array> dict(const std::shared_ptr<arrow::DataType>& type, std::string_view keys,
                                          std::string_view values) {
  const auto& dict_type = static_cast<const arrow::DictionaryType&>(*type);
  return std::make_shared<arrow::DictionaryArray>(type, json(dict_type.index_type(), keys),
                                                  json(dict_type.value_type(), values));
}

// An ordered list of named columns that tests edit (drop, replace, add) before making a batch.
// Columns are kept as ArrayData, so a test can hold data that Arrow would refuse to box.
class Columns {
 public:
  Columns& set(const std::string& name, const std::shared_ptr<arrow::Array>& array) {
    return set_data(name, array->data());
  }
  Columns& set_data(const std::string& name, std::shared_ptr<arrow::ArrayData> data) {
    for (auto& [n, d] : columns_) {
      if (n == name) {
        d = std::move(data);
        return *this;
      }
    }
    columns_.emplace_back(name, std::move(data));
    return *this;
  }
  Columns& drop(const std::string& name) {
    std::erase_if(columns_, [&](const auto& c) { return c.first == name; });
    return *this;
  }
  std::shared_ptr<arrow::RecordBatch> batch() const {
    arrow::FieldVector fields;
    arrow::ArrayDataVector columns;
    for (const auto& [name, data] : columns_) {
      fields.push_back(arrow::field(name, data->type));
      columns.push_back(data);
    }
    const std::int64_t rows = columns.empty() ? 0 : columns.front()->length;
    return arrow::RecordBatch::Make(arrow::schema(fields), rows, columns);
  }

 private:
  std::vector<std::pair<std::string, std::shared_ptr<arrow::ArrayData>>> columns_;
};

// An extension type this system knows nothing about: its arrays must be read as their storage.
class OpaqueExtension : public arrow::ExtensionType {
 public:
  OpaqueExtension(std::shared_ptr<arrow::DataType> storage, std::string name)
      : arrow::ExtensionType(std::move(storage)), name_(std::move(name)) {}
  std::string extension_name() const override { return name_; }
  bool ExtensionEquals(const arrow::ExtensionType& other) const override {
    return other.extension_name() == name_ && other.storage_type()->Equals(*storage_type());
  }
  std::shared_ptr<arrow::Array> MakeArray(std::shared_ptr<arrow::ArrayData> data) const override {
    return std::make_shared<arrow::ExtensionArray>(std::move(data));
  }
  arrow::Result<std::shared_ptr<arrow::DataType>> Deserialize(std::shared_ptr<arrow::DataType> storage,
                                                              const std::string&) const override {
    return std::make_shared<OpaqueExtension>(std::move(storage), name_);
  }
  std::string Serialize() const override { return ""; }

 private:
  std::string name_;
};

inline std::shared_ptr<arrow::Array> wrap_extension(const std::shared_ptr<arrow::Array>& storage,
                                                    const std::string& name) {
  return arrow::ExtensionType::WrapArray(std::make_shared<OpaqueExtension>(storage->type(), name), storage);
}

// ------------------------------------------------------------------ tables from the Python writer

struct ExpectedRead {
  ReadId read_id{};
  std::uint32_t channel = 0;
  std::uint64_t start_sample = 0;
  std::uint64_t num_samples = 0;
  float calibration_offset = 0;
  float calibration_scale = 0;
  int end_reason = 0;
  int run_info_key = 0;
  std::string pore_type;
  std::vector<std::uint64_t> signal_rows;
};

struct ExpectedRunInfo {
  std::string acquisition_id;
  std::string flow_cell_id;
  std::uint16_t sample_rate = 0;
  std::int16_t adc_min = 0;
  std::int16_t adc_max = 0;
  std::int64_t acquisition_start_time = 0;
};

struct WrittenTable {
  std::shared_ptr<arrow::Buffer> bytes;  // the whole Arrow IPC file, in memory
  std::vector<ExpectedRead> reads;
  std::vector<ExpectedRunInfo> run_infos;
};

// Writes the named fixture's reads/signal/run_info table with the Python writer, loads it into
// memory and parses the expected values written beside it.
inline WrittenTable write_fixture_table(const std::string& fixture, const std::string& table) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("pod5tables_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto out = dir / (fixture + "_" + table + ".arrow");
  const std::string command = std::string(NERIT_PYTHON) + " " + NERIT_SOURCE_DIR + "/tests/pod5_writer.py table " +
                              fixture + " " + table + " " + out.string();
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << "fixture writer failed: " << command;
    return {};
  }

  WrittenTable written;
  std::ifstream file(out, std::ios::binary);
  std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  written.bytes = arrow::Buffer::FromString(std::move(data));

  std::ifstream expected(out.string() + ".expected");
  std::string line;
  while (std::getline(expected, line)) {
    std::istringstream in(line);
    std::string tag;
    in >> tag;
    if (tag == "read") {
      ExpectedRead r;
      std::string id;
      double offset = 0, scale = 0;
      in >> id >> r.channel >> r.start_sample >> r.num_samples >> offset >> scale >> r.end_reason >>
          r.run_info_key >> r.pore_type;
      r.read_id = parse_uuid(id).value();
      r.calibration_offset = static_cast<float>(offset);
      r.calibration_scale = static_cast<float>(scale);
      written.reads.push_back(std::move(r));
    } else if (tag == "rows") {
      for (std::uint64_t row; in >> row;) written.reads.back().signal_rows.push_back(row);
    } else if (tag == "run_info") {
      ExpectedRunInfo ri;
      in >> ri.acquisition_id >> ri.flow_cell_id >> ri.sample_rate >> ri.adc_min >> ri.adc_max >>
          ri.acquisition_start_time;
      written.run_infos.push_back(std::move(ri));
    }
  }
  std::filesystem::remove_all(dir);
  return written;
}

// The general Arrow IPC file reader over an in-memory byte range, single-threaded.
inline std::shared_ptr<arrow::ipc::RecordBatchFileReader> open_ipc(const std::shared_ptr<arrow::Buffer>& bytes) {
  auto options = arrow::ipc::IpcReadOptions::Defaults();
  options.use_threads = false;
  auto reader = arrow::ipc::RecordBatchFileReader::Open(std::make_shared<arrow::io::BufferReader>(bytes), options);
  EXPECT_TRUE(reader.ok()) << reader.status().ToString();
  return reader.ok() ? *reader : nullptr;
}

}  // namespace orvalune::pod5::testing
