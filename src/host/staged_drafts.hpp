#pragma once
// Attachment drafts a page sends ahead of the capture that names them. Each
// arrives as its Base64 text in pieces of at most kDraftPieceChars, decoded
// into a file of its own as it comes, so neither a page message nor the
// capture's arguments carry a whole attachment. A draft that no command takes
// goes with its page (a reload, the window closed), when the page discards it,
// or with clear() at the program's end; what a crash leaves is a locked
// folder's leftover, removed by the next start.
//
// Thread-safe: the host's main thread appends and drops, the command thread takes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/base64.hpp"
#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::host {

using support::Result;
using support::Status;

// Longest piece a page message carries. A draft's pieces are one Base64 text
// cut anywhere: it is decoded as a whole when its capture takes it.
inline constexpr std::size_t kDraftPieceChars = 1u << 20;

// What stands for a staged draft's Base64 text in a command's arguments; the
// colon is no Base64 character, so it cannot be taken for one.
inline constexpr std::string_view kStagedDraftPrefix = "staged:";

// The bounds of what pages may hold staged, each with the text of its refusal.
struct StagingLimits {
  std::uint64_t draft_bytes = 0;  // decoded bytes of one draft
  std::string draft_too_large;
  std::size_t page_drafts = 0;  // drafts one page holds at once
  std::string too_many_drafts;
  std::uint64_t page_bytes = 0;  // decoded bytes of them together
  std::string page_too_large;
};

// A staged draft taken by a command: its file is removed when this goes.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(std::filesystem::path path, std::uint64_t size) : path_(std::move(path)), size_(size) {}
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::uint64_t size() const { return size_; }

 private:
  void remove() noexcept;

  std::filesystem::path path_;
  std::uint64_t size_ = 0;
};

class StagedDrafts {
 public:
  // `folder`: an existing folder of this program's own.
  StagedDrafts(std::filesystem::path folder, StagingLimits limits);
  StagedDrafts(const StagedDrafts&) = delete;
  StagedDrafts& operator=(const StagedDrafts&) = delete;
  ~StagedDrafts();

  // Appends one piece of Base64 text to the draft `id` of page `owner`, or
  // begins a new draft with it when `id` is empty, and answers the draft's id.
  // A piece that fails drops its whole draft.
  Result<std::string> append(std::string_view owner, std::string_view id, std::string_view piece);
  // Removes a draft of `owner`; nothing when it is gone already.
  void discard(std::string_view owner, std::string_view id);
  // Removes every draft of `owner`.
  void drop_owner(std::string_view owner);
  // Removes every draft.
  void clear();

  // Whether `text` stands for a staged draft rather than Base64.
  static bool is_reference(std::string_view text) { return text.starts_with(kStagedDraftPrefix); }
  // Takes the draft `reference` names away from its page; its text ends
  // here, and a draft whose ending does not decode is dropped.
  Result<StagedFile> take(std::string_view reference);

 private:
  struct Draft {
    std::string owner;
    std::filesystem::path path;
    support::UniqueFd file;
    std::uint64_t bytes = 0;
    // Fed piece by piece, it writes to `file`; made once the draft has its
    // place in the map, which its sink refers to.
    std::unique_ptr<support::Base64StrictDecoder> decoder;
    int write_error = 0;  // of the sink's last write
  };

  using DraftMap = std::map<std::string, Draft, std::less<>>;

  Result<DraftMap::iterator> begin(std::string_view owner);
  // `fed` with the words of its cause: the draft's file, or its text.
  static Status decoded(const Draft& draft, Status fed);
  void remove(DraftMap::iterator it);

  std::filesystem::path folder_;
  StagingLimits limits_;
  std::mutex mutex_;
  DraftMap drafts_;
};

}  // namespace quenvale::host
