#pragma once
// Each shared record described once: its fields in declared order, each with
// its JSON key, its member and its column in the record's table. The JSON
// writers and readers (core/types.cpp), the row readers and the INSERT
// statements with their values (core/record_rows.hpp, for the Item, Space and
// Space Type rows everywhere they are written), the reader of Cloud Sync's stored state
// (core/sync_state.cpp) and the front end's declarations
// (core/contract_types.cpp) are all driven from these tables, so a field is
// added in one place. Included by those few sources only.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/backup_records.hpp"
#include "core/feedback_records.hpp"
#include "core/insights.hpp"
#include "core/sync_state.hpp"
#include "core/types.hpp"

namespace quenvale::core::records {

using Values = std::span<const std::string_view>;

// ---- Enumerations: their texts in declaration order -------------------------

template <class E>
struct EnumInfo;

template <>
struct EnumInfo<CaptureMode> {
  static constexpr std::string_view name = "CaptureMode";
  static constexpr std::array<std::string_view, 5> texts{"screen", "area", "window", "paste", "file"};
  static constexpr auto from_text = &capture_mode_from_text;
};
template <>
struct EnumInfo<QueueId> {
  static constexpr std::string_view name = "QueueId";
  static constexpr std::array<std::string_view, 2> texts{"inbox", "questions"};
  static constexpr auto from_text = &queue_id_from_text;
};
template <>
struct EnumInfo<ItemStatus> {
  static constexpr std::string_view name = "ItemStatus";
  static constexpr std::array<std::string_view, 2> texts{"inbox", "deleted"};
  static constexpr auto from_text = &item_status_from_text;
};
template <>
struct EnumInfo<ItemKind> {
  static constexpr std::string_view name = "ItemKind";
  static constexpr std::array<std::string_view, 2> texts{"plain", "question"};
  static constexpr auto from_text = &item_kind_from_text;
};
template <>
struct EnumInfo<SpaceStatus> {
  static constexpr std::string_view name = "SpaceStatus";
  static constexpr std::array<std::string_view, 2> texts{"active", "archived"};
  static constexpr auto from_text = &space_status_from_text;
};
// Never stored in a column; the front end knows it only written out in place.
template <>
struct EnumInfo<AssetKind> {
  static constexpr std::string_view name = "AssetKind";
  static constexpr std::array<std::string_view, 2> texts{"image", "file"};
  static constexpr bool inline_in_declarations = true;
};

// Never stored in a column; the front end knows it only written out in place.
template <>
struct EnumInfo<SearchCut> {
  static constexpr std::string_view name = "SearchCut";
  static constexpr std::array<std::string_view, 3> texts{"none", "unranked", "stopped"};
  static constexpr bool inline_in_declarations = true;
};

// Never stored in a column: the stored state is read by core/sync_state.cpp.
template <>
struct EnumInfo<SyncUiState> {
  static constexpr std::string_view name = "SyncUiState";
  static constexpr std::array<std::string_view, 8> texts{"signed_out", "disabled", "paused",  "syncing",
                                                         "pending",    "synced",   "offline", "error"};
};

template <>
struct EnumInfo<SyncErrorKind> {
  static constexpr std::string_view name = "SyncErrorKind";
  static constexpr std::array<std::string_view, 5> texts{"none", "other", "sign_in", "configuration", "upgrade"};
};

template <class E>
concept Enumeration = std::is_enum_v<E> && requires {
  EnumInfo<E>::texts;
};

// Carried as plain text in the records.
inline constexpr std::array<std::string_view, 2> kBodyFormatTexts{"plain", "markdown"};
// Declared once by this name for the front end.
inline constexpr std::string_view kSyncRegionName = "SyncRegion";
inline constexpr std::array<std::string_view, 1> kSyncRegionTexts{"global"};

// ---- Fields -----------------------------------------------------------------

// What a reader does when the key is absent. A std::optional member may
// always be absent (it stays empty).
// `left_out` keeps the default too, and the front end's declaration marks
// the key as one that may be left out.
enum class Absent { fails, keeps_default, left_out };

template <class R, class M>
struct Field {
  using Member = M;
  std::string_view key;
  M R::*member;
  std::string_view column;  // empty: no column of the record's table
  Absent absent = Absent::fails;
  Values text_values;          // a text member's values, written out in the declarations
  std::string_view text_name;  // or named there, when they are declared once under this name
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member, std::string_view column = {},
                            Absent absent = Absent::fails, Values text_values = {}, std::string_view text_name = {}) {
  return {key, member, column, absent, text_values, text_name};
}

template <class R>
struct RecordInfo;

template <>
struct RecordInfo<ItemAsset> {
  using R = ItemAsset;
  static constexpr std::string_view name = "ItemAsset";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id, "id"), field("itemId", &R::item_id, "item_id"),
      field("kind", &R::kind, "kind", Absent::fails, EnumInfo<AssetKind>::texts),
      field("captureMode", &R::capture_mode, "capture_mode"), field("mimeType", &R::mime_type, "mime_type"),
      field("filename", &R::filename, "filename"), field("relativePath", &R::relative_path, "relative_path"),
      field("sizeBytes", &R::size_bytes, "size_bytes"), field("sha256", &R::sha256, "sha256"),
      field("width", &R::width, "width"), field("height", &R::height, "height"),
      field("createdAt", &R::created_at, "created_at"));
};

