/*
 * Checks the path a command takes from its name and argument text to its one answer: lookup in the
 * command table, the size cap, parsing, reading the keys, and running in the call, as a host task
 * or on the read lane. Most tests go through the fixture's host. Those that care about timing or
 * threads build a Responder themselves and hand it to dispatch_command or run_command, so they see
 * the moment an answer is given. Refusals are matched by their text, often followed by a check
 * that nothing was stored or emitted. The memory test works in a forked child with a store of its
 * own.
 */
#include "desktop_app/dispatch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

#include "command_fixture.hpp"
#include "command_handlers/command_support.hpp"
#include "commands/application/capture_service.hpp"
#include "memory_probe.hpp"

namespace quenvale::command_handlers::testing {
namespace {

using desktop_app::CommandEntry;
using desktop_app::CommandMode;

// Gathers the table into sets and compares them whole, so moving a command into or out of the task
// or read mode fails here until the expected set is changed too. Commands of neither mode are not
// listed.
TEST(CommandTable, HoldsTheProgramsCommands) {
  const auto table = desktop_app::command_table();
  std::set<std::string_view> names;
  std::set<std::string_view> tasks;
  std::set<std::string_view> reads;
  for (const auto& entry : table) {
    names.insert(entry.name);
    if (entry.mode == CommandMode::task) tasks.insert(entry.name);
    if (entry.mode == CommandMode::read) reads.insert(entry.name);
    // Both bounds are reached: list_items has 10 characters and
    // prepare_capture_asset_from_file_bytes has 37. A shorter or longer name needs the bounds
    // moved.
    EXPECT_GE(entry.name.size(), 10U) << entry.name;
    EXPECT_LE(entry.name.size(), 37U) << entry.name;
    // The handler must read exactly the keys the table names.
    ASSERT_NE(entry.invoke, nullptr) << entry.name;
    EXPECT_EQ(entry.handler_json_arguments, entry.key_count) << entry.name;
  }
  // A set drops duplicates, so a repeated name makes it smaller than the table.
  EXPECT_EQ(names.size(), table.size()) << "a name stands twice in the table";
  // Long work runs on the pool, never on the command thread that orders the page's calls.
  EXPECT_EQ(tasks, (std::set<std::string_view>{"search_items",
                                               "capture_item_with_assets",
                                               "attach_assets_to_item",
                                               "detach_item_asset",
                                               "prepare_capture_asset",
                                               "prepare_capture_asset_from_file",
                                               "prepare_capture_asset_from_file_bytes",
                                               "choose_attachment_paths",
                                               "open_item_asset",
                                               "resolve_item_asset_thumbnail_path",
                                               "export_backup",
                                               "inspect_backup",
                                               "import_backup",
                                               "choose_backup_export_path",
                                               "choose_backup_import_path",
                                               "configure_quick_capture_shortcut",
                                               "check_for_update",
                                               "install_update",
                                               "submit_feedback",
                                               "get_insights"}));
  // These are the commands that leave the calling thread for the read lane; the lane test below
  // depends on list_items being one of them.
  EXPECT_EQ(reads, (std::set<std::string_view>{"list_items", "list_items_page", "list_items_page_before", "count_items",
                                               "get_next_item"}));
}

class Dispatch : public CommandTest {};

// Lookup is exact: a change of case, a trailing space, a shorter or longer name and the empty name
// all miss. The arguments would suit list_items, so the error can come from the name alone.
TEST_F(Dispatch, UnknownNamesAreNotFoundAndRunNothing) {
  for (const char* name : {"list_Items", "List_items", "list_items ", "list_item", "", "list_items_now"}) {
    EXPECT_EQ(error_of(name, R"({"view":"inbox"})"), fmt::format("Command {} not found", name));
  }
  EXPECT_TRUE(host_.emitted().empty());
}

TEST_F(Dispatch, ArgumentErrorsNameTheFirstBadKey) {
  // One more than the largest signed 64-bit integer, 9223372036854775807. It is still read as an
  // integer, so the refusal speaks of an invalid value, whereas 2.0 for a width is an invalid
  // type.
  const std::string big = "9223372036854775808";
  // With two bad keys, as in itemId 5 and body 7, the error names itemId. An array in place of the
  // object counts as having no keys, so the first required key is reported missing. An error
  // inside a nested value, such as a draft without width, is reported under the outer key.
  struct Case {
    const char* command;
    std::string args;
    std::string error;
  } cases[] = {
      {"delete_item", "{}",
       "invalid args `itemId` for command `delete_item`: command delete_item missing required key itemId"},
      {"delete_item", R"({"itemId":null})",
       "invalid args `itemId` for command `delete_item`: invalid type: null, expected a string"},
      {"list_items", "[]",
       "invalid args `view` for command `list_items`: command list_items missing required key view"},
      {"update_item_body", R"({"itemId":5,"body":7})",
       "invalid args `itemId` for command `update_item_body`: invalid type: integer `5`, expected a string"},
      {"set_item_starred", R"({"itemId":"x","starred":null})",
       "invalid args `starred` for command `set_item_starred`: invalid type: null, expected a boolean"},
      {"reorder_items", R"({"queueId":"inbox","itemIds":"a"})",
       "invalid args `itemIds` for command `reorder_items`: invalid type: string \"a\", expected a sequence"},
      {"prepare_capture_asset_from_paste", R"({"bytesBase64":"","mimeType":"image/png","width":2.0,"height":1})",
       "invalid args `width` for command `prepare_capture_asset_from_paste`: invalid type: floating point `2.0`, "
       "expected i64"},
      {"prepare_capture_asset_from_paste",
       R"({"bytesBase64":"","mimeType":"image/png","width":1,"height":)" + big + "}",
       "invalid args `height` for command `prepare_capture_asset_from_paste`: invalid value: integer `" + big +
           "`, expected i64"},
      {"search_items", R"({"query":"a","limit":-1})",
       "invalid args `limit` for command `search_items`: invalid value: integer `-1`, expected u64"},
      {"search_items", R"({"query":"a","limit":2.5})",
       "invalid args `limit` for command `search_items`: invalid type: floating point `2.5`, expected u64"},
      {"capture_item_with_assets",
       R"({"body":"b","source":"s","assets":[{"mode":"file","kind":"file","mimeType":"text/plain","bytesBase64":"aGk=","height":0}]})",
       "invalid args `assets` for command `capture_item_with_assets`: missing field `width`"},
      {"set_capture_preferences", R"({"preferences":{"lastSpaceId":null}})",
       "invalid args `preferences` for command `set_capture_preferences`: missing field `defaultMode`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command << " " << c.args;
  EXPECT_EQ(stored_item_count(), 0U);
  EXPECT_TRUE(host_.emitted().empty());
}

// Broken text must fail as a whole before any key is looked up, so these errors name the command
// but no argument key. The explicit length of 18 keeps the zero byte in the string: the object
// takes 16 characters and the zero byte is reported at column 17.
TEST_F(Dispatch, ArgumentTextThatDoesNotParseIsRefused) {
  // Read as "no arguments", these would list the Inbox or run with every default.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"view":"inbox")",
       "invalid args for command `list_items`: syntax error while parsing object - unexpected "
       "end of input; expected '}' at line 1 column 16"},
      {R"({"view":"inbox","view":"trash"})", "invalid args for command `list_items`: duplicate field `view`"},
      {std::string("{\"view\":\"inbox\"}\0x", 18),
       "invalid args for command `list_items`: trailing characters at line 1 column 17"},
  };
  for (const auto& [args, error] : cases) EXPECT_EQ(error_of("list_items", args), error) << args;
  // A command that can be called with an empty object still has its argument text parsed.
  EXPECT_EQ(error_of("get_capture_preferences", "{"),
            "invalid args for command `get_capture_preferences`: syntax error while parsing object key - unexpected "
            "end of input; expected string literal at line 1 column 2");
  EXPECT_TRUE(host_.emitted().empty());
}

// A page log line is cut to 16 KiB when written: far larger arguments are
// refused before the command thread reads them, just over the bound included.
TEST_F(Dispatch, PageLogArgumentsAreBoundedBeforeTheyAreRead) {
  const auto args = [](std::size_t message_bytes) {
    return R"({"level":"info","message":")" + std::string(message_bytes, 'x') + R"("})";
  };
  // Everything in the text except the message. Subtracting it makes the whole text exactly 262144
  // bytes, which is accepted, and then 262145, which is refused. The bound covers the full
  // argument text, not the message alone.
  const std::size_t overhead = args(0).size();
  EXPECT_EQ(value_of("record_renderer_log", args(262144 - overhead)), support::json::Value());
  EXPECT_EQ(error_of("record_renderer_log", args(262145 - overhead)),
            "arguments of record_renderer_log are 262145 bytes: at most 262144 are taken");
  // Not even read: text that would not parse gets the same refusal.
  EXPECT_EQ(error_of("record_renderer_log", std::string(10u << 20, '{')),
            "arguments of record_renderer_log are 10485760 bytes: at most 262144 are taken");
}

// Every command has a cap: a modest one unless its content needs more. Content
// just past its own limit still reaches the check that names that limit.
TEST_F(Dispatch, EveryCommandsArgumentsAreCappedAboveTheirContentsLimit) {
  const std::string padding(desktop_app::kDefaultArgsBytes, 'p');
  // The padding alone is as long as the default cap; the 10 bytes before it and the 2 after it
  // push the text over. The unused key does not matter, because the size is checked first.
  EXPECT_EQ(error_of("list_spaces", R"({"extra":")" + padding + R"("})"),
            fmt::format("arguments of list_spaces are {} bytes: at most 65536 are taken", padding.size() + 12));
  EXPECT_EQ(desktop_app::max_args_bytes_of("no_such_command"), desktop_app::kDefaultArgsBytes);
  // A floor for the whole table: an entry given a smaller cap than 64 KiB fails here.
  for (const auto& entry : desktop_app::command_table()) EXPECT_GE(entry.max_args_bytes, 64U * 1024) << entry.name;

  // A body of quotes one byte past the store's limit, each escaped as two bytes.
  const std::string body = support::json::dump(support::json::Value(std::string(core::kMaxItemBodyBytes + 1, '"')));
  EXPECT_EQ(error_of("capture_item", R"({"body":)" + body + R"(,"source":"s"})"), core::kItemBodyTooLong);
  // No item has this id, yet the answer is about the length, so the body is measured before the
  // item is looked up.
  EXPECT_EQ(error_of("update_item_body", R"({"itemId":"item_x","body":)" + body + "}"), core::kItemBodyTooLong);
  // One attachment's Base64 text one group past 25 MiB.
  namespace capture = commands::application::capture_service;
  // Base64 grows in groups of four characters, so four more is the smallest whole step past the
  // limit.
  const std::string base64(capture::kMaxAttachmentBase64Length + 4, 'Q');
  EXPECT_EQ(
      error_of("prepare_capture_asset_from_file_bytes", R"({"bytesBase64":")" + base64 + R"(","filename":"a.bin"})"),
      capture::kAttachmentTooLarge);
  EXPECT_EQ(stored_item_count(), 0U);
}

// A missing key and an explicit null mean the same for an optional argument, and a key the command
// does not use is ignored.
TEST_F(Dispatch, OptionalArgumentsAcceptAbsenceNullAndExtraKeys) {
  EXPECT_EQ(value_of("list_items", R"({"view":"inbox"})"), support::json::Value::array());
  EXPECT_EQ(value_of("list_items", R"({"view":"inbox","spaceId":null,"limit":5})"), support::json::Value::array());
  EXPECT_EQ(value_of("search_items", R"({"query":"x","limit":null})"),
            support::json::parse(R"({"items":[],"cut":"none"})").value());
  EXPECT_EQ(error_of("list_items", R"({"view":"Inbox"})"), "unknown queue id: Inbox");
  // Both the view and the Space are wrong here, and the Space is reported, so it is checked before
  // the view.
  EXPECT_EQ(error_of("list_items", R"({"view":"Inbox","spaceId":"space_nope"})"), "space not found");
}

// The first draft is good and the second is not, so an empty store shows that drafts are not
// stored one by one as they are decoded. In the raw string the backslash and n are a JSON escape;
// after parsing they are one newline byte, reported as symbol 10 at offset 2.
TEST_F(Dispatch, ADraftRefusedForItsBytesStoresNothing) {
  const std::string valid =
      R"({"mode":"file","kind":"file","mimeType":"text/plain","originalFilename":"a.txt","bytesBase64":"aGk=","width":0,"height":0})";
  const std::string args =
      R"({"body":"b","source":"s","assets":[)" + valid +
      R"(,{"mode":"file","kind":"file","mimeType":"text/plain","bytesBase64":"aG\nk=","width":0,"height":0}]})";
  EXPECT_EQ(error_of("capture_item_with_assets", args), "decode capture asset bytes: Invalid symbol 10, offset 2.");
  // This draft's Base64 lacks its padding, but the queue is what gets reported, so the queue id is
  // checked before the bytes are decoded.
  const std::string bad_queue =
      R"({"body":"b","queueId":"later","source":"s","assets":[{"mode":"file","kind":"file","mimeType":"text/plain","bytesBase64":"aGk","width":0,"height":0}]})";
  EXPECT_EQ(error_of("capture_item_with_assets", bad_queue), "unknown queue id: later");
  // A draft's filename may be left out, as the second draft above does, but an explicit null is
  // refused while the arguments are read.
  const std::string null_name =
      R"({"body":"b","source":"s","assets":[{"mode":"file","kind":"file","mimeType":"text/plain","originalFilename":null,"bytesBase64":"aGk=","width":0,"height":0}]})";
  EXPECT_NE(error_of("capture_item_with_assets", null_name).find("invalid args `assets`"), std::string::npos);
  EXPECT_EQ(stored_item_count(), 0U);
  EXPECT_TRUE(host_.emitted().empty());
}

TEST_F(Dispatch, TaskCommandsReturnAtOnceAndAnswerFromTheTask) {
  // Tasks now wait in the host's queue until run_tasks. The answer is still empty after invoke,
  // although the limit is bad, which shows that a task command's arguments are read inside the
  // task and not on the calling thread.
  host_.set_inline(false);
  auto answer = host_.invoke("search_items", R"({"query":"a","limit":-1})", "main");
  EXPECT_FALSE(answer->has_value());
  EXPECT_EQ(host_.run_tasks(), 1U);
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ((*answer)->text,
            "invalid args `limit` for command `search_items`: invalid value: integer `-1`, expected u64");
}

// The listener and the responder append to one vector, which records their order. The command is
// neither a task nor a read, so both have run when dispatch_command returns and no waiting is
// needed. A page that gets the answer can thus rely on the event having gone out.
TEST_F(Dispatch, EventComesBeforeTheAnswer) {
  std::vector<std::string> order;
  host_.listen(std::string(kItemsChangedEvent), [&](const std::string&) { order.emplace_back("event"); });
  host::Responder responder(
      "capture_item", [&](bool ok, std::string, support::ErrorKind) { order.emplace_back(ok ? "answer" : "error"); });
  EXPECT_TRUE(desktop_app::dispatch_command(
      *context_, host::Invocation{"capture_item", R"({"body":"hi","source":"t"})", "quick-capture"},
      std::move(responder)));
  EXPECT_EQ(order, (std::vector<std::string>{"event", "answer"}));
  ASSERT_EQ(host_.emitted().size(), 1U);
}

// A list that is still answering holds the read lane; a capture made
// meanwhile answers at once, on the delivering thread, and the list answers
// the snapshot it read.
TEST_F(Dispatch, ACaptureAnswersWhileAListIsInProgress) {
  ASSERT_EQ(desktop_app::find_command("list_items")->mode, CommandMode::read);
  // Shares the fixture's state and store but adds a read lane, so reads run on another thread
  // while this one goes on.
  const desktop_app::DispatchContext lanes{host_, context_->managed, desktop_app::make_read_lane()};
  std::promise<void> list_started;
  std::promise<void> release_list;
  std::promise<std::string> list_answer;
  // Shared, so that the responder's lambda can hold its own copy of the future and block on it.
  auto released = release_list.get_future().share();
  host::Responder list_responder("list_items", [&, released](bool, std::string text, support::ErrorKind) {
    list_started.set_value();
    released.wait();
    list_answer.set_value(std::move(text));
  });
  EXPECT_TRUE(desktop_app::dispatch_command(lanes, host::Invocation{"list_items", R"({"view":"inbox"})", "main"},
                                            std::move(list_responder)));
  // The responder is called once the list has its result, so after this wait the snapshot is
  // already read. Without it the capture could come first and the list would rightly contain the
  // new item.
  list_started.get_future().wait();

  // Written and read without a lock, which is correct only because the capture answers on this
  // thread before dispatch_command returns. The check below therefore does not wait either.
  std::optional<std::string> captured;
  host::Responder capture_responder("capture_item", [&](bool ok, std::string text, support::ErrorKind) {
    captured = ok ? std::move(text) : "error: " + text;
  });
  EXPECT_TRUE(desktop_app::dispatch_command(
      lanes, host::Invocation{"capture_item", R"({"body":"while listing","source":"t"})", "quick-capture"},
      std::move(capture_responder)));
  ASSERT_TRUE(captured.has_value());
  EXPECT_NE(captured->find("while listing"), std::string::npos) << *captured;

  release_list.set_value();
  // The item is stored by now, but the list answers the empty result it read before the capture.
  // The second list, queued behind it, finds the item.
  EXPECT_EQ(list_answer.get_future().get(), "[]");
  std::promise<std::string> next_list;
  host::Responder next_responder(
      "list_items", [&](bool, std::string text, support::ErrorKind) { next_list.set_value(std::move(text)); });
  desktop_app::dispatch_command(lanes, host::Invocation{"list_items", R"({"view":"inbox"})", "main"},
                                std::move(next_responder));
  EXPECT_NE(next_list.get_future().get().find("while listing"), std::string::npos);
}

void throwing_invoker(const desktop_app::DispatchContext&, const CommandEntry&, host::Invocation&,
                      host::Responder& responder) {
  responder.resolve("1");  // a handler that answered and then failed must not answer twice
  throw std::runtime_error("kaboom");
}

void throwing_before_answer(const desktop_app::DispatchContext&, const CommandEntry&, host::Invocation&,
                            host::Responder&) {
  throw std::runtime_error("kaboom");
}

// Tries both ways of failing, after and before an answer, in each of the three modes. The entry is
// made by hand and passed to run_command, so no failing command has to stand in the real table.
TEST_F(Dispatch, AThrowingHandlerAnswersExactlyOnce) {
  const desktop_app::DispatchContext lanes{host_, context_->managed, desktop_app::make_read_lane()};
  for (const auto mode : {CommandMode::in_call, CommandMode::task, CommandMode::read}) {
    for (const auto invoker : {&throwing_invoker, &throwing_before_answer}) {
      CommandEntry entry;
      entry.name = "explode_now";
      entry.mode = mode;
      entry.invoke = invoker;
      std::vector<std::string> answers;
      std::promise<void> answered;
      host::Responder responder("explode_now", [&](bool, std::string text, support::ErrorKind) {
        answers.push_back(std::move(text));
        // A second answer would throw here, because a promise can be set just once.
        answered.set_value();
      });
      desktop_app::run_command(lanes, entry, host::Invocation{"explode_now", "{}", "main"}, std::move(responder));
      // A read answers from the lane's thread, so the test has to wait. Nothing calls run_tasks
      // here: with a host that queues its tasks, the task mode would hang at this point.
      answered.get_future().wait();
      ASSERT_EQ(answers.size(), 1U);
      // An answer already given stands and the later exception changes nothing; without one, the
      // exception's text becomes the error.
      EXPECT_EQ(answers[0], invoker == &throwing_invoker ? "1" : "Command explode_now failed: kaboom");
    }
  }
}

// Three drafts at the 25 MiB limit captured through the dispatcher: each
// Base64 text is held once in the parsed arguments and moved from there to
// the store, never copied. The peak is the parse's: the texts read so far,
// the lexer's growing buffer of the last and that text's place in the tree.
// Run in a child whose peak is reset before the call.
TEST(DispatchMemory, LargeDraftsAreMovedOutOfTheArguments) {
  if (test_support::kAddressSanitizer) GTEST_SKIP() << "peak memory is not the code's own under AddressSanitizer";
  namespace capture = commands::application::capture_service;
  // Made before the fork and removed by the parent alone, since the child leaves through _exit,
  // which runs no destructors.
  test_support::TempDir folder;
  // 25 MiB exactly: whole groups of three bytes, and one byte padded.
  const std::string text = std::string(capture::kMaxAttachmentBase64Length - 4, 'Q') + "QQ==";
  std::string args = R"({"body":"","source":"test","assets":[)";
  for (int i = 0; i < 3; ++i) {
    args += fmt::format(
        R"({}{{"mode":"file","kind":"file","mimeType":"application/octet-stream","originalFilename":"f{}.bin","bytesBase64":"{}","width":0,"height":0}})",
        i == 0 ? "" : ",", i, text);
  }
  args += "]}";
  const long text_kib = static_cast<long>(text.size() / 1024);
  // Five texts' worth and a fixed amount; a copy of the drafts beside the tree is a sixth.
  const long bound_kib = 5 * text_kib + 16L * 1024;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Opened after the fork, because an SQLite connection must not be carried from a parent into
    // its child. The child reports through exit codes instead of test macros, whose failures would
    // stay in its own copy of the test state.
    auto store = core::QuenvaleStore::open_at(folder.path() / "data" / "quenvale.sqlite");
    if (!store.ok()) ::_exit(3);
    auto state = std::make_shared<AppState>();
    state->hold_store(std::move(store).value());
    host::FakeHost host;
    desktop_app::ManagedState managed;
    managed.app_state = state;
    const desktop_app::DispatchContext context{host, std::move(managed)};
    std::optional<bool> answered_ok;
    std::string answer;
    // The arguments are built before the measurement starts and moved into the call, so the growth
    // is what dispatching and storing add on top of them.
    const long growth = test_support::peak_growth_kib([&] {
      desktop_app::dispatch_command(
          context, host::Invocation{"capture_item_with_assets", std::move(args), "main"},
          host::Responder("capture_item_with_assets", [&](bool ok, std::string reply, support::ErrorKind) {
            answered_ok = ok;
            answer = std::move(reply);
          }));
    });
    std::fprintf(stderr, "capturing three 25 MiB drafts grew the peak by %ld KiB (bound %ld KiB)\n", growth, bound_kib);
    // Also true when no answer came at all, since an empty optional differs from true.
    if (answered_ok != true) {
      std::fprintf(stderr, "the capture answered: %s\n", answer.c_str());
      ::_exit(1);
    }
    ::_exit(growth >= 0 && growth < bound_kib ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False if a signal ended the child, for example when the system ran out of memory; the exit
  // code would then mean nothing.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the capture failed; 2: memory grew past the bound; 3: no store";
}

TEST(BlockingStep, ContainsAnEscapingFailure) {
  // The return type is spelled out because a lambda that only throws would otherwise return void,
  // and the step has to yield a value type.
  auto outcome = run_blocking_step([]() -> int { throw std::runtime_error("disk on fire"); });
  EXPECT_FALSE(outcome.completed());
  EXPECT_EQ(outcome.failure, "blocking task failed: disk on fire");
  // Builds an outcome with no value and the same failure text, in the Result form that
  // reply_from_step takes. The formatter is given nothing to format, and the reply is the
  // command's prefix followed by the failure.
  auto reply = reply_from_step(BlockingOutcome<support::Result<int>>{std::nullopt, outcome.failure},
                               "Search failed: ", "test", [](int) { return std::string(); });
  EXPECT_EQ(reply.text, "Search failed: blocking task failed: disk on fire");
}

}  // namespace
}  // namespace quenvale::command_handlers::testing
