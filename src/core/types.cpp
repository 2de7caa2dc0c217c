/*
 * Converts the core records and enumerations to JSON and back, driven by the field and text tables
 * of records::. The templates walk for_each_field at compile time, and the public functions are
 * thin typed entries into them: text is written straight through a json::Writer, in-memory values
 * are built by value_of, and reading goes through read_value and read_record, which answer a
 * Result. Backup data can also be streamed. BackupArchiveDataWriter writes the head at
 * construction, then one item per call, and needs finish to close the text; BackupDataVisitor
 * takes members as json::read_members delivers them and passes items to a callback instead of
 * collecting them.
 */
#include "core/types.hpp"

#include <fmt/format.h>

#include "core/record_fields.hpp"
#include "support/json.hpp"
#include "support/record_json.hpp"

namespace quenvale::core {

namespace json = support::json;
using json::RecordReader;
using Presence = json::RecordReader::Presence;
using records::Enumeration;
using records::EnumInfo;
using records::for_each_field;
using records::IsVector;
using records::Record;
using records::text_of;
using records::write_value;
using support::Error;
using support::ErrorKind;
using support::Status;

namespace {

// The position of the matching text is the enumerator's value, so the table must follow the enum's
// order. The match is exact, and `what` serves just the message, as in "unknown queue id: later".
template <class E, std::size_t N>
Result<E> enum_from_text(std::string_view text, const std::array<std::string_view, N>& texts, std::string_view what) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return Error(fmt::format("unknown {}: {}", what, text), ErrorKind::invalid_data);
}

// The JSON counterpart of enum_from_text: the index comes from json::read_variant_index, which
// also words the error, and is cast the same way.
template <Enumeration E>
Result<E> enum_from_value(const nlohmann::json& v) {
  QV_TRY(std::size_t index, json::read_variant_index(v, EnumInfo<E>::name, EnumInfo<E>::texts));
  return static_cast<E>(index);
}

// ---------------------------------------------------------------- writers

template <class T>
std::string write_one(const T& value) {
  return records::to_json_text(value);
}

// Output size of a record's compact form before escaping: its texts plus
// an allowance for keys, quotes, separators and numbers.
template <class T>
std::size_t estimated_size(const T& value) {
  if constexpr (std::is_same_v<T, std::string>) {
    return value.size() + 2;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // An empty optional is written as null, hence 4.
    return value ? value->size() + 2 : 4;
  } else if constexpr (Enumeration<T>) {
    return text_of(value).size() + 2;
  } else if constexpr (IsVector<T>::value) {
    std::size_t n = 2;
    for (const auto& e : value) n += estimated_size(e) + 1;
    return n;
  } else if constexpr (Record<T>) {
    std::size_t n = 2;
    // The 4 covers the key's two quotes, the colon and the comma. A key "id" with the text "abc"
    // counts 2 + 4 + 5 = 11, the length of "id":"abc", with its comma.
    for_each_field<T>([&](const auto& f) { n += f.key.size() + 4 + estimated_size(value.*f.member); });
    return n;
  } else {
    // 20 is the length of the longest std::int64_t, the lowest negative one with its sign.
    return 20;  // a number or a boolean
  }
}

// ---------------------------------------------------------------- in-memory objects

template <Record R>
nlohmann::json value_of(const R& record);

nlohmann::json value_of(const std::string& s) { return s; }
// The key stays in the object with a null, as an absent value is not left out.
nlohmann::json value_of(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}
nlohmann::json value_of(std::int64_t n) { return n; }
nlohmann::json value_of(bool b) { return b; }
template <Enumeration E>
nlohmann::json value_of(E v) {
  return text_of(v);
}
// Starting from array() makes an empty list come out as [] and not as null.
template <class T>
nlohmann::json value_of(const std::vector<T>& list) {
  auto out = nlohmann::json::array();
  for (const auto& e : list) out.push_back(value_of(e));
  return out;
}
// A nlohmann::json object sorts its keys, so the field order of the written text is not kept in
// these values.
template <Record R>
nlohmann::json value_of(const R& record) {
  auto out = nlohmann::json::object();
  for_each_field<R>([&](const auto& f) { out[std::string(f.key)] = value_of(record.*f.member); });
  return out;
}

// ---------------------------------------------------------------- readers

template <Record R>
Result<R> read_record(const nlohmann::json& v);

// Picks the reader from the type at compile time. Plain strings, numbers and booleans have no
// branch here, since read_field and read_scalar handle them; any other type that is not a record
// stops the build at the static_assert.
template <class T>
Result<T> read_value(const nlohmann::json& v) {
  if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return json::read_optional_string(v);
  } else if constexpr (Enumeration<T>) {
    return enum_from_value<T>(v);
  } else if constexpr (IsVector<T>::value) {
    using Element = typename IsVector<T>::Element;
    // Passes itself on as the element reader, so a list of records reads each element through
    // read_record.
    return json::read_list<Element>(v, &read_value<Element>);
  } else if constexpr (records::IsOptionalRecord<T>::value) {
    // Null means no record; any other value must read as a whole record, and its error is passed
    // up.
    if (v.is_null()) return T{};
    QV_TRY(auto record, read_record<typename records::IsOptionalRecord<T>::Element>(v));
    return T{std::move(record)};
  } else {
    static_assert(Record<T>);
    return read_record<T>(v);
  }
}

