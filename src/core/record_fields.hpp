/*
 * Describes the core enumerations and records as compile-time data, by specialising two templates,
 * EnumInfo and RecordInfo, that generic code looks up by type. An enumeration gives its name and
 * texts, and a record gives its name and a tuple with one entry a field, which that code walks in
 * order. The enumerations come first because a record's table may read their texts, and a
 * specialisation has to be declared before anything instantiates it. Everything is constexpr, so
 * there is no state and nothing to initialise. The namespace changes halfway because a
 * specialisation must stand in a namespace that encloses its template.
 */
#pragma once
// The store's shared records described once: their fields in declared order,
// each with its JSON key, its member and its column in the record's table.
// The JSON writers and readers (core/types.cpp), the row readers and the
// INSERT statements with their values (core/record_rows.hpp, for the Item,
// Space and Space Type rows everywhere they are written), the reader of Cloud
// Sync's stored state (core/sync_state.cpp) and the front end's declarations
// (bin/quenvale-contracts) are all driven from these tables, so a field is
// added in one place. Included by those few sources only.

#include <array>
#include <string_view>

#include "core/backup_records.hpp"
#include "core/feedback_records.hpp"
#include "core/insights.hpp"
#include "core/sync_state.hpp"
#include "core/types.hpp"
#include "support/record_fields.hpp"

namespace quenvale::core::records {

// The form of a table; the tables below specialise it.
using namespace support::records;

// Carried as plain text in the records.
inline constexpr std::array<std::string_view, 2> kBodyFormatTexts{"plain", "markdown"};
// Declared once by this name for the front end.
inline constexpr std::string_view kSyncRegionName = "SyncRegion";
// Used with the name above by the region field of SyncStatus. The region field of SyncState gives
// only its column, with no list of texts.
inline constexpr std::array<std::string_view, 1> kSyncRegionTexts{"global"};

}  // namespace quenvale::core::records

