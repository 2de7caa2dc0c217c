/*
 * Runs the attachment commands by name with JSON arguments, as a caller would, and checks their
 * answers and error texts. capture_file stores an item with one attachment and gives back its
 * relative path, which the open and resolve commands then accept. The recording host shows side
 * effects, so the refusal tests can also check that no path was opened or no event sent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "command_fixture.hpp"
#include "support/base64.hpp"

namespace quenvale::command_handlers::testing {
namespace {

namespace fs = std::filesystem;
using support::json::Value;

class AttachmentCommands : public CommandTest {
 protected:
  // The doubled braces build an object with one key. A single pair around two strings would build
  // an array, as the picker test relies on.
  std::string path_args(const fs::path& p) { return support::json::dump(Value{{"path", p.string()}}); }

  // Captures an item with one file attachment and answers its relative path.
  std::string capture_file(const std::string& name) {
    // The MIME type and bytes are the same for every name, so the file name is the only thing that
    // differs between captured attachments.
    Value draft = {{"mode", "file"},
                   {"kind", "file"},
                   {"mimeType", "application/octet-stream"},
                   {"originalFilename", name},
                   {"bytesBase64", support::base64_encode(std::string_view("data"))},
                   {"width", 0},
                   {"height", 0}};
    Value args = {{"body", "with " + name}, {"source", "test"}, {"assets", Value::array({draft})}};
    const Value item = value_of("capture_item_with_assets", support::json::dump(args));
    return item["assets"][0]["relativePath"].get<std::string>();
  }
};

TEST_F(AttachmentCommands, FilesThatCannotBeAttachedAreRefusedWithoutHanging) {
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here.
  // The file type therefore has to be checked without such an open, or the test would hang.
  const fs::path fifo = folder_.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = folder_.path() / "big.bin";
  std::ofstream(big).close();
  // 25 MiB is 25 * 1024 * 1024 = 26,214,400 bytes, so this is one byte over the limit. Resizing
  // needs an existing file, which the line before creates, and avoids writing the data out.
  fs::resize_file(big, 26'214'401);

  EXPECT_EQ(error_of("prepare_capture_asset_from_file", path_args(fifo)), "only regular files can be attached");
  EXPECT_EQ(error_of("prepare_capture_asset_from_file", path_args(folder_.path())),
            "only regular files can be attached");
  EXPECT_EQ(error_of("prepare_capture_asset_from_file", path_args(big)), "attachment exceeds 25 MiB limit");
  EXPECT_EQ(stored_item_count(), 0U);
  EXPECT_TRUE(host_.emitted().empty());
}

TEST_F(AttachmentCommands, ExecutableAttachmentsAreNeverOpened) {
  // The contents are plain text in each case, so the name decides. The upper-case ending shows
  // that case is ignored.
  for (const char* name : {"Report.EXE", "run.sh", "launcher.AppImage"}) {
    const std::string relative = capture_file(name);
    EXPECT_EQ(error_of("open_item_asset", support::json::dump(Value{{"relativePath", relative}})),
              "opening executable attachments is blocked for security reasons")
        << name;
  }
  EXPECT_TRUE(host_.opened_paths().empty());

  // The counter-example: a name with two endings that is not executable opens normally. The host
  // must receive the same absolute path that the resolve command reports, which lies under the
  // data folder.
  const std::string notes = capture_file("archive.tar.gz");
  EXPECT_EQ(value_of("open_item_asset", support::json::dump(Value{{"relativePath", notes}})), Value());
  ASSERT_EQ(host_.opened_paths().size(), 1U);
  const Value resolved = value_of("resolve_item_asset_path", support::json::dump(Value{{"relativePath", notes}}));
  EXPECT_EQ(host_.opened_paths()[0].string(), resolved.get<std::string>());
  EXPECT_EQ(resolved.get<std::string>(), (folder_.path() / "data" / notes).string());
}

TEST_F(AttachmentCommands, OnlyRegisteredPathsResolve) {
  // Parent steps, an absolute path and a well-formed but unknown path all get the same answer,
  // because a path must be registered before it resolves.
  for (const char* relative : {"../../etc/passwd", "/etc/passwd", "assets/items/none.bin"}) {
    const std::string args = support::json::dump(Value{{"relativePath", relative}});
    EXPECT_EQ(error_of("resolve_item_asset_path", args), "item asset path is not registered") << relative;
    EXPECT_EQ(error_of("open_item_asset", args), "item asset path is not registered") << relative;
  }
  EXPECT_EQ(error_of("resolve_item_asset_thumbnail_path", R"({"assetId":"asset_none"})"),
            "item asset is not registered");
  EXPECT_TRUE(host_.opened_paths().empty());
}

TEST_F(AttachmentCommands, PathsWithANulByteAreRefusedNotCut) {
  // Before the check, "good.png\0.txt" read good.png and drafted it as "good.png\0.txt", text/plain.
  const fs::path good = folder_.path() / "good.png";
  // The file has to exist under the part before the NUL, otherwise a cut path would fail anyway
  // and the test would prove nothing.
  std::ofstream(good) << "png bytes";
  const std::string relative = capture_file("notes.txt");
  struct Case {
    const char* command;
    const char* key;
    std::string path;
    const char* expected;
  };
  // The explicit lengths are needed because a plain C string ends at the NUL: "\0.txt" with length
  // 5 keeps the NUL and the four characters after it.
  const Case cases[] = {
      {"prepare_capture_asset_from_file", "path", good.string() + std::string("\0.txt", 5),
       "attachment path contains a NUL byte"},
      {"prepare_capture_asset_from_file", "path", std::string("\0", 1), "attachment path contains a NUL byte"},
      {"resolve_item_asset_path", "relativePath", relative + std::string("\0x", 2),
       "item asset path contains a NUL byte"},
      {"open_item_asset", "relativePath", relative + std::string("\0", 1), "item asset path contains a NUL byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.command, support::json::dump(Value{{c.key, c.path}})), c.expected) << c.command;
  }
  EXPECT_TRUE(host_.opened_paths().empty());
  // The same paths without the NUL still work.
  EXPECT_EQ(value_of("prepare_capture_asset_from_file", path_args(good))["originalFilename"], "good.png");
}

TEST_F(AttachmentCommands, AttachingNothingIsRefused) {
  const Value item = value_of("capture_item", R"({"body":"x","source":"t"})");
  // Taken after the capture, so events sent for the new item do not count against the refused
  // attach.
  const std::size_t events = host_.emitted().size();
  EXPECT_EQ(
      error_of("attach_assets_to_item", support::json::dump(Value{{"itemId", item["id"]}, {"assets", Value::array()}})),
      "no files were selected to attach");
  EXPECT_EQ(host_.emitted().size(), events);
}

TEST_F(AttachmentCommands, ThePickerAnswersPathsInOrderOrNothing) {
  // No answer has been scripted yet, so the dialog yields nothing. That is an empty array and not
  // an error.
  EXPECT_EQ(value_of("choose_attachment_paths"), Value::array());
  host_.script_dialog_answer({"/tmp/a b.txt", "/srv/c.png"});
  EXPECT_EQ(value_of("choose_attachment_paths"), (Value{"/tmp/a b.txt", "/srv/c.png"}));
  // Both calls reached the dialog, including the one that came back empty.
  ASSERT_EQ(host_.dialog_requests().size(), 2U);
  EXPECT_EQ(host_.dialog_requests()[0].kind, host::FileDialogKind::open_files);
}

}  // namespace
}  // namespace quenvale::command_handlers::testing
