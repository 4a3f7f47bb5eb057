// The POD5 container: signatures, footer length and magic, the footer FlatBuffer and the ranges
// of the embedded files it lists.

#include <cstddef>
#include <cstdint>

#include "fuzz_support.hpp"
#include "orvalune/pod5/footer.hpp"

using namespace orvalune::pod5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  // The input as a bare footer FlatBuffer, and as a whole file.
  (void)parse_footer(input);
  auto footer = read_container_footer(input);
  if (!footer) return 0;
  for (const EmbeddedFile& embedded : footer->contents) {
    if (auto range = embedded_range(input, embedded)) {
      ORVALUNE_FUZZ_CHECK(range->data() >= data && range->data() + range->size() <= data + size);
      fuzz::touch(*range);
    }
  }
  for (ContentType type : {ContentType::ReadsTable, ContentType::SignalTable,
                           ContentType::RunInfoTable, ContentType::ReadIdIndex,
                           ContentType::OtherIndex}) {
    if (const EmbeddedFile* found = find_embedded(*footer, type))
      ORVALUNE_FUZZ_CHECK(found->content_type == type);
  }
  return 0;
}
