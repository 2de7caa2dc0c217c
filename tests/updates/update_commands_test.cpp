// The update commands through the dispatcher, over the in-memory host, with
// a loopback update host and packages signed at test time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop_app/dispatch.hpp"
#include "host/fake_host.hpp"
#include "support/json.hpp"
#include "sync/services/cloud_config.hpp"
#include "update_fixture.hpp"

namespace quenvale::updates::testing {
namespace {

namespace fs = std::filesystem;

// Drives the update commands as the desktop app would, with a real UpdateService behind the
// command handler. SetUp builds the service against the loopback host; publish() then puts a
// signed package and its manifest there, and call() or error_of() runs a command through the fake
// host until it answers. A check leaves the update it finds in the shared service, where a later
// install_update picks it up, so the order of commands within a test matters.
class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder_.path() / "bin");
    // The key pair must exist before its public half is copied into the settings below; the
    // signatures made by publish() verify against that same pair.
    key_ = std::make_unique<MinisignKey>(folder_.path());
    write_file(program_, marker_program("old"));
    UpdaterSettings settings;
    settings.pubkey = key_->setting();
    settings.current_version = "0.3.0";
    settings.program_file = program_;
    // The update host speaks plain http on loopback, and without this flag the check refuses any
    // endpoint that is not https.
    settings.allow_loopback_http = true;
    desktop_app::ManagedState managed;
    managed.updates = std::make_shared<app_updates::UpdateService>(host_.origin(), settings);
    context_ = std::make_shared<const desktop_app::DispatchContext>(desktop_app::DispatchContext{app_, managed});
    // The handler comes last because the context is const once built: the update service has to be
    // in the managed state by then.
    app_.set_command_handler(desktop_app::make_command_handler(context_));
  }

  // Signs the file on disk and serves the same bytes from memory. The signed comment has to carry
  // "version:" and the version, or the installation refuses the package. Each call replaces the
  // stable manifest, so the newest publish() is the one a check sees.
  void publish(const std::string& version, const std::string& package) {
    const auto file = folder_.path() / ("package-" + version);
    write_file(file, package);
    const auto signature = key_->sign(file, "version:" + version);
    host_.put("/pkg/" + version, {200, package, "application/octet-stream"});
    host_.put("/stable/latest.json", {200, manifest_json(version, host_.origin() + "/pkg/" + version, signature)});
  }

  // Runs the command and then queued tasks until it answers. If no answer comes, the test records
  // a failure and gets a refused placeholder, so callers can read the result without testing for
  // an empty one.
  host::FakeHost::Answer call(const std::string& command, const std::string& args = "{}") {
    auto answer = app_.invoke(command, args, "main");
    // Stops as soon as an answer is there, or when a round runs no task and nothing is left that
    // could bring one.
    while (!answer->has_value() && app_.run_tasks() > 0) {
    }
    EXPECT_TRUE(answer->has_value()) << command << " did not answer";
    return answer->value_or(host::FakeHost::Answer{false, "<no answer>"});
  }

  // If the command succeeds after all, the failure is recorded here and the answer text is still
  // returned, so the caller's comparison shows what came back.
  std::string error_of(const std::string& command, const std::string& args = "{}") {
    const auto answer = call(command, args);
    EXPECT_FALSE(answer.ok) << command << " answered " << answer.text;
    return answer.text;
  }

  test_support::TempDir folder_;
  // Initialised from folder_, so it has to stay declared after it.
  fs::path program_ = folder_.path() / "bin" / "quenvale-desktop";
  std::unique_ptr<MinisignKey> key_;
  UpdateHost host_;
  host::FakeHost app_;
  std::shared_ptr<const desktop_app::DispatchContext> context_;
};

TEST_F(UpdateCommands, CheckThenInstallReplacesTheProgramAndRestarts) {
  publish("0.3.1", marker_program("new"));
  const auto checked = call("check_for_update");
  ASSERT_TRUE(checked.ok) << checked.text;
  auto value = support::json::parse(checked.text).value();
  EXPECT_EQ(value["available"], true);
  EXPECT_EQ(value["version"], "0.3.1");
  // The manual download address is computed from the base URL, channel and version; it is not the
  // package address in the manifest, which here is /pkg/0.3.1.
  EXPECT_EQ(value["downloads"][0]["url"], host_.origin() + "/stable/0.3.1/quenvale_0.3.1_amd64.deb");
  // This manifest has no publication date, and the key is then left out instead of being null.
  EXPECT_FALSE(value.contains("date"));

  const auto installed = call("install_update");
  ASSERT_TRUE(installed.ok) << installed.text;
  EXPECT_EQ(app_.restart_count(), 1);
  EXPECT_EQ(read_file(program_), marker_program("new"));
  // The first installation used the pending update up, so a second one needs a new check.
  EXPECT_EQ(error_of("install_update"), "there is no pending update");
}

TEST_F(UpdateCommands, PendingUpdateFollowsTheLastCompletedCheck) {
  EXPECT_EQ(error_of("install_update"), "there is no pending update");

  // A later check that finds nothing drops the earlier find.
  publish("0.3.1", marker_program("new"));
  ASSERT_TRUE(call("check_for_update").ok);
  // Version 0.3.0 equals the running one, so nothing is offered. The dummy signature "s" does no
  // harm, because a check does not verify signatures.
  host_.put("/stable/latest.json", {200, manifest_json("0.3.0", host_.origin() + "/pkg/0.3.0", "s")});
  EXPECT_EQ(call("check_for_update").text, R"({"available":false,"currentVersion":"0.3.0"})");
  EXPECT_EQ(error_of("install_update"), "there is no pending update");

  // A failed check keeps it; a failed installation does not put it back.
  publish("0.3.1", marker_program("new"));
  ASSERT_TRUE(call("check_for_update").ok);
  host_.remove("/stable/latest.json");
  EXPECT_EQ(error_of("check_for_update"), "fetch the update manifest: 404 Not Found");
  // Only the served bytes change. The pending update still holds the address and signature from
  // the earlier check, so the installation gets as far as verifying even though the manifest is
  // gone.
  host_.put("/pkg/0.3.1", {200, marker_program("tampered"), "application/octet-stream"});
  EXPECT_EQ(error_of("install_update"), "update signature check failed: signature does not match the file");
  EXPECT_EQ(error_of("install_update"), "there is no pending update");
  EXPECT_EQ(read_file(program_), marker_program("old"));
  EXPECT_EQ(app_.restart_count(), 0);
}

