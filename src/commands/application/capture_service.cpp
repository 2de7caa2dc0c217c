/*
 * Turns attachment drafts, sent as Base64 text, staged references or file paths, into assets the
 * item store can take, and forwards captures and attaches to it. The prepare functions build one
 * draft each, for the caller to pass back later in a capture or attach call. Those calls run the
 * drafts through check_all, which collects staged files, applies the count and size limits and
 * checks the Base64 before the store is reached. No state is kept between calls; the store and the
 * staging area belong to the caller. Two extension lookups, one for MIME types and one for blocked
 * files, share the same parsing of the name.
 */
#include "commands/application/capture_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "core/item_store.hpp"
#include "support/base64.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::commands::application::capture_service {

using support::make_error;

namespace {

// One row of the lookup table. The extension is lower case and has no dot, because
// guess_attachment_mime_type lowers the name's extension before comparing for equality.
struct MimeEntry {
  std::string_view extension;
  std::string_view mime_type;
};

// The array size is part of the type, so a new row needs the count raised too. Extensions sharing
// a type, such as jpg and jpeg, each need their own row.
constexpr std::array<MimeEntry, 19> kMimeTypes{{
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"md", "text/markdown"},
    {"csv", "text/csv"},
    {"json", "application/json"},
    {"zip", "application/zip"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
}};

// Windows and macOS executables, plus what a Linux desktop would run or
// install when asked to open it.
constexpr std::array<std::string_view, 33> kBlockedExtensions{
    "app",  "bash", "bat", "cmd", "com",      "desktop", "exe", "js",  "jse", "msi",        "ps1",
    "scr",  "sh",   "vbe", "vbs", "appimage", "run",     "bin", "ksh", "csh", "tcsh",       "zsh",
    "fish", "py",   "pyw", "pl",  "rb",       "php",     "jar", "deb", "rpm", "flatpakref", "snap"};

// The extension after the name's last dot; none for no dot, a dot only at the start, or a trailing dot.
std::optional<std::string> last_extension(std::string_view file_name_or_path) {
  // Narrowing to the last component first keeps a dot in a folder name from counting: "a.b/notes"
  // has no extension.
  const auto name = support::paths::last_plain_component(file_name_or_path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // These three cases leave nothing usable: "notes", ".profile" and "notes." all answer none,
  // while "a.tar.gz" gives "gz". The answer is therefore never an empty string.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name->size()) return std::nullopt;
  return name->substr(dot + 1);
}

// Builds the draft shared by both file preparations. The Base64 text is stored as given, so
// callers pass only text they have encoded or strictly decoded themselves.
CaptureAssetDraftInput file_draft(std::string name, std::string bytes_base64) {
  CaptureAssetDraftInput draft;
  draft.mode = core::CaptureMode::file;
  draft.kind = core::AssetKind::file;
  // Has to come before the next line, which moves the name away.
  draft.mime_type = guess_attachment_mime_type(name);
  draft.original_filename = std::move(name);
  draft.bytes_base64 = std::move(bytes_base64);
  // Files carry no pixel size; zero stands in for both dimensions.
  draft.width = 0;
  draft.height = 0;
  return draft;
}

// The byte count that padded Base64 text of this length decodes to.
std::uint64_t decoded_length(const std::string& base64) {
  // Counts at most two trailing '=' signs, the most that valid padding has. "QUI=" has four
  // characters, so 3 bytes less 1 for padding gives 2.
  std::uint64_t padding = 0;
  for (auto it = base64.rbegin(); it != base64.rend() && *it == '=' && padding < 2; ++it) ++padding;
  const std::uint64_t whole = base64.size() / 4 * 3;
  // The text has not been validated yet, so the subtraction is capped: a lone "=" gives whole 0
  // and padding 1, which would wrap around as unsigned.
  return whole - std::min(whole, padding);
}

// The checked drafts, and the staged files they read, which go with this.
struct CheckedAssets {
  // In draft order. An asset made from a staged draft holds only a path into a file owned by the
  // other member, so this struct has to outlive the store's use of the assets.
  std::vector<DecodedCaptureAsset> assets;
  // One slot per draft at the same index; an empty path marks a draft that brought its own Base64
  // text.
  std::vector<host::StagedFile> staged;
};

// The decoded byte count of a draft, its staged file's when it names one.
std::uint64_t draft_bytes(const CaptureAssetDraftInput& draft, const host::StagedFile& staged) {
  // The staged size is known exactly, while the Base64 figure is worked out from the text's length
  // without decoding it.
  return staged.path().empty() ? decoded_length(draft.bytes_base64) : staged.size();
}

// Works in passes: collect the staged files, check count and sizes, then validate the text and
// build the assets. The cheap limits come first, so oversized input is refused before any Base64
// is scanned. Drafts are taken by value because their strings are moved into the assets.
Result<CheckedAssets> check_all(std::vector<CaptureAssetDraftInput> drafts, host::StagedDrafts* staging) {
  // Every staged draft named is taken first, so it goes with this call whatever the answer.
  CheckedAssets checked;
  // Sized up front so that the later loops can index it by draft, including those that are not
  // staged.
  checked.staged.resize(drafts.size());
  support::Status taken;
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    if (!host::StagedDrafts::is_reference(drafts[i].bytes_base64)) continue;
    // Without a staging area a reference cannot be resolved, and becomes an error instead of being
    // read as Base64.
    auto file = staging != nullptr ? staging->take(drafts[i].bytes_base64)
                                   : Result<host::StagedFile>(support::Error("attachment drafts are not staged here"));
    if (file.ok()) {
      checked.staged[i] = std::move(file).value();
    } else if (taken.ok()) {
      // Only the first failure is kept, and the loop goes on so that the remaining references are
      // still taken.
      taken = std::move(file).error();
    }
  }
  // Comes after the taking loop on purpose: returning earlier would leave the staged files of a
  // refused call behind.
  if (drafts.size() > kMaxAttachmentsPerCapture) return make_error(std::string(kTooManyAttachments));
  QV_CHECK(taken, "decode capture asset bytes");
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    const bool staged = !checked.staged[i].path().empty();
    // A staged file is measured in bytes and a text in Base64 characters, so each has its own
    // limit. For 25 MiB, 26,214,400 bytes, the text limit is 34,952,536 characters.
    if (staged ? checked.staged[i].size() > kMaxAttachmentBytes
               : drafts[i].bytes_base64.size() > kMaxAttachmentBase64Length) {
      return make_error(std::string(kAttachmentTooLarge));
    }
    total += draft_bytes(drafts[i], checked.staged[i]);
  }
  // Exactly the maximum is accepted: four attachments of 25 MiB add up to 104,857,600 bytes and
  // pass, and one more byte is refused.
  if (total > kMaxCaptureAttachmentBytes) return make_error(std::string(kCaptureTooLarge));
  // Each text is checked whole here, and decoded by the store only on its
  // way into the attachment's file.
  checked.assets.reserve(drafts.size());
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    auto& draft = drafts[i];
    DecodedCaptureAsset asset;
    if (checked.staged[i].path().empty()) {
      // Validates without keeping decoded bytes; the text itself then moves into the asset.
      auto counted = support::base64_check_strict(draft.bytes_base64);
      if (!counted.ok()) return std::move(counted).error().context("decode capture asset bytes");
      asset.bytes_base64 = std::move(draft.bytes_base64);
    } else {
      // Only the path is handed on. Ownership of the file stays in checked.staged.
      asset.staged_file = checked.staged[i].path();
      asset.staged_bytes = checked.staged[i].size();
    }
    asset.mode = draft.mode;
    asset.kind = draft.kind;
    asset.mime_type = std::move(draft.mime_type);
    asset.original_filename = std::move(draft.original_filename);
    asset.width = draft.width;
    asset.height = draft.height;
    checked.assets.push_back(std::move(asset));
  }
  return checked;
}

}  // namespace

