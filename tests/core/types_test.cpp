/*
 * Pins down the JSON form of the core records by comparing exact texts and exact error messages.
 * Sample builders are paired with hand-written texts: writers must turn the record into the text
 * byte for byte, and readers must turn the text back into an equal record. The larger texts are
 * built from the smaller ones, an asset inside an item and an item inside a list or backup, so a
 * change to one sample has to be made in its text too. Refusals are tested with tables whose rows
 * give an input and the full message expected. The tests share only constants and builders that
 * return fresh copies, so they can run in any order.
 */
#include "core/types.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include <nlohmann/json.hpp>

#include "support/json.hpp"

namespace quenvale::core {
namespace {

namespace json = support::json;

// The values are picked to strain the writer. The filename holds quotes that must be escaped, the
// width is negative, and the height is 9223372036854775807, the largest signed 64-bit value, which
// would lose digits if it passed through a double.
ItemAsset sample_asset() {
  return ItemAsset{
      .id = "asset_1",
      .item_id = "item_1",
      .kind = "image",
      .capture_mode = CaptureMode::paste,
      .mime_type = "image/png",
      .filename = "shot \"1\".png",
      .relative_path = "assets/items/item_1/a.png",
      .size_bytes = 1024,
      .sha256 = "ab12",
      .width = -3,
      .height = 9223372036854775807LL,
      .created_at = "2026-03-01T09:15:00.250+00:00",
  };
}

// Must stay byte-equal to what the writer gives for sample_asset(), with members in declared order
// and no blanks. The raw literals keep the backslashes of \"1\" as they stand in the JSON, and the
// compiler joins the pieces with nothing between them.
constexpr const char* kAssetText =
    R"({"id":"asset_1","itemId":"item_1","kind":"image","captureMode":"paste","mimeType":"image/png",)"
    R"("filename":"shot \"1\".png","relativePath":"assets/items/item_1/a.png","sizeBytes":1024,"sha256":"ab12",)"
    R"("width":-3,"height":9223372036854775807,"createdAt":"2026-03-01T09:15:00.250+00:00"})";

// The body mixes characters that JSON treats differently: newline, tab and backslash have short
// escapes, U+2028 and é can stand as they are, and byte 0x01 must be escaped. The item is deleted
// but never starred, so one record covers both filled and empty optional times.
ConsumableItem sample_item() {
  return ConsumableItem{
      .id = "item_1",
      .body = "? line\none\ttab \\ \u2028 é\x01",
      .body_format = "markdown",
      .status = ItemStatus::deleted,
      .kind = ItemKind::question,
      .queue_id = QueueId::questions,
      .space_id = "space_general",
      .space_name = "General",
      .sort_key = "2026-03-01T09:15:00+00:00:item_1",
      .source = "desktop_hotkey",
      .created_at = "2026-03-01T09:15:00+00:00",
      .updated_at = "2026-03-02T00:00:00+00:00",
      .deleted_at = "2026-03-02T00:00:00+00:00",
      .purge_after = "2026-04-01T00:00:00+00:00",
      .starred_at = std::nullopt,
      .assets = {sample_asset()},
  };
}

const std::string kItemText =
    std::string(R"({"id":"item_1","body":"? line\none\ttab \\ )") + "\u2028 é\\u0001" +
    R"(","bodyFormat":"markdown","status":"deleted","kind":"question","queueId":"questions",)"
    R"("spaceId":"space_general","spaceName":"General","sortKey":"2026-03-01T09:15:00+00:00:item_1",)"
    R"("source":"desktop_hotkey","createdAt":"2026-03-01T09:15:00+00:00","updatedAt":"2026-03-02T00:00:00+00:00",)"
    R"("deletedAt":"2026-03-02T00:00:00+00:00","purgeAfter":"2026-04-01T00:00:00+00:00","starredAt":null,)"
    R"("assets":[)" +
    kAssetText + "]}";

// Times such as "t1" are not dates. They pass because the record readers and writers carry times
// as plain text, and a check of their format added there would break these tests.
Space sample_space() {
  return Space{.id = "space_1",
               .name = "Work",
               .space_type_id = "space_type_other",
               .status = SpaceStatus::archived,
               .is_system = false,
               .created_at = "t1",
               .updated_at = "t2",
               .archived_at = "t2"};
}
constexpr const char* kSpaceText =
    R"({"id":"space_1","name":"Work","spaceTypeId":"space_type_other","status":"archived","isSystem":false,)"
    R"("createdAt":"t1","updatedAt":"t2","archivedAt":"t2"})";

