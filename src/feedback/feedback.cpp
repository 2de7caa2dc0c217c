#include "feedback/feedback.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <optional>

#include "diagnostics/private_text.hpp"
#include "profile/profile.hpp"
#include "quenvale/build_info.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/update_channel.hpp"
#include "support/url_encoding.hpp"
#include "sync/services/cloud_config.hpp"
#include "updates/updates.hpp"

namespace quenvale::feedback {

namespace json = support::json;
namespace http = support::http;
using support::make_error;
using support::Result;
using support::Status;

namespace {

using diagnostics::holds_private_text;

bool diagnostics_texts_are_safe(const FeedbackDiagnostics& d) {
  for (const auto* text : {&d.app_version, &d.channel, &d.profile, &d.platform, &d.arch}) {
    if (holds_private_text(*text)) return false;
  }
  for (const auto* text : {&d.locale, &d.timezone, &d.sync_state, &d.update_state}) {
    if (*text && holds_private_text(**text)) return false;
  }
  for (const auto& e : d.renderer_diagnostics) {
    if (holds_private_text(e.level) || holds_private_text(e.message) || holds_private_text(e.created_at)) return false;
    if (e.context && holds_private_text(*e.context)) return false;
  }
  return true;
}

constexpr std::size_t kMaxContactBytes = 254;
constexpr std::size_t kMaxRendererEntries = 10;
constexpr std::size_t kMaxDiagnosticsBytes = 12000;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& values, std::string_view text) {
  for (const auto v : values) {
    if (v == text) return true;
  }
  return false;
}

bool diagnostics_in_play(const FeedbackSubmissionRequest& request) {
  return request.include_diagnostics && request.diagnostics.has_value();
}

// Plain http only to a service on this machine; anything else must be https.
Status check_endpoint_scheme(const std::string& endpoint) {
  QV_TRY(auto parts, http::parse_url(endpoint));
  if (http::is_https_or_loopback_http(parts)) return {};
  return make_error("the feedback endpoint must use https unless it is on this machine");
}

}  // namespace

std::string write_feedback_body_json(const FeedbackSubmissionRequest& request, const FeedbackMetadata& m) {
  json::Writer w;
  w.begin_object();
  w.key("category").string(request.category);
  w.key("area").string(request.area);
  w.key("impact").string(request.impact);
  w.key("message").string(support::text::trim(request.message));
  std::optional<std::string> contact;
  if (request.contact) {
    std::string trimmed = support::text::trim(*request.contact);
    if (!trimmed.empty()) contact = std::move(trimmed);
  }
  w.key("contact").optional_string(contact);
  w.key("includeDiagnostics").boolean(request.include_diagnostics);
  w.key("diagnostics");
  if (diagnostics_in_play(request)) {
    w.raw(serialize_feedback_diagnostics(*request.diagnostics));
  } else {
    w.null();
  }
  w.key("locale").string(request.locale);
  w.key("timezone").string(request.timezone);
  w.key("metadata").begin_object();
  w.key("version").string(m.version);
  w.key("channel").string(m.channel);
  w.key("profile").string(m.profile);
  w.key("target").string(m.target);
  w.key("platform").string(m.platform);
  w.key("arch").string(m.arch);
  w.key("appSlug").string(m.app_slug);
  w.key("appIdentifier").string(m.app_identifier);
  w.end_object();
  w.end_object();
  return std::move(w).take();
}

Status validate_feedback_request(const FeedbackSubmissionRequest& request) {
  if (!one_of(core::kFeedbackCategories, request.category)) return make_error("feedback category is not supported");
  if (!one_of(core::kFeedbackAreas, request.area)) return make_error("feedback area is not supported");
  if (!one_of(core::kFeedbackImpacts, request.impact)) return make_error("feedback impact is not supported");
  const std::string message = support::text::trim(request.message);
  if (support::text::scalar_count(message) < core::kMinFeedbackMessageScalars)
    return make_error("feedback message is required");
  if (message.size() > core::kMaxFeedbackMessageBytes) return make_error("feedback message is too large");
  if (request.contact) {
    const std::string contact = support::text::trim(*request.contact);
    if (contact.size() > kMaxContactBytes) return make_error("feedback contact is too large");
    if (contact.find_first_of("\r\n") != std::string::npos) {
      return make_error("feedback contact must be a single line");
    }
  }
  if (diagnostics_in_play(request)) {
    if (request.diagnostics->renderer_diagnostics.size() > kMaxRendererEntries) {
      return make_error("feedback diagnostics include too many renderer entries");
    }
    // The writer cannot fail (invalid UTF-8 is replaced), so measuring always succeeds.
    if (serialize_feedback_diagnostics(*request.diagnostics).size() > kMaxDiagnosticsBytes) {
      return make_error("feedback diagnostics are too large");
    }
  }
  return {};
}