// Plain types go to the RecordReader directly, and lists, enumerations and nested records go
// through read_value in a callback that writes into the member by reference.
template <class M>
void read_field(RecordReader& r, std::string_view key, M& out, Presence p) {
  if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::uint32_t> ||
                std::is_same_v<M, bool>) {
    r.field(key, out, p);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    // The caller's presence is not used here: an optional text may be absent whatever the field
    // table says.
    r.field(key, out, Presence::optional);
  } else {
    r.custom(
        key,
        [&out](const nlohmann::json& value) -> Status {
          QV_TRY(out, read_value<M>(value));
          return {};
        },
        p);
  }
}

// Each field is read in turn into a record that starts from its own initial values. The field
// table's `absent` entry decides whether a missing key is an error.
template <Record R>
Result<R> read_record(const nlohmann::json& v) {
  R record;
  RecordReader r(v, fmt::format("struct {}", records::RecordInfo<R>::name));
  for_each_field<R>([&](const auto& f) {
    read_field(r, f.key, record.*f.member,
               f.absent == records::Absent::fails ? Presence::required : Presence::optional);
  });
  // read_field returns nothing, so a fault in a field comes to light here, and the record must not
  // be used before this check.
  QV_CHECK(r.finish());
  return record;
}

// A text that is not JSON and JSON of the wrong shape both come back as the error of the one
// Result.
template <class T>
Result<T> parse_and_read(std::string_view text) {
  QV_TRY(auto v, json::parse(text));
  return read_value<T>(v);
}

}  // namespace

// ---------------------------------------------------------------- enumerations

std::string_view to_string(CaptureMode v) { return text_of(v); }
std::string_view to_string(QueueId v) { return text_of(v); }
std::string_view to_string(ItemStatus v) { return text_of(v); }
std::string_view to_string(ItemKind v) { return text_of(v); }
std::string_view to_string(SpaceStatus v) { return text_of(v); }
std::string_view to_string(AssetKind v) { return text_of(v); }
std::string_view to_string(SearchCut v) { return text_of(v); }

Result<CaptureMode> capture_mode_from_text(std::string_view text) {
  return enum_from_text<CaptureMode>(text, EnumInfo<CaptureMode>::texts, "capture mode");
}
Result<QueueId> queue_id_from_text(std::string_view text) {
  return enum_from_text<QueueId>(text, EnumInfo<QueueId>::texts, "queue id");
}
Result<ItemStatus> item_status_from_text(std::string_view text) {
  return enum_from_text<ItemStatus>(text, EnumInfo<ItemStatus>::texts, "item status");
}
Result<ItemKind> item_kind_from_text(std::string_view text) {
  return enum_from_text<ItemKind>(text, EnumInfo<ItemKind>::texts, "item kind");
}
Result<SpaceStatus> space_status_from_text(std::string_view text) {
  return enum_from_text<SpaceStatus>(text, EnumInfo<SpaceStatus>::texts, "space status");
}

