// The shared answers of tests/data/commands/host_answers.json: a scripted
// session of Spaces, captures, edits, list pages and searches, with what the
// program answers to each request. The browser suite's stand-in host answers
// the same requests and is checked against the same file
// (frontend/test/fakeHostAnswers.test.ts), so the two cannot drift apart.
// A refused step carries the refusal's text and kind; its "refusal" names it
// for the stand-in host, which refuses with the recorded text and kind (and
// "quoting" is the argument the text quotes, which the stand-in fills in).
// QV_UPDATE_GOLDEN=1 rewrites the answers from this run, keeping the names.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "command_handlers/app_state.hpp"
#include "core/store.hpp"
#include "desktop_app/dispatch.hpp"
#include "host/fake_host.hpp"
#include "support/result.hpp"
#include "support/time.hpp"
#include "sync/services/run_coordinator.hpp"
#include "temp_dir.hpp"
#include "transcript_names.hpp"
#include "updates/app_updates.hpp"

namespace quenvale::command_handlers::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

const std::string kDataDir = QUENVALE_TEST_DATA_DIR;

// The request's arguments as sent: ids for their placeholders, "@next" for
// the previous answer's page cursor and "@data/" for the test data folder.
std::string expand(const TranscriptNames& names, const Json& args, const Json& previous) {
  Json expanded = Json::parse(names.expand(args.dump()));
  for (auto& entry : expanded.items()) {
    if (entry.value() == "@next") entry.value() = previous.value("next", Json());
    if (entry.value().is_string() && entry.value().get<std::string>().starts_with("@data/")) {
      entry.value() = kDataDir + entry.value().get<std::string>().substr(5);
    }
  }
  return expanded.dump();
}

TEST(HostAnswers, TheScriptedSessionAnswersAsRecorded) {
  const fs::path path = QUENVALE_TEST_DATA_DIR "/commands/host_answers.json";
  std::ifstream in(path);
  const Json recorded = Json::parse(in);
  ASSERT_FALSE(recorded["steps"].empty());

  // One second passes before each request, so every change has a time of its own.
  test_support::TempDir folder;
  support::ManualClock clock(
      support::SystemTime(std::chrono::sys_days{std::chrono::March / 2 / 2026} + std::chrono::hours(9)));
  auto store = core::QuenvaleStore::open_at(folder.path() / "data" / "quenvale.sqlite", clock);
  ASSERT_TRUE(store.ok()) << store.error().full();
  auto state = std::make_shared<AppState>();
  state->hold_store(std::move(store).value());
  state->sync_runs = std::make_shared<sync::services::SyncRunCoordinator>();
  host::FakeHost host;
  desktop_app::ManagedState managed;
  managed.app_state = state;
  // The updater points at a closed port on this machine, and no update is pending.
  updates::UpdaterSettings updater;
  updater.current_version = "0.3.0";
  managed.updates = std::make_shared<app_updates::UpdateService>("http://127.0.0.1:9", updater);
  const auto context =
      std::make_shared<const desktop_app::DispatchContext>(desktop_app::DispatchContext{host, std::move(managed)});
  host.set_command_handler(desktop_app::make_command_handler(context));

  TranscriptNames names;
  Json previous;
  Json steps = Json::array();
  for (const auto& step : recorded["steps"]) {
    clock.advance(std::chrono::seconds(1));
    const std::string command = step["cmd"].get<std::string>();
    auto pending = host.invoke(command, expand(names, step["args"], previous), "main");
    while (!pending->has_value() && host.run_tasks() > 0) {
    }
    ASSERT_TRUE(pending->has_value()) << command << " did not answer";
    const auto& answer = pending->value();
    Json done = {{"cmd", step["cmd"]}, {"args", step["args"]}};
    for (const char* label : {"refusal", "quoting"}) {
      if (step.contains(label)) done[label] = step[label];
    }
    if (answer.ok) {
      previous = Json::parse(answer.text);
      done["answer"] = Json::parse(names.normalise(answer.text));
    } else {
      previous = Json();
      done["error"] = names.normalise(answer.text);
      done["kind"] = support::error_kind_name(answer.kind);
    }
    steps.push_back(std::move(done));
  }

  if (std::getenv("QV_UPDATE_GOLDEN") != nullptr) {
    std::ofstream out(path);
    out << "{\n  \"steps\": [\n";
    for (std::size_t i = 0; i < steps.size(); ++i) {
      out << "    " << steps[i].dump() << (i + 1 < steps.size() ? ",\n" : "\n");
    }
    out << "  ]\n}\n";
  }
  ASSERT_EQ(steps.size(), recorded["steps"].size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].dump(), recorded["steps"][i].dump()) << "step " << i + 1;
  }
}

}  // namespace
}  // namespace quenvale::command_handlers::testing
