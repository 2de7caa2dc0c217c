// Fuzzes the backup manifest and data readers with their validation. What
// a reader accepts must write out and read back as the same record.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backup/archive/manifest.hpp"
#include "backup/archive/validation.hpp"
#include "core/types.hpp"

namespace {

namespace archive = quenvale::backup::archive;
namespace core = quenvale::core;

void manifest(std::string_view text) {
  auto decoded = archive::manifest::decode_manifest(text);
  if (!decoded.ok()) {
    if (decoded.error().full().empty()) std::abort();
    return;
  }
  auto valid = archive::validation::validate_manifest(*decoded);
  if (!valid.ok() && valid.error().full().empty()) std::abort();
  auto again = archive::manifest::decode_manifest(archive::manifest::encode_manifest(*decoded));
  if (!again.ok() || !(*again == *decoded)) std::abort();
}

void data(std::string_view text) {
  auto decoded = archive::manifest::decode_data(text);
  if (!decoded.ok()) {
    if (decoded.error().full().empty()) std::abort();
    return;
  }
  auto valid = archive::validation::validate_backup_data(*decoded);
  if (!valid.ok()) {
    if (valid.error().full().empty()) std::abort();
    return;
  }
  // Accepted data also yields the notes an export writes.
  for (const auto& item : decoded->items) {
    static_cast<void>(archive::manifest::note_path_for_item(item));
    static_cast<void>(archive::manifest::markdown_for_item(item));
  }
  static_cast<void>(archive::manifest::counts_for(*decoded));
  auto again = archive::manifest::decode_data(core::serialize_backup_archive_data_pretty(*decoded));
  if (!again.ok() || !(*again == *decoded)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  manifest(text);
  data(text);
  return 0;
}
