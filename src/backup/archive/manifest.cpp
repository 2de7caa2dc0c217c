/*
 * Turns an archive's manifest into JSON and back, renders an item as a Markdown note with its
 * path, and checks output paths. Decoding from a text runs through the same streaming reader as
 * decoding from a byte source: a visitor gathers the small members, then the record reader checks
 * them together. Note paths combine slugs of user text with the item id. Output checks compare
 * resolved paths, so a link or a relative spelling of an existing file still matches it.
 */
#include "backup/archive/manifest.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "core/backup_store.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/paths.hpp"
#include "support/text.hpp"

namespace quenvale::backup::archive {

namespace json = support::json;
using core::ConsumableItem;
using json::RecordReader;
using Presence = json::RecordReader::Presence;
using support::make_error;

namespace {

// Tested only after a letter or digit is added, so a slug can run a little past it: 47 bytes, a
// dash and a four-byte letter give 52.
constexpr std::size_t kSlugStopBytes = 48;
constexpr std::string_view kActiveDatabaseMessage = "backup output path must not be the active Quenvale database";

std::string display(const std::filesystem::path& p) { return support::paths::display(p); }

// An integer not held as unsigned, such as -1, is reported as a bad value; a fraction or a string
// is reported as a wrong type.
Result<std::uint64_t> read_u64(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer()) return json::invalid_value(json::describe(v), "u64");
  return json::invalid_type(v, "u64");
}

// The callback keeps a reference to `out`, which must therefore live as long as the reader may
// call it.
void u64_field(RecordReader& r, std::string_view key, std::uint64_t& out) {
  r.custom(
      key,
      [&out](const json::Value& v) -> Status {
        QV_TRY(out, read_u64(v));
        return {};
      },
      Presence::required);
}

// The field calls return nothing that is checked here; finish() delivers the verdict, so the
// counts must not be used before it has passed.
Result<BackupArchiveCounts> counts_from_value(const json::Value& v) {
  BackupArchiveCounts c;
  RecordReader r(v, "struct BackupArchiveCounts");
  u64_field(r, "spaces", c.spaces);
  u64_field(r, "archivedSpaces", c.archived_spaces);
  u64_field(r, "items", c.items);
  u64_field(r, "deletedItems", c.deleted_items);
  QV_CHECK(r.finish());
  return c;
}

// Checks presence and types only. The format name and version are passed on as read, without
// comparing them with kFormatName and kFormatVersion.
Result<BackupArchiveManifest> manifest_from_value(const json::Value& v) {
  BackupArchiveManifest m;
  RecordReader r(v, "struct BackupArchiveManifest");
  r.field("format", m.format);
  r.field("formatVersion", m.format_version);
  r.field("createdAt", m.created_at);
  r.field("appVersion", m.app_version);
  r.field("dataPath", m.data_path);
  r.field("sqlitePath", m.sqlite_path);
  r.field("assetsRoot", m.assets_root);
  r.field("notesRoot", m.notes_root);
  r.custom(
      "files",
      [&m](const json::Value& value) -> Status {
        QV_TRY(m.files, json::read_list<std::string>(value, &json::read_string));
        return {};
      },
      Presence::required);
  r.custom(
      "counts",
      [&m](const json::Value& value) -> Status {
        QV_TRY(m.counts, counts_from_value(value));
        return {};
      },
      Presence::required);
  r.field("plaintext", m.plaintext);
  QV_CHECK(r.finish());
  return m;
}

// Number signs such as "²" count as well as plain digits. A combining accent is not alphabetic, so
// a decomposed "é" gives "e" and then a dash, while the composed letter stays whole.
bool is_slug_alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0) return true;
  const auto type = static_cast<UCharCategory>(u_charType(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The macro does no checking, so `c` must be a valid code point. Four bytes is the longest UTF-8
// form, and the string is then cut to the length written.
std::string utf8_of(UChar32 c) {
  std::string out(4, '\0');
  std::int32_t len = 0;
  U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(out.data()), len, c);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string queue_word(core::QueueId queue) { return queue == core::QueueId::questions ? "questions" : "inbox"; }

// Drops trailing "/" and "/." so the last component is the name a user wrote.
std::string without_trailing_separators(std::string text) {
  // Repeats because one removal can expose another: "/a/b/./" becomes "/a/b/." and then "/a/b".
  // The size limits keep "/" and "/." from shrinking to nothing.
  for (;;) {
    if (text.size() > 1 && text.back() == '/') {
      text.pop_back();
    } else if (text.size() > 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
    } else {
      return text;
    }
  }
}

Result<std::filesystem::path> real_path(const std::filesystem::path& p) {
  // With a null buffer realpath allocates the result with malloc, so it has to be released with
  // free. It fails unless the whole path exists.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return support::errno_error(errno);
  return std::filesystem::path(resolved.get());
}

// Compares whole components, so "/d/assets2" is not inside "/d/assets", and the folder is not
// inside itself. Pass `folder` without a trailing slash, which would add an empty component that
// matches nothing.
bool is_inside(const std::filesystem::path& child, const std::filesystem::path& folder) {
  auto c = child.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++c) {
    if (c == child.end() || *c != *f) return false;
  }
  return c != child.end();
}

}  // namespace

