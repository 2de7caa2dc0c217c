/*
 * Checks the TypeScript declarations rendered from a table of contract types against three
 * references: literal expected text, the JSON that the record writers produce, and the frontend's
 * contracts file on disk. Some tests read the rendered text line by line, while others look up a
 * declaration and compare its members or values directly. The comparisons are ordered, so moving a
 * member in either a declaration or a writer fails a test just as adding or dropping one does. The
 * tests share no state and can run in any order.
 */
#include "declarations/declarations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command_handlers/capture_support.hpp"
#include "core/types.hpp"
#include "shortcut_diagnostics/types.hpp"
#include "support/json.hpp"
#include "support/record_json.hpp"
#include "updates/app_updates.hpp"
#include "updates/updates.hpp"

namespace quenvale::contracts {
namespace {

using namespace core;
using core::contract_types::render_member_type;

namespace json = support::json;

// A last line without a newline still counts as a line, and a final newline adds no empty entry.
// The line count checked below depends on this.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The keys of a compact JSON object in the order the writer put them.
std::vector<std::string> written_keys(const std::string& json_text) {
  // The parsed object has to keep insertion order, because the callers compare the result with the
  // declared member order. Only top-level keys are collected; keys of nested objects are not.
  auto parsed = json::Ordered::parse(json_text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : parsed.items()) keys.push_back(key);
  return keys;
}

// An unknown name records a failure and yields an empty list. The check is an EXPECT because
// gtest's ASSERT macros return without a value and so cannot be used in a function that returns a
// vector.
std::vector<std::string> declared_keys(std::string_view declaration) {
  const Declaration* d = find_declaration(declaration);
  EXPECT_NE(d, nullptr) << declaration;
  std::vector<std::string> keys;
  if (d != nullptr) {
    for (const auto& m : d->members) keys.emplace_back(m.name);
  }
  return keys;
}

TEST(ContractTypes, TextHasFortySevenOneLineDeclarationsSeparatedByEmptyLines) {
  const std::string text = typescript_bindings();
  EXPECT_TRUE(text.starts_with("type QueueId = \"inbox\" | \"questions\";\n\n"));
  EXPECT_TRUE(text.ends_with("recent: InsightsSignals, all: InsightsSignals, };"));
  const auto lines = lines_of(text);
  // 47 declarations with 46 empty lines between them make 93 lines, so declarations sit at the
  // even indexes 0 to 92. Adding or removing one declaration shifts this count by two.
  ASSERT_EQ(lines.size(), 93u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i % 2 == 1) {
      EXPECT_EQ(lines[i], "") << i;
    } else {
      EXPECT_TRUE(lines[i].starts_with("type ")) << lines[i];
      EXPECT_TRUE(lines[i].ends_with(";")) << lines[i];
    }
  }
  EXPECT_EQ(text.find('\t'), std::string::npos);
  EXPECT_EQ(text.find(" \n"), std::string::npos);
  EXPECT_EQ(text.find("export "), std::string::npos);
  EXPECT_EQ(text.find("bigint"), std::string::npos);
  // A second rendering must give the same text, so the output may not depend on state left by an
  // earlier call.
  EXPECT_EQ(text, typescript_bindings());
}

TEST(ContractTypes, SelectedDeclarationsReadExactly) {
  const auto lines = lines_of(typescript_bindings());
  const auto line_of = [&](std::string_view name) {
    // The " = " in the prefix makes the match cover the whole name: looking for "Space" does not
    // stop at the line for "SpaceType".
    const std::string head = "type " + std::string(name) + " = ";
    for (const auto& l : lines) {
      if (l.starts_with(head)) return l;
    }
    return std::string();
  };
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"SpaceType",
       "type SpaceType = { id: string, name: string, sortOrder: number, status: SpaceStatus, isSystem: boolean, "
       "createdAt: string, updatedAt: string, archivedAt: string | null, };"},
      {"ItemAsset",
       "type ItemAsset = { id: string, itemId: string, kind: \"image\" | \"file\", captureMode: CaptureMode, "
       "mimeType: string, filename: string, relativePath: string, sizeBytes: number, sha256: string, width: "
       "number, height: number, createdAt: string, };"},
      {"AppUpdateAvailable",
       "type AppUpdateAvailable = { available: true, currentVersion: string, version: string, notes: string, "
       "canInstallInApp: boolean, downloads: Array<UpdateDownload>, date?: string | null, };"},
      {"AppUpdateCheckResult", "type AppUpdateCheckResult = AppUpdateUnavailable | AppUpdateAvailable;"},
      {"SyncRegion", "type SyncRegion = \"global\";"},
      {"CapturePreferences",
       "type CapturePreferences = { defaultMode: CaptureMode, lastSpaceId: string | null, pinnedSpaceIds: "
       "Array<string | null>, };"},
      {"SearchItemsAnswer",
       R"(type SearchItemsAnswer = { items: Array<ConsumableItem>, cut: "none" | "unranked" | "stopped", };)"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(line_of(name), expected);
  // An empty result means that no line declares the name. These names must not appear as types of
  // their own; the asset kind, for instance, is written inline as "image" | "file" in ItemAsset
  // above.
  EXPECT_EQ(line_of("AssetKind"), "");
  EXPECT_EQ(line_of("BodyFormat"), "");
  EXPECT_EQ(line_of("CaptureAssetDraftInput"), "");
}

TEST(ContractTypes, OnlyDateAndContextAreOptional) {
  std::vector<std::string> optional;
  for (const auto& d : declarations()) {
    for (const auto& m : d.members) {
      if (m.optional) optional.push_back(std::string(d.name) + "." + std::string(m.name));
    }
  }
  // The list is built in declaration order, so this also fixes which of the two comes first. An
  // optional member added elsewhere has to be entered here.
  EXPECT_EQ(optional, (std::vector<std::string>{"AppUpdateAvailable.date", "FeedbackRendererDiagnostic.context"}));
  const std::string text = typescript_bindings();
  std::size_t marks = 0;
  for (std::size_t at = text.find('?'); at != std::string::npos; at = text.find('?', at + 1)) {
    ++marks;
    // The 17 characters from the question mark to the comma cover the whole rest of the member, so
    // an optional member must also accept null. Any other question mark in the text would fail
    // here too.
    EXPECT_EQ(text.substr(at, 17), "?: string | null,");
  }
  EXPECT_EQ(marks, 2u);
}

TEST(ContractTypes, MemberTypeRendering) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases{
      {"FeedbackSubmissionRequest.diagnostics", "FeedbackDiagnostics | null"},
      {"FeedbackSubmissionRequest.locale", "string"},
      {"FeedbackDiagnostics.locale", "string | null"},
      {"CaptureAssetDraft.originalFilename", "string"},
      {"ConsumableItem.assets", "Array<ItemAsset>"},
      {"ConsumableItem.bodyFormat", "\"plain\" | \"markdown\""},
      {"SyncStatus.lastPulledServerSeq", "number"},
      {"SyncStatus.errorKind", "SyncErrorKind"},
      {"AppUpdateUnavailable.available", "false"},
  };
  for (const auto& [path, expected] : cases) {
    // The path splits at its first dot: for "SyncStatus.errorKind" the dot is at 10, giving the
    // type "SyncStatus" and the member "errorKind".
    const auto dot = path.find('.');
    const Declaration* d = find_declaration(path.substr(0, dot));
    ASSERT_NE(d, nullptr) << path;
    // Stays empty when no member has the name, so a misspelled or removed member fails the
    // comparison below instead of being passed over.
    std::string rendered;
    for (const auto& m : d->members) {
      if (m.name == path.substr(dot + 1)) rendered = render_member_type(m.type);
    }
    EXPECT_EQ(rendered, expected) << path;
  }
}