Result<CaptureMode> capture_mode_from_value(const nlohmann::json& v) { return enum_from_value<CaptureMode>(v); }
Result<QueueId> queue_id_from_value(const nlohmann::json& v) { return enum_from_value<QueueId>(v); }
Result<ItemKind> item_kind_from_value(const nlohmann::json& v) { return enum_from_value<ItemKind>(v); }
Result<ItemStatus> item_status_from_value(const nlohmann::json& v) { return enum_from_value<ItemStatus>(v); }
Result<SpaceStatus> space_status_from_value(const nlohmann::json& v) { return enum_from_value<SpaceStatus>(v); }
Result<AssetKind> asset_kind_from_value(const nlohmann::json& v) { return enum_from_value<AssetKind>(v); }

// ---------------------------------------------------------------- writers

std::string serialize_consumable_item(const ConsumableItem& item) { return write_one(item); }
std::string serialize_consumable_items(const std::vector<ConsumableItem>& items) {
  // One allocation for the whole list: a 10,000-item view is several
  // megabytes, and growing by doubling copies (and faults in) it again.
  const std::size_t size = estimated_size(items);
  json::Writer w;
  // The estimate leaves out escape characters, so 1/32 is added: an estimate of 3,200,000 reserves
  // 3,300,000. The number sizes the buffer alone; the text comes from write_value.
  w.reserve(size + size / 32);
  write_value(w, items);
  return std::move(w).take();
}
std::string serialize_item_asset(const ItemAsset& asset) { return write_one(asset); }
std::string serialize_space(const Space& space) { return write_one(space); }
std::string serialize_spaces(const std::vector<Space>& spaces) { return write_one(spaces); }
std::string serialize_space_type(const SpaceType& type) { return write_one(type); }
std::string SyncStatus::serialize() const { return write_one(*this); }
std::string serialize_space_types(const std::vector<SpaceType>& types) { return write_one(types); }
std::string serialize_capture_preferences(const CapturePreferences& prefs) { return write_one(prefs); }
std::string serialize_capture_asset_draft(const CaptureAssetDraftInput& draft) { return write_one(draft); }
std::string serialize_sync_snapshot(const SyncSnapshot& snapshot) { return write_one(snapshot); }
std::string serialize_search_page(const SearchPage& page) { return write_one(page); }
std::string serialize_item_page(const ItemPage& page) { return write_one(page); }
std::string serialize_view_counts(const ViewCounts& counts) { return write_one(counts); }
std::string serialize_feedback_diagnostics(const FeedbackDiagnostics& diagnostics) { return write_one(diagnostics); }
std::string serialize_feedback_result(const FeedbackSubmissionResult& result) { return write_one(result); }
std::string serialize_backup_summary(const BackupArchiveSummary& summary) { return write_one(summary); }
std::string serialize_backup_export_result(const BackupExportResult& result) { return write_one(result); }
std::string serialize_backup_import_result(const BackupImportResult& result) { return write_one(result); }
std::string serialize_insights_summary(const InsightsSummary& summary) { return write_one(summary); }

// ---------------------------------------------------------------- in-memory objects

nlohmann::json item_asset_to_value(const ItemAsset& asset) { return value_of(asset); }
nlohmann::json consumable_item_to_value(const ConsumableItem& item) { return value_of(item); }
nlohmann::json space_to_value(const Space& space) { return value_of(space); }
nlohmann::json space_type_to_value(const SpaceType& type) { return value_of(type); }
nlohmann::json sync_snapshot_to_value(const SyncSnapshot& snapshot) { return value_of(snapshot); }

// ---------------------------------------------------------------- readers

