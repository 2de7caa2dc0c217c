#include "host/bridge_protocol.hpp"
#include "host/staged_drafts.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace quenvale::host {
namespace {

using nlohmann::json;

constexpr std::string_view kKey = "k3y";

// A string as the script engine holds it; counts how often its text is converted.
class Text final : public PageString {
 public:
  explicit Text(std::string text) : text_(std::move(text)), length_(utf16_length(text_)) {}
  // A string of `length` units whose text is never to be read.
  static Text unread(std::size_t length) {
    Text t("");
    t.length_ = length;
    return t;
  }
  Text(Text&& other) noexcept : text_(std::move(other.text_)), length_(other.length_) {}

  [[nodiscard]] std::size_t length() const override { return length_; }
  [[nodiscard]] std::string text() const override {
    ++reads;
    return text_;
  }

  mutable int reads = 0;

 private:
  static std::size_t utf16_length(std::string_view utf8) {
    std::size_t units = 0;
    for (const char c : utf8) {
      const auto u = static_cast<unsigned char>(c);
      if ((u & 0xC0) != 0x80) units += u >= 0xF0 ? 2 : 1;
    }
    return units;
  }

  std::string text_;
  std::size_t length_;
};

ArgumentCap no_caps() { return {}; }

// Sends `header` the way the injected script does, with the window's key, and `args` beside it.
Result<PageMessage> read_keyed(json header, const Text* args = nullptr, const ArgumentCap& cap = no_caps()) {
  header["key"] = kKey;
  const Text text(header.dump());
  return read_page_message({&text, args, false}, kKey, cap);
}

Result<PageMessage> read_header(std::string_view header) {
  const Text text{std::string(header)};
  return read_page_message({&text, nullptr, false}, kKey, {});
}

TEST(PageMessage, Forms) {
  const Text view(R"({"view":"inbox"})");
  auto invoke = read_keyed({{"kind", "invoke"}, {"cmd", "list_items"}}, &view);
  ASSERT_TRUE(invoke.ok());
  EXPECT_EQ(invoke->kind, PageMessageKind::invoke);
  EXPECT_EQ(invoke->command, "list_items");
  EXPECT_EQ(invoke->args, R"({"view":"inbox"})");
  EXPECT_EQ(invoke->refusal, "");

  auto no_args = read_keyed({{"kind", "invoke"}, {"cmd", "get_app_version"}});
  ASSERT_TRUE(no_args.ok());
  EXPECT_EQ(no_args->args, "{}");

  // The argument text is handed on as sent, unparsed; the command layer judges it
  // with its strict reader.
  for (const std::string_view sent : {"[1]", R"({"a":1,"a":2})", "not json"}) {
    const Text args{std::string(sent)};
    auto handed = read_keyed({{"kind", "invoke"}, {"cmd", "sync_status"}}, &args);
    ASSERT_TRUE(handed.ok()) << sent;
    EXPECT_EQ(handed->args, sent);
  }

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
    auto m = read_keyed({{"kind", "window"}, {"op", op}});
    ASSERT_TRUE(m.ok()) << op;
    EXPECT_EQ(m->operation, operation);
  }

  // A host operation's arguments are not the host's to read.
  const Text unused("{}");
  auto plugin = read_keyed({{"kind", "invoke"}, {"cmd", "plugin:window|set_size"}}, &unused);
  ASSERT_TRUE(plugin.ok());
  EXPECT_EQ(plugin->kind, PageMessageKind::host_operation);
  EXPECT_EQ(plugin->operation, "plugin:window|set_size");
  EXPECT_EQ(unused.reads, 0);
  // Only the exact prefix names a host operation.
  auto lookalike = read_keyed({{"kind", "invoke"}, {"cmd", "Plugin:window|close"}});
  ASSERT_TRUE(lookalike.ok());
  EXPECT_EQ(lookalike->kind, PageMessageKind::invoke);

  auto clip = read_keyed({{"kind", "clipboardImage"}});
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(clip->operation, "plugin:clipboard-manager|read_image");