// ---- counts, summary, JSON ----

namespace manifest {

// Archived Spaces and deleted items are also part of the totals: three items with one deleted give
// items 3 and deleted_items 1.
BackupArchiveCounts counts_for(const core::BackupArchiveData& data) {
  BackupArchiveCounts c;
  c.spaces = data.spaces.size();
  for (const auto& s : data.spaces) {
    if (s.status == core::SpaceStatus::archived) ++c.archived_spaces;
  }
  c.items = data.items.size();
  for (const auto& i : data.items) {
    if (i.status == core::ItemStatus::deleted) ++c.deleted_items;
  }
  return c;
}

// The counts are taken afresh from the data, not from manifest.counts; only the format version and
// the plaintext flag come from the manifest.
BackupArchiveSummary summary_for_archive(const BackupArchiveManifest& manifest, const core::BackupArchiveData& data,
                                         bool has_sqlite_snapshot) {
  const auto counts = counts_for(data);
  BackupArchiveSummary s;
  s.format_version = manifest.format_version;
  s.schema_version = data.schema_version;
  s.exported_at = data.exported_at;
  s.app_version = data.app_version;
  s.space_count = counts.spaces;
  s.archived_space_count = counts.archived_spaces;
  s.item_count = counts.items;
  s.deleted_item_count = counts.deleted_items;
  s.has_sqlite_snapshot = has_sqlite_snapshot;
  s.plaintext = manifest.plaintext;
  return s;
}

// The key names must match those in manifest_from_value and in ManifestVisitor::mode_of. A member
// added here but not to mode_of would be skipped when read back.
std::string encode_manifest(const BackupArchiveManifest& m) {
  json::Writer w(/*pretty=*/true);
  w.begin_object();
  w.key("format").string(m.format);
  w.key("formatVersion").integer(m.format_version);
  w.key("createdAt").string(m.created_at);
  w.key("appVersion").string(m.app_version);
  w.key("dataPath").string(m.data_path);
  w.key("sqlitePath").string(m.sqlite_path);
  w.key("assetsRoot").string(m.assets_root);
  w.key("notesRoot").string(m.notes_root);
  w.key("files").begin_array();
  for (const auto& f : m.files) w.string(f);
  w.end_array();
  w.key("counts").begin_object();
  w.key("spaces").integer(static_cast<std::int64_t>(m.counts.spaces));
  w.key("archivedSpaces").integer(static_cast<std::int64_t>(m.counts.archived_spaces));
  w.key("items").integer(static_cast<std::int64_t>(m.counts.items));
  w.key("deletedItems").integer(static_cast<std::int64_t>(m.counts.deleted_items));
  w.end_object();
  w.key("plaintext").boolean(m.plaintext);
  w.end_object();
  return std::move(w).take();
}

ByteSource text_source(std::string_view text) {
  // The closure holds a view, so the text must outlive the source. Each call consumes what it
  // copies: ten bytes read through a four-byte buffer come as 4, 4, 2 and then 0, the end.
  return [text](std::span<std::uint8_t> out) mutable -> Result<std::size_t> {
    const std::size_t n = std::min(out.size(), text.size());
    std::copy_n(text.data(), n, out.data());
    text.remove_prefix(n);
    return n;
  };
}

Result<BackupArchiveManifest> decode_manifest(std::string_view text) {
  QV_TRY(auto m, decode_manifest_stream(text_source(text), /*keep_files=*/true));
  return m;
}

Result<core::BackupArchiveData> decode_data(std::string_view text) {
  std::vector<core::ConsumableItem> items;
  // Items arrive one at a time through the callback and join the record only once the entire read
  // has succeeded.
  QV_TRY(auto data, core::read_backup_archive_data_stream(text_source(text), [&items](core::ConsumableItem&& item) {
           items.push_back(std::move(item));
           return Status();
         }));
  data.items = std::move(items);
  return data;
}

namespace {

// Every member but the file list is small: they are gathered into one object
// and read by the record reader; each listed file is only checked.
class ManifestVisitor final : public json::MemberVisitor {
 public:
  explicit ManifestVisitor(bool keep_files) : keep_files_(keep_files) {}
  Mode mode_of(std::string_view key) override {
    // Paths are handed over singly, so a long list need not be held as one JSON value.
    if (key == "files") {
      files_seen_ = true;
      return Mode::elements;
    }
    return key == "format" || key == "formatVersion" || key == "createdAt" || key == "appVersion" ||
                   key == "dataPath" || key == "sqlitePath" || key == "assetsRoot" || key == "notesRoot" ||
                   key == "counts" || key == "plaintext"
               ? Mode::value
               : Mode::skip;
  }
  Status value(std::string_view key, json::Value v) override {
    members_[std::string(key)] = std::move(v);
    return {};
  }
  Status element(std::string_view key, json::Value v) override {
    // The type check runs even when names are not kept, so a non-string entry fails either way.
    auto listed = json::read_string(v);
    if (!listed.ok()) return json::name_member(std::move(listed).error(), key);
    if (keep_files_) files_.push_back(std::move(listed).value());
    return {};
  }
  Status whole(json::Value v) override {
    whole_ = std::move(v);
    return {};
  }
  Result<BackupArchiveManifest> finish() {
    // A document delivered as one value bypasses the gathered members and is judged by the record
    // reader directly.
    if (whole_) return manifest_from_value(*whole_);
    // A list that was read element by element stands in as an empty one.
    if (files_seen_ && !members_.contains("files")) members_["files"] = json::Value::array();
    QV_TRY(auto m, manifest_from_value(members_));
    if (m.files.empty()) m.files = std::move(files_);
    return m;
  }