// The declarations follow the records' own writers, key for key.
TEST(ContractTypes, RecordMembersFollowTheWritersKeyOrder) {
  // Default-constructed records are enough because only key names are compared. It also means a
  // writer must emit its nullable members even when they hold nothing, or the key lists would
  // differ.
  ItemAsset asset;
  ConsumableItem item;
  item.assets.push_back(asset);
  EXPECT_EQ(declared_keys("ItemAsset"), written_keys(serialize_item_asset(asset)));
  EXPECT_EQ(declared_keys("ConsumableItem"), written_keys(serialize_consumable_item(item)));
  EXPECT_EQ(declared_keys("Space"), written_keys(serialize_space(Space{})));
  EXPECT_EQ(declared_keys("SpaceType"), written_keys(serialize_space_type(SpaceType{})));
  EXPECT_EQ(declared_keys("CapturePreferences"), written_keys(serialize_capture_preferences(CapturePreferences{})));
  EXPECT_EQ(declared_keys("CaptureAssetDraft"), written_keys(serialize_capture_asset_draft(CaptureAssetDraftInput{})));
}

// Answers written outside the store follow their declarations too, an
// absent member left out only where the declaration says it may be.
TEST(ContractTypes, ShellAnswersFollowTheirDeclarations) {
  app_updates::AppUpdateAvailable available;
  // The date has to be set for the first comparison, since the writer omits the key when the
  // optional is empty. The end of the test resets it to check that omission.
  available.date = "2026-03-01 9:05:00.0 +00:00:00";
  shortcut_diagnostics::types::ShortcutStatus status;
  // One conflict is added so that front() below has an element to return; calling it on an empty
  // vector is undefined.
  status.conflicts.emplace_back();
  // The tables' own writer; the shell's programs use it through their to_json_text.
  const auto to_json_text = [](const auto& record) { return support::records::to_json_text(record); };
  // The second element is an owning string, unlike the views in the literal tables above, because
  // the JSON texts are built on the spot and must outlive the initializer.
  const std::vector<std::pair<std::string_view, std::string>> cases{
      {"AppVersionInfo", to_json_text(updates::AppVersionInfo{})},
      {"UpdateDownload", to_json_text(updates::UpdateDownload{})},
      {"AppUpdateUnavailable", to_json_text(app_updates::AppUpdateUnavailable{})},
      {"AppUpdateAvailable", to_json_text(available)},
      {"ShortcutStatus", to_json_text(status)},
      {"ShortcutConflict", to_json_text(status.conflicts.front())},
      {"CaptureSupport", to_json_text(command_handlers::CaptureSupport{})},
  };
  for (const auto& [name, written] : cases) EXPECT_EQ(declared_keys(name), written_keys(written)) << name;
  available.date.reset();
  const auto keys = written_keys(to_json_text(available));
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "date"), 0);
}