namespace quenvale::support::records {

// ---- Enumerations: their texts in declaration order -------------------------

template <>
struct EnumInfo<core::CaptureMode> {
  static constexpr std::string_view name = "CaptureMode";
  // The size is written out, and the compiler checks it one way only: a text too many fails to
  // compile, while a size of 6 with these five texts compiles and leaves an empty sixth text.
  // Change the number together with the list.
  static constexpr std::array<std::string_view, 5> texts{"screen", "area", "window", "paste", "file"};
  // A pointer to the parser, which is a separate function: a text added above has to be known
  // there too. The auto works only while that function has a single overload, since the address of
  // an overloaded name has no type to deduce.
  static constexpr auto from_text = &core::capture_mode_from_text;
};
// The text "inbox" is also the first text of ItemStatus, but the two describe different columns of
// items: queue_id here, status there. A check on one says nothing about the other.
template <>
struct EnumInfo<core::QueueId> {
  // InsightsGroup and InsightsSample refer to this enumeration by the literal "QueueId" in their
  // queueId fields, so a new name has to be changed in those two places as well; the compiler does
  // not connect them.
  static constexpr std::string_view name = "QueueId";
  static constexpr std::array<std::string_view, 2> texts{"inbox", "questions"};
  static constexpr auto from_text = &core::queue_id_from_text;
};
template <>
struct EnumInfo<core::ItemStatus> {
  static constexpr std::string_view name = "ItemStatus";
  static constexpr std::array<std::string_view, 2> texts{"inbox", "deleted"};
  static constexpr auto from_text = &core::item_status_from_text;
};
// The texts are close to others and must not be swapped with them: "question" is a kind while
// "questions" is a queue, and "plain" is also one of the body formats.
template <>
struct EnumInfo<core::ItemKind> {
  static constexpr std::string_view name = "ItemKind";
  static constexpr std::array<std::string_view, 2> texts{"plain", "question"};
  static constexpr auto from_text = &core::item_kind_from_text;
};
template <>
struct EnumInfo<core::SpaceStatus> {
  static constexpr std::string_view name = "SpaceStatus";
  static constexpr std::array<std::string_view, 2> texts{"active", "archived"};
  static constexpr auto from_text = &core::space_status_from_text;
};
// Never stored in a column; the front end knows it only written out in place.
template <>
struct EnumInfo<core::AssetKind> {
  static constexpr std::string_view name = "AssetKind";
  // ItemAsset hands this array to its kind field as the list of texts, so a kind added here
  // reaches that field without another edit. The kind field of CaptureAssetDraftInput passes no
  // list.
  static constexpr std::array<std::string_view, 2> texts{"image", "file"};
  // A specialisation inherits nothing from the general template, so an enumeration that leaves
  // this member out does not have it as false: it has no such member. Generic code has to test for
  // it before reading it, and the same holds for from_text, which AssetKind, SearchCut,
  // SyncUiState and SyncErrorKind leave out.
  static constexpr bool inline_in_declarations = true;
};

// Never stored in a column; the front end knows it only written out in place.
template <>
struct EnumInfo<core::SearchCut> {
  static constexpr std::string_view name = "SearchCut";
  // These go with SearchBounds in core/queries.hpp: "stopped" with a search ended by its time
  // budget, "unranked" with one whose term matches too many items to rank. With the default limit
  // of 2000, a term matching 2001 items is past it.
  static constexpr std::array<std::string_view, 3> texts{"none", "unranked", "stopped"};
  static constexpr bool inline_in_declarations = true;
};

// Never stored in a column: the stored state is read by core/sync_state.cpp.
template <>
struct EnumInfo<core::SyncUiState> {
  static constexpr std::string_view name = "SyncUiState";
  static constexpr std::array<std::string_view, 8> texts{"signed_out", "disabled", "paused",  "syncing",
                                                         "pending",    "synced",   "offline", "error"};
};

// "none" is a text of its own, so the lack of an error is a value here and not a missing one. The
// kind is kept apart from SyncUiState, whose "error" says only that there is one.
template <>
struct EnumInfo<core::SyncErrorKind> {
  static constexpr std::string_view name = "SyncErrorKind";
  static constexpr std::array<std::string_view, 5> texts{"none", "other", "sign_in", "configuration", "upgrade"};
};

// ---- Fields -----------------------------------------------------------------

template <>
struct RecordInfo<core::ItemAsset> {
  using R = core::ItemAsset;
  static constexpr std::string_view name = "ItemAsset";
  // The arguments of an entry go by position: JSON key, member, column, what a missing key does,
  // accepted texts, and the name the texts are declared under. To give a later one, those before
  // it have to be written out, which is why kind spells out Absent::fails ahead of its texts. The
  // record names columns but no table, unlike ConsumableItem, Space and SpaceType.
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id, "id"), field("itemId", &R::item_id, "item_id"),
      field("kind", &R::kind, "kind", Absent::fails, EnumInfo<core::AssetKind>::texts),
      field("captureMode", &R::capture_mode, "capture_mode"), field("mimeType", &R::mime_type, "mime_type"),
      field("filename", &R::filename, "filename"), field("relativePath", &R::relative_path, "relative_path"),
      field("sizeBytes", &R::size_bytes, "size_bytes"), field("sha256", &R::sha256, "sha256"),
      field("width", &R::width, "width"), field("height", &R::height, "height"),
      field("createdAt", &R::created_at, "created_at"));
};

template <>
struct RecordInfo<core::ConsumableItem> {
  using R = core::ConsumableItem;
  static constexpr std::string_view name = "ConsumableItem";
  // Only the three records whose rows are written through the shared INSERT statements give a
  // table: this one, Space and SpaceType.
  static constexpr std::string_view table = "items";
  // Read from the item's Space; not a column of items.
  static constexpr std::array<std::string_view, 1> joined_columns{"space_name"};
  // The first fifteen entries follow the columns of kItemSelect and kItemScanSelect in the same
  // order, from id to starred_at, so a new column belongs at the same place in all three. Fourteen
  // of them are columns of items; space_name is the fifteenth and has to stay out of an INSERT,
  // which joined_columns makes possible. The sixteenth, assets, has an empty column because it is
  // no part of the row, and JSON without it still reads.
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id, "id"), field("body", &R::body, "body"),
      field("bodyFormat", &R::body_format, "body_format", Absent::fails, core::records::kBodyFormatTexts),
      field("status", &R::status, "status"), field("kind", &R::kind, "kind"),
      field("queueId", &R::queue_id, "queue_id"), field("spaceId", &R::space_id, "space_id"),
      field("spaceName", &R::space_name, "space_name"), field("sortKey", &R::sort_key, "sort_key"),
      field("source", &R::source, "source"), field("createdAt", &R::created_at, "created_at"),
      field("updatedAt", &R::updated_at, "updated_at"), field("deletedAt", &R::deleted_at, "deleted_at"),
      field("purgeAfter", &R::purge_after, "purge_after"), field("starredAt", &R::starred_at, "starred_at"),
      field("assets", &R::assets, {}, Absent::keeps_default));
};