bool feedback_request_is_safe(const FeedbackSubmissionRequest& request) {
  if (!diagnostics_in_play(request)) return true;
  const std::string text = support::text::to_lower_ascii(serialize_feedback_diagnostics(*request.diagnostics));
  if (diagnostics::holds_private_needle(text)) return false;
  return diagnostics_texts_are_safe(*request.diagnostics);
}

std::string feedback_endpoint_for_base_url(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  constexpr std::string_view kSuffix = "/feedback-submit";
  if (base_url.ends_with(kSuffix)) return std::string(base_url);
  return std::string(base_url) + std::string(kSuffix);
}

FeedbackMetadata feedback_metadata_for_values(std::string_view version, std::string_view channel,
                                              std::string_view profile, std::string_view app_slug,
                                              std::string_view app_identifier) {
  FeedbackMetadata m;
  m.version = std::string(version);
  m.channel = std::string(channel);
  m.profile = std::string(profile);
  m.target = (profile == "stable" || profile == "beta" || profile == "dev") ? m.profile : m.channel;
  m.platform = "linux";
  m.arch = "x86_64";
  m.app_slug = std::string(app_slug);
  m.app_identifier = std::string(app_identifier);
  return m;
}

Result<FeedbackSubmissionResult> post_feedback_submission(const FeedbackSubmissionRequest& request,
                                                          const std::string& endpoint, const FeedbackMetadata& metadata,
                                                          const FeedbackPostOptions& options) {
  auto client = http::Client::create();
  if (!client.ok()) return std::move(client).error().context("build bounded feedback HTTP client");

  http::Request call;
  call.method = "POST";
  call.url = endpoint;
  call.headers.push_back({"Content-Type", "application/json"});
  call.body = write_feedback_body_json(request, metadata);
  call.timeouts = options.timeouts;
  call.max_body_bytes = options.max_reply_bytes;

  const std::string call_context = fmt::format("call feedback endpoint {}", endpoint);
  if (auto scheme = check_endpoint_scheme(endpoint); !scheme.ok()) {
    return std::move(scheme).error().context(call_context);
  }
  auto sent = client.value().send(call);
  if (!sent.ok()) return std::move(sent).error().context(call_context);
  const http::Response& reply = sent.value();

  if (!reply.success()) {
    const std::string body = reply.body_error ? std::string() : support::text::to_valid_utf8_lossy(reply.body);
    return make_error(fmt::format("feedback endpoint returned {}: {}", http::status_text(reply.status), body));
  }
  constexpr std::string_view kDecode = "decode feedback endpoint response";
  if (reply.body_error) return reply.body_error->context(std::string(kDecode));
  auto parsed = json::parse(reply.body);
  if (!parsed.ok()) return std::move(parsed).error().context(std::string(kDecode));
  auto result = feedback_result_from_value(parsed.value());
  if (!result.ok()) return std::move(result).error().context(std::string(kDecode));
  if (!result.value().receipt_id.starts_with("FB-")) {
    return make_error("feedback endpoint returned an invalid receipt ID");
  }
  return result;
}

Result<FeedbackSubmissionResult> submit_feedback_request(const FeedbackSubmissionRequest& request,
                                                         const FeedbackPostOptions& options) {
  QV_CHECK(validate_feedback_request(request));
  if (!feedback_request_is_safe(request)) return make_error(std::string(kUnsafeDiagnosticsMessage));
  QV_TRY(auto cloud, sync::services::build_sync_cloud_config());
  auto base_url = sync::services::feedback_base_url(cloud);
  if (!base_url) return make_error(std::string(kNoFeedbackBaseUrlMessage));
  const auto channel = support::updates::resolve_update_channel(std::string(build::kBuildChannel));
  QV_TRY(auto profile, profile::runtime_profile_from_env());
  const auto identity = updates::app_version_info(build::kVersion, build::kBuildChannel, "");
  const auto metadata = feedback_metadata_for_values(build::kVersion, support::updates::to_string(channel),
                                                     profile.as_str(), identity.app_slug, identity.app_identifier);
  return post_feedback_submission(request, feedback_endpoint_for_base_url(*base_url), metadata, options);
}

[[quenvale::command]] command_handlers::Answer<FeedbackSubmissionResult> submit_feedback(
    FeedbackSubmissionRequest request) {
  auto outcome = command_handlers::run_blocking_step([&request] { return submit_feedback_request(request); });
  return command_handlers::reply_from_step(
      std::move(outcome), "run feedback submission: ", support::log::target::kFeedback,
      [](const FeedbackSubmissionResult& r) { return serialize_feedback_result(r); });
}

}  // namespace quenvale::feedback