 private:
  json::Value members_ = json::Value::object();
  std::optional<json::Value> whole_;
  // Tells a list that was present from one that was missing, which must still fail as a required
  // member.
  bool files_seen_ = false;
  bool keep_files_;
  std::vector<std::string> files_;
};

}  // namespace

Result<BackupArchiveManifest> decode_manifest_stream(const ByteSource& source, bool keep_files) {
  ManifestVisitor visitor(keep_files);
  // The visitor is complete only after the read has succeeded, so an error returns before
  // finish().
  QV_CHECK(json::read_members(source, visitor));
  return visitor.finish();
}

// ---- notes ----

std::string note_path_for_item(const ConsumableItem& item) {
  // The id keeps notes with equal slugs apart: the body "Buy milk!" with id "42" gives
  // "buy-milk-42.md". A body without letters or digits falls back to "capture".
  const std::string file = note_slug(item.body).value_or("capture") + "-" + item.id + ".md";
  // Tested before the Space, so a deleted item goes to the trash folder wherever it belonged.
  if (item.status == core::ItemStatus::deleted) return "notes/trash/" + file;
  if (item.space_id == core::kGeneralSpaceId) {
    return (item.queue_id == core::QueueId::questions ? "notes/questions/" : "notes/inbox/") + file;
  }
  // Other Spaces have one folder for both queues, so the queue moves into the file name, as in
  // "notes/spaces/home/questions-buy-milk-42.md". Spaces whose names share a slug share the
  // folder.
  return "notes/spaces/" + note_slug(item.space_name).value_or("space") + "/" + queue_word(item.queue_id) + "-" + file;
}

// Values are written as quoted JSON strings, so a line break or colon in a Space name cannot start
// a new field. A missing value becomes a bare null, distinct from the quoted text "null". The key
// is written unescaped.
void push_front_matter_line(std::string& note, std::string_view key, const std::optional<std::string>& value) {
  note.append(key);
  note.append(": ");
  if (value) {
    json::append_quoted(note, *value);
  } else {
    note.append("null");
  }
  note.push_back('\n');
}

std::string markdown_for_item(const ConsumableItem& item) {
  std::string note = "---\n";
  // A string_view does not convert implicitly to an optional string, so the enum words are wrapped
  // here.
  auto text = [](std::string_view s) { return std::optional<std::string>(std::string(s)); };
  push_front_matter_line(note, "id", item.id);
  push_front_matter_line(note, "queueId", text(core::to_string(item.queue_id)));
  push_front_matter_line(note, "spaceId", item.space_id);
  push_front_matter_line(note, "spaceName", item.space_name);
  push_front_matter_line(note, "status", text(core::to_string(item.status)));
  push_front_matter_line(note, "kind", text(core::to_string(item.kind)));
  push_front_matter_line(note, "bodyFormat", item.body_format);
  push_front_matter_line(note, "source", item.source);
  push_front_matter_line(note, "createdAt", item.created_at);
  push_front_matter_line(note, "updatedAt", item.updated_at);
  push_front_matter_line(note, "deletedAt", item.deleted_at);
  push_front_matter_line(note, "purgeAfter", item.purge_after);
  push_front_matter_line(note, "starredAt", item.starred_at);
  note.append("---\n\n");
  // The body goes in unescaped, and one newline follows even if it already ends with one.
  note.append(item.body);
  note.push_back('\n');
  return note;
}

// ---- paths ----

Status reject_active_database_output(const core::BackupStore& store, const std::filesystem::path& output) {
  const auto& database = store.database_path();
  // A store without a database path has no file to protect, so any output passes.
  if (!database) return {};
  QV_TRY(const auto db, resolve_path_for_compare(*database));
  QV_TRY(const auto out, resolve_path_for_compare(output));
  if (out == db) return make_error(std::string(kActiveDatabaseMessage));
  // Renaming an archive over the journal files would lose committed data.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    // The suffix is joined to the file name itself, not added as a path component: "/d/q.sqlite"
    // gives "/d/q.sqlite-wal".
    if (out.native() == db.native() + suffix) return make_error(std::string(kActiveDatabaseMessage));
  }
  if (is_inside(out, db.parent_path() / "assets")) {
    return make_error("backup output path must not be inside the Quenvale assets folder");
  }
  return {};
}