template <>
struct RecordInfo<core::Space> {
  using R = core::Space;
  static constexpr std::string_view name = "Space";
  static constexpr std::string_view table = "spaces";
  // A Space in JSON may lack spaceTypeId; the member then keeps the value it was initialised with.
  // SyncSnapshot and BackupArchiveData treat their spaceTypes the same way, so data that knows
  // nothing of Space Types can still be read. Making either one required would refuse such data.
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id, "id"), field("name", &R::name, "name"),
      field("spaceTypeId", &R::space_type_id, "space_type_id", Absent::keeps_default),
      field("status", &R::status, "status"), field("isSystem", &R::is_system, "is_system"),
      field("createdAt", &R::created_at, "created_at"), field("updatedAt", &R::updated_at, "updated_at"),
      field("archivedAt", &R::archived_at, "archived_at"));
};

template <>
struct RecordInfo<core::SpaceType> {
  using R = core::SpaceType;
  static constexpr std::string_view name = "SpaceType";
  static constexpr std::string_view table = "space_types";
  // JSON may lack status, createdAt and updatedAt, and the members then keep their initial values.
  // Those initial values are therefore part of how a sparse record reads: changing one in the type
  // changes the result without any edit here.
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id, "id"), field("name", &R::name, "name"), field("sortOrder", &R::sort_order, "sort_order"),
      field("status", &R::status, "status", Absent::keeps_default), field("isSystem", &R::is_system, "is_system"),
      field("createdAt", &R::created_at, "created_at", Absent::keeps_default),
      field("updatedAt", &R::updated_at, "updated_at", Absent::keeps_default),
      field("archivedAt", &R::archived_at, "archived_at"));
};

// Known only as JSON, so the fields give no column, and an empty one stands in wherever a later
// argument follows. The two fields about Spaces may be missing, while defaultMode carries no such
// leave.
template <>
struct RecordInfo<core::CapturePreferences> {
  using R = core::CapturePreferences;
  static constexpr std::string_view name = "CapturePreferences";
  // An absent last Space keeps the preset "space_general"; null reads as none.
  static constexpr auto fields = std::make_tuple(
      field("defaultMode", &R::default_mode), field("lastSpaceId", &R::last_space_id, {}, Absent::keeps_default),
      field("pinnedSpaceIds", &R::pinned_space_ids, {}, Absent::keeps_default));
};

template <>
struct RecordInfo<core::CaptureAssetDraftInput> {
  using R = core::CaptureAssetDraftInput;
  static constexpr std::string_view name = "CaptureAssetDraftInput";
  // The file's content travels inside the JSON as bytesBase64, where ItemAsset has relativePath,
  // sizeBytes and sha256 instead. The file name's key differs too: originalFilename here, filename
  // there.
  static constexpr auto fields =
      std::make_tuple(field("mode", &R::mode), field("kind", &R::kind), field("mimeType", &R::mime_type),
                      field("originalFilename", &R::original_filename, {}, Absent::keeps_default),
                      field("bytesBase64", &R::bytes_base64), field("width", &R::width), field("height", &R::height));
};

template <>
struct RecordInfo<core::SyncSnapshot> {
  using R = core::SyncSnapshot;
  static constexpr std::string_view name = "SyncSnapshot";
  // The version key is payloadVersion, where BackupArchiveData has schemaVersion, so the two forms
  // are not interchangeable although both carry spaceTypes, spaces and items.
  static constexpr auto fields =
      std::make_tuple(field("payloadVersion", &R::payload_version), field("createdAt", &R::created_at),
                      field("spaceTypes", &R::space_types, {}, Absent::keeps_default), field("spaces", &R::spaces),
                      field("items", &R::items));
};

template <>
struct RecordInfo<core::BackupArchiveData> {
  using R = core::BackupArchiveData;
  static constexpr std::string_view name = "BackupArchiveData";
  static constexpr auto fields = std::make_tuple(
      field("schemaVersion", &R::schema_version), field("exportedAt", &R::exported_at),
      field("appVersion", &R::app_version), field("spaceTypes", &R::space_types, {}, Absent::keeps_default),
      field("spaces", &R::spaces), field("items", &R::items));
};

template <>
struct RecordInfo<core::SearchPage> {
  using R = core::SearchPage;
  static constexpr std::string_view name = "SearchPage";
  // There is no total and no cursor, unlike ItemPage: a search answers a single page, and cut
  // tells the reader whether that page was shortened or left unranked.
  static constexpr auto fields = std::make_tuple(field("items", &R::items), field("cut", &R::cut));
};

