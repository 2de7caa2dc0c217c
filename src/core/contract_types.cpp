#include "core/contract_types.hpp"

#include <array>

#include "core/record_fields.hpp"

namespace quenvale::core::contract_types {

namespace {

using Base = MemberType::Base;
using Kind = Declaration::Kind;
using Values = std::span<const std::string_view>;

constexpr MemberType base_type(Base base, std::string_view text = {}, Values values = {}) {
  MemberType t;
  t.base = base;
  t.text = text;
  t.values = values;
  return t;
}

constexpr MemberType kString = base_type(Base::string);
constexpr MemberType kNumber = base_type(Base::number);
constexpr MemberType kBoolean = base_type(Base::boolean);

constexpr MemberType named(std::string_view declaration) { return base_type(Base::declared, declaration); }
constexpr MemberType inline_enum(Values values) { return base_type(Base::enumeration, {}, values); }
constexpr MemberType literal(std::string_view text) { return base_type(Base::literal, text); }
constexpr MemberType nullable(MemberType t) {
  t.nullable = true;
  return t;
}
constexpr MemberType list_of(MemberType element) {
  element.element_nullable = element.nullable;
  element.nullable = false;
  element.list = true;
  return element;
}

constexpr Member member(std::string_view name, MemberType type) { return {name, type, false}; }
constexpr Member optional_member(std::string_view name, MemberType type) { return {name, type, true}; }

constexpr Declaration declaration(std::string_view name, Kind kind, Values values, std::span<const Member> members) {
  Declaration d;
  d.name = name;
  d.kind = kind;
  d.values = values;
  d.members = members;
  return d;
}
constexpr Declaration enumeration(std::string_view name, Values values) {
  return declaration(name, Kind::enumeration, values, {});
}
constexpr Declaration record(std::string_view name, std::span<const Member> members) {
  return declaration(name, Kind::record, {}, members);
}
constexpr Declaration union_of(std::string_view name, Values members) {
  return declaration(name, Kind::union_of, members, {});
}

// ---- enumerations ----

constexpr std::array<std::string_view, 4> kShortcutConflictScope{"gnome-system", "gnome-custom", "quenvale-app",
                                                                 "app-private-unsupported"};
constexpr std::array<std::string_view, 4> kShortcutProvider{"xdg-desktop-portal", "windows-global-shortcut",
                                                            "macos-global-shortcut", "unsupported"};
constexpr std::array<std::string_view, 2> kUpdateChannel{"stable", "beta"};
constexpr std::array<std::string_view, 4> kUpdateDownloadPlatform{"linux-deb", "linux-appimage", "windows-nsis",
                                                                  "macos-dmg-aarch64"};
// ---- the store's records, from their field tables ----

template <class M>
constexpr MemberType type_of(Values text_values, std::string_view text_name = {}) {
  if constexpr (std::is_same_v<M, std::string>) {
    if (!text_name.empty()) return named(text_name);
    return text_values.empty() ? kString : inline_enum(text_values);
  } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
    return nullable(kString);
  } else if constexpr (std::is_same_v<M, std::int64_t> || std::is_same_v<M, std::uint32_t> ||
                       std::is_same_v<M, std::uint64_t>) {
    return kNumber;
  } else if constexpr (std::is_same_v<M, bool>) {
    return kBoolean;
  } else if constexpr (records::Enumeration<M>) {
    if constexpr (requires { records::EnumInfo<M>::inline_in_declarations; }) {
      return inline_enum(records::EnumInfo<M>::texts);
    } else {
      return named(records::EnumInfo<M>::name);
    }
  } else if constexpr (records::IsOptionalRecord<M>::value) {
    return nullable(named(records::RecordInfo<typename records::IsOptionalRecord<M>::Element>::name));
  } else if constexpr (records::IsVector<M>::value) {
    return list_of(type_of<typename records::IsVector<M>::Element>({}));
  } else {
    static_assert(records::Record<M>);
    return named(records::RecordInfo<M>::name);
  }
}

template <class R>
constexpr auto members_of() {
  std::array<Member, records::kFieldCount<R>> out{};
  std::size_t i = 0;
  records::for_each_field<R>([&](const auto& f) {
    const auto type = type_of<typename std::remove_cvref_t<decltype(f)>::Member>(f.text_values, f.text_name);
    out[i++] = f.absent == records::Absent::left_out ? optional_member(f.key, type) : member(f.key, type);
  });
  return out;
}

constexpr auto kSpaceType = members_of<SpaceType>();
constexpr auto kSpace = members_of<Space>();
constexpr auto kItemAsset = members_of<ItemAsset>();
constexpr auto kCaptureAssetDraft = members_of<CaptureAssetDraftInput>();
constexpr auto kCapturePreferences = members_of<CapturePreferences>();
constexpr auto kConsumableItem = members_of<ConsumableItem>();
constexpr auto kSearchItemsAnswer = members_of<SearchPage>();
constexpr auto kSyncStatus = members_of<SyncStatus>();
constexpr auto kBackupArchiveSummary = members_of<BackupArchiveSummary>();
constexpr auto kFeedbackRendererDiagnostic = members_of<FeedbackRendererDiagnostic>();
constexpr auto kFeedbackDiagnostics = members_of<FeedbackDiagnostics>();
constexpr auto kFeedbackSubmissionRequest = members_of<FeedbackSubmissionRequest>();
constexpr auto kFeedbackSubmissionResult = members_of<FeedbackSubmissionResult>();
constexpr auto kBackupExportResult = members_of<BackupExportResult>();
constexpr auto kBackupImportResult = members_of<BackupImportResult>();

template <class E>
constexpr Declaration enumeration_of() {
  return enumeration(records::EnumInfo<E>::name, records::EnumInfo<E>::texts);
}

// ---- the other records, members in field order ----

constexpr std::array kShortcutConflict{
    member("scope", named("ShortcutConflictScope")),
    member("trigger", kString),
    member("owner", kString),
    member("source", kString),
    member("action", kString),
};

constexpr std::array kCaptureSupport{
    member("screenUnavailable", nullable(kString)),
};

constexpr std::array kShortcutStatus{
    member("preferredTrigger", kString),
    member("activeTriggerDescription", nullable(kString)),
    member("provider", named("ShortcutProvider")),
    member("configureSupported", kBoolean),
    member("conflicts", list_of(named("ShortcutConflict"))),
    member("appPrivateScanSupported", kBoolean),
};

constexpr std::array kUpdateDownload{
    member("label", kString),
    member("platform", named("UpdateDownloadPlatform")),
    member("url", kString),
};

constexpr std::array kAppVersionInfo{
    member("version", kString),
    member("channel", named("UpdateChannel")),
    member("appName", kString),
    member("appIdentifier", kString),
    member("appSlug", kString),
    member("updaterEndpoint", kString),
    member("cloudSyncConfigured", kBoolean),
    member("feedbackConfigured", kBoolean),
    member("updatesConfigured", kBoolean),
};

constexpr std::array kAppUpdateUnavailable{
    member("available", literal("false")),
    member("currentVersion", kString),
};

constexpr std::array kAppUpdateAvailable{
    member("available", literal("true")),
    member("currentVersion", kString),
    member("version", kString),
    member("notes", kString),
    member("canInstallInApp", kBoolean),
    member("downloads", list_of(named("UpdateDownload"))),
    optional_member("date", nullable(kString)),
};

constexpr std::array<std::string_view, 2> kAppUpdateCheckResult{"AppUpdateUnavailable", "AppUpdateAvailable"};

constexpr std::array kDeclarations{
    enumeration_of<QueueId>(),
    enumeration_of<ItemStatus>(),
    enumeration_of<ItemKind>(),
    enumeration_of<CaptureMode>(),
    enumeration_of<SpaceStatus>(),
    record("SpaceType", kSpaceType),
    record("Space", kSpace),
    record("ItemAsset", kItemAsset),
    // CaptureAssetDraftInput: the page knows it by its shorter name.
    record("CaptureAssetDraft", kCaptureAssetDraft),
    record("CapturePreferences", kCapturePreferences),
    record("ConsumableItem", kConsumableItem),
    // SearchPage: the answer of a search.
    record("SearchItemsAnswer", kSearchItemsAnswer),
    enumeration("ShortcutConflictScope", kShortcutConflictScope),
    record("ShortcutConflict", kShortcutConflict),
    enumeration("ShortcutProvider", kShortcutProvider),
    record("ShortcutStatus", kShortcutStatus),
    record("CaptureSupport", kCaptureSupport),
    enumeration("UpdateChannel", kUpdateChannel),
    enumeration("UpdateDownloadPlatform", kUpdateDownloadPlatform),
    record("UpdateDownload", kUpdateDownload),
    record("AppVersionInfo", kAppVersionInfo),
    record("AppUpdateUnavailable", kAppUpdateUnavailable),
    record("AppUpdateAvailable", kAppUpdateAvailable),
    union_of("AppUpdateCheckResult", kAppUpdateCheckResult),
    enumeration(records::kSyncRegionName, records::kSyncRegionTexts),
    enumeration_of<SyncUiState>(),
    enumeration_of<SyncErrorKind>(),
    record("SyncStatus", kSyncStatus),
    enumeration("FeedbackCategory", kFeedbackCategories),
    enumeration("FeedbackArea", kFeedbackAreas),
    enumeration("FeedbackImpact", kFeedbackImpacts),
    enumeration("FeedbackRendererDiagnosticLevel", kFeedbackRendererDiagnosticLevels),
    record("FeedbackRendererDiagnostic", kFeedbackRendererDiagnostic),
    record("FeedbackDiagnostics", kFeedbackDiagnostics),
    record("FeedbackSubmissionRequest", kFeedbackSubmissionRequest),
    record("FeedbackSubmissionResult", kFeedbackSubmissionResult),
    record("BackupArchiveSummary", kBackupArchiveSummary),
    record("BackupExportResult", kBackupExportResult),
    record("BackupImportResult", kBackupImportResult),
};
static_assert(kDeclarations.size() == 39);

void append_joined(std::string& out, Values parts, std::string_view separator, bool quoted) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += separator;
    if (quoted) out += '"';
    out += parts[i];
    if (quoted) out += '"';
  }
}

