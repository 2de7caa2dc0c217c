/*
 * Decodes Base64 pieces into one file per draft and hands the finished file to a command. append
 * starts or continues a draft, and the draft's decoder writes through a sink into the open file;
 * take ends the text, closes the file and passes its path to a StagedFile, which unlinks it when
 * destroyed. The public methods that touch the map lock the mutex, while begin and the private
 * remove expect it to be held already, as it is not recursive.
 */
#include "host/staged_drafts.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <utility>

#include "support/base64.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"

namespace quenvale::host {
namespace {

namespace log = support::log;
using log::target::kHost;

constexpr std::size_t kIdLength = 32;

constexpr std::string_view kNoSuchDraft = "the attachment draft is no longer staged";

// The bytes Base64 text of this length decodes to at most: six bits a
// character, wherever its pieces were cut.
std::uint64_t decoded_at_most(std::uint64_t chars) { return chars * 3 / 4; }

}  // namespace

// Emptying the source's path passes on the duty to unlink: the source's destructor then finds
// nothing to remove.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : path_(std::exchange(other.path_, {})), size_(std::exchange(other.size_, 0)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is unlinked first, since its path is about to be overwritten and
    // nothing else here would remove it.
    remove();
    path_ = std::exchange(other.path_, {});
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

StagedFile::~StagedFile() { remove(); }

void StagedFile::remove() noexcept {
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

// The decoder reports bad text and failed writes alike as a failed Status; write_error, set by the
// sink, tells which one it was.
Status StagedDrafts::decoded(const Draft& draft, Status fed) {
  if (fed.ok()) return fed;
  return std::move(fed).error().context(draft.write_error != 0 ? "keep the attachment draft"
                                                               : "decode the attachment draft");
}

StagedDrafts::StagedDrafts(std::filesystem::path folder, StagingLimits limits)
    : folder_(std::move(folder)), limits_(std::move(limits)) {}

StagedDrafts::~StagedDrafts() { clear(); }

// Closes and unlinks the file, then erases the entry, so the iterator is invalid afterwards.
void StagedDrafts::remove(DraftMap::iterator it) {
  it->second.file = support::UniqueFd();
  ::unlink(it->second.path.c_str());
  drafts_.erase(it);
}

Result<StagedDrafts::DraftMap::iterator> StagedDrafts::begin(std::string_view owner) {
  std::size_t held = 0;
  for (const auto& [id, draft] : drafts_) held += draft.owner == owner ? 1 : 0;
  if (held >= limits_.page_drafts) return support::make_error(limits_.too_many_drafts);
  std::string id = support::random_alnum(kIdLength);
  Draft draft;
  draft.owner = std::string(owner);
  draft.path = folder_ / (id + ".draft");
  // 0600 and exclusive: never a file another made, never through a link.
  draft.file =
      support::UniqueFd(::open(draft.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!draft.file.valid()) return support::errno_error(errno).context("keep the attachment draft");
  // The draft gets its place in the map before the decoder is made, because the sink captures a
  // reference to it. Map nodes keep their address when other entries come and go; moving the Draft
  // elsewhere would leave the sink pointing at the old one.
  auto it = drafts_.emplace(std::move(id), std::move(draft)).first;
  Draft& kept = it->second;
  kept.decoder = std::make_unique<support::Base64StrictDecoder>([&kept](std::span<const std::uint8_t> bytes) {
    kept.write_error = support::write_all(kept.file.get(), bytes);
    if (kept.write_error != 0) return Status(support::errno_error(kept.write_error));
    kept.bytes += bytes.size();
    return Status{};
  });
  return it;
}

Result<std::string> StagedDrafts::append(std::string_view owner, std::string_view id, std::string_view piece) {
  if (piece.size() > kDraftPieceChars) {
    return support::make_error(fmt::format("an attachment draft piece is {} characters: at most {} are taken",
                                           piece.size(), kDraftPieceChars));
  }
  std::lock_guard lock(mutex_);
  auto it = drafts_.end();
  if (id.empty()) {
    QV_TRY(it, begin(owner));
  } else {
    it = drafts_.find(id);
    if (it == drafts_.end() || it->second.owner != owner) return support::make_error(std::string(kNoSuchDraft));
  }
  Draft& draft = it->second;
  std::uint64_t others = 0;
  for (const auto& [other_id, other] : drafts_) others += other.owner == owner && &other != &draft ? other.bytes : 0;
  // Bounded before a byte is decoded: a draft never holds more than its limit on disk.
  Status taken;
  // The padding of a text that holds the limit exactly counts up to two more.
  const std::uint64_t at_most = decoded_at_most(draft.decoder->text_bytes() + piece.size());
  // With a limit of 4 bytes, a full text is 8 characters ending in "==", so at_most is 8 * 3 / 4 =
  // 6, which is the limit plus 2 and passes.
  if (at_most > limits_.draft_bytes + 2) {
    taken = support::make_error(limits_.draft_too_large);
  } else if (others + at_most > limits_.page_bytes + 2) {
    taken = support::make_error(limits_.page_too_large);
  } else {
    taken = decoded(draft, draft.decoder->feed(piece));
    // The estimate above leaves room for padding, so the bytes really written are compared with
    // the exact limits here.
    if (taken.ok() && draft.bytes > limits_.draft_bytes) taken = support::make_error(limits_.draft_too_large);
    if (taken.ok() && others + draft.bytes > limits_.page_bytes) taken = support::make_error(limits_.page_too_large);
  }
  if (!taken.ok()) {
    // Any failure, a limit included, drops the whole draft, so later pieces with this id get the
    // no-longer-staged error.
    remove(it);
    return taken.error();
  }
  return it->first;
}

void StagedDrafts::discard(std::string_view owner, std::string_view id) {
  std::lock_guard lock(mutex_);
  if (auto it = drafts_.find(id); it != drafts_.end() && it->second.owner == owner) remove(it);
}

void StagedDrafts::drop_owner(std::string_view owner) {
  std::lock_guard lock(mutex_);
  std::size_t dropped = 0;
  for (auto it = drafts_.begin(); it != drafts_.end();) {
    // Taken before remove, which erases the entry and invalidates its iterator.
    auto next = std::next(it);
    if (it->second.owner == owner) {
      remove(it);
      ++dropped;
    }
    it = next;
  }
  if (dropped > 0) log::info(kHost, "removed {} attachment drafts no capture took label={}", dropped, owner);
}

void StagedDrafts::clear() {
  std::lock_guard lock(mutex_);
  while (!drafts_.empty()) remove(drafts_.begin());
}

Result<StagedFile> StagedDrafts::take(std::string_view reference) {
  if (!is_reference(reference)) return support::make_error(std::string(kNoSuchDraft));
  std::lock_guard lock(mutex_);
  // The prefix check above makes this substr valid: "staged:abc" looks up "abc".
  auto it = drafts_.find(reference.substr(kStagedDraftPrefix.size()));
  if (it == drafts_.end()) return support::make_error(std::string(kNoSuchDraft));
  Draft& draft = it->second;
  // The text is ended while the file is still open, because the decoder's sink writes to it.
  if (auto ended = decoded(draft, draft.decoder->finish()); !ended.ok()) {
    remove(it);
    return std::move(ended).error();
  }
  const int err = draft.file.close();
  // From here the StagedFile owns the file, so the entry is erased plainly instead of through
  // remove. If close failed, returning the error destroys this object, which unlinks the file.
  StagedFile taken(std::move(draft.path), draft.bytes);
  drafts_.erase(it);
  if (err != 0) return support::errno_error(err).context("keep the attachment draft");
  return taken;
}

}  // namespace quenvale::host
