// The handlers' own rules: defaults filled in before the store is called,
// which commands emit, and the shapes of their answers.

#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace quenvale::command_handlers::testing {
namespace {

using support::json::Value;

class DataCommands : public CommandTest {
 protected:
  std::string dump(const Value& v) { return support::json::dump(v); }
};

// The Space is created under the new type's id and the type is then archived, so the later checks
// can follow one Space from its own type to the fallback.
TEST_F(DataCommands, SpaceDefaultsAndEvents) {
  const Value type = value_of("create_space_type", R"({"name":"Clients"})");
  const Value space = value_of("create_space", dump(Value{{"name", "Acme"}, {"spaceTypeId", type["id"]}}));
  // An explicit null type is accepted and filled in with the built-in type.
  EXPECT_EQ(value_of("create_space", R"({"name":"Home","spaceTypeId":null})")["spaceTypeId"], "space_type_other");

  // Without a replacement the Spaces of an archived type move to Other.
  const Value archived = value_of("archive_space_type", dump(Value{{"spaceTypeId", type["id"]}}));
  EXPECT_EQ(archived["status"], "archived");
  const Value spaces = value_of("list_spaces", R"({"includeArchived":null})");
  // Without this flag the loop would pass without checking anything if the Space were missing from
  // the list.
  bool found = false;
  for (const auto& s : spaces) {
    if (s["id"] != space["id"]) continue;
    found = true;
    EXPECT_EQ(s["spaceTypeId"], "space_type_other");
  }
  EXPECT_TRUE(found);
  // Archived types are left out unless asked for. Clients is the one archived so far, so the full
  // list is exactly one longer.
  EXPECT_EQ(value_of("list_space_types", "{}").size() + 1,
            value_of("list_space_types", R"({"includeArchived":true})").size());

  // Archiving an archived type answers it unchanged and still announces it.
  const std::size_t before = host_.emitted().size();
  EXPECT_EQ(value_of("archive_space_type", dump(Value{{"spaceTypeId", type["id"]}})), archived);
  // Fatal on a mismatch, because the next lines read the last event and must not take an older one
  // for it.
  ASSERT_EQ(host_.emitted().size(), before + 1);
  EXPECT_EQ(host_.emitted().back().name, "quenvale://items-changed");
  EXPECT_EQ(support::json::parse(host_.emitted().back().payload_json).value(), archived);

  struct Case {
    const char* command;
    const char* args;
    const char* error;
  } cases[] = {
      {"rename_space", R"({"spaceId":"space_general","name":"x"})", "system space cannot be renamed"},
      {"archive_space", R"({"spaceId":"space_general"})", "system space cannot be archived"},
      {"restore_space_type", R"({"spaceTypeId":"space_type_other"})", "system space type cannot be restored"},
      {"archive_space_type", R"({"spaceTypeId":"space_type_other"})", "system space type cannot be archived"},
  };
  // Taken after the archive events above, so an equal count at the end shows that none of the four
  // refusals emitted anything.
  const std::size_t after = host_.emitted().size();
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.args), c.error) << c.command;
  EXPECT_EQ(host_.emitted().size(), after);
}

TEST_F(DataCommands, NextItemAndPreferences) {
  // An empty queue is a successful null, not an error; value_of would fail the test on an error.
  // An unknown queue id, in contrast, is refused.
  EXPECT_EQ(value_of("get_next_item", R"({"queueId":"inbox"})"), Value());
  EXPECT_EQ(error_of("get_next_item", R"({"queueId":"starred"})"), "unknown queue id: starred");
  const Value first = value_of("capture_item", R"({"body":"one","source":"t"})");
  EXPECT_EQ(value_of("get_next_item", R"({"queueId":"inbox"})")["id"], first["id"]);
  // The sole item is also the last one, so asking for what follows it gives null again.
  EXPECT_EQ(value_of("get_next_item", dump(Value{{"queueId", "inbox"}, {"afterItemId", first["id"]}})), Value());

  // Compared as raw text, which fixes the order of the keys and the nine empty pin slots as well
  // as the values.
  EXPECT_EQ(
      call("get_capture_preferences").text,
      R"({"defaultMode":"screen","lastSpaceId":"space_general","pinnedSpaceIds":[null,null,null,null,null,null,null,null,null]})");
  // The input leaves out lastSpaceId and passes more than nine pins. The answer shows what was
  // made of it: the missing Space is filled in, the pins are brought to nine slots, and a later
  // read returns the same value.
  const Value stored = value_of(
      "set_capture_preferences",
      R"({"preferences":{"defaultMode":"screen","pinnedSpaceIds":["space_general",null,null,null,null,null,null,null,null,null,null,"x"]}})");
  EXPECT_EQ(stored["defaultMode"], "screen");
  EXPECT_EQ(stored["lastSpaceId"], "space_general");
  EXPECT_EQ(stored["pinnedSpaceIds"].size(), 9U);
  EXPECT_EQ(value_of("get_capture_preferences"), stored);
}