void append_declaration(std::string& out, const Declaration& d) {
  out += "type ";
  out += d.name;
  out += " = ";
  switch (d.kind) {
    case Kind::enumeration: append_joined(out, d.values, " | ", true); break;
    case Kind::union_of: append_joined(out, d.values, " | ", false); break;
    case Kind::record:
      out += "{ ";
      for (const auto& m : d.members) {
        out += m.name;
        if (m.optional) out += '?';
        out += ": ";
        out += render_member_type(m.type);
        out += ", ";
      }
      out += '}';
      break;
  }
  out += ';';
}

}  // namespace

std::span<const Declaration> declarations() { return kDeclarations; }

const Declaration* find_declaration(std::string_view name) {
  for (const auto& d : kDeclarations) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

std::string render_member_type(const MemberType& type) {
  std::string out;
  switch (type.base) {
    case Base::string: out = "string"; break;
    case Base::number: out = "number"; break;
    case Base::boolean: out = "boolean"; break;
    case Base::declared:
    case Base::literal: out = type.text; break;
    case Base::enumeration: append_joined(out, type.values, " | ", true); break;
  }
  if (type.element_nullable) out += " | null";
  if (type.list) out = "Array<" + out + ">";
  if (type.nullable) out += " | null";
  return out;
}

std::string typescript_bindings() {
  std::string out;
  for (std::size_t i = 0; i < kDeclarations.size(); ++i) {
    if (i != 0) out += "\n\n";
    append_declaration(out, kDeclarations[i]);
  }
  return out;
}

}  // namespace quenvale::core::contract_types
