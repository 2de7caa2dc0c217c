#include "host/bridge_protocol.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quenvale::host {
namespace {

using nlohmann::json;

constexpr std::string_view kKey = "k3y";

// Sends `message` the way the injected script does, with the window's key.
Result<PageMessage> parse_keyed(json message) {
  message["key"] = kKey;
  return parse_page_message(message.dump(), kKey);
}

TEST(PageMessage, Forms) {
  auto invoke = parse_keyed(json::parse(R"({"kind":"invoke","cmd":"list_items","args":{"view":"inbox"}})"));
  ASSERT_TRUE(invoke.ok());
  EXPECT_EQ(invoke->kind, PageMessageKind::invoke);
  EXPECT_EQ(invoke->command, "list_items");
  EXPECT_EQ(json::parse(invoke->args), json({{"view", "inbox"}}));

  auto no_args = parse_keyed({{"kind", "invoke"}, {"cmd", "get_app_version"}});
  ASSERT_TRUE(no_args.ok());
  EXPECT_EQ(no_args->args, "{}");

  // A payload that is not an object is handed on as sent; the command layer judges it.
  auto array_args = parse_keyed(json::parse(R"({"kind":"invoke","cmd":"sync_status","args":[1]})"));
  ASSERT_TRUE(array_args.ok());
  EXPECT_EQ(array_args->args, "[1]");

  const std::pair<std::string_view, std::string_view> windows[] = {
      {"startDragging", "plugin:window|start_dragging"},
      {"minimize", "plugin:window|minimize"},
      {"toggleMaximize", "plugin:window|toggle_maximize"},
      {"close", "plugin:window|close"},
      {"internalToggleMaximize", "plugin:window|internal_toggle_maximize"},
      {"show", "plugin:window|show"},
      {"hide", "plugin:window|hide"},
      {"setFocus", "plugin:window|set_focus"},
      {"set_size", "plugin:window|set_size"},
  };
  for (const auto& [op, operation] : windows) {
    auto m = parse_keyed({{"kind", "window"}, {"op", op}});
    ASSERT_TRUE(m.ok()) << op;
    EXPECT_EQ(m->operation, operation);
  }

  auto plugin = parse_keyed(json::parse(R"({"kind":"invoke","cmd":"plugin:window|set_size","args":{}})"));
  ASSERT_TRUE(plugin.ok());
  EXPECT_EQ(plugin->kind, PageMessageKind::host_operation);
  EXPECT_EQ(plugin->operation, "plugin:window|set_size");
  // Only the exact prefix names a host operation.
  auto lookalike = parse_keyed({{"kind", "invoke"}, {"cmd", "Plugin:window|close"}});
  ASSERT_TRUE(lookalike.ok());
  EXPECT_EQ(lookalike->kind, PageMessageKind::invoke);

  auto clip = parse_keyed({{"kind", "clipboardImage"}});
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(clip->operation, "plugin:clipboard-manager|read_image");

  auto files = parse_keyed({{"kind", "clipboardFiles"}});
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->kind, PageMessageKind::clipboard_files);
}

TEST(PageMessage, Refusals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"not json",
       "host message is not valid JSON: syntax error while parsing value - invalid literal at line 1 column 2"},
      {"[]", "host message is not a JSON object"},
      // The strict reader: no second command name to choose from, nothing after the message.
      {R"({"kind":"invoke","cmd":"list_items","cmd":"delete_item","key":"k3y"})",
       "host message is not valid JSON: duplicate field `cmd`"},
      {R"({"kind":"invoke","cmd":"list_items","args":{"a":1,"a":2},"key":"k3y"})",
       "host message is not valid JSON: duplicate field `a`"},
      {std::string_view("{\"kind\":\"clipboardImage\",\"key\":\"k3y\"}\0{\"kind\":\"eval\"}", 53),
       "host message is not valid JSON: trailing characters at line 1 column 38"},
      {R"({"cmd":"x","key":"k3y"})", "host message has no kind"},
      {R"({"kind":"invoke","cmd":5,"key":"k3y"})", "invoke message has no command name"},
      {R"({"kind":"window","key":"k3y"})", "window message has no operation"},
      {R"({"kind":"eval","key":"k3y"})", "unknown host message kind eval"},
      // A frame that reaches the handler without the top page's key.
      {R"({"kind":"invoke","cmd":"list_items"})", kForeignCallerText},
      {R"({"kind":"invoke","cmd":"list_items","key":"K3Y"})", kForeignCallerText},
      {R"({"kind":"invoke","cmd":"list_items","key":["k3y"]})", kForeignCallerText},
      {R"({"kind":"window","op":"close","key":""})", kForeignCallerText},
  };
  for (const auto& [text, error] : cases) {
    auto m = parse_page_message(text, kKey);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_EQ(m.error().outermost(), error);
  }
}

// A message past the bound is refused from its length, before it is parsed.
TEST(PageMessage, ALargerMessageThanTheBoundIsRefusedUnread) {
  const std::string text(kPageMessageBytes + 1, '[');
  auto refused = parse_page_message(text, kKey);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().outermost(), "host message is 167772161 bytes: at most 167772160 are read");
}

TEST(PageMessage, NoKeyMatchesAnEmptyOne) {
  EXPECT_FALSE(parse_page_message(R"({"kind":"clipboardImage","key":""})", "").ok());
  EXPECT_NE(new_bridge_key(), new_bridge_key());
  EXPECT_GE(new_bridge_key().size(), 32u);
}

TEST(Answers, ClipboardImageAndDrops) {
  ClipboardImage image{1, 2, {1, 2, 3, 255, 4, 5, 6, 255}};
  EXPECT_EQ(json::parse(clipboard_image_json(image)),
            json({{"width", 1}, {"height", 2}, {"rgbaBase64", "AQID/wQFBv8="}}));
  EXPECT_EQ(json::parse(clipboard_files_json({"/tmp/a b.png", "/tmp/c\"d.txt"})),
            json({"/tmp/a b.png", "/tmp/c\"d.txt"}));
  EXPECT_EQ(clipboard_files_json({}), "[]");
  EXPECT_EQ(json::parse(drag_drop_payload("drop", {"/tmp/a b.png"}, 3, 4)),
            json({{"type", "drop"}, {"paths", {"/tmp/a b.png"}}, {"position", {{"x", 3.0}, {"y", 4.0}}}}));
}

}  // namespace
}  // namespace quenvale::host
