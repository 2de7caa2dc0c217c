/*
 * Checks the parts of the updater that need neither network nor files: the channel and identity of
 * a build, manual download addresses, version order, publication dates, manifest parsing and the
 * JSON answers. Most tests walk a table and name the failing row in the message. JSON answers are
 * largely compared as whole strings, so a change in key order, or a key added or dropped, counts
 * as a failure.
 */
#include "updates/updates.hpp"

#include <gtest/gtest.h>

#include "updates/app_updates.hpp"
#include "updates/updater.hpp"
#include "updates/version.hpp"

namespace quenvale::updates {
namespace {

constexpr std::string_view kBase = "https://downloads.example.test";

// The text is trimmed and compared without regard to case, so "  BETA \t" means beta. It must
// match as a whole: "Beta-1", "dev" and an empty text fall back to stable instead of failing.
TEST(VersionIdentity, ChannelFollowsTheBuildText) {
  struct Case {
    const char* text;
    UpdateChannel channel;
  } cases[] = {{"stable", UpdateChannel::stable}, {"  BETA \t", UpdateChannel::beta}, {"beta", UpdateChannel::beta},
               {"Beta-1", UpdateChannel::stable}, {"", UpdateChannel::stable},        {"dev", UpdateChannel::stable}};
  for (const auto& c : cases) EXPECT_EQ(app_version_info("0.3.0", c.text, kBase).channel, c.channel) << c.text;
}

// The two slashes at the end of the base must not show up in the endpoint. The three "Configured"
// flags are false here because this function is given nothing about services or keys.
TEST(VersionIdentity, AnswersTheChannelsIdentityInKeyOrder) {
  EXPECT_EQ(to_json_text(app_version_info("0.3.0", "stable", "https://downloads.example.test//")),
            R"({"version":"0.3.0","channel":"stable","appName":"Quenvale","appIdentifier":"com.quenvale.desktop",)"
            R"("appSlug":"quenvale","updaterEndpoint":"https://downloads.example.test/stable/latest.json",)"
            R"("cloudSyncConfigured":false,"feedbackConfigured":false,"updatesConfigured":false})");
  const auto beta = app_version_info("0.3.0", "beta", kBase);
  EXPECT_EQ(beta.app_name, "Quenvale Beta");
  EXPECT_EQ(beta.app_identifier, "com.quenvale.desktop.beta");
  EXPECT_EQ(beta.app_slug, "quenvale-beta");
  EXPECT_EQ(beta.updater_endpoint, "https://downloads.example.test/beta/latest.json");
}

TEST(ManualDownload, UrlPerChannelIgnoresTrailingSlashes) {
  for (const std::string base : {"https://downloads.example.test", "https://downloads.example.test//"}) {
    // The version appears twice, as folder and in the file name, and the channel both as folder
    // and through the app's slug.
    EXPECT_EQ(update_download_for_version(base, UpdateChannel::stable, "1.2.3").url,
              "https://downloads.example.test/stable/1.2.3/quenvale_1.2.3_amd64.deb");
    EXPECT_EQ(update_download_for_version(base, UpdateChannel::beta, "1.2.3").url,
              "https://downloads.example.test/beta/1.2.3/quenvale-beta_1.2.3_amd64.deb");
  }
  EXPECT_EQ(to_json_text(update_download_for_version(kBase, UpdateChannel::stable, "1.2.3")),
            R"({"label":"Linux x86_64 .deb package","platform":"linux-deb",)"
            R"("url":"https://downloads.example.test/stable/1.2.3/quenvale_1.2.3_amd64.deb"})");
}

TEST(ManualDownload, AllowsOnlyTheExactUrlOfAPlainVersion) {
  const std::string stable_url = "https://downloads.example.test/stable/1.2.3/quenvale_1.2.3_amd64.deb";
  struct Case {
    const char* version;
    std::string url;
    bool allowed;
  } cases[] = {
      {"1.2.3", stable_url, true},
      {"1.2.3-rc.1+b7", "https://downloads.example.test/stable/1.2.3-rc.1+b7/quenvale_1.2.3-rc.1+b7_amd64.deb", true},
      {"1.2.3", "https://downloads.example.test/beta/1.2.3/quenvale-beta_1.2.3_amd64.deb", false},
      {"1.2.3", stable_url + "?x=1", false},
      {"1.2.3", "HTTPS://downloads.example.test/stable/1.2.3/quenvale_1.2.3_amd64.deb", false},
      {"", "https://downloads.example.test/stable//quenvale__amd64.deb", false},
      {"1.2/../3", "https://downloads.example.test/stable/1.2/../3/quenvale_1.2/../3_amd64.deb", false},
      {"1.2 3", "https://downloads.example.test/stable/1.2 3/quenvale_1.2 3_amd64.deb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(update_download_url_allowed(kBase, UpdateChannel::stable, c.version, c.url), c.allowed)
        << c.version << " " << c.url;
  }
}

// Numbers are compared as numbers, so 0.10.0 is above 0.9.0 and alpha.2 below alpha.10. A
// pre-release is below its release, a word such as "alpha" is above a number, a longer pre-release
// wins when the shorter one is its beginning, and build text after "+" is ignored.
TEST(SemanticVersions, OrderByPrecedence) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {{"0.3.1", "0.3.0", 1},         {"0.3.0", "0.3.0", 0},       {"0.2.9", "0.3.0", -1},
               {"0.10.0", "0.9.0", 1},        {"1.0.0-rc.1", "1.0.0", -1}, {"1.0.0-alpha.2", "1.0.0-alpha.10", -1},
               {"1.0.0-alpha", "1.0.0-1", 1}, {"1.0.0+b2", "1.0.0+b1", 0}, {"1.0.0-a.b", "1.0.0-a", 1}};
  for (const auto& c : cases) {
    auto a = parse_semantic_version(c.a);
    auto b = parse_semantic_version(c.b);
    ASSERT_TRUE(a.ok() && b.ok()) << c.a << " " << c.b;
    EXPECT_EQ(compare_versions(a.value(), b.value()), c.order) << c.a << " vs " << c.b;
  }
  // Parsing is strict and trims nothing: a trailing space, a leading "v", a missing or fourth
  // number, an empty pre-release and a leading zero, even in "-01", are all errors.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "v1.2.3", "1.2.3-", "1.2.3-01", "1.2.x", "1.2.3 "}) {
    EXPECT_FALSE(parse_semantic_version(bad).ok()) << bad;
  }
}

// The display form keeps the given local time and offset without converting to UTC. The hour loses
// its leading zero, and the fraction loses zeros at its end but keeps one digit: .50 becomes .5,
// and no fraction becomes .0.
TEST(PublicationDate, ReadsRfc3339AndWritesTheDisplayForm) {
  struct Case {
    const char* manifest;
    const char* shown;
  } cases[] = {
      {"2026-03-01T09:05:00Z", "2026-03-01 9:05:00.0 +00:00:00"},
      {"2026-03-01T09:05:00.001Z", "2026-03-01 9:05:00.001 +00:00:00"},
      {"2026-03-01T23:59:59.123456789-05:30", "2026-03-01 23:59:59.123456789 -05:30:00"},
      {"2024-02-29T10:00:00.50+01:00", "2024-02-29 10:00:00.5 +01:00:00"},
  };
  for (const auto& c : cases) {
    auto date = parse_publication_date(c.manifest);
    ASSERT_TRUE(date.ok()) << c.manifest << ": " << date.error().full();
    EXPECT_EQ(app_updates::format_publication_date(date.value()), c.shown);
  }
  // Only the year is set; the remaining fields default to the first of January, midnight, offset
  // zero. A year of more than four digits gets a plus sign.
  PublicationDate far;
  far.year = 10000;
  EXPECT_EQ(app_updates::format_publication_date(far), "+10000-01-01 0:00:00.0 +00:00:00");
  // 2026 is no leap year, so 29 February is refused here while the 2024 date above is accepted.
  // The offset is required and needs its colon, and a dot must be followed by digits.
  for (const char* bad : {"2026-02-29T00:00:00Z", "2026-03-01 09:05", "2026-13-01T00:00:00Z", "2026-03-01T24:00:00Z",
                          "2026-03-01T09:05:00", "2026-03-01T09:05:00+0100", "2026-03-01T09:05:00.Z"}) {
    EXPECT_FALSE(parse_publication_date(bad).ok()) << bad;
  }
}

TEST(UpdateManifest, NamesWhatIsWrong) {
  // A valid package entry for rows that test something else, so that each has a single fault.
  const std::string package = R"("platforms":{"linux-x86_64":{"url":"https://h/p","signature":"s"}})";
  // Null notes and dates count as absent, and unknown keys are ignored. A repeated key is an error
  // even though many JSON parsers would quietly keep one of the values, so a manifest cannot name
  // two versions.
  struct Case {
    std::string text;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"version":"0.3.1",)" + package + "}", ""},
      {R"({"version":"0.3.1","notes":null,"pub_date":null,"extra":1,)" + package + "}", ""},
      {"{not json", "not JSON"},
      {"[]", "not a JSON object"},
      {R"({"version":3,)" + package + "}", "`version`: invalid type"},
      {R"({"version":"soon",)" + package + "}", "invalid version soon"},
      {R"({"version":"0.3.1","notes":7,)" + package + "}", "`notes`: invalid type"},
      {R"({"version":"0.3.1","pub_date":"yesterday",)" + package + "}", "invalid publication date"},
      {R"({"version":"0.3.1"})", "missing field `platforms`"},
      {R"({"version":"0.3.1","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
       "no package for linux-x86_64"},
      {R"({"version":"0.3.1","platforms":{"linux-x86_64":{"url":"u"}}})", "missing field `signature`"},
      {R"({"version":"0.3.1","version":"0.3.2",)" + package + "}", "not JSON"},
  };
  for (const auto& c : cases) {
    auto manifest = parse_update_manifest(c.text);
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(manifest.ok()) << c.text << ": " << manifest.error().full();
    } else {
      ASSERT_FALSE(manifest.ok()) << c.text;
      // Searches within the message, because the parser puts its own words in front of the part
      // that names the fault.
      EXPECT_NE(manifest.error().outermost().find(c.error), std::string::npos)
          << c.text << " -> " << manifest.error().outermost();
    }
  }
}

