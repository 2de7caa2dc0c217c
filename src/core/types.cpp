#include "core/types.hpp"

#include <fmt/format.h>

#include "support/json.hpp"

namespace quenvale::core {

namespace json = support::json;
using json::RecordReader;
using Presence = json::RecordReader::Presence;
using support::Error;
using support::ErrorKind;
using support::Status;

namespace {

constexpr std::array<std::string_view, 5> kCaptureModeTexts{"screen", "area", "window", "paste", "file"};
constexpr std::array<std::string_view, 2> kQueueIdTexts{"inbox", "questions"};
constexpr std::array<std::string_view, 2> kItemStatusTexts{"inbox", "deleted"};
constexpr std::array<std::string_view, 2> kItemKindTexts{"plain", "question"};
constexpr std::array<std::string_view, 2> kSpaceStatusTexts{"active", "archived"};
constexpr std::array<std::string_view, 2> kAssetKindTexts{"image", "file"};

template <class E, std::size_t N>
Result<E> enum_from_text(std::string_view text, const std::array<std::string_view, N>& texts, std::string_view what) {
  for (std::size_t i = 0; i < N; ++i)
    if (texts[i] == text) return static_cast<E>(i);
  return Error(fmt::format("unknown {}: {}", what, text), ErrorKind::invalid_data);
}

template <class E, std::size_t N>
Result<E> enum_from_value(const nlohmann::json& v, const std::array<std::string_view, N>& texts,
                          std::string_view name) {
  QV_TRY(std::size_t index, json::read_variant_index(v, name, texts));
  return static_cast<E>(index);
}

// Binds an enumeration member to a RecordReader field.
template <class E>
void enum_field(RecordReader& r, std::string_view key, E& out, Result<E> (*read)(const nlohmann::json&),
                Presence p = Presence::required) {
  r.custom(
      key,
      [&out, read](const nlohmann::json& v) -> Status {
        QV_TRY(out, read(v));
        return {};
      },
      p);
}

template <class T>
void list_field(RecordReader& r, std::string_view key, std::vector<T>& out,
                Result<std::vector<T>> (*read)(const nlohmann::json&), Presence p) {
  r.custom(
      key,
      [&out, read](const nlohmann::json& v) -> Status {
        QV_TRY(out, read(v));
        return {};
      },
      p);
}

// ---------------------------------------------------------------- writers

void write(json::Writer& w, const ItemAsset& a) {
  w.begin_object();
  w.key("id").string(a.id);
  w.key("itemId").string(a.item_id);
  w.key("kind").string(a.kind);
  w.key("captureMode").string(to_string(a.capture_mode));
  w.key("mimeType").string(a.mime_type);
  w.key("filename").string(a.filename);
  w.key("relativePath").string(a.relative_path);
  w.key("sizeBytes").integer(a.size_bytes);
  w.key("sha256").string(a.sha256);
  w.key("width").integer(a.width);
  w.key("height").integer(a.height);
  w.key("createdAt").string(a.created_at);
  w.end_object();
}

void write(json::Writer& w, const ConsumableItem& item) {
  w.begin_object();
  w.key("id").string(item.id);
  w.key("body").string(item.body);
  w.key("bodyFormat").string(item.body_format);
  w.key("status").string(to_string(item.status));
  w.key("kind").string(to_string(item.kind));
  w.key("queueId").string(to_string(item.queue_id));
  w.key("spaceId").string(item.space_id);
  w.key("spaceName").string(item.space_name);
  w.key("sortKey").string(item.sort_key);
  w.key("source").string(item.source);
  w.key("createdAt").string(item.created_at);
  w.key("updatedAt").string(item.updated_at);
  w.key("deletedAt").optional_string(item.deleted_at);
  w.key("purgeAfter").optional_string(item.purge_after);
  w.key("starredAt").optional_string(item.starred_at);
  w.key("assets").begin_array();
  for (const auto& a : item.assets) write(w, a);
  w.end_array();
  w.end_object();
}

void write(json::Writer& w, const Space& s) {
  w.begin_object();
  w.key("id").string(s.id);
  w.key("name").string(s.name);
  w.key("spaceTypeId").string(s.space_type_id);
  w.key("status").string(to_string(s.status));
  w.key("isSystem").boolean(s.is_system);
  w.key("createdAt").string(s.created_at);
  w.key("updatedAt").string(s.updated_at);
  w.key("archivedAt").optional_string(s.archived_at);
  w.end_object();
}

void write(json::Writer& w, const SpaceType& t) {
  w.begin_object();
  w.key("id").string(t.id);
  w.key("name").string(t.name);
  w.key("sortOrder").integer(t.sort_order);
  w.key("status").string(to_string(t.status));
  w.key("isSystem").boolean(t.is_system);
  w.key("createdAt").string(t.created_at);
  w.key("updatedAt").string(t.updated_at);
  w.key("archivedAt").optional_string(t.archived_at);
  w.end_object();
}

template <class T>
void write_list(json::Writer& w, const std::vector<T>& list) {
  w.begin_array();
  for (const auto& e : list) write(w, e);
  w.end_array();
}

template <class T>
std::string write_one(const T& value) {
  json::Writer w;
  write(w, value);
  return std::move(w).take();
}

template <class T>
std::string write_many(const std::vector<T>& list) {
  json::Writer w;
  write_list(w, list);
  return std::move(w).take();
}

// Output size of one item's compact form before escaping: the texts plus a
// fixed allowance for keys, quotes and separators (about 230 bytes for an
// item, 200 for an asset), rounded up.
std::size_t estimated_size(const ItemAsset& a) {
  return 224 + a.id.size() + a.item_id.size() + a.kind.size() + a.mime_type.size() + a.filename.size() +
         a.relative_path.size() + a.sha256.size() + a.created_at.size() + 3 * 20;
}

std::size_t estimated_size(const ConsumableItem& item) {
  auto optional_size = [](const std::optional<std::string>& s) { return s ? s->size() + 2 : 4; };
  std::size_t n = 256 + item.id.size() + item.body.size() + item.body_format.size() + item.space_id.size() +
                  item.space_name.size() + item.sort_key.size() + item.source.size() + item.created_at.size() +
                  item.updated_at.size() + optional_size(item.deleted_at) + optional_size(item.purge_after) +
                  optional_size(item.starred_at);
  for (const auto& a : item.assets) n += estimated_size(a);
  return n;
}

nlohmann::json optional_value(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

template <class T>
nlohmann::json list_value(const std::vector<T>& list, nlohmann::json (*to_value)(const T&)) {
  auto out = nlohmann::json::array();
  for (const auto& e : list) out.push_back(to_value(e));
  return out;
}

template <class T>
Result<std::vector<T>> list_from_value(const nlohmann::json& v, Result<T> (*read)(const nlohmann::json&)) {
  return json::read_list<T>(v, read);
}

}  // namespace

// ---------------------------------------------------------------- enumerations

std::string_view to_string(CaptureMode v) { return kCaptureModeTexts[static_cast<std::size_t>(v)]; }
std::string_view to_string(QueueId v) { return kQueueIdTexts[static_cast<std::size_t>(v)]; }
std::string_view to_string(ItemStatus v) { return kItemStatusTexts[static_cast<std::size_t>(v)]; }
std::string_view to_string(ItemKind v) { return kItemKindTexts[static_cast<std::size_t>(v)]; }
std::string_view to_string(SpaceStatus v) { return kSpaceStatusTexts[static_cast<std::size_t>(v)]; }
std::string_view to_string(AssetKind v) { return kAssetKindTexts[static_cast<std::size_t>(v)]; }

Result<CaptureMode> capture_mode_from_text(std::string_view text) {
  return enum_from_text<CaptureMode>(text, kCaptureModeTexts, "capture mode");
}
Result<QueueId> queue_id_from_text(std::string_view text) {
  return enum_from_text<QueueId>(text, kQueueIdTexts, "queue id");
}
Result<ItemStatus> item_status_from_text(std::string_view text) {
  return enum_from_text<ItemStatus>(text, kItemStatusTexts, "item status");
}
Result<ItemKind> item_kind_from_text(std::string_view text) {
  return enum_from_text<ItemKind>(text, kItemKindTexts, "item kind");
}
Result<SpaceStatus> space_status_from_text(std::string_view text) {
  return enum_from_text<SpaceStatus>(text, kSpaceStatusTexts, "space status");
}

Result<CaptureMode> capture_mode_from_value(const nlohmann::json& v) {
  return enum_from_value<CaptureMode>(v, kCaptureModeTexts, "CaptureMode");
}
Result<QueueId> queue_id_from_value(const nlohmann::json& v) {
  return enum_from_value<QueueId>(v, kQueueIdTexts, "QueueId");
}
Result<ItemKind> item_kind_from_value(const nlohmann::json& v) {
  return enum_from_value<ItemKind>(v, kItemKindTexts, "ItemKind");
}
Result<ItemStatus> item_status_from_value(const nlohmann::json& v) {
  return enum_from_value<ItemStatus>(v, kItemStatusTexts, "ItemStatus");
}
Result<SpaceStatus> space_status_from_value(const nlohmann::json& v) {
  return enum_from_value<SpaceStatus>(v, kSpaceStatusTexts, "SpaceStatus");
}
Result<AssetKind> asset_kind_from_value(const nlohmann::json& v) {
  return enum_from_value<AssetKind>(v, kAssetKindTexts, "AssetKind");
}

// ---------------------------------------------------------------- writers

std::string serialize_consumable_item(const ConsumableItem& item) { return write_one(item); }
std::string serialize_consumable_items(const std::vector<ConsumableItem>& items) {
  // One allocation for the whole list: a 10,000-item view is several
  // megabytes, and growing by doubling copies (and faults in) it again.
  std::size_t size = 2;
  for (const auto& item : items) size += estimated_size(item);
  json::Writer w;
  w.reserve(size + size / 32);
  write_list(w, items);
  return std::move(w).take();
}
std::string serialize_item_asset(const ItemAsset& asset) { return write_one(asset); }
std::string serialize_space(const Space& space) { return write_one(space); }
std::string serialize_spaces(const std::vector<Space>& spaces) { return write_many(spaces); }
std::string serialize_space_type(const SpaceType& type) { return write_one(type); }
std::string serialize_space_types(const std::vector<SpaceType>& types) { return write_many(types); }

std::string serialize_capture_preferences(const CapturePreferences& prefs) {
  json::Writer w;
  w.begin_object();
  w.key("defaultMode").string(to_string(prefs.default_mode));
  w.key("lastSpaceId").optional_string(prefs.last_space_id);
  w.key("pinnedSpaceIds").begin_array();
  for (const auto& slot : prefs.pinned_space_ids) w.optional_string(slot);
  w.end_array();
  w.end_object();
  return std::move(w).take();
}

std::string serialize_capture_asset_draft(const CaptureAssetDraftInput& draft) {
  json::Writer w;
  w.begin_object();
  w.key("mode").string(to_string(draft.mode));
  w.key("kind").string(to_string(draft.kind));
  w.key("mimeType").string(draft.mime_type);
  w.key("originalFilename").string(draft.original_filename);
  w.key("bytesBase64").string(draft.bytes_base64);
  w.key("width").integer(draft.width);
  w.key("height").integer(draft.height);
  w.end_object();
  return std::move(w).take();
}

std::string serialize_sync_snapshot(const SyncSnapshot& snapshot) {
  json::Writer w;
  w.begin_object();
  w.key("payloadVersion").integer(snapshot.payload_version);
  w.key("createdAt").string(snapshot.created_at);
  w.key("spaceTypes");
  write_list(w, snapshot.space_types);
  w.key("spaces");
  write_list(w, snapshot.spaces);
  w.key("items");
  write_list(w, snapshot.items);
  w.end_object();
  return std::move(w).take();
}

std::string serialize_backup_archive_data_pretty(const BackupArchiveData& data) {
  json::Writer w(/*pretty=*/true);
  w.begin_object();
  w.key("schemaVersion").integer(data.schema_version);
  w.key("exportedAt").string(data.exported_at);
  w.key("appVersion").string(data.app_version);
  w.key("spaceTypes");
  write_list(w, data.space_types);
  w.key("spaces");
  write_list(w, data.spaces);
  w.key("items");
  write_list(w, data.items);
  w.end_object();
  return std::move(w).take();
}

// ---------------------------------------------------------------- in-memory objects

nlohmann::json item_asset_to_value(const ItemAsset& a) {
  return nlohmann::json{
      {"id", a.id},
      {"itemId", a.item_id},
      {"kind", a.kind},
      {"captureMode", to_string(a.capture_mode)},
      {"mimeType", a.mime_type},
      {"filename", a.filename},
      {"relativePath", a.relative_path},
      {"sizeBytes", a.size_bytes},
      {"sha256", a.sha256},
      {"width", a.width},
      {"height", a.height},
      {"createdAt", a.created_at},
  };
}

nlohmann::json consumable_item_to_value(const ConsumableItem& item) {
  return nlohmann::json{
      {"id", item.id},
      {"body", item.body},
      {"bodyFormat", item.body_format},
      {"status", to_string(item.status)},
      {"kind", to_string(item.kind)},
      {"queueId", to_string(item.queue_id)},
      {"spaceId", item.space_id},
      {"spaceName", item.space_name},
      {"sortKey", item.sort_key},
      {"source", item.source},
      {"createdAt", item.created_at},
      {"updatedAt", item.updated_at},
      {"deletedAt", optional_value(item.deleted_at)},
      {"purgeAfter", optional_value(item.purge_after)},
      {"starredAt", optional_value(item.starred_at)},
      {"assets", list_value(item.assets, &item_asset_to_value)},
  };
}

nlohmann::json space_to_value(const Space& s) {
  return nlohmann::json{
      {"id", s.id},
      {"name", s.name},
      {"spaceTypeId", s.space_type_id},
      {"status", to_string(s.status)},
      {"isSystem", s.is_system},
      {"createdAt", s.created_at},
      {"updatedAt", s.updated_at},
      {"archivedAt", optional_value(s.archived_at)},
  };
}

nlohmann::json space_type_to_value(const SpaceType& t) {
  return nlohmann::json{
      {"id", t.id},
      {"name", t.name},
      {"sortOrder", t.sort_order},
      {"status", to_string(t.status)},
      {"isSystem", t.is_system},
      {"createdAt", t.created_at},
      {"updatedAt", t.updated_at},
      {"archivedAt", optional_value(t.archived_at)},
  };
}

nlohmann::json sync_snapshot_to_value(const SyncSnapshot& snapshot) {
  return nlohmann::json{
      {"payloadVersion", snapshot.payload_version},
      {"createdAt", snapshot.created_at},
      {"spaceTypes", list_value(snapshot.space_types, &space_type_to_value)},
      {"spaces", list_value(snapshot.spaces, &space_to_value)},
      {"items", list_value(snapshot.items, &consumable_item_to_value)},
  };
}

// ---------------------------------------------------------------- readers

Result<ItemAsset> item_asset_from_value(const nlohmann::json& v) {
  ItemAsset a;
  RecordReader r(v, "struct ItemAsset");
  r.field("id", a.id);
  r.field("itemId", a.item_id);
  r.field("kind", a.kind);
  enum_field(r, "captureMode", a.capture_mode, &capture_mode_from_value);
  r.field("mimeType", a.mime_type);
  r.field("filename", a.filename);
  r.field("relativePath", a.relative_path);
  r.field("sizeBytes", a.size_bytes);
  r.field("sha256", a.sha256);
  r.field("width", a.width);
  r.field("height", a.height);
  r.field("createdAt", a.created_at);
  QV_CHECK(r.finish());
  return a;
}

Result<std::vector<ItemAsset>> item_assets_from_value(const nlohmann::json& v) {
  return list_from_value(v, &item_asset_from_value);
}

Result<ConsumableItem> consumable_item_from_value(const nlohmann::json& v) {
  ConsumableItem item;
  RecordReader r(v, "struct ConsumableItem");
  r.field("id", item.id);
  r.field("body", item.body);
  r.field("bodyFormat", item.body_format);
  enum_field(r, "status", item.status, &item_status_from_value);
  enum_field(r, "kind", item.kind, &item_kind_from_value);
  enum_field(r, "queueId", item.queue_id, &queue_id_from_value);
  r.field("spaceId", item.space_id);
  r.field("spaceName", item.space_name);
  r.field("sortKey", item.sort_key);
  r.field("source", item.source);
  r.field("createdAt", item.created_at);
  r.field("updatedAt", item.updated_at);
  r.field("deletedAt", item.deleted_at);
  r.field("purgeAfter", item.purge_after);
  r.field("starredAt", item.starred_at);
  list_field(r, "assets", item.assets, &item_assets_from_value, Presence::optional);
  QV_CHECK(r.finish());
  return item;
}

Result<std::vector<ConsumableItem>> consumable_items_from_value(const nlohmann::json& v) {
  return list_from_value(v, &consumable_item_from_value);
}

Result<Space> space_from_value(const nlohmann::json& v) {
  Space s;
  RecordReader r(v, "struct Space");
  r.field("id", s.id);
  r.field("name", s.name);
  r.field("spaceTypeId", s.space_type_id, Presence::optional);
  enum_field(r, "status", s.status, &space_status_from_value);
  r.field("isSystem", s.is_system);
  r.field("createdAt", s.created_at);
  r.field("updatedAt", s.updated_at);
  r.field("archivedAt", s.archived_at);
  QV_CHECK(r.finish());
  return s;
}

Result<std::vector<Space>> spaces_from_value(const nlohmann::json& v) { return list_from_value(v, &space_from_value); }

Result<SpaceType> space_type_from_value(const nlohmann::json& v) {
  SpaceType t;
  RecordReader r(v, "struct SpaceType");
  r.field("id", t.id);
  r.field("name", t.name);
  r.field("sortOrder", t.sort_order);
  enum_field(r, "status", t.status, &space_status_from_value, Presence::optional);
  r.field("isSystem", t.is_system);
  r.field("createdAt", t.created_at, Presence::optional);
  r.field("updatedAt", t.updated_at, Presence::optional);
  r.field("archivedAt", t.archived_at);
  QV_CHECK(r.finish());
  return t;
}

Result<std::vector<SpaceType>> space_types_from_value(const nlohmann::json& v) {
  return list_from_value(v, &space_type_from_value);
}

Result<CapturePreferences> capture_preferences_from_value(const nlohmann::json& v) {
  CapturePreferences p;
  RecordReader r(v, "struct CapturePreferences");
  enum_field(r, "defaultMode", p.default_mode, &capture_mode_from_value);
  // Absent keeps the preset "space_general"; null reads as no last Space.
  r.field("lastSpaceId", p.last_space_id, Presence::optional);
  r.custom(
      "pinnedSpaceIds",
      [&p](const nlohmann::json& value) -> Status {
        QV_TRY(p.pinned_space_ids, json::read_list<std::optional<std::string>>(value, &json::read_optional_string));
        return {};
      },
      Presence::optional);
  QV_CHECK(r.finish());
  return p;
}

Result<CaptureAssetDraftInput> capture_asset_draft_from_value(const nlohmann::json& v) {
  CaptureAssetDraftInput d;
  RecordReader r(v, "struct CaptureAssetDraftInput");
  enum_field(r, "mode", d.mode, &capture_mode_from_value);
  enum_field(r, "kind", d.kind, &asset_kind_from_value);
  r.field("mimeType", d.mime_type);
  r.field("originalFilename", d.original_filename, Presence::optional);
  r.field("bytesBase64", d.bytes_base64);
  r.field("width", d.width);
  r.field("height", d.height);
  QV_CHECK(r.finish());
  return d;
}

Result<SyncSnapshot> sync_snapshot_from_value(const nlohmann::json& v) {
  SyncSnapshot s;
  RecordReader r(v, "struct SyncSnapshot");
  r.field("payloadVersion", s.payload_version);
  r.field("createdAt", s.created_at);
  list_field(r, "spaceTypes", s.space_types, &space_types_from_value, Presence::optional);
  list_field(r, "spaces", s.spaces, &spaces_from_value, Presence::required);
  list_field(r, "items", s.items, &consumable_items_from_value, Presence::required);
  QV_CHECK(r.finish());
  return s;
}

Result<BackupArchiveData> backup_archive_data_from_value(const nlohmann::json& v) {
  BackupArchiveData d;
  RecordReader r(v, "struct BackupArchiveData");
  r.field("schemaVersion", d.schema_version);
  r.field("exportedAt", d.exported_at);
  r.field("appVersion", d.app_version);
  list_field(r, "spaceTypes", d.space_types, &space_types_from_value, Presence::optional);
  list_field(r, "spaces", d.spaces, &spaces_from_value, Presence::required);
  list_field(r, "items", d.items, &consumable_items_from_value, Presence::required);
  QV_CHECK(r.finish());
  return d;
}

Result<std::vector<ConsumableItem>> deserialize_consumable_items(std::string_view text) {
  QV_TRY(auto v, json::parse(text));
  return consumable_items_from_value(v);
}

Result<CapturePreferences> deserialize_capture_preferences(std::string_view text) {
  QV_TRY(auto v, json::parse(text));
  return capture_preferences_from_value(v);
}

Result<SyncSnapshot> deserialize_sync_snapshot(std::string_view text) {
  QV_TRY(auto v, json::parse(text));
  return sync_snapshot_from_value(v);
}

Result<BackupArchiveData> deserialize_backup_archive_data(std::string_view text) {
  QV_TRY(auto v, json::parse(text));
  return backup_archive_data_from_value(v);
}

}  // namespace quenvale::core