  auto files = read_keyed({{"kind", "clipboardFiles"}});
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->kind, PageMessageKind::clipboard_files);
}

TEST(PageMessage, Refusals) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"not json",
       "host message is not valid JSON: syntax error while parsing value - invalid literal at line 1 column 2"},
      {"[]", "host message is not a JSON object"},
      // The strict reader: no second command name to choose from, nothing after the header.
      {R"({"kind":"invoke","cmd":"list_items","cmd":"delete_item","key":"k3y"})",
       "host message is not valid JSON: duplicate field `cmd`"},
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
    auto m = read_header(text);
    ASSERT_FALSE(m.ok()) << text;
    EXPECT_EQ(m.error().outermost(), error);
  }
  // Not the injected script's form (a plain string, as an older page or a frame might post): no key to check.
  auto unkeyed = read_page_message({}, kKey, {});
  ASSERT_FALSE(unkeyed.ok());
  EXPECT_EQ(unkeyed.error().outermost(), kForeignCallerText);
  const Text header(json({{"kind", "invoke"}, {"cmd", "list_items"}, {"key", kKey}}).dump());
  auto not_text = read_page_message({&header, nullptr, true}, kKey, {});
  ASSERT_FALSE(not_text.ok());
  EXPECT_EQ(not_text.error().outermost(), "invoke message arguments are not JSON text");
}

// A string's length in UTF-16 units is a lower bound of its UTF-8 bytes: a text
// longer than the bound is refused from its length, before it is converted; a
// shorter one is converted and then held to the bound in bytes.
TEST(PageMessage, ArgumentsPastTheirCommandsCapAreRefusedInTheirTurn) {
  const ArgumentCap cap = [](std::string_view command) { return command == "small" ? std::size_t{8} : 64; };
  struct Case {
    std::string_view command;
    Text args;
    std::string_view refusal;
    int reads;
  };
  Case cases[] = {
      {"small", Text("12345678"), "", 1},
      {"small", Text("123456789"), "arguments of small are 9 bytes or more: at most 8 are taken", 0},
      // Five units, ten bytes: only the converted text tells.
      {"small", Text("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
       "arguments of small are 10 bytes: at most 8 are taken", 1},
      {"other", Text("123456789"), "", 1},
      {"other", Text::unread(std::size_t{1} << 40),
       "arguments of other are 1099511627776 bytes or more: at most 64 are taken", 0},
  };
  for (auto& c : cases) {
    auto m = read_keyed({{"kind", "invoke"}, {"cmd", c.command}}, &c.args, cap);
    ASSERT_TRUE(m.ok()) << c.command;
    EXPECT_EQ(m->command, c.command);
    EXPECT_EQ(m->refusal, c.refusal) << c.command;
    EXPECT_EQ(c.args.reads, c.reads) << c.refusal;
    if (!c.refusal.empty()) {
      EXPECT_EQ(m->args, "");
    }
  }
  // Without caps every command takes the host's own bound.
  const Text past = Text::unread(kPageArgumentBytes + 1);
  auto bounded = read_keyed({{"kind", "invoke"}, {"cmd", "any_command"}}, &past);
  ASSERT_TRUE(bounded.ok());
  EXPECT_EQ(bounded->refusal, "arguments of any_command are 167772161 bytes or more: at most 167772160 are taken");
  EXPECT_EQ(past.reads, 0);
}

TEST(PageMessage, AHeaderPastItsBoundIsRefusedUnread) {
  const Text huge = Text::unread(kPageHeaderBytes + 1);
  auto refused = read_page_message({&huge, nullptr, false}, kKey, {});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().outermost(), "host message header is 262145 bytes or more: at most 262144 are read");
  EXPECT_EQ(huge.reads, 0);
  // Within the bound by its length, past it in bytes.
  std::string accents;
  for (std::size_t i = 0; i <= kPageHeaderBytes / 2; ++i) accents += "\xC3\xA9";
  const Text wide(accents);
  auto converted = read_page_message({&wide, nullptr, false}, kKey, {});
  ASSERT_FALSE(converted.ok());
  EXPECT_EQ(converted.error().outermost(), "host message header is 262146 bytes: at most 262144 are read");
}