TEST(AvailableResult, LeavesOutAMissingDateAndFillsEmptyNotes) {
  // Notes and date stay unset at first, to show the two ways of handling absence: notes become an
  // empty string, while the date key disappears.
  FoundUpdate found;
  found.current_version = "0.3.0";
  found.version = "0.3.1";
  const auto download = update_download_for_version(kBase, UpdateChannel::stable, "0.3.1");
  EXPECT_EQ(app_updates::to_json_text(app_updates::app_update_available(found, {download})),
            R"({"available":true,"currentVersion":"0.3.0","version":"0.3.1","notes":"","canInstallInApp":true,)"
            R"("downloads":[{"label":"Linux x86_64 .deb package","platform":"linux-deb",)"
            R"("url":"https://downloads.example.test/stable/0.3.1/quenvale_0.3.1_amd64.deb"}]})");
  found.notes = "Fixes";
  found.date = parse_publication_date("2026-03-01T09:05:00Z").value();
  const auto json = app_updates::to_json_text(app_updates::app_update_available(found, {}));
  EXPECT_NE(json.find(R"("notes":"Fixes")"), std::string::npos);
  // The closing brace in the pattern fixes the date as the last key, and the empty download list
  // must stay as [] instead of being dropped.
  EXPECT_NE(json.find(R"("downloads":[],"date":"2026-03-01 9:05:00.0 +00:00:00"})"), std::string::npos) << json;
  EXPECT_EQ(app_updates::to_json_text(app_updates::AppUpdateUnavailable{false, "0.3.0"}),
            R"({"available":false,"currentVersion":"0.3.0"})");
}

}  // namespace
}  // namespace quenvale::updates
