#pragma once
// Feedback from the front end: the request records, their checks, and the one
// POST to the feedback service. Nothing is stored, retried or queued.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_handlers/command_support.hpp"
#include "core/feedback_records.hpp"
#include "support/http.hpp"
#include "support/json.hpp"
#include "support/result.hpp"

namespace quenvale::feedback {

using core::FeedbackDiagnostics;
using core::FeedbackRendererDiagnostic;
using core::FeedbackSubmissionRequest;
using core::FeedbackSubmissionResult;

struct FeedbackMetadata {
  std::string version;
  std::string channel;
  std::string profile;
  std::string target;
  std::string platform;
  std::string arch;
  std::string app_slug;
  std::string app_identifier;
};

inline constexpr std::string_view kUnsafeDiagnosticsMessage =
    "Feedback diagnostics contain unsafe raw paths, logs, or secrets. Turn diagnostics off or retry after the app "
    "redacts the summary.";
inline constexpr std::string_view kNoFeedbackBaseUrlMessage =
    "Feedback is unavailable for this build or profile because no backend API base URL is configured";

using core::feedback_diagnostics_from_value;
using core::feedback_request_from_value;
using core::feedback_result_from_value;

// Compact JSON, keys in field order; the size check, the safety check and the
// post all see this one text.
using core::serialize_feedback_diagnostics;
using core::serialize_feedback_result;
std::string write_feedback_body_json(const FeedbackSubmissionRequest& request, const FeedbackMetadata& metadata);

support::Status validate_feedback_request(const FeedbackSubmissionRequest& request);
bool feedback_request_is_safe(const FeedbackSubmissionRequest& request);

std::string feedback_endpoint_for_base_url(std::string_view base_url);
FeedbackMetadata feedback_metadata_for_values(std::string_view version, std::string_view channel,
                                              std::string_view profile, std::string_view app_slug,
                                              std::string_view app_identifier);

struct FeedbackPostOptions {
  // Connect 8 s; 45 s for the reply and 45 s for its body.
  support::http::Timeouts timeouts{};
  std::size_t max_reply_bytes = 1024 * 1024;
};

support::Result<FeedbackSubmissionResult> post_feedback_submission(const FeedbackSubmissionRequest& request,
                                                                   const std::string& endpoint,
                                                                   const FeedbackMetadata& metadata,
                                                                   const FeedbackPostOptions& options = {});

support::Result<FeedbackSubmissionResult> submit_feedback_request(const FeedbackSubmissionRequest& request,
                                                                  const FeedbackPostOptions& options = {});

// The `submit_feedback` command, run on a blocking-pool thread.
command_handlers::Answer<FeedbackSubmissionResult> submit_feedback(FeedbackSubmissionRequest request);

}  // namespace quenvale::feedback