// Declared enumeration values are exactly the texts the core records accept.
TEST(ContractTypes, CoreEnumerationValuesAreTheRecordTexts) {
  // An undeclared name gives an empty list, which fails against the non-empty lists expected
  // below.
  const auto values_of = [](std::string_view name) {
    std::vector<std::string> out;
    if (const Declaration* d = find_declaration(name)) {
      for (const auto v : d->values) out.emplace_back(v);
    }
    return out;
  };
  // Expands to one to_string call per argument, in argument order, so the enumerators below must
  // be listed in the order of the declared values. An enumerator missing from both sides goes
  // unnoticed here.
  const auto texts = [](auto... values) { return std::vector<std::string>{std::string(to_string(values))...}; };
  EXPECT_EQ(values_of("QueueId"), texts(QueueId::inbox, QueueId::questions));
  EXPECT_EQ(values_of("ItemStatus"), texts(ItemStatus::inbox, ItemStatus::deleted));
  EXPECT_EQ(values_of("ItemKind"), texts(ItemKind::plain, ItemKind::question));
  EXPECT_EQ(values_of("CaptureMode"),
            texts(CaptureMode::screen, CaptureMode::area, CaptureMode::window, CaptureMode::paste, CaptureMode::file));
  EXPECT_EQ(values_of("SpaceStatus"), texts(SpaceStatus::active, SpaceStatus::archived));
}

// frontend/src/contracts.ts is the checked-in output of `export-types`.
TEST(ContractTypes, FrontendContractsFileIsTheRenderedText) {
  // Binary mode keeps line endings as they are on disk, so a file with carriage returns differs
  // from the rendered text on every platform.
  std::ifstream in(std::string(QUENVALE_TEST_DATA_DIR) + "/../../frontend/src/contracts.ts", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::stringstream content;
  content << in.rdbuf();
  // The rendered text ends at its last semicolon, while the file carries one more newline, which
  // is added here.
  EXPECT_EQ(content.str(), typescript_bindings() + "\n") << "regenerate it: bash scripts/contracts.sh";
}

}  // namespace
}  // namespace quenvale::contracts