template <>
struct RecordInfo<ConsumableItem> {
  using R = ConsumableItem;
  static constexpr std::string_view name = "ConsumableItem";
  static constexpr std::string_view table = "items";
  // Read from the item's Space; not a column of items.
  static constexpr std::array<std::string_view, 1> joined_columns{"space_name"};
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id, "id"), field("body", &R::body, "body"),
      field("bodyFormat", &R::body_format, "body_format", Absent::fails, kBodyFormatTexts),
      field("status", &R::status, "status"), field("kind", &R::kind, "kind"),
      field("queueId", &R::queue_id, "queue_id"), field("spaceId", &R::space_id, "space_id"),
      field("spaceName", &R::space_name, "space_name"), field("sortKey", &R::sort_key, "sort_key"),
      field("source", &R::source, "source"), field("createdAt", &R::created_at, "created_at"),
      field("updatedAt", &R::updated_at, "updated_at"), field("deletedAt", &R::deleted_at, "deleted_at"),
      field("purgeAfter", &R::purge_after, "purge_after"), field("starredAt", &R::starred_at, "starred_at"),
      field("assets", &R::assets, {}, Absent::keeps_default));
};

template <>
struct RecordInfo<Space> {
  using R = Space;
  static constexpr std::string_view name = "Space";
  static constexpr std::string_view table = "spaces";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id, "id"), field("name", &R::name, "name"),
      field("spaceTypeId", &R::space_type_id, "space_type_id", Absent::keeps_default),
      field("status", &R::status, "status"), field("isSystem", &R::is_system, "is_system"),
      field("createdAt", &R::created_at, "created_at"), field("updatedAt", &R::updated_at, "updated_at"),
      field("archivedAt", &R::archived_at, "archived_at"));
};

template <>
struct RecordInfo<SpaceType> {
  using R = SpaceType;
  static constexpr std::string_view name = "SpaceType";
  static constexpr std::string_view table = "space_types";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id, "id"), field("name", &R::name, "name"), field("sortOrder", &R::sort_order, "sort_order"),
      field("status", &R::status, "status", Absent::keeps_default), field("isSystem", &R::is_system, "is_system"),
      field("createdAt", &R::created_at, "created_at", Absent::keeps_default),
      field("updatedAt", &R::updated_at, "updated_at", Absent::keeps_default),
      field("archivedAt", &R::archived_at, "archived_at"));
};

template <>
struct RecordInfo<CapturePreferences> {
  using R = CapturePreferences;
  static constexpr std::string_view name = "CapturePreferences";
  // An absent last Space keeps the preset "space_general"; null reads as none.
  static constexpr auto fields = std::make_tuple(
      field("defaultMode", &R::default_mode), field("lastSpaceId", &R::last_space_id, {}, Absent::keeps_default),
      field("pinnedSpaceIds", &R::pinned_space_ids, {}, Absent::keeps_default));
};

template <>
struct RecordInfo<CaptureAssetDraftInput> {
  using R = CaptureAssetDraftInput;
  static constexpr std::string_view name = "CaptureAssetDraftInput";
  static constexpr auto fields =
      std::make_tuple(field("mode", &R::mode), field("kind", &R::kind), field("mimeType", &R::mime_type),
                      field("originalFilename", &R::original_filename, {}, Absent::keeps_default),
                      field("bytesBase64", &R::bytes_base64), field("width", &R::width), field("height", &R::height));
};

template <>
struct RecordInfo<SyncSnapshot> {
  using R = SyncSnapshot;
  static constexpr std::string_view name = "SyncSnapshot";
  static constexpr auto fields =
      std::make_tuple(field("payloadVersion", &R::payload_version), field("createdAt", &R::created_at),
                      field("spaceTypes", &R::space_types, {}, Absent::keeps_default), field("spaces", &R::spaces),
                      field("items", &R::items));
};