TEST_F(UpdateCommands, ManualDownloadOpensOnlyTheComputedUrl) {
  const std::string base = host_.origin();
  // In the rows with a bad version the URL is built from that same version, so a mere URL
  // comparison would let it through and the version check has to refuse it. The beta row is well
  // formed but belongs to the other channel.
  struct Case {
    std::string version;
    std::string url;
    const char* error;  // empty: opened
  } cases[] = {
      {"0.3.1", base + "/stable/0.3.1/quenvale_0.3.1_amd64.deb", ""},
      {"0.3.1", base + "/beta/0.3.1/quenvale-beta_0.3.1_amd64.deb", "manual update download URL is not allowed"},
      {"0.3.1", "https://elsewhere.test/stable/0.3.1/quenvale_0.3.1_amd64.deb",
       "manual update download URL is not allowed"},
      {"0.3/1", base + "/stable/0.3/1/quenvale_0.3/1_amd64.deb", "invalid version format"},
      {"0.3 1", base + "/stable/0.3 1/quenvale_0.3 1_amd64.deb", "invalid version format"},
      {"", base + "/stable//quenvale__amd64.deb", "invalid version format"},
  };
  // Collects the accepted URLs in table order; comparing the whole list at the end also proves
  // that no refused URL was opened.
  std::vector<std::string> expected_opened;
  for (const auto& c : cases) {
    support::json::Value args;
    args["version"] = c.version;
    args["url"] = c.url;
    const auto answer = call("open_update_download", args.dump());
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(answer.ok) << answer.text;
      EXPECT_EQ(answer.text, "null");
      expected_opened.push_back(c.url);
    } else {
      EXPECT_FALSE(answer.ok) << c.url;
      EXPECT_EQ(answer.text, c.error) << c.url;
    }
  }
  EXPECT_EQ(app_.opened_urls(), expected_opened);
}

// Sets a variable, or clears it, for one case; puts the old value back.
class EnvValue {
 public:
  // The old value is copied into a string first, since setenv may invalidate the pointer from
  // getenv. A null value clears the variable. The name is kept as a pointer and must outlive the
  // object, as the literals used here do.
  EnvValue(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // A copy would restore the variable a second time, possibly in the middle of another case.
  EnvValue(const EnvValue&) = delete;
  EnvValue& operator=(const EnvValue&) = delete;
  ~EnvValue() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // Empty when the variable was not set, which the destructor keeps apart from a variable set to
  // an empty string.
  std::optional<std::string> old_;
};

TEST_F(UpdateCommands, VersionSaysWhichHostedServicesThisBuildReaches) {
  // A built-in backend would count as configured even with the variables cleared, and the rows
  // that expect no Cloud Sync would fail.
  if (sync::services::built_in_cloud_value("QUENVALE_SYNC_STABLE_API_BASE_URL") ||
      sync::services::built_in_cloud_value("QUENVALE_SYNC_BETA_API_BASE_URL")) {
    GTEST_SKIP() << "this build has a built-in Cloud Sync backend";
  }
  struct Case {
    const char* name;
    const char* sync_base;  // with the sign-in service's two values beside it
    const char* feedback_base;
    bool cloud_sync;
    bool feedback;
  } cases[] = {
      {"no hosted service", nullptr, nullptr, false, false},
      {"a feedback host alone", nullptr, "https://feedback.example.test", false, true},
      {"a Cloud Sync backend, which takes feedback too", "https://sync.example.test", nullptr, true, true},
  };
  for (const auto& c : cases) {
    // These objects live for one pass of the loop, so the command must be called before the pass
    // ends. The service and context already exist by now; the answer follows the environment at
    // the time of the call.
    const EnvValue sync("QUENVALE_SYNC_API_BASE_URL", c.sync_base);
    const EnvValue auth("QUENVALE_SUPABASE_URL", c.sync_base ? "https://auth.example.test" : nullptr);
    const EnvValue key("QUENVALE_SUPABASE_PUBLISHABLE_KEY", c.sync_base ? "sb_publishable_test" : nullptr);
    // Cleared in every row so that a value from the developer's own shell cannot change the
    // result.
    const EnvValue anon("QUENVALE_SUPABASE_ANON_KEY", nullptr);
    const EnvValue feedback("QUENVALE_FEEDBACK_API_BASE_URL", c.feedback_base);
    const auto answer = call("get_app_version");
    ASSERT_TRUE(answer.ok) << c.name << ": " << answer.text;
    auto parsed = support::json::parse(answer.text);
    ASSERT_TRUE(parsed.ok()) << answer.text;
    const auto& info = parsed.value();
    EXPECT_EQ(info.at("cloudSyncConfigured").get<bool>(), c.cloud_sync) << c.name;
    EXPECT_EQ(info.at("feedbackConfigured").get<bool>(), c.feedback) << c.name;
    // The fixture's updater holds a signing key.
    EXPECT_TRUE(info.at("updatesConfigured").get<bool>()) << c.name;
  }
}

}  // namespace
}  // namespace quenvale::updates::testing
