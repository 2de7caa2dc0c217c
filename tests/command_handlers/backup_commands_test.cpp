// The backup commands through the dispatcher over the in-memory host: the
// dialogs' filter, proposed name, cancel and path answers, and the texts of
// the archive commands. The whole round trip in the real program is the
// desktop_backup end-to-end run.

#include "command_handlers/backup_commands.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "backup/archive/zip_writer.hpp"
#include "command_fixture.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/sync_state.hpp"
#include "sync/services/run_coordinator.hpp"

namespace quenvale::command_handlers::testing {
namespace {

// Runs the backup commands with JSON arguments and compares their answers, error texts and emitted
// events with exact expectations. The plain fixture covers dialogs, path conversion and inspect
// errors. The archive fixture captures an item, exports, then captures a second one, so a later
// count of two means the data was left alone and one means it was replaced. The scripted host
// supplies dialog answers and collects events, and the run coordinator is shared between test and
// command state, so either side sees the other's claim on the slot.
class BackupCommands : public CommandTest {};

TEST_F(BackupCommands, DialogsCarryTheFilterAndAnswerThePathOrNull) {
  EXPECT_EQ(call("choose_backup_export_path").text, "null");
  host_.script_dialog_answer({"/home/u/Backups/my backup.zip"});
  EXPECT_EQ(call("choose_backup_export_path").text, R"("/home/u/Backups/my backup.zip")");
  host_.script_dialog_answer({"/home/u/in.zip"});
  EXPECT_EQ(call("choose_backup_import_path").text, R"("/home/u/in.zip")");
  // The unanswered first call is recorded too: index 0 is the cancelled export, 1 the answered
  // export and 2 the import.
  const auto requests = host_.dialog_requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].kind, host::FileDialogKind::save_file);
  EXPECT_TRUE(requests[0].proposed_name.starts_with("quenvale-backup-")) << requests[0].proposed_name;
  EXPECT_TRUE(requests[0].proposed_name.ends_with(".quenvale.zip"));
  EXPECT_EQ(requests[2].kind, host::FileDialogKind::open_file);
  EXPECT_TRUE(requests[2].proposed_name.empty());
  for (const auto& r : requests) {
    // An assertion rather than an expectation, because the next lines index the first filter.
    ASSERT_EQ(r.filters.size(), 1U);
    EXPECT_EQ(r.filters[0].name, "Quenvale backup");
    EXPECT_EQ(r.filters[0].extensions, std::vector<std::string>{"zip"});
    EXPECT_TRUE(r.title.empty());
    EXPECT_FALSE(r.start_folder.has_value());
  }
}

TEST_F(BackupCommands, PickedPathsBecomePathTexts) {
  // The answer column holds either the converted path or the outermost error text, so one table
  // covers both outcomes.
  struct Case {
    std::string picked;
    std::string answer;
  };
  // Percent escapes are decoded in the URL form, where `%20` becomes a space, and the `localhost`
  // host is dropped. The lone byte `\xff` is not valid UTF-8 and comes out as the three bytes of
  // U+FFFD. A URL naming another host and a relative path are errors.
  const std::vector<Case> cases = {
      {"/tmp/a b.zip", "/tmp/a b.zip"},
      {"file:///tmp/a%20b.zip", "/tmp/a b.zip"},
      {"file://localhost/tmp/x.zip", "/tmp/x.zip"},
      {"/tmp/caf\xff.zip", "/tmp/caf\xEF\xBF\xBD.zip"},
      {"file://server/share/x.zip", "resolve selected backup path: the URL names no local file"},
      {"relative.zip", "resolve selected backup path: not an absolute path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.picked);
    auto r = backup_commands::dialog_file_path_to_string(c.picked);
    EXPECT_EQ(r.ok() ? *r : r.error().outermost(), c.answer);
  }
}

TEST_F(BackupCommands, ADialogThatNeverAnswersClosesTheChannel) {
  // The sender is moved into an inner block and destroyed at its end, so the channel is already
  // closed without a message when the wait begins. The wait must then return an error instead of
  // blocking.
  auto [sender, receiver] = support::make_channel<backup_commands::DialogMessage>();
  { auto gone = std::move(sender); }
  auto r = backup_commands::wait_for_dialog_path(std::move(receiver), "backup open dialog");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "receive backup open dialog: receiving on a closed channel");
}