template <>
struct RecordInfo<BackupArchiveData> {
  using R = BackupArchiveData;
  static constexpr std::string_view name = "BackupArchiveData";
  static constexpr auto fields = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("exportedAt", &R::exported_at),
      field("appVersion", &R::app_version), field("spaceTypes", &R::space_types, {}, Absent::keeps_default),
      field("spaces", &R::spaces), field("items", &R::items));
};

template <>
struct RecordInfo<SearchPage> {
  using R = SearchPage;
  static constexpr std::string_view name = "SearchPage";
  static constexpr auto fields = std::make_tuple(field("items", &R::items), field("cut", &R::cut));
};

template <>
struct RecordInfo<ItemPage> {
  using R = ItemPage;
  static constexpr std::string_view name = "ItemPage";
  static constexpr auto fields =
      std::make_tuple(field("items", &R::items), field("total", &R::total), field("next", &R::next));
};

template <>
struct RecordInfo<ViewCounts> {
  using R = ViewCounts;
  static constexpr std::string_view name = "ViewCounts";
  static constexpr auto fields = std::make_tuple(field("inbox", &R::inbox), field("questions", &R::questions),
                                                 field("starred", &R::starred), field("trash", &R::trash));
};

template <>
struct RecordInfo<BackupArchiveSummary> {
  using R = BackupArchiveSummary;
  static constexpr std::string_view name = "BackupArchiveSummary";
  static constexpr auto fields =
      std::make_tuple(field("formatVersion", &R::format_version), field("schemaVersion", &R::schema_version),
                      field("exportedAt", &R::exported_at), field("appVersion", &R::app_version),
                      field("spaceCount", &R::space_count), field("archivedSpaceCount", &R::archived_space_count),
                      field("itemCount", &R::item_count), field("deletedItemCount", &R::deleted_item_count),
                      field("hasSqliteSnapshot", &R::has_sqlite_snapshot), field("plaintext", &R::plaintext));
};

template <>
struct RecordInfo<BackupExportResult> {
  using R = BackupExportResult;
  static constexpr std::string_view name = "BackupExportResult";
  static constexpr auto fields = std::make_tuple(field("outputPath", &R::output_path), field("summary", &R::summary));
};

template <>
struct RecordInfo<BackupImportResult> {
  using R = BackupImportResult;
  static constexpr std::string_view name = "BackupImportResult";
  static constexpr auto fields = std::make_tuple(
      field("inputPath", &R::input_path), field("rollbackPath", &R::rollback_path), field("summary", &R::summary));
};

template <>
struct RecordInfo<FeedbackRendererDiagnostic> {
  using R = FeedbackRendererDiagnostic;
  static constexpr std::string_view name = "FeedbackRendererDiagnostic";
  static constexpr auto fields =
      std::make_tuple(field("level", &R::level, {}, Absent::fails, kFeedbackRendererDiagnosticLevels,
                            "FeedbackRendererDiagnosticLevel"),
                      field("message", &R::message), field("context", &R::context, {}, Absent::left_out),
                      field("createdAt", &R::created_at));
};

template <>
struct RecordInfo<FeedbackDiagnostics> {
  using R = FeedbackDiagnostics;
  static constexpr std::string_view name = "FeedbackDiagnostics";
  static constexpr auto fields =
      std::make_tuple(field("appVersion", &R::app_version), field("channel", &R::channel),
                      field("profile", &R::profile), field("platform", &R::platform), field("arch", &R::arch),
                      field("locale", &R::locale), field("timezone", &R::timezone), field("syncState", &R::sync_state),
                      field("updateState", &R::update_state), field("rendererDiagnostics", &R::renderer_diagnostics));
};

template <>
struct RecordInfo<FeedbackSubmissionRequest> {
  using R = FeedbackSubmissionRequest;
  static constexpr std::string_view name = "FeedbackSubmissionRequest";
  static constexpr auto fields = std::make_tuple(
      field("category", &R::category, {}, Absent::fails, kFeedbackCategories, "FeedbackCategory"),
      field("area", &R::area, {}, Absent::fails, kFeedbackAreas, "FeedbackArea"),
      field("impact", &R::impact, {}, Absent::fails, kFeedbackImpacts, "FeedbackImpact"), field("message", &R::message),
      field("contact", &R::contact), field("includeDiagnostics", &R::include_diagnostics),
      field("diagnostics", &R::diagnostics, {}, Absent::keeps_default), field("locale", &R::locale),
      field("timezone", &R::timezone));
};

template <>
struct RecordInfo<FeedbackSubmissionResult> {
  using R = FeedbackSubmissionResult;
  static constexpr std::string_view name = "FeedbackSubmissionResult";
  static constexpr auto fields = std::make_tuple(field("receiptId", &R::receipt_id), field("message", &R::message));
};

