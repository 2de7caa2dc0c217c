/*
 * Drives the in-memory FakeHost through the same calls a program makes on a host, then reads back
 * what it recorded: events, window states, dialog requests, opened addresses and the exit status.
 * The tests script the outside world first, with dialog answers, a clipboard image or a window
 * failure, and then check the answer given. Where set_inline(false) is called, work is queued and
 * stays still until run_tasks or pump_main is called, so a test can look at the state before and
 * after it runs.
 */
#include "host/fake_host.hpp"

#include <gtest/gtest.h>

namespace quenvale::host {
namespace {

TEST(FakeHost, EventsReachPagesThenListenersInOrder) {
  FakeHost host;
  std::vector<std::string> heard;
  // The id is kept so that this one listener can be removed later while the other stays
  // registered.
  const ListenerId id = host.listen("quenvale://items-changed", [&](const std::string& p) { heard.push_back(p); });
  host.listen("quenvale://sync-status-changed", [&](const std::string& p) { heard.push_back("sync " + p); });
  ASSERT_TRUE(host.emit("quenvale://items-changed", R"({"id":"a"})").ok());
  ASSERT_TRUE(host.emit("quenvale://sync-status-changed", R"({"state":"synced"})").ok());
  host.unlisten(id);
  // Nobody listens to this name any more, yet the emit succeeds and is recorded: heard stays at
  // two entries while emitted() reaches three.
  ASSERT_TRUE(host.emit("quenvale://items-changed", "[]").ok());
  // The space makes the name invalid. A refused event is not recorded either, or the count below
  // would be four.
  EXPECT_FALSE(host.emit("bad name", "null").ok());

  EXPECT_EQ(heard, (std::vector<std::string>{R"({"id":"a"})", R"(sync {"state":"synced"})"}));
  const auto events = host.emitted();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].name, "quenvale://items-changed");
  EXPECT_EQ(events[1].name, "quenvale://sync-status-changed");
  EXPECT_EQ(events[2].payload_json, "[]");
}

TEST(FakeHost, WindowsByLabel) {
  FakeHost host;
  WindowSpec quick;
  quick.label = "quick-capture";
  quick.width = 640;
  quick.height = 280;
  quick.visible = false;
  ASSERT_TRUE(host.create_window(main_window_spec()).ok());
  ASSERT_TRUE(host.create_window(quick).ok());
  // A label names one window at a time, so creating it twice is an error and not a replacement.
  EXPECT_FALSE(host.create_window(quick).ok());

  EXPECT_EQ(*host.window_visible("quick-capture"), false);
  ASSERT_TRUE(host.show_window("quick-capture").ok());
  ASSERT_TRUE(host.set_window_size("quick-capture", 640, 297.461).ok());
  EXPECT_TRUE(host.window("quick-capture")->visible);
  EXPECT_DOUBLE_EQ(host.window("quick-capture")->height, 297.461);
  EXPECT_EQ(host.show_window("settings").error().outermost(), "window settings not found");

  // The main window exists here, so this text can come only from the scripted failure and not from
  // a failed lookup.
  host.fail_window_operations("main", "window system refused");
  EXPECT_EQ(host.hide_window("main").error().outermost(), "window system refused");
}

TEST(FakeHost, CloseRequestsFollowTheHandler) {
  FakeHost host;
  ASSERT_TRUE(host.create_window(main_window_spec()).ok());
  WindowSpec other;
  other.label = "other";
  ASSERT_TRUE(host.create_window(other).ok());
  // The handler's answer decides the close: true means it dealt with the request and the window
  // stays, false lets the window be closed. Here main is hidden instead, and it calls back into
  // the host from within the handler.
  host.set_close_request_handler([&](const std::string& label) {
    if (label != "main") return false;
    EXPECT_TRUE(host.hide_window(label).ok());
    return true;
  });
  // request_close tells whether the window really went: false for main, which is only hidden, and
  // true for other, which no longer exists afterwards.
  EXPECT_FALSE(host.request_close("main"));
  EXPECT_TRUE(host.window_exists("main"));
  EXPECT_FALSE(host.window("main")->visible);
  EXPECT_TRUE(host.request_close("other"));
  EXPECT_FALSE(host.window_exists("other"));
}