TEST_F(BackupCommands, InspectAnswersTheReadersText) {
  const auto missing = folder_.path() / "none.zip";
  // The path is pasted into the JSON unescaped, so the folder's path must hold no quote or
  // backslash. The same holds for the other argument strings built this way.
  EXPECT_EQ(error_of("inspect_backup", R"({"inputPath":")" + missing.string() + R"("})"),
            "open backup archive " + missing.string() + ": No such file or directory");
  EXPECT_EQ(
      error_of("inspect_backup", "{}"),
      "invalid args `inputPath` for command `inspect_backup`: command inspect_backup missing required key inputPath");
}

// The program's store stamps its changes with this clock; it outlives every store.
const support::ManualClock kBackupClock{support::SystemTime(std::chrono::seconds(1'900'000'000))};

// Over the program's real store. The import holds the run slot: refused while a run holds it, released on
// every way out, and a done import announces the new items and the
// signed-out status, in that order.
class BackupArchiveCommands : public BackupCommands {
 protected:
  // Export and rollback stamps come from this clock, so a test can rebuild the expected text from
  // it instead of matching a pattern.
  const support::Clock& store_clock() override { return kBackupClock; }

  void SetUp() override {
    BackupCommands::SetUp();
    // The command state gets the very coordinator the test holds. The base set-up has to run
    // first, since `state_` is dereferenced here.
    state_->sync_runs = runs_;
    // This item goes in before the export and the next one after it, so the archive holds one item
    // and the live store two. Swapping the steps would make a replaced store look like an
    // untouched one.
    ASSERT_TRUE(
        state_->store->capture_item_with_assets("kept in the archive", std::nullopt, std::nullopt, "test", {}).ok());
    const auto exported = call("export_backup", R"({"outputPath":")" + archive_.string() + R"("})");
    ASSERT_TRUE(exported.ok) << exported.text;
    ASSERT_TRUE(
        state_->store->capture_item_with_assets("made after the backup", std::nullopt, std::nullopt, "test", {}).ok());
    // Drops whatever the set-up emitted, so the tests can compare the full list of events with
    // what their own command sent.
    static_cast<void>(host_.take_emitted());
  }
  std::string import_args(bool confirm) const {
    return R"({"inputPath":")" + archive_.string() + R"(","confirmReplace":)" + (confirm ? "true" : "false") + "}";
  }
  // Counts the rollback copies beside the database. It starts at zero, so a nonzero count shows
  // that an import got as far as saving the old data.
  std::size_t rollbacks() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(db_.parent_path())) {
      n += e.path().filename().string().starts_with("quenvale.rollback-") ? 1 : 0;
    }
    return n;
  }

  // Must name the file the program's store has open: rollback copies are looked for in its folder,
  // and one test opens it directly to add a trigger.
  std::filesystem::path db_ = folder_.path() / "data" / "quenvale.sqlite";
  std::filesystem::path archive_ = folder_.path() / "backup.zip";
  std::shared_ptr<sync::services::SyncRunCoordinator> runs_ = std::make_shared<sync::services::SyncRunCoordinator>();
};

TEST_F(BackupArchiveCommands, RefusedWhileTheRunSlotIsHeld) {
  core::SyncStatus running;
  running.state = core::SyncUiState::syncing;
  running.message = "Cloud Sync is syncing";
  // An empty result means the claim succeeded and the test now holds the slot. The message set
  // above is what the refusal quotes in parentheses.
  ASSERT_FALSE(runs_->claim_if_idle(running).has_value());
  EXPECT_EQ(error_of("import_backup", import_args(true)),
            "wait for the current Cloud Sync run to finish before importing a backup (Cloud Sync is syncing)");
  EXPECT_EQ(runs_->current(), running) << "the run keeps its slot";
  runs_->finish();
  // Two items and no rollback copy show that the refusal came before the import touched the data.
  EXPECT_EQ(stored_item_count(), 2U);
  EXPECT_EQ(rollbacks(), 0U);
  EXPECT_TRUE(host_.take_emitted().empty());
}

TEST_F(BackupArchiveCommands, FailuresReleaseTheSlotAndEmitNothing) {
  struct Case {
    std::string args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {import_args(false), "backup import requires --confirm-replace"},
      {R"({"inputPath":")" + (folder_.path() / "none.zip").string() + R"(","confirmReplace":true})",
       "open backup archive " + (folder_.path() / "none.zip").string() + ": No such file or directory"},
      {std::string(R"({"inputPath":"a\u0000b.zip","confirmReplace":true})"), "backup path must not contain a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(error_of("import_backup", c.args), c.error);
    // Checked after each case, since a slot left claimed would turn the next case's error into the
    // refusal for a running sync.
    EXPECT_FALSE(runs_->current().has_value());
    EXPECT_TRUE(host_.take_emitted().empty());
  }
  EXPECT_EQ(stored_item_count(), 2U);
  EXPECT_EQ(rollbacks(), 0U);
}

TEST_F(BackupArchiveCommands, ADoneImportAnnouncesItemsThenTheSignedOutStatus) {
  const auto answer = call("import_backup", import_args(true));
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_FALSE(runs_->current().has_value());
  // The item captured after the export is gone, which takes the count from two to one.
  EXPECT_EQ(stored_item_count(), 1U);
  EXPECT_EQ(rollbacks(), 1U);
  const auto events = host_.take_emitted();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].name, "quenvale://items-changed");
  EXPECT_EQ(events[0].payload_json, answer.text);
  EXPECT_EQ(events[1].name, "quenvale://sync-status-changed");
  auto status = core::SyncStatus::deserialize(events[1].payload_json);
  ASSERT_TRUE(status.ok()) << events[1].payload_json;
  EXPECT_EQ(core::to_string(status->state), "signed_out");
  // Never signed in here: nothing was disconnected, and the status says what a signed-out device's does.
  EXPECT_EQ(status->message, "Sign in to enable Cloud Sync");
  EXPECT_FALSE(status->enabled);
}

