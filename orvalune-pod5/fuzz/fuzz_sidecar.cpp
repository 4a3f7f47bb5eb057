// The .p5s sidecar: opening checks (Arrow IPC, version, identity), the entries it lists and the
// claimed signal batch rows. Sidecars are opened by path, so each input is written to a private
// temporary file first.
//
// The seeds carry the identity below; inputs whose identity differs stop at the identity check.

#include <unistd.h>

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "orvalune/pod5/sidecar.hpp"
#include "orvalune/pod5/uuid.hpp"

using namespace orvalune::pod5;

namespace {

constexpr std::string_view kFileId = "00112233-4455-6677-8899-aabbccddeeff";
constexpr std::uint64_t kPod5Size = 4096;

const std::filesystem::path& scratch_path() {
  static const std::filesystem::path path = [] {
    const char* dir = std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
    return std::filesystem::path(dir) / ("orvalune-fuzz-sidecar-" + std::to_string(::getpid()) + ".p5s");
  }();
  return path;
}

void remove_scratch() {
  std::error_code ec;
  std::filesystem::remove(scratch_path(), ec);
}

bool write_scratch(const std::uint8_t* data, std::size_t size) {
  std::FILE* f = std::fopen(scratch_path().c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::atexit(remove_scratch);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The run-length text alone, with a bound as small as a short file gives.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto rows = decode_batch_rows(text, 64)) ORVALUNE_FUZZ_CHECK(!rows->empty() && rows->size() <= 64);

  if (!write_scratch(data, size)) return 0;
  static const ReadId file_id = *parse_uuid(kFileId);
  auto opened = open_sidecar(scratch_path(), file_id, kPod5Size);
  if (!opened || !*opened) return 0;
  const arrow::Schema& schema = *(*opened)->schema;
  if (const auto& metadata = schema.metadata()) {
    auto rows = metadata->Get(std::string(kP5sSignalBatchRowsKey));
    if (rows.ok()) (void)decode_batch_rows(*rows, kPod5Size / 24);
  }
  (void)(*opened)->provenance.describe();
  auto entries = read_sidecar_entries(scratch_path(), schema);
  if (entries) {
    for (std::size_t i = 1; i < entries->size(); ++i)
      ORVALUNE_FUZZ_CHECK(!read_id_less((*entries)[i].read_id, (*entries)[i - 1].read_id));
  }
  return 0;
}