std::filesystem::path rollback_path_for(const std::filesystem::path& database_path, const support::Clock& clock) {
  std::filesystem::path folder = database_path.parent_path();
  // A bare file name has no parent, so the copy is placed in the current folder.
  if (folder.empty()) folder = ".";
  // The time has one-second precision; the UUID keeps two copies made within the same second
  // apart.
  return folder / fmt::format("quenvale.rollback-{}-{}.sqlite", support::format_utc(clock.now(), "%Y%m%d-%H%M%S"),
                              support::uuid_v4_hyphenated());
}

}  // namespace manifest

// Each run of other characters becomes one dash, and dashes at the ends are trimmed: " Hello,
// World 2!" first gives "-hello-world-2-" and then "hello-world-2".
std::optional<std::string> note_slug(std::string_view text) {
  std::string slug;
  bool separator = false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU's macros index with 32-bit signed integers, so the length is capped to fit.
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::int32_t i = 0;
  bool stop = false;
  while (i < length && !stop) {
    UChar32 c = 0;
    // Moves `i` past the character. Malformed bytes give a negative value, which fails both range
    // tests below and ends up as a dash.
    U8_NEXT(bytes, i, length, c);
    // ASCII, most of any text, is mapped here: its letters and digits are
    // the only ones with those properties, and A-Z lower-case to a-z alone.
    if (c >= 0 && c < 0x80) {
      const auto ascii = static_cast<char>(c);
      const bool upper = ascii >= 'A' && ascii <= 'Z';
      if (upper || (ascii >= 'a' && ascii <= 'z') || (ascii >= '0' && ascii <= '9')) {
        slug.push_back(upper ? static_cast<char>(ascii - 'A' + 'a') : ascii);
        stop = slug.size() >= kSlugStopBytes;
        separator = false;
      } else {
        if (!separator) slug.push_back('-');
        separator = true;
      }
      continue;
    }
    if (c >= 0 && is_slug_alphanumeric(c)) {
      // Full lower-casing can turn one character into several: "İ" becomes "i" and a combining
      // dot. The loop below appends whole code points, so the length stop never splits a UTF-8
      // sequence.
      const std::string lower = support::text::to_lower_full(utf8_of(c));
      const auto* lb = reinterpret_cast<const std::uint8_t*>(lower.data());
      const auto ll = static_cast<std::int32_t>(lower.size());
      std::int32_t j = 0;
      while (j < ll) {
        const std::int32_t start = j;
        UChar32 m = 0;
        U8_NEXT(lb, j, ll, m);
        slug.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(j - start));
        if (slug.size() >= kSlugStopBytes) {
          stop = true;
          break;
        }
      }
      separator = false;
    } else {
      if (!separator) slug.push_back('-');
      separator = true;
    }
  }
  const std::size_t first = slug.find_first_not_of('-');
  // Empty text or nothing but separators gives no slug, which lets the caller choose its own
  // fallback word.
  if (first == std::string::npos) return std::nullopt;
  const std::size_t last = slug.find_last_not_of('-');
  return slug.substr(first, last - first + 1);
}

Result<std::filesystem::path> resolve_path_for_compare(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a link to an existing file resolves to its target.
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
    QV_TRY_CTX(auto real, real_path(path), fmt::format("resolve {}", display(path)));
    return real;
  }
  // A new file cannot be resolved itself, so its parent is, and that must exist. With "/d/out"
  // present, "/d/out/new.zip/" is trimmed and gives "/d/out/new.zip".
  const std::filesystem::path trimmed(without_trailing_separators(path.native()));
  std::filesystem::path parent = trimmed.parent_path();
  if (parent.empty()) parent = ".";
  QV_TRY_CTX(auto real_parent, real_path(parent), fmt::format("resolve parent directory for {}", display(path)));
  const auto name = trimmed.filename();
  // Joining ".." or "." to the resolved parent would name a folder rather than a new file, so such
  // paths are refused.
  if (path.empty() || name.empty() || name == ".." || name == ".") {
    return make_error(fmt::format("path has no file name: {}", display(path)));
  }
  return real_parent / name;
}

}  // namespace quenvale::backup::archive
