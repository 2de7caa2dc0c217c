/*
 * Maps optional text to a channel and a channel to its text: " Beta " gives beta, while "beta2" or
 * no text gives stable.
 */
#include "support/update_channel.hpp"

#include "support/text.hpp"

namespace quenvale::support::updates {

std::string_view to_string(UpdateChannel channel) { return records::text_of(channel); }

UpdateChannel resolve_update_channel(const std::optional<std::string>& text) {
  if (!text) return UpdateChannel::stable;
  return text::to_lower_ascii(text::trim(*text)) == "beta" ? UpdateChannel::beta : UpdateChannel::stable;
}

}  // namespace quenvale::support::updates
