/*
 * Builds one constant table of the types the page knows by name, and answers both name lookups and
 * the TypeScript declarations from it. The helper templates take names, enum texts and record
 * members from the shared record descriptions, while a few entries are spelled out by hand.
 * Entries refer to their members by span, so what they point to needs static storage.
 */
#include "declarations.hpp"

#include <array>

#include "command_handlers/capture_support.hpp"
#include "core/record_fields.hpp"
#include "shortcut_diagnostics/types.hpp"
#include "updates/app_updates.hpp"
#include "updates/updates.hpp"

namespace quenvale::contracts {

namespace {

namespace ct = core::contract_types;
namespace records = support::records;
using Kind = Declaration::Kind;
using ct::members_of;
using ct::Values;

// The helpers below go through here, passing empty values or members for the part their kind does
// not use.
constexpr Declaration declaration(std::string_view name, Kind kind, Values values,
                                  std::span<const ct::Member> members) {
  Declaration d;
  d.name = name;
  d.kind = kind;
  d.values = values;
  d.members = members;
  return d;
}
// For value lists that have no EnumInfo of their own, such as "FeedbackCategory", where the caller
// gives the name.
constexpr Declaration enumeration(std::string_view name, Values values) {
  return declaration(name, Kind::enumeration, values, {});
}
template <class E>
constexpr Declaration enumeration_of() {
  return enumeration(records::EnumInfo<E>::name, records::EnumInfo<E>::texts);
}

// The members of each record, kept in static storage for the declarations' spans.
template <class R>
inline constexpr auto kMembers = members_of<R>();

// Under the record's own name, or the one the page knows it by.
template <class R>
constexpr Declaration record_of(std::string_view page_name = records::RecordInfo<R>::name) {
  // The span points into kMembers<R>, a namespace-scope constant with one instance per record; a
  // local array would be gone when this returns.
  return declaration(page_name, Kind::record, {}, kMembers<R>);
}

namespace sd = shortcut_diagnostics::types;

// The values of the union are the names of its alternatives, and both are records with entries of
// their own in the table.
constexpr std::array<std::string_view, 2> kAppUpdateCheckResult{"AppUpdateUnavailable", "AppUpdateAvailable"};

// A record given a page name is found under that name only: looking up "SearchPage" fails,
// "SearchItemsAnswer" succeeds. kRenamed in command_table.cpp has to list the same pairs. A type
// missing here makes the command table fail for a handler that uses it.
constexpr std::array kDeclarations{
    enumeration_of<core::QueueId>(),
    enumeration_of<core::ItemStatus>(),
    enumeration_of<core::ItemKind>(),
    enumeration_of<core::CaptureMode>(),
    enumeration_of<core::SpaceStatus>(),
    record_of<core::SpaceType>(),
    record_of<core::Space>(),
    record_of<core::ItemAsset>(),
    record_of<core::CaptureAssetDraftInput>("CaptureAssetDraft"),
    record_of<core::CapturePreferences>(),
    record_of<core::ConsumableItem>(),
    record_of<core::SearchPage>("SearchItemsAnswer"),
    record_of<core::ItemPage>("ItemPageAnswer"),
    record_of<core::ViewCounts>("ViewCountsAnswer"),
    enumeration_of<sd::ShortcutConflictScope>(),
    record_of<sd::ShortcutConflict>(),
    enumeration_of<sd::ShortcutProvider>(),
    record_of<sd::ShortcutStatus>(),
    record_of<command_handlers::CaptureSupport>(),
    enumeration_of<support::updates::UpdateChannel>(),
    enumeration_of<updates::UpdateDownloadPlatform>(),
    record_of<updates::UpdateDownload>(),
    record_of<updates::AppVersionInfo>(),
    record_of<app_updates::AppUpdateUnavailable>(),
    record_of<app_updates::AppUpdateAvailable>(),
    declaration("AppUpdateCheckResult", Kind::union_of, kAppUpdateCheckResult, {}),
    enumeration(core::records::kSyncRegionName, core::records::kSyncRegionTexts),
    enumeration_of<core::SyncUiState>(),
    enumeration_of<core::SyncErrorKind>(),
    record_of<core::SyncStatus>(),
    enumeration("FeedbackCategory", core::kFeedbackCategories),
    enumeration("FeedbackArea", core::kFeedbackAreas),
    enumeration("FeedbackImpact", core::kFeedbackImpacts),
    enumeration("FeedbackRendererDiagnosticLevel", core::kFeedbackRendererDiagnosticLevels),
    record_of<core::FeedbackRendererDiagnostic>(),
    record_of<core::FeedbackDiagnostics>(),
    record_of<core::FeedbackSubmissionRequest>(),
    record_of<core::FeedbackSubmissionResult>(),
    record_of<core::BackupArchiveSummary>(),
    record_of<core::BackupExportResult>(),
    record_of<core::BackupImportResult>(),
    record_of<core::InsightsGroup>(),
    record_of<core::InsightsHealth>(),
    record_of<core::InsightsKeyword>(),
    record_of<core::InsightsSample>(),
    record_of<core::InsightsSignals>(),
    record_of<core::InsightsSummary>("InsightsSummaryAnswer"),
};

}  // namespace

std::span<const Declaration> declarations() { return kDeclarations; }

// Compares the bare name exactly, so "Space" is found and "core :: Space" is not. The pointer
// leads into the constant table and stays valid for the whole program; null means the page has no
// such type, which translate reports as an error.
const Declaration* find_declaration(std::string_view name) {
  for (const auto& d : kDeclarations) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// Uses the table that find_declaration searches, so a name accepted there is also among the
// declarations handed to the generator.
std::string typescript_bindings() { return ct::typescript_bindings(kDeclarations); }

}  // namespace quenvale::contracts
