/*
 * Tests the way a feedback request travels: validation, the search of its diagnostics for private
 * text, the building of the endpoint and metadata, and the POST with its reply. The pure steps are
 * called directly, mostly from tables of cases that each change one detail of a known good
 * request. The posting tests run against a loopback HTTP service which records what it receives
 * and answers as the test has set it. The last test drives the whole chain through environment
 * variables and counts calls, to show that refused requests never reach the service.
 */
#include "feedback/feedback.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http_server.hpp"

namespace quenvale::feedback {
namespace {

using namespace std::chrono_literals;
namespace json = support::json;

// The single renderer entry matters, since the safety tests overwrite entry 0 in place.
// updateState and syncState stay unset until a test fills them.
FeedbackDiagnostics small_diagnostics() {
  FeedbackDiagnostics d;
  d.app_version = "0.3.0";
  d.channel = "stable";
  d.profile = "stable";
  d.platform = "linux";
  d.arch = "x86_64";
  d.renderer_diagnostics.push_back({"info", "opened settings", std::nullopt, "2026-03-01T09:05:00+00:00"});
  return d;
}

// Passes validation and the safety search as it stands, so a test that changes one thing knows
// what caused a refusal. The message is padded with spaces on purpose: the posting test expects it
// to arrive trimmed.
FeedbackSubmissionRequest good_request() {
  FeedbackSubmissionRequest r;
  r.category = "problem";
  r.area = "quick-capture";
  r.impact = "workaround";
  r.message = "  The window flickers  ";
  r.include_diagnostics = true;
  r.diagnostics = small_diagnostics();
  r.locale = "en-GB";
  r.timezone = "Europe/London";
  return r;
}

// The second argument is the channel and the third the profile. Platform and arch are not passed
// in; the function supplies them itself.
FeedbackMetadata stable_metadata() {
  return feedback_metadata_for_values("0.3.0", "stable", "stable", "quenvale", "com.quenvale.desktop");
}

// Folds success into the text "ok", so one expected column can hold both outcomes. Only the
// outermost message is compared, not the causes beneath it.
std::string error_of(const support::Status& s) { return s.ok() ? std::string("ok") : s.error().outermost(); }

TEST(FeedbackValidation, RefusesInThePartsOrderWithItsTexts) {
  struct Case {
    const char* name;
    void (*mutate)(FeedbackSubmissionRequest&);
    const char* expected;
  };
  // Lengths are taken after trimming: "  ab  " counts as two characters and is refused, while 4000
  // letters with a space before and a newline after still fit. The upper limit counts bytes, not
  // characters: 3999 letters plus one two-byte character make 4000 characters but 4001 bytes,
  // which is too large.
  const std::vector<Case> cases = {
      {"valid", [](FeedbackSubmissionRequest&) {}, "ok"},
      {"category case", [](FeedbackSubmissionRequest& r) { r.category = "Idea"; },
       "feedback category is not supported"},
      {"category first",
       [](FeedbackSubmissionRequest& r) {
         // Both fields are wrong here, and the category text must win, which pins the order of the
         // checks.
         r.category = "x";
         r.area = "x";
       },
       "feedback category is not supported"},
      {"area", [](FeedbackSubmissionRequest& r) { r.area = "tray"; }, "feedback area is not supported"},
      {"impact", [](FeedbackSubmissionRequest& r) { r.impact = "severe"; }, "feedback impact is not supported"},
      {"two scalars", [](FeedbackSubmissionRequest& r) { r.message = "  ab  "; }, "feedback message is required"},
      {"three multibyte scalars", [](FeedbackSubmissionRequest& r) { r.message = "\xC3\xA9\xC3\xA9\xC3\xA9"; }, "ok"},
      {"4000 bytes", [](FeedbackSubmissionRequest& r) { r.message = " " + std::string(4000, 'a') + "\n"; }, "ok"},
      {"4001 bytes", [](FeedbackSubmissionRequest& r) { r.message = std::string(3999, 'a') + "\xC3\xA9"; },
       "feedback message is too large"},
      {"blank contact", [](FeedbackSubmissionRequest& r) { r.contact = "   "; }, "ok"},
      {"254-byte contact", [](FeedbackSubmissionRequest& r) { r.contact = std::string(254, 'c'); }, "ok"},
      {"255-byte contact", [](FeedbackSubmissionRequest& r) { r.contact = std::string(255, 'c'); },
       "feedback contact is too large"},
      {"contact with CR", [](FeedbackSubmissionRequest& r) { r.contact = "me\r@example.com"; },
       "feedback contact must be a single line"},
      {"contact with LF", [](FeedbackSubmissionRequest& r) { r.contact = "me\n@example.com"; },
       "feedback contact must be a single line"},
      {"ten entries", [](FeedbackSubmissionRequest& r) { r.diagnostics->renderer_diagnostics.resize(10); }, "ok"},
      {"eleven entries", [](FeedbackSubmissionRequest& r) { r.diagnostics->renderer_diagnostics.resize(11); },
       "feedback diagnostics include too many renderer entries"},
      {"eleven entries, diagnostics off",
       [](FeedbackSubmissionRequest& r) {
         // The same eleven entries that were refused above pass once diagnostics are switched off,
         // because a part that will not be sent is not validated.
         r.include_diagnostics = false;
         r.diagnostics->renderer_diagnostics.resize(11);
       },
       "ok"},
  };
  for (const auto& c : cases) {
    // A fresh request for each case keeps one mutation from leaking into the next.
    auto r = good_request();
    c.mutate(r);
    EXPECT_EQ(error_of(validate_feedback_request(r)), c.expected) << c.name;
  }
}

TEST(FeedbackValidation, DiagnosticsSizeLimitIsInclusive) {
  auto r = good_request();
  // Starts from an empty string rather than an unset value, so the quotes around it are already in
  // the measured size. Each 'x' then adds exactly one byte, as it needs no JSON escape: a measured
  // size of 300 would call for 11700 of them.
  r.diagnostics->update_state = std::string();
  const std::size_t with_empty = serialize_feedback_diagnostics(*r.diagnostics).size();
  r.diagnostics->update_state = std::string(12000 - with_empty, 'x');
  ASSERT_EQ(serialize_feedback_diagnostics(*r.diagnostics).size(), 12000u);
  EXPECT_EQ(error_of(validate_feedback_request(r)), "ok");
  // One more byte makes 12001, the first size refused.
  r.diagnostics->update_state->push_back('x');
  EXPECT_EQ(error_of(validate_feedback_request(r)), "feedback diagnostics are too large");
}

TEST(FeedbackSafety, SearchesTheDiagnosticsJsonCaseBlind) {
  struct Case {
    std::string value;
    bool safe;
  };
  // The search runs over the serialized JSON, where each backslash is doubled, so a Windows path
  // has to match in that form. Letter case is ignored, and an address is still found with a full
  // stop after it.
  const std::vector<Case> cases = {
      {"all good", true},
      {"Authorization: BEARER abc", false},
      {"bearer", true},  // the needle carries a trailing space
      {"Access_Token=1", false},
      {"see /Users/name/notes", false},
      {"see /home/name/notes", false},
      {"quenvale.log rotated", false},
      {"path C:\\Users\\name", false},           // written as c:\\users\\ in JSON
      {"C:\\Program Files\\AppData\\x", false},  // \\appdata\\ in JSON still holds \appdata\ .
      {"/private/var/tmp", false},
      {"a .env file", false},
      // Shapes near an address or a path that are neither.
      {"at 12:30:45 and 00:1a:2b:3c:4d:5e", true},
      {"cache::add and std::vector", true},
      {"version 1.2.3.4.5 and 256.1.1.1", true},
      {"fe80::1", false},
      {"10.0.0.1.", false},
      {"a~b and ~user", true},
      {"&#47;etc and \\u002fetc", true},
  };
  for (const auto& c : cases) {
    auto r = good_request();
    r.diagnostics->renderer_diagnostics[0].message = c.value;
    EXPECT_EQ(feedback_request_is_safe(r), c.safe) << c.value;
    // With diagnostics off the same text must pass, as it would not leave the machine.
    r.include_diagnostics = false;
    EXPECT_TRUE(feedback_request_is_safe(r)) << c.value;
  }
}

// The page redacts each text of this table into its "redacted" form before
// the preview (the front end's suite holds it to that); the check refuses every
// text, in any field of the diagnostics, and takes every redacted form.
TEST(FeedbackSafety, RefusesEveryTextThePageRedactsAndTakesTheRedactedForms) {
  std::ifstream in(std::string(QUENVALE_TEST_DATA_DIR) + "/feedback/unsafe_diagnostics.json");
  const std::string fixture((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto table = json::parse(fixture);
  // An empty array would let the loop below pass without checking anything, so the table must hold
  // at least one row. ok() comes first because value() may only be read after a successful parse.
  ASSERT_TRUE(table.ok() && table.value().is_array() && !table.value().empty());
  for (const auto& c : table.value()) {
    const std::string text = c.at("text").get<std::string>();
    const std::string redacted = c.at("redacted").get<std::string>();
    using Place = void (*)(FeedbackDiagnostics&, const std::string&);
    // Lambdas without captures convert to plain function pointers, so the places fit in one array.
    // A new free-text field of the diagnostics needs an entry here to be covered.
    const Place places[] = {
        [](FeedbackDiagnostics& d, const std::string& t) { d.renderer_diagnostics[0].message = t; },
        [](FeedbackDiagnostics& d, const std::string& t) { d.renderer_diagnostics[0].context = t; },
        [](FeedbackDiagnostics& d, const std::string& t) { d.update_state = t; },
    };
    for (const auto place : places) {
      auto r = good_request();
      place(*r.diagnostics, text);
      EXPECT_FALSE(feedback_request_is_safe(r)) << text;
      // Overwrites the same field, so the only difference from the refused request is the
      // redaction.
      place(*r.diagnostics, redacted);
      EXPECT_TRUE(feedback_request_is_safe(r)) << redacted;
    }
  }
}

// Trailing slashes go first, then the suffix is added unless the URL already ends in it. "///"
// therefore shrinks to nothing and yields a bare path without a host, the form the posting tests
// use as an endpoint that cannot be called.
TEST(FeedbackEndpoint, TrailingSlashesAndSuffix) {
  EXPECT_EQ(feedback_endpoint_for_base_url("https://api.example.com/api/"),
            "https://api.example.com/api/feedback-submit");
  EXPECT_EQ(feedback_endpoint_for_base_url("https://api.example.com/feedback-submit/"),
            "https://api.example.com/feedback-submit");
  EXPECT_EQ(feedback_endpoint_for_base_url("///"), "/feedback-submit");
}

// "dev" is a known profile and becomes the target; "work" is not, so the target falls back to the
// channel, "stable".
TEST(FeedbackMetadataTest, TargetFollowsKnownProfilesElseChannel) {
  EXPECT_EQ(feedback_metadata_for_values("0.3.0", "stable", "dev", "quenvale", "com.quenvale.desktop").target, "dev");
  EXPECT_EQ(feedback_metadata_for_values("0.3.0", "stable", "work", "quenvale", "com.quenvale.desktop").target,
            "stable");
  const auto m = stable_metadata();
  EXPECT_EQ(m.platform, "linux");
  EXPECT_EQ(m.arch, "x86_64");
}

// Unknown keys such as "extra" are ignored, and an optional field may be null or left out with the
// same result: contact is null here and diagnostics is absent.
TEST(FeedbackReader, RequiredOptionalAndTypeErrors) {
  auto parsed = json::parse(R"({"category":"idea","area":"other","impact":"polish","message":"hello",
    "includeDiagnostics":false,"locale":"en","timezone":"UTC","extra":1,"contact":null})");
  ASSERT_TRUE(parsed.ok());
  auto r = feedback_request_from_value(parsed.value());
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_FALSE(r.value().contact);
  EXPECT_FALSE(r.value().diagnostics);

  // Several required fields are missing, yet the error names area, the first one after the
  // category that is present.
  auto missing = feedback_request_from_value(json::parse(R"({"category":"idea"})").value());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().outermost(), "missing field `area`");
  auto wrong = feedback_request_from_value(json::parse("5").value());
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().outermost().find("struct FeedbackSubmissionRequest"), std::string::npos);
}

// A loopback feedback service whose answer each test sets.
struct FeedbackService {
  // Declared first, so it would be destroyed last, after the strings the handler uses. That is why
  // the destructor stops it explicitly.
  test_support::LoopbackHttpServer http;
  // Set status, reply, content type and delay before sending: the handler reads them on a server
  // thread without a lock. The last_ fields are likewise meant to be read once the reply has
  // arrived.
  int status = 200;
  std::string reply = R"({"receiptId":"FB-1","message":"ok"})";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  // Atomic because the server's thread increments it while the test's thread reads it.
  std::atomic<int> calls{0};
  std::string last_body;
  std::string last_content_type;
  std::string last_authorization;