// No text means no queue and succeeds with an empty optional. Text that is present has to parse,
// so an unknown queue is an error and is not treated as absent.
Result<std::optional<core::QueueId>> parse_optional_queue_id(const std::optional<std::string>& queue_id) {
  if (!queue_id) return std::optional<core::QueueId>();
  QV_TRY(const auto queue, core::queue_id_from_text(*queue_id));
  return std::optional<core::QueueId>(queue);
}

// Decodes fully into memory, unlike check_all, which leaves the content as text or as a file path.
// Malformed Base64 fails here with the same context text that check_all uses.
Result<DecodedCaptureAsset> decode_capture_asset_bytes(CaptureAssetDraftInput draft) {
  const std::string text = std::move(draft.bytes_base64);
  auto bytes = support::base64_decode_strict(text);
  if (!bytes.ok()) return std::move(bytes).error().context("decode capture asset bytes");
  DecodedCaptureAsset asset;
  asset.mode = draft.mode;
  asset.kind = draft.kind;
  asset.mime_type = std::move(draft.mime_type);
  asset.original_filename = std::move(draft.original_filename);
  asset.bytes = std::move(bytes).value();
  asset.width = draft.width;
  asset.height = draft.height;
  return asset;
}

// Encodes asset.bytes alone, so it fits results of decode_capture_asset_bytes. Assets built by
// check_all keep their content in bytes_base64 or staged_file instead.
CaptureAssetDraftInput draft_from_decoded(const DecodedCaptureAsset& asset) {
  CaptureAssetDraftInput draft;
  draft.mode = asset.mode;
  draft.kind = asset.kind;
  draft.mime_type = asset.mime_type;
  draft.original_filename = asset.original_filename;
  draft.bytes_base64 = support::base64_encode(asset.bytes);
  draft.width = asset.width;
  draft.height = asset.height;
  return draft;
}

