// The backup commands through the dispatcher over the in-memory host: the
// dialogs' filter, proposed name, cancel and path answers, and the texts of
// the archive commands. The whole round trip in the real program is the
// desktop_backup end-to-end run.

#include "command_handlers/backup_commands.hpp"

#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace quenvale::command_handlers::testing {
namespace {

class BackupCommands : public CommandTest {};

TEST_F(BackupCommands, DialogsCarryTheFilterAndAnswerThePathOrNull) {
  EXPECT_EQ(call("choose_backup_export_path").text, "null");
  host_.script_dialog_answer({"/home/u/Backups/my backup.zip"});
  EXPECT_EQ(call("choose_backup_export_path").text, R"("/home/u/Backups/my backup.zip")");
  host_.script_dialog_answer({"/home/u/in.zip"});
  EXPECT_EQ(call("choose_backup_import_path").text, R"("/home/u/in.zip")");
  const auto requests = host_.dialog_requests();
  ASSERT_EQ(requests.size(), 3U);
  EXPECT_EQ(requests[0].kind, host::FileDialogKind::save_file);
  EXPECT_TRUE(requests[0].proposed_name.starts_with("quenvale-backup-")) << requests[0].proposed_name;
  EXPECT_TRUE(requests[0].proposed_name.ends_with(".quenvale.zip"));
  EXPECT_EQ(requests[2].kind, host::FileDialogKind::open_file);
  EXPECT_TRUE(requests[2].proposed_name.empty());
  for (const auto& r : requests) {
    ASSERT_EQ(r.filters.size(), 1U);
    EXPECT_EQ(r.filters[0].name, "Quenvale backup");
    EXPECT_EQ(r.filters[0].extensions, std::vector<std::string>{"zip"});
    EXPECT_TRUE(r.title.empty());
    EXPECT_FALSE(r.start_folder.has_value());
  }
}

TEST_F(BackupCommands, PickedPathsBecomePathTexts) {
  struct Case {
    std::string picked;
    std::string answer;
  };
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
  auto [sender, receiver] = support::make_channel<backup_commands::DialogMessage>();
  { auto gone = std::move(sender); }
  auto r = backup_commands::wait_for_dialog_path(std::move(receiver), "backup open dialog");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().outermost(), "receive backup open dialog: receiving on a closed channel");
}

TEST_F(BackupCommands, InspectAnswersTheReadersText) {
  const auto missing = folder_.path() / "none.zip";
  EXPECT_EQ(error_of("inspect_backup", R"({"inputPath":")" + missing.string() + R"("})"),
            "open backup archive " + missing.string());
  EXPECT_EQ(error_of("inspect_backup", "{}"),
            "invalid args `inputPath` for command `inspect_backup`: command inspect_backup missing required key inputPath");
}

}  // namespace
}  // namespace quenvale::command_handlers::testing