  FeedbackService() {
    http.server().Post("/api/feedback-submit", [this](const httplib::Request& req, httplib::Response& res) {
      ++calls;
      last_body = req.body;
      last_content_type = req.get_header_value("Content-Type");
      last_authorization = req.get_header_value("Authorization");
      // Sleeps after the request has been recorded, so a call counts even when the client has
      // stopped waiting for its answer.
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      res.status = status;
      res.set_content(reply, content_type);
    });
    // The route is registered before the server starts, so no request can arrive without a
    // handler.
    http.start();
  }
  // The handler reads the fields above; a stalled one can outlive the client's time-out, so the
  // server (which waits for its handlers) stops before they go.
  ~FeedbackService() { http.stop(); }
  FeedbackService(const FeedbackService&) = delete;
  FeedbackService& operator=(const FeedbackService&) = delete;
  std::string endpoint() const { return http.origin() + "/api/feedback-submit"; }
};

TEST(FeedbackPost, SendsTheBodyInOrderAndAnswersTheReceipt) {
  FeedbackService service;
  auto request = good_request();
  // A blank contact is valid but must go out as null, not as spaces.
  request.contact = "   ";
  auto result = post_feedback_submission(request, service.endpoint(), stable_metadata());
  ASSERT_TRUE(result.ok()) << result.error().full();
  EXPECT_EQ(result.value().receipt_id, "FB-1");
  EXPECT_EQ(serialize_feedback_result(result.value()), R"({"receiptId":"FB-1","message":"ok"})");
  EXPECT_EQ(service.last_content_type, "application/json");
  EXPECT_EQ(service.last_authorization, "");

  auto body = json::parse(service.last_body);
  ASSERT_TRUE(body.ok());
  // Parsed a second time into the ordered type, which keeps the keys as they were sent; the order
  // of the fields is part of what is checked.
  auto ordered = json::Ordered::parse(service.last_body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"category", "area", "impact", "message", "contact", "includeDiagnostics",
                                            "diagnostics", "locale", "timezone", "metadata"}));
  std::vector<std::string> meta_keys;
  for (const auto& [k, v] : ordered["metadata"].items()) meta_keys.push_back(k);
  EXPECT_EQ(meta_keys, (std::vector<std::string>{"version", "channel", "profile", "target", "platform", "arch",
                                                 "appSlug", "appIdentifier"}));
  EXPECT_EQ(ordered["message"], "The window flickers");
  EXPECT_TRUE(ordered["contact"].is_null());
  // Compares text with text, so the diagnostics sent are the very form that the size limit and the
  // safety search were applied to.
  EXPECT_EQ(ordered["diagnostics"].dump(), serialize_feedback_diagnostics(*request.diagnostics));

  // The request still holds its diagnostics; the flag alone must turn them into null, with the key
  // kept in the body.
  request.include_diagnostics = false;
  ASSERT_TRUE(post_feedback_submission(request, service.endpoint(), stable_metadata()).ok());
  EXPECT_TRUE(json::Ordered::parse(service.last_body)["diagnostics"].is_null());
}