// Counterpart to sample_space() with the optional left empty: archived_at has no value here, so
// its text shows how an absent time is written.
SpaceType sample_space_type() {
  return SpaceType{.id = "space_type_other",
                   .name = "Other",
                   .sort_order = 70,
                   .status = SpaceStatus::active,
                   .is_system = true,
                   .created_at = "t1",
                   .updated_at = "t1",
                   .archived_at = std::nullopt};
}
// The empty archived_at appears as an explicit null. Dropping the member instead would still read
// back as the same record, so only this exact text catches such a change.
constexpr const char* kSpaceTypeText =
    R"({"id":"space_type_other","name":"Other","sortOrder":70,"status":"active","isSystem":true,)"
    R"("createdAt":"t1","updatedAt":"t1","archivedAt":null})";

// A Space Type read with every defaulted field left at its default.
SpaceType bare_type(std::string id, std::string name, std::int64_t sort_order, bool is_system) {
  // Fields not set below keep the initialisers of SpaceType. Tests compare a record read from a
  // short input with this one, which ties the reader's defaults to those of the struct.
  SpaceType t;
  t.id = std::move(id);
  t.name = std::move(name);
  t.sort_order = sort_order;
  t.is_system = is_system;
  return t;
}

// A text that does not parse is recorded as a failure, and the caller goes on with a null value.
// EXPECT is needed because ASSERT returns without a value and so cannot be used in a function that
// returns one.
nlohmann::json parsed(std::string_view text) {
  auto r = json::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? r.value() : nlohmann::json();
}

// Covers the plain text parsers, whose messages have their own wording ("unknown queue id:
// Inbox"). They differ from the "unknown variant" messages of the JSON value readers tested at the
// end.
TEST(CoreTypesText, EnumerationTextsAndParsers) {
  EXPECT_EQ(to_string(CaptureMode::window), "window");
  EXPECT_EQ(to_string(QueueId::questions), "questions");
  EXPECT_EQ(to_string(AssetKind::image), "image");
  EXPECT_EQ(capture_mode_from_text("file").value(), CaptureMode::file);
  EXPECT_EQ(space_status_from_text("archived").value(), SpaceStatus::archived);
  struct Case {
    // The parsers return different enumeration types, so each is wrapped to give Result<int> and
    // they can share one table. The lambdas must capture nothing, or they would not convert to
    // this function pointer.
    Result<int> (*parse)(std::string_view);
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {[](std::string_view t) -> Result<int> {
         // A refused text leaves the lambda here with the parser's own error, so the loop sees the
         // message unaltered. The cast below only gives the table a common type.
         QV_TRY(auto v, capture_mode_from_text(t));
         return static_cast<int>(v);
       },
       "Screen", "unknown capture mode: Screen"},
      {[](std::string_view t) -> Result<int> {
         QV_TRY(auto v, queue_id_from_text(t));
         return static_cast<int>(v);
       },
       "Inbox", "unknown queue id: Inbox"},
      {[](std::string_view t) -> Result<int> {
         // Paired with an empty input. The message still ends in the colon and a blank, with
         // nothing after them.
         QV_TRY(auto v, item_status_from_text(t));
         return static_cast<int>(v);
       },
       "", "unknown item status: "},
      {[](std::string_view t) -> Result<int> {
         QV_TRY(auto v, item_kind_from_text(t));
         return static_cast<int>(v);
       },
       "markdown", "unknown item kind: markdown"},
      {[](std::string_view t) -> Result<int> {
         // Paired with "active " and its trailing blank. The parser compares the whole text and
         // does not trim, and the message repeats the blank.
         QV_TRY(auto v, space_status_from_text(t));
         return static_cast<int>(v);
       },
       "active ", "unknown space status: active "},
  };
  for (const auto& c : cases) {
    auto r = c.parse(c.input);
    // Has to be fatal, since the next line asks for an error that a successful result does not
    // hold.
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().full(), c.expected);
  }
}