template <>
struct RecordInfo<core::ItemPage> {
  using R = core::ItemPage;
  static constexpr std::string_view name = "ItemPage";
  static constexpr auto fields =
      std::make_tuple(field("items", &R::items), field("total", &R::total), field("next", &R::next));
};

template <>
struct RecordInfo<core::ViewCounts> {
  using R = core::ViewCounts;
  static constexpr std::string_view name = "ViewCounts";
  static constexpr auto fields = std::make_tuple(field("inbox", &R::inbox), field("questions", &R::questions),
                                                 field("starred", &R::starred), field("trash", &R::trash));
};

template <>
struct RecordInfo<core::BackupArchiveSummary> {
  using R = core::BackupArchiveSummary;
  static constexpr std::string_view name = "BackupArchiveSummary";
  // The keys schemaVersion, exportedAt and appVersion are spelled as in BackupArchiveData. They
  // are separate literals, so a rename in one table leaves the other as it was.
  static constexpr auto fields =
      std::make_tuple(field("formatVersion", &R::format_version), field("schemaVersion", &R::schema_version),
                      field("exportedAt", &R::exported_at), field("appVersion", &R::app_version),
                      field("spaceCount", &R::space_count), field("archivedSpaceCount", &R::archived_space_count),
                      field("itemCount", &R::item_count), field("deletedItemCount", &R::deleted_item_count),
                      field("hasSqliteSnapshot", &R::has_sqlite_snapshot), field("plaintext", &R::plaintext));
};

template <>
struct RecordInfo<core::BackupExportResult> {
  using R = core::BackupExportResult;
  static constexpr std::string_view name = "BackupExportResult";
  static constexpr auto fields = std::make_tuple(field("outputPath", &R::output_path), field("summary", &R::summary));
};

template <>
struct RecordInfo<core::BackupImportResult> {
  using R = core::BackupImportResult;
  static constexpr std::string_view name = "BackupImportResult";
  static constexpr auto fields = std::make_tuple(
      field("inputPath", &R::input_path), field("rollbackPath", &R::rollback_path), field("summary", &R::summary));
};

template <>
struct RecordInfo<core::FeedbackRendererDiagnostic> {
  using R = core::FeedbackRendererDiagnostic;
  static constexpr std::string_view name = "FeedbackRendererDiagnostic";
  // The column stays empty so that the texts and their declared name can follow in their places.
  // The context field is the only one in these tables marked left_out, a third choice beside fails
  // and keeps_default.
  static constexpr auto fields =
      std::make_tuple(field("level", &R::level, {}, Absent::fails, core::kFeedbackRendererDiagnosticLevels,
                            "FeedbackRendererDiagnosticLevel"),
                      field("message", &R::message), field("context", &R::context, {}, Absent::left_out),
                      field("createdAt", &R::created_at));
};

template <>
struct RecordInfo<core::FeedbackDiagnostics> {
  using R = core::FeedbackDiagnostics;
  static constexpr std::string_view name = "FeedbackDiagnostics";
  static constexpr auto fields =
      std::make_tuple(field("appVersion", &R::app_version), field("channel", &R::channel),
                      field("profile", &R::profile), field("platform", &R::platform), field("arch", &R::arch),
                      field("locale", &R::locale), field("timezone", &R::timezone), field("syncState", &R::sync_state),
                      field("updateState", &R::update_state), field("rendererDiagnostics", &R::renderer_diagnostics));
};

template <>
struct RecordInfo<core::FeedbackSubmissionRequest> {
  using R = core::FeedbackSubmissionRequest;
  static constexpr std::string_view name = "FeedbackSubmissionRequest";
  // A request may come without diagnostics, which lets includeDiagnostics be false with nothing
  // attached. The three choice fields take their texts from constants in core, so a new category,
  // area or impact is added there and not here.
  static constexpr auto fields =
      std::make_tuple(field("category", &R::category, {}, Absent::fails, core::kFeedbackCategories, "FeedbackCategory"),
                      field("area", &R::area, {}, Absent::fails, core::kFeedbackAreas, "FeedbackArea"),
                      field("impact", &R::impact, {}, Absent::fails, core::kFeedbackImpacts, "FeedbackImpact"),
                      field("message", &R::message), field("contact", &R::contact),
                      field("includeDiagnostics", &R::include_diagnostics),
                      field("diagnostics", &R::diagnostics, {}, Absent::keeps_default), field("locale", &R::locale),
                      field("timezone", &R::timezone));
};

template <>
struct RecordInfo<core::FeedbackSubmissionResult> {
  using R = core::FeedbackSubmissionResult;
  static constexpr std::string_view name = "FeedbackSubmissionResult";
  static constexpr auto fields = std::make_tuple(field("receiptId", &R::receipt_id), field("message", &R::message));
};