// The Insights answer; it has no table (it is an aggregate over items).
template <>
struct RecordInfo<InsightsGroup> {
  using R = InsightsGroup;
  static constexpr std::string_view name = "InsightsGroup";
  static constexpr auto fields =
      std::make_tuple(field("day", &R::day), field("spaceId", &R::space_id), field("spaceName", &R::space_name),
                      field("queueId", &R::queue_id), field("deleted", &R::deleted), field("count", &R::count),
                      field("earliestCreatedAt", &R::earliest_created_at));
};

template <>
struct RecordInfo<InsightsHealth> {
  using R = InsightsHealth;
  static constexpr std::string_view name = "InsightsHealth";
  static constexpr auto fields =
      std::make_tuple(field("freshActive", &R::fresh), field("agingActive", &R::aging), field("staleActive", &R::stale),
                      field("oldQuestions", &R::old_questions), field("oldestActiveAgeDays", &R::oldest_age_days));
};

template <>
struct RecordInfo<InsightsKeyword> {
  using R = InsightsKeyword;
  static constexpr std::string_view name = "InsightsKeyword";
  static constexpr auto fields = std::make_tuple(field("term", &R::term), field("count", &R::count));
};

template <>
struct RecordInfo<InsightsSample> {
  using R = InsightsSample;
  static constexpr std::string_view name = "InsightsSample";
  static constexpr auto fields =
      std::make_tuple(field("id", &R::id), field("body", &R::body), field("createdAt", &R::created_at),
                      field("queueId", &R::queue_id), field("spaceName", &R::space_name));
};

template <>
struct RecordInfo<InsightsSignals> {
  using R = InsightsSignals;
  static constexpr std::string_view name = "InsightsSignals";
  static constexpr auto fields = std::make_tuple(field("health", &R::health), field("keywordChips", &R::keywords),
                                                 field("sampleCaptures", &R::samples));
};

template <>
struct RecordInfo<InsightsSummary> {
  using R = InsightsSummary;
  static constexpr std::string_view name = "InsightsSummary";
  static constexpr auto fields =
      std::make_tuple(field("groups", &R::groups), field("recent", &R::recent), field("all", &R::all));
};

// The status the page is sent; it has no table (it is derived from the state below).
template <>
struct RecordInfo<SyncStatus> {
  using R = SyncStatus;
  static constexpr std::string_view name = "SyncStatus";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &R::enabled), field("signedIn", &R::signed_in),
      field("region", &R::region, {}, Absent::fails, kSyncRegionTexts, kSyncRegionName), field("userId", &R::user_id),
      field("accountEmail", &R::account_email), field("vaultId", &R::vault_id), field("deviceId", &R::device_id),
      field("lastSyncAt", &R::last_sync_at), field("pendingCount", &R::pending_count),
      field("lastPulledServerSeq", &R::last_pulled_server_seq), field("state", &R::state),
      field("message", &R::message), field("errorKind", &R::error_kind));
};

// Cloud Sync's stored state: each field's column is its key in the sync_state
// table (one row a field); it is never sent as JSON.
template <>
struct RecordInfo<SyncState> {
  using R = SyncState;
  static constexpr std::string_view name = "SyncState";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &R::enabled, "enabled"), field("signedIn", &R::signed_in, "signed_in"),
      field("paused", &R::paused, "paused"), field("region", &R::region, "region"),
      field("userId", &R::user_id, "user_id"), field("accountEmail", &R::account_email, "account_email"),
      field("vaultId", &R::vault_id, "vault_id"), field("deviceId", &R::device_id, "device_id"),
      field("lastSyncAt", &R::last_sync_at, "last_sync_at"),
      field("lastPulledServerSeq", &R::last_pulled_server_seq, "last_pulled_server_seq"),
      field("state", &R::state, "state"), field("message", &R::message, "message"),
      field("errorKind", &R::error_kind, "error_kind"));
};

template <class R>
concept Record = requires {
  RecordInfo<R>::fields;
};

template <class R>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_const_t<decltype(RecordInfo<R>::fields)>>;

// Calls `visit(field)` for each field of R in declared order.
template <Record R, class Visit>
constexpr void for_each_field(Visit&& visit) {
  std::apply([&](const auto&... f) { (visit(f), ...); }, RecordInfo<R>::fields);
}

template <class T>
struct IsOptionalRecord : std::false_type {};
template <Record R>
struct IsOptionalRecord<std::optional<R>> : std::true_type {
  using Element = R;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Element = T;
};

}  // namespace quenvale::core::records