TEST(FeedbackPost, ReplyFailuresCarryThePartsTexts) {
  struct Case {
    int status;
    std::string reply;
    std::string expected;
  };
  // A failing status is reported with its reason phrase and the reply body, and 599 has no
  // standard phrase. A 200 reply must decode with both fields present, and its receipt ID must
  // start with an upper-case "FB-"; nothing is required after the prefix.
  const std::vector<Case> cases = {
      {503, "unavailable", "feedback endpoint returned 503 Service Unavailable: unavailable"},
      {599, "odd", "feedback endpoint returned 599 <unknown status code>: odd"},
      {200, "not json", "decode feedback endpoint response"},
      {200, R"({"receiptId":"FB-2"})", "decode feedback endpoint response"},
      {200, R"({"receiptId":"fb-2","message":"ok"})", "feedback endpoint returned an invalid receipt ID"},
      {200, R"({"receiptId":"FB-","message":"ok"})", "ok"},
  };
  for (const auto& c : cases) {
    FeedbackService service;
    service.status = c.status;
    service.reply = c.reply;
    auto result = post_feedback_submission(good_request(), service.endpoint(), stable_metadata());
    EXPECT_EQ(result.ok() ? std::string("ok") : result.error().outermost(), c.expected) << c.status << " " << c.reply;
  }
}