Result<ItemAsset> item_asset_from_value(const nlohmann::json& v) { return read_record<ItemAsset>(v); }
Result<std::vector<ItemAsset>> item_assets_from_value(const nlohmann::json& v) {
  return read_value<std::vector<ItemAsset>>(v);
}
Result<ConsumableItem> consumable_item_from_value(const nlohmann::json& v) { return read_record<ConsumableItem>(v); }
Result<std::vector<ConsumableItem>> consumable_items_from_value(const nlohmann::json& v) {
  return read_value<std::vector<ConsumableItem>>(v);
}
Result<Space> space_from_value(const nlohmann::json& v) { return read_record<Space>(v); }
Result<std::vector<Space>> spaces_from_value(const nlohmann::json& v) { return read_value<std::vector<Space>>(v); }
Result<SpaceType> space_type_from_value(const nlohmann::json& v) { return read_record<SpaceType>(v); }
Result<std::vector<SpaceType>> space_types_from_value(const nlohmann::json& v) {
  return read_value<std::vector<SpaceType>>(v);
}
Result<CapturePreferences> capture_preferences_from_value(const nlohmann::json& v) {
  return read_record<CapturePreferences>(v);
}
Result<CaptureAssetDraftInput> capture_asset_draft_from_value(const nlohmann::json& v) {
  return read_record<CaptureAssetDraftInput>(v);
}
// Reads a draft without copying its base64 text, which may be large: read_record takes a const
// value and would have to copy it. On success the text moves into the draft and `v` is left with
// an empty one; on failure `v` is as it was.
Result<CaptureAssetDraftInput> take_capture_asset_draft(nlohmann::json&& v) {
  // The text is taken out first and an empty one read in its place: a string
  // either way, so the reader answers exactly as it would with the text.
  std::string* slot = nullptr;
  if (v.is_object()) {
    const auto it = v.find("bytesBase64");
    // The pointer leads into the string held by `v`, so `v` must not be changed or moved until the
    // text is settled below. With no such member, or one that is not a string, it stays null and
    // the reader judges the value as given.
    if (it != v.end() && it->is_string()) slot = &it->get_ref<std::string&>();
  }
  std::string text;
  if (slot != nullptr) text.swap(*slot);
  auto draft = read_record<CaptureAssetDraftInput>(v);
  if (slot != nullptr) {
    if (draft.ok()) {
      draft->bytes_base64 = std::move(text);
    } else {
      // Puts the text back, so a caller whose read failed still has its whole value.
      slot->swap(text);
    }
  }
  return draft;
}
Result<SyncSnapshot> sync_snapshot_from_value(const nlohmann::json& v) { return read_record<SyncSnapshot>(v); }
Result<FeedbackSubmissionRequest> feedback_request_from_value(const nlohmann::json& v) {
  return read_record<FeedbackSubmissionRequest>(v);
}
Result<FeedbackDiagnostics> feedback_diagnostics_from_value(const nlohmann::json& v) {
  return read_record<FeedbackDiagnostics>(v);
}
Result<FeedbackSubmissionResult> feedback_result_from_value(const nlohmann::json& v) {
  return read_record<FeedbackSubmissionResult>(v);
}
Result<BackupArchiveData> backup_archive_data_from_value(const nlohmann::json& v) {
  return read_record<BackupArchiveData>(v);
}

Result<std::vector<ConsumableItem>> deserialize_consumable_items(std::string_view text) {
  return parse_and_read<std::vector<ConsumableItem>>(text);
}
Result<CapturePreferences> deserialize_capture_preferences(std::string_view text) {
  return parse_and_read<CapturePreferences>(text);
}
Result<SyncSnapshot> deserialize_sync_snapshot(std::string_view text) { return parse_and_read<SyncSnapshot>(text); }
Result<SyncStatus> SyncStatus::deserialize(std::string_view text) { return parse_and_read<SyncStatus>(text); }
Result<BackupArchiveData> deserialize_backup_archive_data(std::string_view text) {
  return parse_and_read<BackupArchiveData>(text);
}

// ---------------------------------------------------------------- backup data, streamed

BackupArchiveDataWriter::BackupArchiveDataWriter(const BackupArchiveData& head)
    : writer_(std::make_unique<json::Writer>(/*pretty=*/true)) {
  json::Writer& w = *writer_;
  // The object opened here, and the item array opened below, stay open until finish.
  w.begin_object();
  for_each_field<BackupArchiveData>([&](const auto& f) {
    w.key(f.key);
    // The items of `head` are not written; just their key and the opening bracket are. That
    // requires the item list to be the last field of the record: a field after it would be written
    // inside the open array.
    if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Member, std::vector<ConsumableItem>>) {
      w.begin_array();
    } else {
      write_value(w, head.*f.member);
    }
  });
}

// Defined where json::Writer is a complete type, which the unique_ptr needs to delete it.
BackupArchiveDataWriter::~BackupArchiveDataWriter() = default;

