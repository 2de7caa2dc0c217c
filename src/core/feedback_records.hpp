#pragma once
// The feedback records the page sends and the service answers. Their JSON
// readers and writers come from the record field table (core/types.cpp);
// the checks and the POST are the feedback module's.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.hpp"
#include "support/result.hpp"

namespace quenvale::core {

// A feedback message has at least this many characters and at most this many bytes.
inline constexpr std::size_t kMinFeedbackMessageScalars = 3;
inline constexpr std::size_t kMaxFeedbackMessageBytes = 4000;

inline constexpr std::array<std::string_view, 3> kFeedbackCategories{"idea", "problem", "other"};
inline constexpr std::array<std::string_view, 8> kFeedbackAreas{"workbench",   "quick-capture", "spaces-inbox-trash",
                                                                "shortcuts",   "sync-accounts", "updates-install",
                                                                "performance", "other"};
inline constexpr std::array<std::string_view, 5> kFeedbackImpacts{"blocked", "workaround", "confusing", "polish",
                                                                  "unknown"};
inline constexpr std::array<std::string_view, 4> kFeedbackRendererDiagnosticLevels{"debug", "info", "warn", "error"};

struct FeedbackRendererDiagnostic {
  std::string level;
  std::string message;
  std::optional<std::string> context;
  std::string created_at;
};

struct FeedbackDiagnostics {
  std::string app_version;
  std::string channel;
  std::string profile;
  std::string platform;
  std::string arch;
  std::optional<std::string> locale;
  std::optional<std::string> timezone;
  std::optional<std::string> sync_state;
  std::optional<std::string> update_state;
  std::vector<FeedbackRendererDiagnostic> renderer_diagnostics;
};

struct FeedbackSubmissionRequest {
  std::string category;
  std::string area;
  std::string impact;
  std::string message;
  std::optional<std::string> contact;
  bool include_diagnostics = false;
  std::optional<FeedbackDiagnostics> diagnostics;
  std::string locale;
  std::string timezone;
};

struct FeedbackSubmissionResult {
  std::string receipt_id;
  std::string message;
};

support::Result<FeedbackSubmissionRequest> feedback_request_from_value(const support::json::Value& v);
support::Result<FeedbackDiagnostics> feedback_diagnostics_from_value(const support::json::Value& v);
support::Result<FeedbackSubmissionResult> feedback_result_from_value(const support::json::Value& v);

// Compact JSON, keys in field order.
std::string serialize_feedback_diagnostics(const FeedbackDiagnostics& diagnostics);
std::string serialize_feedback_result(const FeedbackSubmissionResult& result);

}  // namespace quenvale::core
