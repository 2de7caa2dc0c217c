/*
 * Runs commands the way a page would, through the dispatcher, but against an in-memory host and a
 * store file that is new for each test. SetUp opens the store, hands it to the shared state,
 * builds the dispatch context around that state and installs the command handler on the host. From
 * then on call sends a command through the host, value_of and error_of each expect one outcome of
 * it, and stored_item_count asks the store directly, bypassing dispatch.
 */
#pragma once
// A dispatcher over the in-memory host and a real store in a temporary folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "command_handlers/app_state.hpp"
#include "core/store.hpp"
#include "desktop_app/dispatch.hpp"
#include "host/fake_host.hpp"
#include "support/json.hpp"
#include "temp_dir.hpp"

namespace quenvale::command_handlers::testing {

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Asked for here and not in a constructor, so a derived fixture's override of store_clock
    // takes effect.
    auto store = core::QuenvaleStore::open_at(folder_.path() / "data" / "quenvale.sqlite", store_clock());
    ASSERT_TRUE(store.ok()) << store.error().full();
    state_ = std::make_shared<AppState>();
    state_->hold_store(std::move(store).value());
    desktop_app::ManagedState managed;
    managed.app_state = state_;
    context_ =
        std::make_shared<const desktop_app::DispatchContext>(desktop_app::DispatchContext{host_, std::move(managed)});
    host_.set_command_handler(desktop_app::make_command_handler(context_));
  }

  // The clock of the program's store; it must outlive the fixture's store.
  virtual const support::Clock& store_clock() { return support::system_clock(); }

  // Invokes and runs queued tasks until the call is answered.
  host::FakeHost::Answer call(const std::string& command, const std::string& args = "{}",
                              const std::string& window = "main") {
    auto answer = host_.invoke(command, args, window);
    // Stops when the answer is there or no task ran, so a command that never answers fails the
    // test instead of hanging it.
    while (!answer->has_value() && host_.run_tasks() > 0) {
    }
    EXPECT_TRUE(answer->has_value()) << command << " did not answer";
    return answer->value_or(host::FakeHost::Answer{false, "<no answer>"});
  }

  // The answer's value; fails the test on an error.
  support::json::Value value_of(const std::string& command, const std::string& args = "{}") {
    const auto answer = call(command, args);
    EXPECT_TRUE(answer.ok) << command << ": " << answer.text;
    // An error's text is not JSON, so null is parsed in its place and the caller gets a null
    // value.
    auto parsed = support::json::parse(answer.ok ? answer.text : "null");
    return parsed.ok() ? std::move(parsed).value() : support::json::Value();
  }

  std::string error_of(const std::string& command, const std::string& args = "{}") {
    const auto answer = call(command, args);
    EXPECT_FALSE(answer.ok) << command << " answered " << answer.text;
    return answer.ok ? std::string("<ok>") : answer.text;
  }

  std::size_t stored_item_count() {
    std::size_t n = 0;
    for (const char* view : {"inbox", "questions", "trash"}) {
      auto items = state_->store->list_items(view, std::nullopt);
      EXPECT_TRUE(items.ok());
      if (items.ok()) n += items->size();
    }
    return n;
  }

  // Declared first and so destroyed last, after the members that can keep the store's file open.
  test_support::TempDir folder_;
  host::FakeHost host_;
  std::shared_ptr<AppState> state_;
  std::shared_ptr<const desktop_app::DispatchContext> context_;
};

}  // namespace quenvale::command_handlers::testing
