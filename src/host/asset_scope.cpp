/*
 * Settles whether an asset address may be served, and from which file. The roots are resolved
 * once, when the scope is built, and each absolute request goes through the same resolution, so
 * decide() compares paths of one form. What lies outside the roots stays forbidden; what lies
 * inside but is no regular file comes back as missing.
 */
#include "host/asset_scope.hpp"

#include <system_error>

#include "host/uri.hpp"

namespace quenvale::host {
namespace fs = std::filesystem;

namespace {

// Resolves what exists of the path (symlinks included) and normalises the rest.
fs::path resolve(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(p, ec);
  if (ec) return p.lexically_normal();
  return out;
}

// Compares whole path components, not characters: under the root /d/assets/items, the file
// /d/assets/items-old/a.png fails because "items-old" is not "items".
bool is_within(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // trailing separator of the root
    if (f == file.end() || *f != *r) return false;
  }
  // The root itself is a folder, never a served file.
  return f != file.end() && !f->empty();
}

}  // namespace

std::vector<fs::path> asset_roots_for_data_root(const fs::path& data_root) {
  return {data_root / "assets" / "items", data_root / "cache" / "assets" / "items"};
}

AssetScope::AssetScope(const std::vector<fs::path>& roots) {
  for (auto& root : roots) roots_.push_back(resolve(root));
}

AssetDecision AssetScope::decide(std::string_view encoded_path) const {
  AssetDecision decision;
  auto decoded = percent_decode(encoded_path);
  if (!decoded) {
    // Text that does not decode is kept as it came, so the refusal can still show it.
    decision.requested = std::string(encoded_path);
    return decision;
  }
  decision.requested = *decoded;
  const fs::path requested(*decoded);
  // The verdict is still its default, forbidden. Resolving a relative path would make the answer
  // depend on the process's current directory.
  if (!requested.is_absolute()) return decision;

  const fs::path resolved = resolve(requested);
  bool inside = false;
  for (const auto& root : roots_) {
    if (is_within(resolved, root)) {
      inside = true;
      break;
    }
  }
  if (!inside) return decision;

  std::error_code ec;
  // Asked only after the roots check, so a path outside them is forbidden whether or not it
  // exists.
  if (!fs::is_regular_file(resolved, ec)) {
    decision.verdict = AssetVerdict::missing;
    return decision;
  }
  decision.verdict = AssetVerdict::serve;
  decision.file = resolved;
  return decision;
}

std::string asset_refusal_text(std::string_view requested) {
  std::string text = "asset protocol not configured to allow the path: ";
  text += requested;
  return text;
}

}  // namespace quenvale::host
