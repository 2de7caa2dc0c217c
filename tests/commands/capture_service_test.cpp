/*
 * Tests how attachments become capture drafts and how a capture stores or refuses them, covering
 * type guesses, blocked extensions, size limits, strict Base64 and memory use. The early tests
 * call the prepare and decode functions alone; the later ones open a real store in a temporary
 * folder and pass draft lists through capture_item_with_assets_command. A draft carries either
 * Base64 text or a reference to content staged on disk beforehand, and both forms are tried.
 * Expected errors are mostly compared in full, so a changed wording or order of checks shows up
 * here.
 */
#include "commands/application/capture_service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "core/store.hpp"
#include "support/base64.hpp"
#include "support/image/image.hpp"
#include "temp_dir.hpp"

namespace quenvale::commands::application::capture_service {
namespace {

// AddressSanitizer keeps freed memory in quarantine, so a peak measured under it says nothing of the code.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang answers through __has_feature, GCC through the macro tested above. The test is nested
// because a preprocessor without __has_feature could not parse the call inside the same condition.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
// A compiler that offers neither sign counts as running without the sanitizer, so the memory test
// is not skipped for it.
constexpr bool kAddressSanitizer = false;
#endif

namespace fs = std::filesystem;

// A file of `size` bytes (a sparse one: nothing is written) in `folder`.
fs::path sized_file(const test_support::TempDir& folder, const std::string& name, std::uint64_t size) {
  fs::path p = folder.path() / name;
  // The file must exist before resize_file can extend it. The added range reads as zero bytes,
  // which is why a three-byte file later encodes as AAAA.
  std::ofstream(p, std::ios::binary).close();
  fs::resize_file(p, size);
  return p;
}

// Gives a success the text "<ok>", so a table can hold expected successes and failures in one
// string column, and an unexpected success prints as a plain mismatch.
template <class T>
std::string error_of(const support::Result<T>& r) {
  return r.ok() ? std::string("<ok>") : r.error().full();
}

// What counts is the text after the last dot of the last path component: archive.tar.gz is judged
// as gz, which has no type here. A leading dot as in .bashrc and a trailing dot as in "name." give
// no extension, while a trailing slash is ignored, so a/b.txt/ is still plain text. A name without
// a known extension falls back to application/octet-stream.
TEST(GuessAttachmentMimeType, LastExtensionAsciiCaseInsensitive) {
  struct Case {
    const char* name;
    const char* mime;
  } cases[] = {
      {"notes.MD", "text/markdown"},
      {"report.PDF", "application/pdf"},
      {"photo.JPG", "image/jpeg"},
      {"dir/sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"README", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"/", "application/octet-stream"},
      {"a/b.txt/", "text/plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_attachment_mime_type(c.name), c.mime) << c.name;
}

TEST(BlockedExtensions, ExecutablesAndScriptsOnly) {
  for (const char* name : {"Report.EXE", "notes.desktop", "run.sh", "tool.ps1", "App.AppImage", "setup.run",
                           "script.py", "x/launcher.JAR"}) {
    EXPECT_TRUE(has_blocked_extension(name)) << name;
  }
  // "sh" has no dot, so it is a name and not an extension; "script." ends in an empty extension,
  // and ".bashrc" has none.
  for (const char* name : {"archive.tar.gz", ".bashrc", "script.", "photo", "report.pdf", "sh"}) {
    EXPECT_FALSE(has_blocked_extension(name)) << name;
  }
}

TEST(PrepareFromFile, SizeLimitIsInclusive) {
  test_support::TempDir folder;
  // The two files pin the boundary: exactly kMaxAttachmentBytes passes, one byte more is refused.
  const auto at_limit =
      prepare_capture_asset_from_file_command(sized_file(folder, "big.JPG", kMaxAttachmentBytes).string());
  ASSERT_TRUE(at_limit.ok()) << error_of(at_limit);
  EXPECT_EQ(at_limit->original_filename, "big.JPG");
  // The type comes from the name alone, since the content is all zero bytes. An image type does
  // not turn the draft into an image: its kind stays file and its width stays 0.
  EXPECT_EQ(at_limit->mime_type, "image/jpeg");
  EXPECT_EQ(at_limit->kind, core::AssetKind::file);
  EXPECT_EQ(at_limit->mode, core::CaptureMode::file);
  EXPECT_EQ(at_limit->width, 0);
  // 25 MiB are 26214400 bytes. Three bytes make four characters and the one byte left over fills a
  // padded group, so 8738134 groups give 34952536 characters.
  EXPECT_EQ(at_limit->bytes_base64.size(), kMaxAttachmentBase64Length);

  const auto over =
      prepare_capture_asset_from_file_command(sized_file(folder, "over.bin", kMaxAttachmentBytes + 1).string());
  EXPECT_EQ(error_of(over), "attachment exceeds 25 MiB limit");
}

TEST(PrepareFromFile, RefusesWhatIsNotARegularFile) {
  test_support::TempDir folder;
  const fs::path fifo = folder.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder.path() / "dir");
  fs::create_symlink(sized_file(folder, "real.txt", 3), folder.path() / "link.txt");

  // The last three paths yield no filename, and that is found before the file itself is judged:
  // "/" is a directory too, yet the answer speaks of the filename and not of regular files.
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      // A FIFO without a writer must be refused, not waited on.
      {fifo.string(), "only regular files can be attached"},
      {(folder.path() / "dir").string(), "only regular files can be attached"},
      {(folder.path() / "missing.txt").string(), "open attachment: No such file or directory"},
      {"/", "could not read a filename from /"},
      {"", "could not read a filename from "},
      {"/tmp/..", "could not read a filename from /tmp/.."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(prepare_capture_asset_from_file_command(c.path)), c.error) << c.path;

  // A symbolic link is followed to the regular file behind it, but the draft takes the link's own
  // name.
  const auto linked = prepare_capture_asset_from_file_command((folder.path() / "link.txt").string());
  ASSERT_TRUE(linked.ok()) << error_of(linked);
  EXPECT_EQ(linked->original_filename, "link.txt");
  EXPECT_EQ(linked->bytes_base64, "AAAA");
}

TEST(PrepareFromFileBytes, LengthChecksAndNames) {
  const std::string limit_text = support::base64_encode(std::string(kMaxAttachmentBytes, 'x'));
  ASSERT_EQ(limit_text.size(), kMaxAttachmentBase64Length);
  EXPECT_TRUE(prepare_capture_asset_from_file_bytes_command(limit_text, "a.bin").ok());
  // The extra character also breaks the padding, so an answer about the limit shows that the
  // length is checked before the text is decoded.
  EXPECT_EQ(error_of(prepare_capture_asset_from_file_bytes_command(limit_text + "A", "a.bin")),
            "attachment exceeds 25 MiB limit");

  // A name of spaces and tabs is empty once trimmed, so the default name steps in, and as that has
  // no extension the generic type follows. The text aGk= is "hi".
  const auto blank = prepare_capture_asset_from_file_bytes_command("aGk=", "  \t");
  ASSERT_TRUE(blank.ok());
  EXPECT_EQ(blank->original_filename, "pasted-file");
  EXPECT_EQ(blank->mime_type, "application/octet-stream");
  EXPECT_EQ(blank->bytes_base64, "aGk=");

  // The name is kept whole; the type comes from its last component.
  const auto nested = prepare_capture_asset_from_file_bytes_command("aGk=", " dir/notes.md ");
  ASSERT_TRUE(nested.ok());
  EXPECT_EQ(nested->original_filename, "dir/notes.md");
  EXPECT_EQ(nested->mime_type, "text/markdown");

  EXPECT_EQ(error_of(prepare_capture_asset_from_file_bytes_command("aGk", "a")),
            "decode pasted file bytes: Invalid padding");
}

// Offsets count from zero and symbols print as byte values: the newline is 10 at offset 2, the
// space 32 at offset 3. In aGl= the l stands for 37, binary 100101. A group that holds two bytes
// leaves the two lowest bits of its third symbol unused, and they must be zero, as they are in k,
// which is 36.
TEST(DecodeCaptureAssetBytes, StrictBase64Texts) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"aGk", "decode capture asset bytes: Invalid padding"},
      {"aG\nk=", "decode capture asset bytes: Invalid symbol 10, offset 2."},
      {"aGk =", "decode capture asset bytes: Invalid symbol 32, offset 3."},
      {"aGl=", "decode capture asset bytes: Invalid last symbol 108, offset 2."},
      {"aGk=a", "decode capture asset bytes: Invalid padding"},
  };
  for (const auto& c : cases) {
    core::CaptureAssetDraftInput draft;
    draft.bytes_base64 = c.text;
    EXPECT_EQ(error_of(decode_capture_asset_bytes(draft)), c.error) << c.text;
  }
}

TEST(PrepareFromPaste, CarriesTheArgumentsUnchecked) {
  // "hi" is no GIF and the sizes are impossible, yet a draft is made. Callers must not take a
  // pasted draft as checked; content is judged when it is captured.
  const auto draft = prepare_capture_asset_from_paste_command("aGk=", "image/gif", 0, -3);
  ASSERT_TRUE(draft.ok()) << error_of(draft);
  EXPECT_EQ(draft->mode, core::CaptureMode::paste);
  EXPECT_EQ(draft->kind, core::AssetKind::image);
  EXPECT_EQ(draft->mime_type, "image/gif");
  EXPECT_EQ(draft->width, 0);
  EXPECT_EQ(draft->height, -3);
  EXPECT_EQ(draft->original_filename, "");
}

// One capture's drafts are bounded in number and in bytes together, and
// refused before any is decoded.
TEST(CaptureWithAssets, DraftsAreBoundedInNumberAndBytes) {
  test_support::TempDir folder;
  auto store = core::QuenvaleStore::open_at(folder.path() / "quenvale.sqlite");
  ASSERT_TRUE(store.ok()) << error_of(store);
  auto draft = [](std::string base64) {
    core::CaptureAssetDraftInput d;
    d.mode = core::CaptureMode::file;
    d.kind = core::AssetKind::file;
    d.mime_type = "application/octet-stream";
    d.original_filename = "a.bin";
    d.bytes_base64 = std::move(base64);
    return d;
  };
  const std::string at_limit(kMaxAttachmentBase64Length, 'A');
  struct Case {
    std::string label;
    std::vector<std::string> drafts;
    std::string error;
  };
  // The first case sits at the count limit and must succeed, so the second is refused for its one
  // extra draft alone. Appending four characters keeps the oversized text a whole number of Base64
  // groups, which leaves its length as the only ground for refusal.
  std::vector<Case> cases{
      {"the most drafts", std::vector<std::string>(kMaxAttachmentsPerCapture, "aGk="), "<ok>"},
      {"one draft more", std::vector<std::string>(kMaxAttachmentsPerCapture + 1, "aGk="),
       std::string(kTooManyAttachments)},
      {"one draft above 25 MiB", {at_limit + "AAAA"}, "attachment exceeds 25 MiB limit"},
      {"100 MiB and two bytes together",
       {at_limit, at_limit, at_limit, at_limit, "aGk="},
       std::string(kCaptureTooLarge)},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<core::CaptureAssetDraftInput> drafts;
    // The texts are moved out of the table because the last case alone holds over a hundred
    // megabytes; this is why the loop takes its cases by non-const reference.
    for (auto& text : c.drafts) drafts.push_back(draft(std::move(text)));
    auto captured =
        capture_item_with_assets_command(**store, "with files", std::nullopt, std::nullopt, "test", std::move(drafts));
    EXPECT_EQ(captured.ok() ? "<ok>" : error_of(captured), c.error);
  }
}

// A draft the page staged ahead is named by its reference: the capture reads
// its file, and takes (so removes) every staged draft it names whatever it
// answers; its limits hold for staged drafts as for Base64 ones.
TEST(CaptureWithAssets, StagedDraftsAreReadFromTheirFilesAndTakenWhateverTheAnswer) {
  test_support::TempDir folder;
  test_support::TempDir staging_folder;
  auto store = core::QuenvaleStore::open_at(folder.path() / "quenvale.sqlite");
  ASSERT_TRUE(store.ok()) << error_of(store);
  // Staging gets wider limits than the capture: twice the bytes and one draft more. With equal
  // limits the append would be refused first and the capture's own checks would never be reached.
  host::StagingLimits limits{kMaxAttachmentBytes * 2,        std::string(kAttachmentTooLarge),
                             kMaxAttachmentsPerCapture + 1,  std::string(kTooManyAttachments),
                             kMaxCaptureAttachmentBytes * 2, std::string(kCaptureTooLarge)};
  host::StagedDrafts staged(staging_folder.path(), limits);
  // Sends the text in pieces of at most kDraftPieceChars and returns the reference a draft carries
  // in place of Base64. The first append passes an empty id; the id it returns goes with the later
  // pieces, so a text of two and a half pieces takes three calls. Testing at == 0 lets an empty
  // text still make one call.
  const auto stage = [&](std::string_view base64) {
    std::string id;
    for (std::size_t at = 0; at == 0 || at < base64.size(); at += host::kDraftPieceChars) {
      auto appended = staged.append("quick-capture", id, base64.substr(at, host::kDraftPieceChars));
      EXPECT_TRUE(appended.ok()) << error_of(appended);
      if (appended.ok()) id = *appended;
    }
    return std::string(host::kStagedDraftPrefix) + id;
  };
  const auto draft = [](std::string text, core::AssetKind kind = core::AssetKind::file) {
    core::CaptureAssetDraftInput d;
    d.mode = kind == core::AssetKind::file ? core::CaptureMode::file : core::CaptureMode::paste;
    d.kind = kind;
    d.mime_type = kind == core::AssetKind::file ? "text/plain" : "image/png";
    d.original_filename = kind == core::AssetKind::file ? "note.txt" : "";
    d.bytes_base64 = std::move(text);
    return d;
  };
  // Counts the entries of the staging folder; zero means that no staged draft was left behind.
  const auto staged_files = [&] {
    return std::distance(fs::directory_iterator(staging_folder.path()), fs::directory_iterator());
  };

  support::image::Image dot{2, 1, 4, {255, 0, 0, 255, 0, 0, 255, 255}};
  const std::string png = support::base64_encode(support::image::encode_png(dot).value());
  // Staged and inline drafts share one capture here, and the checks below rely on the assets
  // coming back in the order of the drafts.
  std::vector<core::CaptureAssetDraftInput> drafts{draft(stage("aGVsbG8=")), draft(stage(png), core::AssetKind::image),
                                                   draft("aGk=")};
  // The image draft declares the size the PNG really has, two pixels by one.
  drafts[1].width = 2;
  drafts[1].height = 1;
  auto captured = capture_item_with_assets_command(**store, "with staged files", std::nullopt, std::nullopt, "test",
                                                   std::move(drafts), &staged);
  ASSERT_TRUE(captured.ok()) << error_of(captured);
  ASSERT_EQ(captured->assets.size(), 3u);
  // The stored path is relative to the folder that holds the database file.
  const auto kept = [&](std::size_t i) {
    std::ifstream in(folder.path() / captured->assets[i].relative_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(kept(0), "hello");
  EXPECT_EQ(captured->assets[0].size_bytes, 5);
  // The PNG must be kept byte for byte. Comparing Base64 makes a mismatch print as text.
  EXPECT_EQ(support::base64_encode(kept(1)), png);
  EXPECT_EQ(kept(2), "hi");
  EXPECT_EQ(staged_files(), 0) << "a capture removes the drafts it took";

  const std::string over_limit(kMaxAttachmentBase64Length + 4, 'A');
  struct Case {
    std::string label;
    // A function and not a ready list, because building the drafts stages them. Built up front,
    // the drafts of later cases would still lie in the folder when an earlier case expects it to
    // be empty.
    std::function<std::vector<core::CaptureAssetDraftInput>()> drafts;
    host::StagedDrafts* staging;
    std::string error;
  };
  const std::vector<Case> cases{
      {"a reference to no staged draft",
       [&] {
         // The valid draft beside the missing one must be removed as well, although the capture
         // fails on its neighbour.
         return std::vector{draft(stage("aGk=")), draft("staged:gone")};
       },
       &staged, "decode capture asset bytes: the attachment draft is no longer staged"},
      {"a reference where nothing is staged", [&] { return std::vector{draft("staged:gone")}; }, nullptr,
       "decode capture asset bytes: attachment drafts are not staged here"},
      {"one draft more than a capture takes",
       [&] {
         std::vector<core::CaptureAssetDraftInput> many;
         // The <= stages one draft more than a capture takes, which is exactly as many as staging
         // was told to allow.
         for (std::size_t i = 0; i <= kMaxAttachmentsPerCapture; ++i) many.push_back(draft(stage("aGk=")));
         return many;
       },
       &staged, std::string(kTooManyAttachments)},
      {"a staged draft above 25 MiB", [&] { return std::vector{draft(stage(over_limit))}; }, &staged,
       std::string(kAttachmentTooLarge)},
      {"a staged draft that is no image", [&] { return std::vector{draft(stage("aGk="), core::AssetKind::image)}; },
       &staged, "<refused>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto refused =
        capture_item_with_assets_command(**store, "refused", std::nullopt, std::nullopt, "test", c.drafts(), c.staging);
    ASSERT_FALSE(refused.ok());
    // "<refused>" accepts any error text, so the words for content that is no image are not
    // pinned.
    if (c.error != "<refused>") {
      EXPECT_EQ(error_of(refused), c.error);
    }
    EXPECT_EQ(staged_files(), 0) << "a refused capture removes the drafts it named";
  }
}

// How far this process's resident memory rose above where it stood while
// `call` ran: the kernel's peak is reset first. Nothing when this kernel
// does not let the peak be reset.
std::optional<std::uint64_t> peak_growth_during(const std::function<void()>& call) {
  // Finds the status line that begins with the key and reads its number in KiB: stoull skips the
  // blanks before it and stops at the unit after it. A missing line gives 0.
  const auto status_kib = [](std::string_view key) -> std::uint64_t {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with(key)) return std::stoull(line.substr(key.size()));
    }
    return 0;
  };
  {
    std::ofstream reset("/proc/self/clear_refs");
    // Writing 5 resets the kernel's peak (VmHWM) to the current resident size. The flush forces
    // the write now, so that a refusal shows in the stream's state.
    if (!(reset << "5" << std::flush)) return std::nullopt;
  }
  // Must be read after the reset, or the peak would be compared with an older baseline. The next
  // check allows 1024 KiB of drift between the two readings.
  const std::uint64_t before = status_kib("VmRSS:");
  if (status_kib("VmHWM:") > before + 1024) return std::nullopt;  // the reset did not take
  call();
  const std::uint64_t peak = status_kib("VmHWM:");
  // Guards the unsigned subtraction and turns KiB into bytes: 50000 before and 51000 at the peak
  // give 1024000.
  return (peak > before ? peak - before : 0) * 1024;
}

// A capture holds its drafts' Base64 text (the page's arguments) and decodes
// each file straight into place piece by piece: what it adds stays under half
// of its largest attachment (an image is held decoded, one at a time, for its
// check). A refusal from the declared lengths decodes nothing.
TEST(CaptureWithAssets, MemoryStaysNearTheLargestAttachment) {
  if (kAddressSanitizer) GTEST_SKIP() << "peak memory is not the code's own under AddressSanitizer";
  test_support::TempDir folder;
  auto store = core::QuenvaleStore::open_at(folder.path() / "quenvale.sqlite");
  ASSERT_TRUE(store.ok()) << error_of(store);
  constexpr std::uint64_t kFileBytes = 4 * 1024 * 1024;
  auto draft = [](std::string name, std::string base64, core::AssetKind kind = core::AssetKind::file) {
    core::CaptureAssetDraftInput d;
    d.mode = kind == core::AssetKind::file ? core::CaptureMode::file : core::CaptureMode::paste;
    d.kind = kind;
    d.mime_type = kind == core::AssetKind::file ? "application/octet-stream" : "image/png";
    d.original_filename = std::move(name);
    d.bytes_base64 = std::move(base64);
    return d;
  };
  support::image::Image noise{300, 200, 4, {}};
  // Fills 300 by 200 pixels of four bytes, 240000 values from 0 to 250 that are the same on each
  // run.
  for (std::size_t i = 0; i < 300U * 200U * 4U; ++i) noise.pixels.push_back(static_cast<std::uint8_t>(i * 7919 % 251));
  const std::string png = support::base64_encode(support::image::encode_png(noise).value());
  // Integer division keeps whole groups, so no padding is needed: 4194304 / 3 * 4 is 5592404
  // characters, which decode to 4194303 bytes, one short of 4 MiB.
  const std::string file(kFileBytes / 3 * 4, 'Q');
  const std::string at_limit(kMaxAttachmentBase64Length, 'A');
  struct Case {
    std::string label;
    std::function<std::vector<core::CaptureAssetDraftInput>()> drafts;
    std::string error;
    // The growth in bytes the case must stay below: 2 MiB where about 32 MiB are decoded in all,
    // and 1 MiB for the refusal, which holding even one of its large drafts decoded would exceed.
    std::uint64_t bound;
  };
  const std::vector<Case> cases{
      {"eight files of 4 MiB and an image",
       [&] {
         std::vector<core::CaptureAssetDraftInput> drafts;
         for (int i = 0; i < 8; ++i) drafts.push_back(draft("f" + std::to_string(i) + ".bin", file));
         drafts.push_back(draft("", png, core::AssetKind::image));
         drafts.back().width = 300;
         drafts.back().height = 200;
         return drafts;
       },
       "<ok>", kFileBytes / 2},
      {"100 MiB and two bytes together",
       [&] {
         return std::vector{draft("a", at_limit), draft("b", at_limit), draft("c", at_limit), draft("d", at_limit),
                            draft("e", "aGk=")};
       },
       std::string(kCaptureTooLarge), 1024 * 1024},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built before the measurement starts, so the Base64 text belongs to the baseline and is not
    // charged to the capture.
    auto drafts = c.drafts();
    std::string error;
    const auto growth = peak_growth_during([&] {
      auto captured = capture_item_with_assets_command(**store, "with files", std::nullopt, std::nullopt, "test",
                                                       std::move(drafts));
      error = captured.ok() ? "<ok>" : error_of(captured);
    });
    // Without a reading the whole test ends here, so the error text is not checked on such a
    // kernel either.
    if (!growth) GTEST_SKIP() << "this kernel does not let a test reset its peak memory";
    EXPECT_EQ(error, c.error);
    EXPECT_LT(*growth, c.bound) << "the capture added " << *growth / 1024 << " KiB at its peak";
  }
}

TEST(ParseOptionalQueueId, ExactNamesOnly) {
  // No id is a valid answer meaning no queue was chosen; only a name that is present and unknown
  // is an error, and case matters.
  EXPECT_EQ(*parse_optional_queue_id(std::nullopt), std::nullopt);
  EXPECT_EQ(*parse_optional_queue_id("questions"), core::QueueId::questions);
  EXPECT_EQ(error_of(parse_optional_queue_id("Inbox")), "unknown queue id: Inbox");
}

}  // namespace
}  // namespace quenvale::commands::application::capture_service