TEST_F(DataCommands, ListPagesAndCounts) {
  std::vector<Value> captured;
  for (const char* body : {"one", "two", "three"}) {
    captured.push_back(value_of("capture_item", dump(Value{{"body", body}, {"source", "t"}})));
  }
  // Three items with a limit of 2 make two pages: the first holds one and two with a cursor, the
  // second holds three and a null cursor. The total counts the whole view, so it is 3 although the
  // page has two items.
  const Value first = value_of("list_items_page", R"({"view":"inbox","limit":2})");
  ASSERT_EQ(first["items"].size(), 2U);
  EXPECT_EQ(first["items"][0]["id"], captured[0]["id"]);
  EXPECT_EQ(first["total"], 3);
  ASSERT_TRUE(first["next"].is_string());
  const Value last =
      value_of("list_items_page", dump(Value{{"view", "inbox"}, {"limit", 2}, {"after", first["next"]}}));
  ASSERT_EQ(last["items"].size(), 1U);
  EXPECT_EQ(last["items"][0]["id"], captured[2]["id"]);
  EXPECT_TRUE(last["next"].is_null());
  EXPECT_EQ(value_of("count_items", R"({"spaceId":null})"),
            support::json::parse(R"({"inbox":3,"questions":0,"starred":0,"trash":0})").value());

  // The first three are refused for their values: a limit of 0 lies just under the range, the
  // cursor is made up, and the type id does not exist. The last lacks a required key, so its error
  // has the form used for unreadable arguments.
  struct Case {
    const char* args;
    const char* error;
  } cases[] = {
      {R"({"view":"inbox","limit":0})", "list page limit must be between 1 and 500"},
      {R"({"view":"inbox","limit":2,"after":"not a cursor"})", "invalid list cursor: not a cursor of this view"},
      {R"({"view":"inbox","limit":2,"spaceTypeId":"space_type_nope"})", "space type not found"},
      {R"({"view":"inbox"})",
       "invalid args `limit` for command `list_items_page`: command list_items_page missing "
       "required key limit"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("list_items_page", c.args), c.error) << c.args;
}

TEST_F(DataCommands, CaptureWithDraftsStoresAndAnnouncesOnce) {
  // The padded filename comes back trimmed, and the MIME type, which the caller did not send, is
  // filled in.
  const auto answer =
      call("prepare_capture_asset_from_file_bytes", R"({"bytesBase64":"aGk=","filename":" notes.md "})");
  // The draft's keys come in declared order.
  EXPECT_EQ(
      answer.text,
      R"({"mode":"file","kind":"file","mimeType":"text/markdown","originalFilename":"notes.md","bytesBase64":"aGk=","width":0,"height":0})");
  const Value draft = support::json::parse(answer.text).value();
  // The draft goes back exactly as it was answered, so the two commands must agree on its shape. A
  // body of blanks is accepted here, where an attachment comes with it.
  const Value item = value_of("capture_item_with_assets",
                              dump(Value{{"body", "  "}, {"source", "t"}, {"assets", Value::array({draft})}}));
  ASSERT_EQ(item["assets"].size(), 1U);
  // Preparing the draft emitted nothing, and storing the item with its attachment is one event
  // that carries the same item as the answer.
  ASSERT_EQ(host_.emitted().size(), 1U);
  EXPECT_EQ(support::json::parse(host_.emitted()[0].payload_json).value(), item);

  const Value detached =
      value_of("detach_item_asset", dump(Value{{"itemId", item["id"]}, {"assetId", item["assets"][0]["id"]}}));
  EXPECT_TRUE(detached["assets"].empty());
  EXPECT_EQ(error_of("detach_item_asset", dump(Value{{"itemId", item["id"]}, {"assetId", "asset_gone"}})),
            "asset not found on item");
  // One event from the capture and one from the successful detach; the refused detach adds none.
  EXPECT_EQ(host_.emitted().size(), 2U);
}

}  // namespace
}  // namespace quenvale::command_handlers::testing