// Valid between construction and finish, while the item array is open; items appear in the order
// of the calls.
void BackupArchiveDataWriter::item(const ConsumableItem& item) { write_value(*writer_, item); }

// Closes the array first and then the object, the reverse of how the constructor opened them.
// Without this call the text is not complete JSON.
void BackupArchiveDataWriter::finish() {
  writer_->end_array();
  writer_->end_object();
}

std::string BackupArchiveDataWriter::take_text() { return writer_->take_pending(); }

// Goes through the streaming writer, so a whole archive in memory and one written item by item
// have the same form.
std::string serialize_backup_archive_data_pretty(const BackupArchiveData& data) {
  BackupArchiveDataWriter writer(data);
  for (const auto& item : data.items) writer.item(item);
  writer.finish();
  return writer.take_text();
}

namespace {

// Space Types and Spaces are kept while the items stream by; a text of
// millions of them is refused by their bytes.
constexpr std::size_t kMaxKeptListBytes = std::size_t{64} << 20;

// Meant for the two scalar types that BackupDataVisitor::value lets through: whatever is not a
// string is read as an unsigned 32-bit number.
template <class M>
Result<M> read_scalar(const nlohmann::json& v) {
  if constexpr (std::is_same_v<M, std::string>) {
    return json::read_string(v);
  } else {
    return json::read_u32(v);
  }
}

// Builds the head of a backup while handing out its items. Items reach on_item one at a time and
// are never stored in head_; the other members are. The head callback runs at most once, before
// the first item, and not at all when there are no items.
class BackupDataVisitor final : public json::MemberVisitor {
 public:
  BackupDataVisitor(BackupArchiveData& head, const BackupHeadVisitor& on_head, const BackupItemVisitor& on_item)
      : head_(head), on_head_(on_head), on_item_(on_item) {}

  // Lists are asked for element by element, other known members as one value, and unknown keys are
  // skipped.
  Mode mode_of(std::string_view key) override {
    Mode mode = Mode::skip;
    std::size_t i = 0;
    for_each_field<BackupArchiveData>([&](const auto& f) {
      if (f.key == key) {
        mode = IsVector<typename std::decay_t<decltype(f)>::Member>::value ? Mode::elements : Mode::value;
        // Marked when the name arrives, before its value has been read; the counter `i` keeps
        // seen_ in step with the field list.
        seen_[i] = true;
      }
      ++i;
    });
    return mode;
  }

  Status value(std::string_view key, nlohmann::json v) override {
    Status st;
    for_each_field<BackupArchiveData>([&](const auto& f) {
      // This leaves just the lambda, so the walk goes on to the other fields.
      if (f.key != key) return;
      using M = typename std::decay_t<decltype(f)>::Member;
      if constexpr (std::is_same_v<M, std::string> || std::is_same_v<M, std::uint32_t>) {
        auto read = read_scalar<M>(v);
        if (!read.ok()) {
          // The member's name is added by hand, because this read does not pass through a
          // RecordReader.
          st = json::name_member(std::move(read).error(), key);
          return;
        }
        head_.*f.member = std::move(read).value();
      } else {
        // A list given as something else: the list reader names what it is.
        auto read = read_value<M>(v);
        if (!read.ok()) {
          st = json::name_member(std::move(read).error(), key);
          return;
        }
        if constexpr (std::is_same_v<M, std::vector<ConsumableItem>>) {
          // A list that does read here follows the same path as streamed items: the head first,
          // then each item, stopping at the first failure.
          if (!read->empty()) st = head_before_items(all_but_items_seen());
          for (auto& item : *read) {
            if (!st.ok()) return;
            st = on_item_(std::move(item));
            if (!st.ok()) return;
          }
        } else {
          head_.*f.member = std::move(read).value();
        }
      }
    });
    return st;
  }