TEST(FakeHost, DialogsAnswerWhatWasScriptedThenCancel) {
  FakeHost host;
  host.set_inline(false);
  // One answer of two paths is scripted for two dialogs. The first dialog uses it up, and the
  // second gets an empty list, which is how a cancelled dialog looks to the callback.
  host.script_dialog_answer({"/tmp/a.png", "/tmp/b.pdf"});
  std::vector<std::vector<std::filesystem::path>> outcomes;
  FileDialogRequest request;
  request.kind = FileDialogKind::open_files;
  request.title = "Attach files";
  host.show_file_dialog(request, [&](auto chosen) { outcomes.push_back(std::move(chosen)); });
  host.show_file_dialog(request, [&](auto chosen) { outcomes.push_back(std::move(chosen)); });
  EXPECT_TRUE(outcomes.empty());  // answers come from the task pool, not the caller
  EXPECT_EQ(host.run_tasks(), 2u);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].size(), 2u);
  EXPECT_TRUE(outcomes[1].empty());
  EXPECT_EQ(host.dialog_requests().at(0).title, "Attach files");
}

TEST(FakeHost, QueuedMainWorkRunsWhenPumped) {
  FakeHost host;
  host.set_inline(false);
  std::vector<int> order;
  host.run_on_main([&] {
    order.push_back(1);
    // Queued while the pump is already running, so it lands behind the 2 queued earlier from
    // outside. The pump goes on until nothing is left and counts this one too, giving 3.
    host.run_on_main([&] { order.push_back(3); });
  });
  host.run_on_main([&] { order.push_back(2); });
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(host.pump_main(), 3u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(FakeHost, InvocationsCarryTheWindowLabel) {
  FakeHost host;
  host.set_command_handler([&](Invocation&& inv, Responder&& r) {
    // Returning false without touching the responder says the command is unknown, and the refusal
    // is then written outside the handler.
    if (inv.command != "hide_quick_capture") return false;
    if (inv.window_label != "quick-capture") {
      r.reject("hide_quick_capture can only be called from the quick-capture window");
    } else {
      r.resolve("null");
    }
    return true;
  });
  auto from_quick = host.invoke("hide_quick_capture", "{}", "quick-capture");
  auto from_main = host.invoke("hide_quick_capture", "{}", "main");
  // Names are compared with their case, so the capital H makes this another command, and the
  // refusal repeats it as sent.
  auto unknown = host.invoke("Hide_quick_capture", "{}", "main");
  ASSERT_TRUE(from_quick->has_value() && from_main->has_value() && unknown->has_value());
  EXPECT_TRUE((*from_quick)->ok);
  EXPECT_FALSE((*from_main)->ok);
  EXPECT_EQ((*unknown)->text, "Command Hide_quick_capture not found");
}

TEST(FakeHost, TimelineShowsEventsBeforeAnswers) {
  FakeHost host;
  host.set_inline(false);
  host.set_command_handler([&](Invocation&& inv, Responder&& r) {
    // Shared ownership keeps the responder alive after the handler returns. Were it dropped here,
    // the call would be rejected at once as ended without an answer.
    auto later = std::make_shared<Responder>(std::move(r));
    // The arguments are copied into the task because inv does not outlive the handler's call.
    host.spawn_task([&host, later, args = inv.args] {
      (void)host.emit("quenvale://items-changed", args);
      later->resolve(args);
    });
    return true;
  });
  auto answer = host.invoke("capture_item_with_assets", R"({"id":"item_1"})", "quick-capture");
  // The handler has returned true, but its task is still queued, so the answer holds no value yet.
  EXPECT_FALSE(answer->has_value());
  host.run_tasks();
  ASSERT_TRUE(answer->has_value());
  // Events and answers share one record, which makes their order across the two kinds testable: a
  // page hears of the change before its own call settles.
  EXPECT_EQ(host.timeline(),
            (std::vector<std::string>{"event quenvale://items-changed", "answer capture_item_with_assets"}));
}

TEST(FakeHost, ClipboardOpenerAndProcess) {
  FakeHost host;
  EXPECT_EQ(host.read_clipboard_image().error().outermost(), "clipboard is empty");
  host.set_clipboard_image(ClipboardImage{1, 1, {0, 0, 0, 255}});
  EXPECT_EQ(host.read_clipboard_image()->width, 1u);
  EXPECT_TRUE(host.open_url("https://quenvale.app").ok());
  EXPECT_FALSE(host.open_url("file:///etc/passwd").ok());
  // Only the accepted address is recorded; the refused file address leaves no trace.
  EXPECT_EQ(host.opened_urls(), std::vector<std::string>{"https://quenvale.app"});
  host.exit(0);
  EXPECT_EQ(host.exit_status(), 0);
}

}  // namespace
}  // namespace quenvale::host