// The Insights answer; it has no table (it is an aggregate over items).
template <>
struct RecordInfo<core::InsightsGroup> {
  using R = core::InsightsGroup;
  static constexpr std::string_view name = "InsightsGroup";
  // The queueId entry passes an empty list of texts with the name "QueueId": it refers to the
  // enumeration described above and does not repeat its texts. The feedback fields, by contrast,
  // pass a list and a name together.
  static constexpr auto fields =
      std::make_tuple(field("day", &R::day), field("spaceId", &R::space_id), field("spaceName", &R::space_name),
                      field("queueId", &R::queue_id, {}, Absent::fails, {}, "QueueId"), field("deleted", &R::deleted),
                      field("count", &R::count), field("earliestCreatedAt", &R::earliest_created_at));
};

template <>
struct RecordInfo<core::InsightsHealth> {
  using R = core::InsightsHealth;
  static constexpr std::string_view name = "InsightsHealth";
  // Several keys differ from their members: freshActive is read from fresh, and
  // oldestActiveAgeDays from oldest_age_days. The key is what the front end sees, so a member can
  // be renamed freely, but a changed key has to be changed in its users too.
  static constexpr auto fields =
      std::make_tuple(field("freshActive", &R::fresh), field("agingActive", &R::aging), field("staleActive", &R::stale),
                      field("oldQuestions", &R::old_questions), field("oldestActiveAgeDays", &R::oldest_age_days));
};

template <>
struct RecordInfo<core::InsightsKeyword> {
  using R = core::InsightsKeyword;
  static constexpr std::string_view name = "InsightsKeyword";
  static constexpr auto fields = std::make_tuple(field("term", &R::term), field("count", &R::count));
};

template <>
struct RecordInfo<core::InsightsSample> {
  using R = core::InsightsSample;
  static constexpr std::string_view name = "InsightsSample";
  static constexpr auto fields = std::make_tuple(
      field("id", &R::id), field("body", &R::body), field("createdAt", &R::created_at),
      field("queueId", &R::queue_id, {}, Absent::fails, {}, "QueueId"), field("spaceName", &R::space_name));
};

template <>
struct RecordInfo<core::InsightsSignals> {
  using R = core::InsightsSignals;
  static constexpr std::string_view name = "InsightsSignals";
  // The keys keywordChips and sampleCaptures stand for the members keywords and samples, so a
  // search for the member's name will not find the JSON key.
  static constexpr auto fields = std::make_tuple(field("health", &R::health), field("keywordChips", &R::keywords),
                                                 field("sampleCaptures", &R::samples));
};

template <>
struct RecordInfo<core::InsightsSummary> {
  using R = core::InsightsSummary;
  static constexpr std::string_view name = "InsightsSummary";
  static constexpr auto fields =
      std::make_tuple(field("groups", &R::groups), field("recent", &R::recent), field("all", &R::all));
};

// The status the page is sent; it has no table (it is derived from the state below).
template <>
struct RecordInfo<core::SyncStatus> {
  using R = core::SyncStatus;
  static constexpr std::string_view name = "SyncStatus";
  // Twelve of the thirteen fields are also in SyncState under the same keys. The other is
  // pendingCount, which has no stored row; in turn paused is stored but has no field here, so the
  // page learns of a pause through state, whose texts include "paused".
  static constexpr auto fields = std::make_tuple(
      field("enabled", &R::enabled), field("signedIn", &R::signed_in),
      field("region", &R::region, {}, Absent::fails, core::records::kSyncRegionTexts, core::records::kSyncRegionName),
      field("userId", &R::user_id), field("accountEmail", &R::account_email), field("vaultId", &R::vault_id),
      field("deviceId", &R::device_id), field("lastSyncAt", &R::last_sync_at), field("pendingCount", &R::pending_count),
      field("lastPulledServerSeq", &R::last_pulled_server_seq), field("state", &R::state),
      field("message", &R::message), field("errorKind", &R::error_kind));
};

// Cloud Sync's stored state: each field's column is its key in the sync_state
// table (one row a field); it is never sent as JSON.
template <>
struct RecordInfo<core::SyncState> {
  using R = core::SyncState;
  static constexpr std::string_view name = "SyncState";
  // The third argument is the key of a saved row, so renaming one leaves the value already stored
  // under the old key unread. For example, lastPulledServerSeq is looked up as
  // "last_pulled_server_seq". No table is given, because these are keys of rows and not columns of
  // one.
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

}  // namespace quenvale::support::records