// Export and import work on the program's store: its clock stamps the
// archive and the rollback copy, and it reads the imported data at once.
TEST_F(BackupArchiveCommands, ExportAndImportWorkOnTheProgramsStore) {
  const auto answer = value_of("import_backup", import_args(true));
  EXPECT_EQ(answer["summary"]["exportedAt"], support::format_rfc3339_utc(kBackupClock.now()));
  const std::filesystem::path rollback(answer["rollbackPath"].get<std::string>());
  EXPECT_EQ(rollback.parent_path(), db_.parent_path());
  // The clock's 1,900,000,000 seconds are 2030-03-17 17:46:40 UTC, so the name starts with
  // `quenvale.rollback-20300317-174640-`. What follows the last dash is left open.
  EXPECT_TRUE(rollback.filename().string().starts_with("quenvale.rollback-" +
                                                       support::format_utc(kBackupClock.now(), "%Y%m%d-%H%M%S") + "-"))
      << rollback;
  // Reads through the store handle that was open before the import, without reopening it.
  const auto items = state_->store->list_items("inbox", std::nullopt);
  ASSERT_TRUE(items.ok()) << items.error().full();
  ASSERT_EQ(items->size(), 1U);
  EXPECT_EQ(items->front().body, "kept in the archive");
  EXPECT_TRUE(state_->store->sync_state()->paused);
}

// The data is replaced once the import is done: a status read that fails
// afterwards costs only the status event.
TEST_F(BackupArchiveCommands, AFailedStatusReadAfterADoneImportStillAnnouncesTheData) {
  {
    auto raw = core::sqlite::Connection::open(db_);
    ASSERT_TRUE(raw.ok()) << raw.error().full();
    // The import's reset of the sync state leaves a row that no status read can map.
    auto made = raw->execute(
        "create trigger unreadable_status after insert on sync_state when new.key = 'state' begin "
        "insert or replace into sync_state (key, value) values ('unreadable', x'01'); end");
    ASSERT_TRUE(made.ok()) << made.error().full();
  }
  const auto answer = call("import_backup", import_args(true));
  ASSERT_TRUE(answer.ok) << answer.text;
  EXPECT_TRUE(answer.text.find("\"rollbackPath\"") != std::string::npos) << answer.text;
  EXPECT_FALSE(runs_->current().has_value());
  const auto events = host_.take_emitted();
  // A normal import emits two events; here the status event is missing while the answer still
  // succeeds.
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].name, "quenvale://items-changed");
  EXPECT_EQ(events[0].payload_json, answer.text);
}