// Compares compact output byte for byte, so member order, nulls, escapes and the absence of blanks
// are all part of the contract. Parsing both sides first would hide a change in any of them.
TEST(CoreTypesWriters, GoldenTexts) {
  CapturePreferences prefs;
  prefs.default_mode = CaptureMode::screen;
  prefs.last_space_id = std::nullopt;
  // Index 1 exists because a new CapturePreferences starts with nine empty slots, as the expected
  // texts below show. Only the second slot changes, and the other eight must still be written as
  // null.
  prefs.pinned_space_ids[1] = "space_1";

  CaptureAssetDraftInput draft{.mode = CaptureMode::area,
                               .kind = AssetKind::image,
                               .mime_type = "image/png",
                               .original_filename = "",
                               .bytes_base64 = "iVBORw==",
                               .width = 2,
                               .height = 1};

  // Takes away what sample_item() fills in. With starred_at already empty, all three optional
  // times must come out as null and the asset list as [] rather than being left out.
  ConsumableItem bare = sample_item();
  bare.assets.clear();
  bare.deleted_at.reset();
  bare.purge_after.reset();

  struct Case {
    std::string written;
    std::string expected;
  };
  // The writers run while this table is built, and the loop only compares strings. The row for the
  // bare item cuts the text from "deletedAt" onward, so it checks the tail where the fields were
  // emptied without repeating the rest. Lists are tried with no, one and two elements to cover the
  // brackets and the comma.
  const Case cases[] = {
      {serialize_item_asset(sample_asset()), kAssetText},
      {serialize_consumable_item(sample_item()), kItemText},
      {serialize_consumable_items({sample_item(), sample_item()}), "[" + kItemText + "," + kItemText + "]"},
      {serialize_consumable_items({}), "[]"},
      {serialize_consumable_item(bare).substr(serialize_consumable_item(bare).find("\"deletedAt\"")),
       R"("deletedAt":null,"purgeAfter":null,"starredAt":null,"assets":[]})"},
      {serialize_space(sample_space()), kSpaceText},
      {serialize_spaces({sample_space()}), std::string("[") + kSpaceText + "]"},
      {serialize_space_type(sample_space_type()), kSpaceTypeText},
      {serialize_space_types({}), "[]"},
      {serialize_capture_preferences(prefs),
       R"({"defaultMode":"screen","lastSpaceId":null,"pinnedSpaceIds":[null,"space_1",null,null,null,null,null,null,null]})"},
      {serialize_capture_preferences(CapturePreferences{}),
       R"({"defaultMode":"screen","lastSpaceId":"space_general","pinnedSpaceIds":[null,null,null,null,null,null,null,null,null]})"},
      {serialize_capture_asset_draft(draft),
       R"({"mode":"area","kind":"image","mimeType":"image/png","originalFilename":"","bytesBase64":"iVBORw==","width":2,"height":1})"},
      {serialize_sync_snapshot(SyncSnapshot{
           .payload_version = 6, .created_at = "t", .space_types = {sample_space_type()}, .spaces = {}, .items = {}}),
       std::string(R"({"payloadVersion":6,"createdAt":"t","spaceTypes":[)") + kSpaceTypeText +
           R"(],"spaces":[],"items":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

// The indented backup form must have the same members in the same order as the compact one. The
// expected document is put together from the compact sample texts, so only the layout differs.
TEST(CoreTypesWriters, BackupDataIsIndentedWithTheSameKeysInOrder) {
  BackupArchiveData data{.schema_version = 3,
                         .exported_at = "t",
                         .app_version = "0.3.0",
                         .space_types = {},
                         .spaces = {sample_space()},
                         .items = {sample_item()}};
  const std::string text = serialize_backup_archive_data_pretty(data);
  // Same bytes as the library's indented writer over the declared-order records.
  auto ordered =
      json::Ordered::parse(R"({"schemaVersion":3,"exportedAt":"t","appVersion":"0.3.0","spaceTypes":[],"spaces":[)" +
                           std::string(kSpaceText) + "],\"items\":[" + kItemText + "]}");
  // The ordered document type matters here. A plain nlohmann::json sorts its keys, and its dump
  // would put "appVersion" before "schemaVersion".
  EXPECT_EQ(text, json::dump_pretty(ordered));
  // Spelled out by hand so that the layout does not rest on the library alone: two blanks of
  // indent, empty lists as [] on one line, and no newline after the last brace.
  EXPECT_EQ(serialize_backup_archive_data_pretty(BackupArchiveData{.schema_version = 3,
                                                                   .exported_at = "t",
                                                                   .app_version = "0.3.0",
                                                                   .space_types = {},
                                                                   .spaces = {},
                                                                   .items = {}}),
            "{\n  \"schemaVersion\": 3,\n  \"exportedAt\": \"t\",\n  \"appVersion\": \"0.3.0\",\n"
            "  \"spaceTypes\": [],\n  \"spaces\": [],\n  \"items\": []\n}");
  // The ordinary reader takes the indented text too, and comparing whole records shows that
  // nothing was lost on the way.
  auto back = deserialize_backup_archive_data(text);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(back.value(), data);
}

// An export hands the data file over a piece at a time (the head, each item,
// the end): the pieces join into the library's indented document of the same
// records, whatever the lists hold.
TEST(CoreTypesWriters, BackupDataWrittenInPiecesIsTheIndentedDocument) {
  // Differs from the sample item where piecewise writing could go wrong: it has an empty asset
  // list, and a body with a newline and quotes that must be escaped rather than taken for layout.
  ConsumableItem second = sample_item();
  second.id = "item_2";
  second.body = "line\n\"two\"";
  second.assets.clear();
  struct Case {
    std::vector<SpaceType> types;
    std::vector<Space> spaces;
    std::vector<ConsumableItem> items;
  };
  // The lengths matter more than the contents. No items, one item and three items give the item
  // list no comma, none and two, and an empty list must close as [] although the head is written
  // before any item arrives.
  const std::vector<Case> cases = {
      {{}, {}, {}},
      {{sample_space_type()}, {sample_space()}, {}},
      {{}, {}, {second}},
      {{sample_space_type(), sample_space_type()}, {sample_space()}, {sample_item(), second, sample_item()}},
  };
  // Puts a comma before each element but the first, judged by whether any text has gathered yet.
  // Two elements A and B give "A,B", and an empty list gives "". This relies on write never
  // returning an empty text for the first element.
  const auto joined = [](const auto& list, const auto& write) {
    std::string text;
    for (const auto& e : list) text += (text.empty() ? "" : ",") + write(e);
    return text;
  };
  for (const auto& c : cases) {
    const BackupArchiveData data{.schema_version = 3,
                                 .exported_at = "t",
                                 .app_version = "0.3.0",
                                 .space_types = c.types,
                                 .spaces = c.spaces,
                                 .items = c.items};
    const auto ordered = json::Ordered::parse(
        R"({"schemaVersion":3,"exportedAt":"t","appVersion":"0.3.0","spaceTypes":[)" +
        joined(c.types, serialize_space_type) + "],\"spaces\":[" + joined(c.spaces, serialize_space) + "],\"items\":[" +
        joined(c.items, serialize_consumable_item) + "]}");
    // The call order is fixed: construct the writer, pass the items in list order, then finish.
    // Text is taken after each stage, and each take must hand over only what is new, since
    // anything handed over twice would appear twice in the joined pieces.
    BackupArchiveDataWriter writer(data);
    std::string pieces = writer.take_text();
    for (const auto& item : c.items) {
      writer.item(item);
      pieces += writer.take_text();
    }
    // Needed even when there are no items, because the end of the document is written only now.
    // The text it produces must still be taken afterwards.
    writer.finish();
    pieces += writer.take_text();
    EXPECT_EQ(pieces, json::dump_pretty(ordered)) << c.items.size() << " items";
    // The one-call writer and the piecewise one must agree, so a change to the layout of either
    // has to reach both.
    EXPECT_EQ(serialize_backup_archive_data_pretty(data), pieces);
  }
}

// Values built in memory are nlohmann::json objects, which keep keys sorted, so "captureMode"
// comes first here although "id" comes first in the text writers. Code that needs declared order
// must use the serialize functions and not dump these values.
TEST(CoreTypesValues, InMemoryObjectsListKeysInByteOrder) {
  EXPECT_EQ(json::dump(item_asset_to_value(sample_asset())),
            R"({"captureMode":"paste","createdAt":"2026-03-01T09:15:00.250+00:00","filename":"shot \"1\".png",)"
            R"("height":9223372036854775807,"id":"asset_1","itemId":"item_1","kind":"image","mimeType":"image/png",)"
            R"("relativePath":"assets/items/item_1/a.png","sha256":"ab12","sizeBytes":1024,"width":-3})");
  EXPECT_EQ(json::dump(space_to_value(sample_space())),
            R"({"archivedAt":"t2","createdAt":"t1","id":"space_1","isSystem":false,"name":"Work",)"
            R"("spaceTypeId":"space_type_other","status":"archived","updatedAt":"t2"})");
  // The in-memory forms read back through the same readers.
  SyncSnapshot snap{.payload_version = 6,
                    .created_at = "t",
                    .space_types = {sample_space_type()},
                    .spaces = {sample_space()},
                    .items = {sample_item()}};
  // Goes from record to value to record without any text between. Since the keys are now sorted,
  // it also shows that the object readers find members by name and not by position.
  auto back = sync_snapshot_from_value(sync_snapshot_to_value(snap));
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(back.value(), snap);
  EXPECT_EQ(consumable_item_from_value(consumable_item_to_value(sample_item())).value(), sample_item());
  EXPECT_EQ(space_type_from_value(space_type_to_value(sample_space_type())).value(), sample_space_type());
}

// A record may come as an object or as an array of its values in declared order. Both forms have
// to give the same record.
TEST(CoreTypesReaders, WrittenRecordsReadBackFromObjectAndArrayForms) {
  EXPECT_EQ(deserialize_consumable_items("[" + kItemText + "]").value(), std::vector<ConsumableItem>{sample_item()});
  EXPECT_EQ(item_asset_from_value(parsed(kAssetText)).value(), sample_asset());
  EXPECT_EQ(space_from_value(parsed(kSpaceText)).value(), sample_space());

  // Positional forms: values in declared order; trailing defaulted fields may be left off.
  EXPECT_EQ(
      space_from_value(parsed(R"(["space_1","Work","space_type_other","archived",false,"t1","t2","t2"])")).value(),
      sample_space());
  // Five values reach as far as isSystem. The three left off, createdAt, updatedAt and archivedAt,
  // take their defaults. The status is given as "active" yet equals bare_type(), which never sets
  // it, so active is the default status.
  auto type = space_type_from_value(parsed(R"(["space_type_other","Other",70,"active",true])"));
  ASSERT_TRUE(type.ok()) << type.error().full();
  EXPECT_EQ(type.value(), bare_type("space_type_other", "Other", 70, true));
  auto asset = item_asset_from_value(parsed(
      R"(["asset_1","item_1","image","paste","image/png","shot \"1\".png","assets/items/item_1/a.png",1024,"ab12",-3,9223372036854775807,"2026-03-01T09:15:00.250+00:00"])"));
  ASSERT_TRUE(asset.ok()) << asset.error().full();
  EXPECT_EQ(asset.value(), sample_asset());
  // Twelve values end at updatedAt. The three optional times and the assets follow it in declared
  // order, so they are the ones that can be left off.
  auto item =
      consumable_item_from_value(parsed(R"(["i","b","plain","inbox","plain","inbox","s","S","k","src","c","u"])"));
  ASSERT_TRUE(item.ok()) << item.error().full();
  EXPECT_TRUE(item.value().assets.empty());
  EXPECT_FALSE(item.value().starred_at.has_value());
  // Four values stop before isSystem, which has no default, so the array is refused. The message
  // gives the length found, 4, and the full count of 8, not the least number that would do.
  auto short_space = space_from_value(parsed(R"(["space_1","Work","space_type_other","active"])"));
  ASSERT_FALSE(short_space.ok());
  EXPECT_EQ(short_space.error().full(), "invalid length 4, expected struct Space with 8 elements");
}

// An item object with the given members replaced (null removes a member).
std::string item_with(const nlohmann::json& changes) {
  // The ordered type keeps members in declared order. A null removes a member only under a key
  // with a leading '-': {"-assets", null} erases assets, while {"assets", null} sets assets to
  // null. The two must stay apart because readers default an absent list but refuse a null one.
  auto v = nlohmann::ordered_json::parse(kItemText);
  for (const auto& [k, val] : changes.items()) {
    if (val.is_null() && k.front() == '-') {
      v.erase(k.substr(1));
    } else {
      // Replaces a member where it stands. A key the item lacks, such as "color", is added at the
      // end.
      v[k] = val;
    }
  }
  return v.dump();
}

// Fixes which departures an item reader forgives. Absent assets and optional times take defaults,
// unknown members are skipped, and an enumeration may also be an object such as {"inbox":null}. A
// wrong type, an absent required member or a repeated one is refused, with the field named.
TEST(CoreTypesReaders, ItemRefusalsAndDefaults) {
  struct Case {
    std::string text;
    std::string expected;  // "ok" when the item reads
  };
  auto list = [](const std::string& one) { return "[" + one + "]"; };
  // The duplicate "id" row edits the text directly, because a JSON object in memory cannot hold a
  // key twice. In the row with trailing characters, the list is size + 2 bytes long, a blank
  // follows, and the extra '[' stands at column size + 4. The column counts bytes, as size() does,
  // so é adds two.
  const Case cases[] = {
      {item_with({{"-assets", nullptr}}), "ok"},
      {item_with({{"-starredAt", nullptr}, {"-deletedAt", nullptr}, {"-purgeAfter", nullptr}}), "ok"},
      {item_with({{"color", {{"nested", {1, 2}}}}}), "ok"},
      {item_with({{"status", {{"inbox", nullptr}}}}), "ok"},
      {item_with({{"assets", nullptr}}), "invalid type: null, expected a sequence for field `assets`"},
      {item_with({{"-spaceName", nullptr}}), "missing field `spaceName`"},
      {item_with({{"status", "Inbox"}}), "unknown variant `Inbox`, expected `inbox` or `deleted` for field `status`"},
      {item_with({{"queueId", 1}}), "invalid type: integer `1`, expected string or map for field `queueId`"},
      {item_with({{"kind", {{"question", 1}}}}), "invalid type: integer `1`, expected unit variant for field `kind`"},
      {item_with({{"body", 5}}), "invalid type: integer `5`, expected a string for field `body`"},
      {item_with({{"starredAt", false}}), "invalid type: boolean `false`, expected a string for field `starredAt`"},
      {list(kItemText.substr(0, kItemText.size() - 1) + R"(,"id":"again"})"), "duplicate field `id`"},
      {list(kItemText) + " []", "trailing characters at line 1 column " + std::to_string(kItemText.size() + 4)},
      {"{}", "invalid type: map, expected a sequence"},
      {"[null]", "invalid type: null, expected struct ConsumableItem"},
  };
  for (const auto& c : cases) {
    // Single items are wrapped into a list of one because the reader takes lists. The text "{}" is
    // let through unwrapped, since its row tests that an object in place of the list is refused.
    auto r = deserialize_consumable_items(c.text.front() == '{' && c.text != "{}" ? list(c.text) : c.text);
    const std::string got = r.ok() ? "ok" : r.error().full();
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // The table only shows that such an item reads. This looks at the values, and goes through the
  // value reader instead of the text reader.
  auto defaults = consumable_item_from_value(parsed(
      item_with({{"-assets", nullptr}, {"-starredAt", nullptr}, {"-deletedAt", nullptr}, {"-purgeAfter", nullptr}})));
  ASSERT_TRUE(defaults.ok());
  EXPECT_TRUE(defaults.value().assets.empty());
  EXPECT_FALSE(defaults.value().deleted_at || defaults.value().purge_after || defaults.value().starred_at);
}

// Integers are checked for their JSON type and for fitting 64 bits, not for sense. A width of -3
// reads, but 2.0 is refused although it is whole. 9223372036854775808 is one more than the largest
// i64, so it is an invalid value rather than an invalid type.
TEST(CoreTypesReaders, AssetIntegersAreTypedNotRanged) {
  struct Case {
    const char* member;
    nlohmann::json value;
    const char* expected;
  };
  const Case cases[] = {
      {"width", -3, "ok"},
      {"sizeBytes", 1.5, "invalid type: floating point `1.5`, expected i64 for field `sizeBytes`"},
      {"height", 2.0, "invalid type: floating point `2.0`, expected i64 for field `height`"},
      {"sizeBytes", 9223372036854775808ULL,
       "invalid value: integer `9223372036854775808`, expected i64 for field `sizeBytes`"},
      {"captureMode", "Screen",
       "unknown variant `Screen`, expected one of `screen`, `area`, `window`, `paste`, `file` for field `captureMode`"},
  };
  for (const auto& c : cases) {
    // Parsed afresh for each row so that one row's bad member does not carry over into the next.
    auto v = parsed(kAssetText);
    v[c.member] = c.value;
    auto r = item_asset_from_value(v);
    EXPECT_EQ(r.ok() ? std::string("ok") : r.error().full(), c.expected) << c.member;
    // The same fault inside an item is reported unchanged.
    auto item = parsed(kItemText);
    // The asset is wrapped in an array of one. The expected message stays the same, so it names
    // the asset's own field and says nothing of `assets` or of a position in it.
    item["assets"] = nlohmann::json::array({v});
    auto ri = consumable_item_from_value(item);
    EXPECT_EQ(ri.ok() ? std::string("ok") : ri.error().full(), c.expected) << c.member;
  }
  auto missing = parsed(kAssetText);
  missing.erase("sha256");
  EXPECT_EQ(item_asset_from_value(missing).error().full(), "missing field `sha256`");
}

// Covers the remaining records. First come short inputs that must read with defaults, then a table
// of refusals, then the two ways of reading a draft.
TEST(CoreTypesReaders, SpacesTypesPreferencesAndDrafts) {
  auto space = space_from_value(
      parsed(R"({"id":"s","name":"n","status":"active","isSystem":true,"createdAt":"c","updatedAt":"u"})"));
  ASSERT_TRUE(space.ok()) << space.error().full();
  // An absent spaceTypeId is filled with this fixed id and not left empty, so a Space stored
  // without a type still belongs to one.
  EXPECT_EQ(space.value().space_type_id, "space_type_other");
  EXPECT_FALSE(space.value().archived_at.has_value());

  auto type = space_type_from_value(parsed(R"({"id":"t","name":"n","sortOrder":3,"isSystem":false})"));
  ASSERT_TRUE(type.ok()) << type.error().full();
  EXPECT_EQ(type.value(), bare_type("t", "n", 3, false));

  auto prefs = deserialize_capture_preferences(R"({"defaultMode":"paste"})");
  ASSERT_TRUE(prefs.ok()) << prefs.error().full();
  // Only the mode was given. The last Space and the nine empty pin slots must equal those of a
  // newly made CapturePreferences.
  EXPECT_EQ(prefs.value(), (CapturePreferences{.default_mode = CaptureMode::paste}));
  // An explicit null differs from an absent member: it means no last Space, where absence would
  // give the default one. A pin list that is given is kept at its own length, so two entries stay
  // two and are not filled up to nine.
  auto no_last =
      deserialize_capture_preferences(R"({"defaultMode":"paste","lastSpaceId":null,"pinnedSpaceIds":["a",null]})");
  ASSERT_TRUE(no_last.ok()) << no_last.error().full();
  EXPECT_FALSE(no_last.value().last_space_id.has_value());
  EXPECT_EQ(no_last.value().pinned_space_ids, (std::vector<std::optional<std::string>>{"a", std::nullopt}));

  auto draft = capture_asset_draft_from_value(
      parsed(R"({"mode":"file","kind":"file","mimeType":"text/plain","bytesBase64":"","width":0,"height":0})"));
  ASSERT_TRUE(draft.ok()) << draft.error().full();
  // Absent gives the empty text. An explicit null for the same member is refused, as a row in the
  // table below shows.
  EXPECT_EQ(draft.value().original_filename, "");

  struct Case {
    std::string text;
    std::function<std::string(const nlohmann::json&)> read;
    const char* expected;
  };
  // The readers return results of different types. These wrappers reduce them to "ok" or the full
  // error text so that one table can hold them all.
  auto space_reader = [](const nlohmann::json& v) {
    auto r = spaces_from_value(v);
    return r.ok() ? std::string("ok") : r.error().full();
  };
  auto type_reader = [](const nlohmann::json& v) {
    auto r = space_types_from_value(v);
    return r.ok() ? std::string("ok") : r.error().full();
  };
  auto prefs_reader = [](const nlohmann::json& v) {
    auto r = capture_preferences_from_value(v);
    return r.ok() ? std::string("ok") : r.error().full();
  };
  auto draft_reader = [](const nlohmann::json& v) {
    auto r = capture_asset_draft_from_value(v);
    return r.ok() ? std::string("ok") : r.error().full();
  };
  // Spaces and Space Types are read as lists here, preferences and drafts as single records. That
  // is why a bare object is refused for Spaces, while [] given as preferences counts as the
  // positional form with no values and fails on its length.
  const Case cases[] = {
      {R"([{"id":"s","name":"n","status":"active","createdAt":"c","updatedAt":"u"}])", space_reader,
       "missing field `isSystem`"},
      {R"([{"id":"s","name":"n","status":"gone","isSystem":true,"createdAt":"c","updatedAt":"u"}])", space_reader,
       "unknown variant `gone`, expected `active` or `archived` for field `status`"},
      {R"({"id":"s"})", space_reader, "invalid type: map, expected a sequence"},
      {R"([{"id":"t","name":"n","sortOrder":1.5,"isSystem":false}])", type_reader,
       "invalid type: floating point `1.5`, expected i64 for field `sortOrder`"},
      {R"([{"id":"t","name":"n","isSystem":false,"color":"red"}])", type_reader, "missing field `sortOrder`"},
      {R"({})", prefs_reader, "missing field `defaultMode`"},
      {R"({"defaultMode":"paste","pinnedSpaceIds":null})", prefs_reader,
       "invalid type: null, expected a sequence for field `pinnedSpaceIds`"},
      {R"({"defaultMode":"paste","pinnedSpaceIds":[1]})", prefs_reader,
       "invalid type: integer `1`, expected a string for field `pinnedSpaceIds`"},
      {R"([])", prefs_reader, "invalid length 0, expected struct CapturePreferences with 3 elements"},
      {R"({"mode":"file","kind":"file","mimeType":"m","originalFilename":null,"bytesBase64":"","width":0,"height":0})",
       draft_reader, "invalid type: null, expected a string for field `originalFilename`"},
      {R"({"mode":"file","kind":"folder","mimeType":"m","bytesBase64":"","width":0,"height":0})", draft_reader,
       "unknown variant `folder`, expected `image` or `file` for field `kind`"},
      {R"("x")", draft_reader, "invalid type: string \"x\", expected struct CaptureAssetDraftInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(parsed(c.text)), c.expected) << c.text;

  // The reader that moves the Base64 text out answers every draft as the copying one does.
  for (const char* text :
       {R"({"mode":"file","kind":"file","mimeType":"m","bytesBase64":"aGk=","width":0,"height":0})",
        R"({"mode":"file","kind":"folder","mimeType":"m","bytesBase64":"aGk=","width":0,"height":0})",
        R"({"mode":"file","kind":"file","mimeType":"m","bytesBase64":"aGk=","width":0})",
        R"({"mode":"file","kind":"file","mimeType":"m","bytesBase64":7,"width":0,"height":0})",
        R"(["file","file","m","a.txt","aGk=",0,0])", R"("x")"}) {
    SCOPED_TRACE(text);
    nlohmann::json value = parsed(text);
    // The copying reader has to go first, because the next call takes the value over and its
    // contents cannot be relied on afterwards.
    const auto copied = capture_asset_draft_from_value(value);
    const auto moved = take_capture_asset_draft(std::move(value));
    // Fatal, because the branches below read either a value or an error from both results and need
    // them to agree on which one is there.
    ASSERT_EQ(moved.ok(), copied.ok());
    if (copied.ok()) {
      // Both texts that read, the object and the array form, carry "aGk=". An empty string here
      // would mean the text was lost in the move.
      EXPECT_EQ(moved.value().bytes_base64, "aGk=");
    } else {
      EXPECT_EQ(moved.error().full(), copied.error().full());
    }
  }
}

// Snapshots and backups may come without spaceTypes, which then reads as an empty list, but a null
// there is refused. The payload version is taken as given: 7 reads here and 6 elsewhere.
TEST(CoreTypesReaders, SnapshotAndBackupData) {
  auto snap = deserialize_sync_snapshot(R"({"payloadVersion":7,"createdAt":"t","spaces":[],"items":[]})");
  ASSERT_TRUE(snap.ok()) << snap.error().full();
  EXPECT_EQ(snap.value().payload_version, 7);
  EXPECT_TRUE(snap.value().space_types.empty());

  struct Case {
    const char* text;
    bool backup;
    const char* expected;
  };
  // The schema version must fit an unsigned 32-bit number. Both -1 and 4294967296, one past the
  // largest value 4294967295, are refused as invalid values instead of wrapping round.
  const Case cases[] = {
      {R"({"payloadVersion":6,"createdAt":"t","spaces":[]})", false, "missing field `items`"},
      {R"({"payloadVersion":6,"createdAt":"t","spaceTypes":null,"spaces":[],"items":[]})", false,
       "invalid type: null, expected a sequence for field `spaceTypes`"},
      {R"(null)", false, "invalid type: null, expected struct SyncSnapshot"},
      {R"({"schemaVersion":3,"exportedAt":"t","appVersion":"0.3.0","spaces":[],"items":[]})", true, "ok"},
      {R"({"schemaVersion":-1,"exportedAt":"t","appVersion":"0.3.0","spaces":[],"items":[]})", true,
       "invalid value: integer `-1`, expected u32 for field `schemaVersion`"},
      {R"({"schemaVersion":4294967296,"exportedAt":"t","appVersion":"0.3.0","spaces":[],"items":[]})", true,
       "invalid value: integer `4294967296`, expected u32 for field `schemaVersion`"},
      {R"({"schemaVersion":3,"exportedAt":"t","spaces":[],"items":[]})", true, "missing field `appVersion`"},
  };
  for (const auto& c : cases) {
    std::string got;
    if (c.backup) {
      // The flag picks the reader, since the two records have different members and their results
      // have different types.
      auto r = deserialize_backup_archive_data(c.text);
      got = r.ok() ? "ok" : r.error().full();
    } else {
      auto r = deserialize_sync_snapshot(c.text);
      got = r.ok() ? "ok" : r.error().full();
    }
    EXPECT_EQ(got, c.expected) << c.text;
  }
}

// Enumerations read on their own give messages without the "for field" ending, which is added only
// when a record reads them as a member. Either a string or an object with the name as key and null
// as value is accepted, and an array is neither.
TEST(CoreTypesReaders, EnumerationValueReaders) {
  EXPECT_EQ(item_kind_from_value(parsed(R"("question")")).value(), ItemKind::question);
  EXPECT_EQ(item_kind_from_value(parsed(R"({"question":null})")).value(), ItemKind::question);
  EXPECT_EQ(item_kind_from_value(parsed(R"("markdown")")).error().full(),
            "unknown variant `markdown`, expected `plain` or `question`");
  EXPECT_EQ(queue_id_from_value(parsed(R"("Inbox")")).error().full(),
            "unknown variant `Inbox`, expected `inbox` or `questions`");
  EXPECT_EQ(asset_kind_from_value(parsed(R"("image")")).value(), AssetKind::image);
  EXPECT_EQ(capture_mode_from_value(parsed("[]")).error().full(), "invalid type: sequence, expected string or map");
}

}  // namespace
}  // namespace quenvale::core