// Plain text capture goes through the same store call as captures with attachments, with an empty
// asset list.
Result<ConsumableItem> capture_item_command(ItemStore& store, const std::string& body,
                                            const std::optional<std::string>& queue_id,
                                            std::optional<std::string> space_id, const std::string& source) {
  QV_TRY(const auto queue, parse_optional_queue_id(queue_id));
  return store.capture_item_with_assets(body, queue, std::move(space_id), source, {});
}

Result<ConsumableItem> capture_item_with_assets_command(ItemStore& store, const std::string& body,
                                                        const std::optional<std::string>& queue_id,
                                                        std::optional<std::string> space_id, const std::string& source,
                                                        std::vector<CaptureAssetDraftInput> assets,
                                                        host::StagedDrafts* staging) {
  QV_TRY(const auto queue, parse_optional_queue_id(queue_id));
  // The local keeps the staged files alive until the store call below has returned; moving
  // checked.assets out leaves checked.staged in place.
  QV_TRY(auto checked, check_all(std::move(assets), staging));
  return store.capture_item_with_assets(body, queue, std::move(space_id), source, std::move(checked.assets));
}

Result<ConsumableItem> attach_assets_to_item_command(ItemStore& store, const std::string& item_id,
                                                     std::vector<CaptureAssetDraftInput> assets,
                                                     host::StagedDrafts* staging) {
  // Capturing without attachments is allowed, but attaching nothing would change nothing, so it is
  // an error.
  if (assets.empty()) return make_error("no files were selected to attach");
  QV_TRY(auto checked, check_all(std::move(assets), staging));
  return store.attach_assets_to_item(item_id, std::move(checked.assets));
}

Result<std::string> resolve_item_asset_path_command(ItemStore& store, const std::string& relative_path) {
  // System calls end a path at the first NUL, so the text checked and the file reached could
  // otherwise differ.
  QV_CHECK(support::paths::refuse_nul(relative_path, "item asset path"));
  QV_TRY(const auto path, store.resolve_registered_asset_path(relative_path));
  return support::paths::display(path);
}

Result<std::string> resolve_item_asset_thumbnail_path_command(ItemStore& store, const std::string& asset_id) {
  QV_TRY(const auto path, store.resolve_item_asset_thumbnail_path(asset_id));
  return support::paths::display(path);
}

// Decoding and encoding again proves the pasted text is valid Base64 before the page gets the
// draft back. The MIME type and the dimensions are the caller's, passed through unchecked, and no
// filename is set.
Result<CaptureAssetDraftInput> prepare_capture_asset_from_paste_command(std::string bytes_base64, std::string mime_type,
                                                                        std::int64_t width, std::int64_t height) {
  CaptureAssetDraftInput draft;
  draft.mode = core::CaptureMode::paste;
  draft.kind = core::AssetKind::image;
  draft.mime_type = std::move(mime_type);
  draft.bytes_base64 = std::move(bytes_base64);
  draft.width = width;
  draft.height = height;
  QV_TRY(const auto decoded, decode_capture_asset_bytes(std::move(draft)));
  return draft_from_decoded(decoded);
}