  Status element(std::string_view key, nlohmann::json v) override {
    if (key == "items") {
      // The item is read before the head is offered, so a malformed first item ends the read
      // without a call to on_head.
      auto item = read_record<ConsumableItem>(v);
      if (!item.ok()) return json::name_member(std::move(item).error(), key);
      QV_CHECK(head_before_items(all_but_items_seen()));
      return on_item_(std::move(item).value());
    }
    // One total covers both kept lists, so 40 MiB of Spaces and 30 MiB of Space Types are refused
    // together at the 64 MiB limit. Items are not counted, as they are passed on at once.
    kept_ += json::tree_bytes(v);
    if (kept_ > kMaxKeptListBytes) {
      return Error(
          fmt::format("JSON text is too large to read: its Spaces and Space Types would take more than {} bytes",
                      kMaxKeptListBytes),
          ErrorKind::invalid_data);
    }
    if (key == "spaceTypes") return keep(head_.space_types, v, key);
    // Every list other than "items" and "spaceTypes" ends up here, so a new list field needs its
    // own branch above.
    return keep(head_.spaces, v, key);
  }

  // Takes the data as one value instead of member by member. read_record has then already checked
  // the required fields, which whole_ tells missing().
  Status whole(nlohmann::json v) override {
    QV_TRY(auto data, read_record<BackupArchiveData>(v));
    auto items = std::move(data.items);
    // A moved-from vector has no guaranteed content, so it is cleared to keep items out of the
    // head.
    data.items.clear();
    head_ = std::move(data);
    whole_ = true;
    // Complete by nature: all members were read together, whatever their order in the text.
    if (!items.empty()) QV_CHECK(head_before_items(true));
    for (auto& item : items) QV_CHECK(on_item_(std::move(item)));
    return {};
  }

  // Call it after the reading has ended, since until then a member may still come. It names the
  // first absent required field in field-list order.
  Status missing() const {
    if (whole_) return {};
    Status st;
    std::size_t i = 0;
    for_each_field<BackupArchiveData>([&](const auto& f) {
      if (st.ok() && !seen_[i] && f.absent == records::Absent::fails) st = json::missing_field(f.key);
      ++i;
    });
    return st;
  }

 private:
  template <class T>
  static Status keep(std::vector<T>& list, const nlohmann::json& v, std::string_view key) {
    auto record = read_record<T>(v);
    if (!record.ok()) return json::name_member(std::move(record).error(), key);
    list.push_back(std::move(record).value());
    return {};
  }

  // Leaves out "items", which is the member being read when this is asked. Members that may be
  // absent count too: if one has not come, the head is not offered.
  bool all_but_items_seen() const {
    bool all = true;
    std::size_t i = 0;
    for_each_field<BackupArchiveData>([&](const auto& f) {
      if (f.key != "items" && !seen_[i]) all = false;
      ++i;
    });
    return all;
  }

  // Once, at the first item: the head when every other member came before it.
  Status head_before_items(bool complete) {
    if (head_asked_) return {};
    // Set before the other checks, so the question is settled at the first item. If "spaces"
    // follows "items" in the text, on_head is not called later either, though the items still
    // reach on_item.
    head_asked_ = true;
    if (!complete || !on_head_) return {};
    // An error from the callback stops the reading before any item is handed out.
    return on_head_(head_);
  }

  // The head and both callbacks are borrowed by reference and must outlive the visitor.
  BackupArchiveData& head_;
  const BackupHeadVisitor& on_head_;
  const BackupItemVisitor& on_item_;
  // One flag per field, in field-list order.
  std::array<bool, records::kFieldCount<BackupArchiveData>> seen_{};
  std::size_t kept_ = 0;
  bool whole_ = false;
  bool head_asked_ = false;
};

}  // namespace

Result<BackupArchiveData> read_backup_archive_data_stream(
    const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& source, const BackupItemVisitor& on_item) {
  // The empty head callback makes head_before_items succeed without calling anything.
  return read_backup_archive_data_stream(source, {}, on_item);
}

// The returned head holds everything but the items. An error can come after on_item has already
// had some of them, for a fault further on in the text or a required member that never came, so a
// caller must be able to drop what it took.
Result<BackupArchiveData> read_backup_archive_data_stream(
    const std::function<Result<std::size_t>(std::span<std::uint8_t>)>& source, const BackupHeadVisitor& on_head,
    const BackupItemVisitor& on_item) {
  BackupArchiveData head;
  BackupDataVisitor visitor(head, on_head, on_item);
  QV_CHECK(json::read_members(source, visitor));
  QV_CHECK(visitor.missing());
  return head;
}

}  // namespace quenvale::core
