#pragma once
// What the quick-capture window can attach in this session.

#include <optional>
#include <string>

#include "support/record_fields.hpp"

namespace quenvale::command_handlers {

struct CaptureSupport {
  // Why screenshots cannot be taken; none when they can.
  std::optional<std::string> screen_unavailable;
};

}  // namespace quenvale::command_handlers

namespace quenvale::support::records {

template <>
struct RecordInfo<command_handlers::CaptureSupport> {
  using R = command_handlers::CaptureSupport;
  static constexpr std::string_view name = "CaptureSupport";
  static constexpr auto fields = std::make_tuple(field("screenUnavailable", &R::screen_unavailable));
};

}  // namespace quenvale::support::records