// A draft piece is read as text beside its header; one past the longest piece
// is refused from its length, unread. The page's word that it takes keys has no more.
TEST(PageMessage, DraftPiecesDiscardsAndKeysReady) {
  const Text piece("aGk=");
  auto read = read_keyed({{"kind", "draft"}, {"draft", ""}}, &piece);
  ASSERT_TRUE(read.ok()) << read.error().full();
  EXPECT_EQ(read->kind, PageMessageKind::draft);
  EXPECT_EQ(read->args, "aGk=");
  EXPECT_FALSE(read->discard);

  read = read_keyed({{"kind", "keysReady"}});
  ASSERT_TRUE(read.ok()) << read.error().full();
  EXPECT_EQ(read->kind, PageMessageKind::keys_ready);

  read = read_keyed({{"kind", "draft"}, {"draft", "d1"}, {"discard", true}});
  ASSERT_TRUE(read.ok()) << read.error().full();
  EXPECT_EQ(read->draft, "d1");
  EXPECT_TRUE(read->discard);

  const Text past = Text::unread(kDraftPieceChars + 1);
  struct Case {
    json header;
    const Text* args;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"kind", "draft"}, {"draft", ""}},
       &past,
       "an attachment draft piece is 1048577 characters or more: at most 1048576 are taken"},
      {{{"kind", "draft"}, {"draft", ""}}, nullptr, "draft message has no piece"},
      {{{"kind", "draft"}, {"draft", 7}}, &piece, "draft message has no draft"},
  };
  for (const auto& c : cases) {
    auto refused = read_keyed(c.header, c.args);
    ASSERT_FALSE(refused.ok()) << c.header.dump();
    EXPECT_EQ(refused.error().outermost(), c.error);
  }
  EXPECT_EQ(past.reads, 0);
}

TEST(PageMessage, NoKeyMatchesAnEmptyOne) {
  const Text header(R"({"kind":"clipboardImage","key":""})");
  EXPECT_FALSE(read_page_message({&header, nullptr, false}, "", {}).ok());
  EXPECT_NE(new_bridge_key(), new_bridge_key());
  EXPECT_GE(new_bridge_key().size(), 32u);
}

// The front end's file, embedded whole, then its install call with the window's
// settings as one JSON object: a label or key is never pasted into the script.
TEST(BridgeScript, IsTheEmbeddedFileAndItsInstallCall) {
  const std::string_view file = injected_bridge_source();
  EXPECT_NE(file.find("function installHostBridge(window, config) {"), std::string_view::npos);
  const std::string label = "a\"); alert(1); (\"\n\u2028";
  const std::string script = bridge_script(label, "k3y", true);
  ASSERT_EQ(script.substr(0, 15), "(function () {\n");
  EXPECT_EQ(script.substr(15, file.size()), file);
  const std::string call = "\ninstallHostBridge(window, ";
  ASSERT_EQ(script.substr(15 + file.size(), call.size()), call);
  const std::string rest = script.substr(15 + file.size() + call.size());
  const std::string tail = ");\n})();\n";
  ASSERT_GT(rest.size(), tail.size());
  EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail);
  const auto settings = json::parse(rest.substr(0, rest.size() - tail.size()));
  EXPECT_EQ(settings,
            json({{"label", label},
                  {"key", "k3y"},
                  {"handlerName", "quenvale"},
                  {"dragRegion", "data-quenvale-drag-region"},
                  {"dragEvent", "quenvale-host://drag-drop"},
                  {"parcelUrl", "quenvale://localhost/.host/parcel/"},
                  {"stagesDrafts", true},
                  {"draftPieceChars", 1048576},
                  {"stagedDraftPrefix", "staged:"},
                  {"replyMarks", {{"value", "="}, {"error", "!"}, {"valueParcel", "#"}, {"errorParcel", "?"}}}}));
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