TEST(FeedbackPost, StallAndUnreachableAnswerTheCallText) {
  FeedbackService service;
  service.delay = 1500ms;
  FeedbackPostOptions options;
  // Far shorter than the 1500 ms stall, so the client gives up while the handler is still asleep.
  // The gap leaves room for a slow machine.
  options.timeouts.response = 300ms;
  auto stalled = post_feedback_submission(good_request(), service.endpoint(), stable_metadata(), options);
  ASSERT_FALSE(stalled.ok());
  EXPECT_EQ(stalled.error().outermost(), "call feedback endpoint " + service.endpoint());

  // With neither scheme nor host there is nothing to connect to, and this must come back as an
  // error of the same form as a time-out.
  auto bare = post_feedback_submission(good_request(), "/feedback-submit", stable_metadata());
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().outermost(), "call feedback endpoint /feedback-submit");

  // Plain http off this machine is refused before anything is sent.
  auto remote =
      post_feedback_submission(good_request(), "http://feedback.example.com/feedback-submit", stable_metadata());
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.error().outermost(), "call feedback endpoint http://feedback.example.com/feedback-submit");
}

// Sets one environment variable for a test's duration.
struct ScopedEnv {
  std::string name;
  // setenv copies the value, so a temporary string may be passed in. The name is kept as a string
  // of its own for the destructor, and the final 1 replaces a value already set.
  ScopedEnv(const char* n, const char* value) : name(n) { ::setenv(n, value, 1); }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

TEST(SubmitFeedback, RefusesBeforeAnyNetworkCallAndPostsWhenValid) {
  FeedbackService service;
  // The spaces and the trailing slash must be removed before the suffix is added, or the request
  // would miss the route "/api/feedback-submit".
  ScopedEnv base("QUENVALE_FEEDBACK_API_BASE_URL", (" " + service.http.origin() + "/api/ ").c_str());
  ScopedEnv profile("QUENVALE_PROFILE", "dev");

  auto invalid = good_request();
  invalid.message = "hi";
  auto refused = submit_feedback_request(invalid);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().outermost(), "feedback message is required");

  auto unsafe = good_request();
  // The text sits in syncState, so the search is shown to cover more than the renderer entries.
  // The request is valid otherwise, which leaves the safety check as the one that refuses it.
  unsafe.diagnostics->sync_state = "token Bearer abc";
  auto unsafe_result = submit_feedback_request(unsafe);
  ASSERT_FALSE(unsafe_result.ok());
  EXPECT_EQ(unsafe_result.error().outermost(), kUnsafeDiagnosticsMessage);
  // Checked after both refusals and before the good request, so the count of 1 below belongs to
  // that request alone.
  EXPECT_EQ(service.calls.load(), 0);

  auto ok = submit_feedback_request(good_request());
  ASSERT_TRUE(ok.ok()) << ok.error().full();
  EXPECT_EQ(service.calls.load(), 1);
  // The target comes from QUENVALE_PROFILE, set to "dev" above, which shows that the environment
  // reaches the metadata sent.
  EXPECT_EQ(json::parse(service.last_body).value()["metadata"]["target"], "dev");
}

}  // namespace
}  // namespace quenvale::feedback
