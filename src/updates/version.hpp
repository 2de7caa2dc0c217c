#pragma once
// Semantic versions (major.minor.patch, optional pre-release and build parts)
// and their precedence, for telling whether a published version is newer.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.hpp"

namespace quenvale::updates {

struct SemanticVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers; empty for a release
};

// Fails with "invalid version {}: …".
support::Result<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: negative, zero or positive; build metadata does not count.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

}  // namespace quenvale::updates