// The one line the page shows names the step and ends in its cause.
TEST_F(BackupArchiveCommands, AnswersEndInTheCause) {
  const auto picture = folder_.path() / "holiday.png";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a command reads it.
  std::ofstream(picture, std::ios::binary) << "\x89PNG\r\n\x1a\n not an archive at all";
  // An existing folder as the output path lets the export run up to its last step, where a file
  // cannot take the folder's place.
  const auto taken = folder_.path() / "a-folder";
  std::filesystem::create_directories(taken);
  struct Case {
    std::string command;
    std::string args;
    std::string starts;
    std::string ends;
  };
  const std::vector<Case> cases = {
      {"inspect_backup", R"({"inputPath":")" + picture.string() + R"("})", "open backup zip: ", ""},
      {"export_backup", R"({"outputPath":")" + taken.string() + R"("})",
       "finalize backup archive to " + taken.string() + ": ", "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto text = error_of(c.command, c.args);
    // The size check demands some text after the prefix, so an answer that names the step without
    // a cause fails.
    EXPECT_TRUE(text.starts_with(c.starts) && text.size() > c.starts.size()) << text;
    EXPECT_TRUE(text.ends_with(c.ends)) << text;
  }
}

// The answer carries the kind of its cause beside the text, which the page
// words the failure by.
TEST_F(BackupArchiveCommands, AFailureAnswersTheKindOfItsCause) {
  const auto picture = folder_.path() / "holiday.png";
  std::ofstream(picture, std::ios::binary) << "\x89PNG\r\n\x1a\n not an archive at all";
  const auto notes = folder_.path() / "notes.zip";
  {
    support::UniqueFd fd(::open(notes.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    // A well-formed ZIP without the backup's entries passes the format check and fails on a
    // missing entry, which keeps that kind apart from `not_a_zip_archive`. The descriptor moves
    // into the writer.
    auto writer = backup::archive::zip::ZipWriter::create(std::move(fd), backup::archive::zip::DosTime{});
    ASSERT_TRUE(writer.ok()) << writer.error().full();
    ASSERT_TRUE(writer->start_entry("notes.txt").ok());
    ASSERT_TRUE(writer->write(std::string_view("a plain ZIP, no backup")).ok());
    // A ZIP ends in its central directory, so the writer must finish before the file can be read
    // as an archive.
    ASSERT_TRUE(writer->finish().ok());
  }
  const auto taken = folder_.path() / "a-folder";
  std::filesystem::create_directories(taken);
  const struct {
    std::string command;
    std::string args;
    support::ErrorKind kind;
  } cases[] = {
      {"inspect_backup", R"({"inputPath":")" + (folder_.path() / "none.zip").string() + R"("})",
       support::ErrorKind::not_found},
      {"inspect_backup", R"({"inputPath":")" + picture.string() + R"("})", support::ErrorKind::not_a_zip_archive},
      {"inspect_backup", R"({"inputPath":")" + notes.string() + R"("})", support::ErrorKind::entry_missing},
      {"import_backup", R"({"inputPath":")" + notes.string() + R"(","confirmReplace":true})",
       support::ErrorKind::entry_missing},
      {"export_backup", R"({"outputPath":")" + taken.string() + R"("})", support::ErrorKind::io},
      {"inspect_backup", "{}", support::ErrorKind::other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    const auto answer = call(c.command, c.args);
    ASSERT_FALSE(answer.ok) << answer.text;
    // Compares the names of the kinds, so a mismatch prints words.
    EXPECT_EQ(support::error_kind_name(answer.kind), support::error_kind_name(c.kind)) << answer.text;
  }
}

TEST_F(BackupArchiveCommands, RefuseANulInAPath) {
  // Import is left out here because its NUL case stands in the table of failures that release the
  // slot.
  for (const char* command : {"export_backup", "inspect_backup"}) {
    SCOPED_TRACE(command);
    // Export names its path `outputPath` and inspect `inputPath`. The conversion to `std::string`
    // makes this compare characters, not pointers.
    const std::string key = std::string(command) == "export_backup" ? "outputPath" : "inputPath";
    EXPECT_EQ(error_of(command, R"({")" + key + R"(":"/tmp/a\u0000.zip"})"), "backup path must not contain a NUL byte");
  }
}

}  // namespace
}  // namespace quenvale::command_handlers::testing