// Opens first and inspects the open descriptor, so the type and size checks concern the same file
// that is then read, even if the path is replaced meanwhile.
Result<CaptureAssetDraftInput> prepare_capture_asset_from_file_command(const std::string& path) {
  QV_CHECK(support::paths::refuse_nul(path, "attachment path"));
  auto name = support::paths::last_plain_component(path);
  if (!name) return make_error(fmt::format("could not read a filename from {}", path));
  // Non-blocking, so that a FIFO or a device is refused below instead of
  // waiting for a writer; the flag is irrelevant for the regular-file read.
  const support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  const auto failed = [](std::string_view step) {
    // Saved before anything else runs, since formatting the message may overwrite errno.
    const int err = errno;
    return make_error(fmt::format("{}: {}", step, support::errno_text(err)), support::errno_kind(err));
  };
  if (fd.get() < 0) return failed("open attachment");
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return failed("inspect attachment");
  if (!S_ISREG(info.st_mode)) return make_error("only regular files can be attached");
  if (static_cast<std::uint64_t>(info.st_size) > kMaxAttachmentBytes)
    return make_error(std::string(kAttachmentTooLarge));

  // Read through a limit one byte above the maximum, so a file growing
  // meanwhile is caught without reading it whole.
  std::vector<std::uint8_t> bytes;
  // The size was bounded just above, so this reserves at most 25 MiB.
  bytes.reserve(static_cast<std::size_t>(info.st_size));
  std::array<std::uint8_t, 64 * 1024> chunk{};
  for (;;) {
    // Cannot wrap, as a read never gets more than the room left. At exactly 26,214,400 bytes the
    // room is 1: end of file then accepts the file, while one more byte brings the room to 0 and
    // the check after the loop refuses it.
    const std::size_t room = kMaxAttachmentBytes + 1 - bytes.size();
    if (room == 0) break;
    const ssize_t n = ::read(fd.get(), chunk.data(), std::min(room, chunk.size()));
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      return failed("read attachment");
    }
    if (n == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
  }
  if (bytes.size() > kMaxAttachmentBytes) return make_error(std::string(kAttachmentTooLarge));
  return file_draft(std::move(*name), support::base64_encode(bytes));
}

// Decodes only to validate and measure; the draft keeps the caller's original text, which saves
// encoding it again.
Result<CaptureAssetDraftInput> prepare_capture_asset_from_file_bytes_command(std::string bytes_base64,
                                                                             const std::string& filename) {
  if (bytes_base64.size() > kMaxAttachmentBase64Length) return make_error(std::string(kAttachmentTooLarge));
  auto bytes = support::base64_decode_strict(bytes_base64);
  if (!bytes.ok()) return std::move(bytes).error().context("decode pasted file bytes");
  // The length check alone is slightly too loose: 34,952,536 characters without padding decode to
  // 26,214,402 bytes, two over the limit.
  if (bytes->size() > kMaxAttachmentBytes) return make_error(std::string(kAttachmentTooLarge));
  std::string name = support::text::trim(filename);
  if (name.empty()) name = "pasted-file";
  return file_draft(std::move(name), std::move(bytes_base64));
}

// Goes by the name alone and never looks at the content. "photo.JPG" gives image/jpeg; an
// extension outside the table, or none, gives the generic binary type.
std::string guess_attachment_mime_type(std::string_view file_name_or_path) {
  const auto extension = last_extension(file_name_or_path);
  if (extension) {
    const std::string lower = support::text::to_lower_ascii(*extension);
    for (const auto& entry : kMimeTypes) {
      if (entry.extension == lower) return std::string(entry.mime_type);
    }
  }
  return "application/octet-stream";
}

// Only the last extension counts, in any ASCII case: "setup.SH" is blocked and "setup.sh.txt" is
// not. The list is plain ASCII, so an extension that is not valid UTF-8 could match no entry and
// answers false at once.
bool has_blocked_extension(const std::filesystem::path& path) {
  const std::string& native = path.native();
  const auto extension = last_extension(native);
  if (!extension || !support::text::is_valid_utf8(*extension)) return false;
  const std::string lower = support::text::to_lower_ascii(*extension);
  for (const auto blocked : kBlockedExtensions) {
    if (blocked == lower) return true;
  }
  return false;
}

}  // namespace quenvale::commands::application::capture_service
