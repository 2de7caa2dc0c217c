/*
 * Pins down how JSON text is parsed, written, read into typed values and streamed member by
 * member. Most tests walk a table of inputs with the value or error text expected. The direct
 * writers are held against the output of dump, and the streaming reader is held against parse in
 * several tests. Two visitors turn the calls they receive into one string, so a single comparison
 * covers both the order and the content of the calls. They append to a string owned by the test,
 * which must outlive them.
 */
#include "support/json.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace json = quenvale::support::json;

namespace {

struct TextCase {
  // A view, so that an input can contain NUL bytes; those cases pass an explicit length, because a
  // view made from the bare literal would end at the first zero.
  std::string_view input;
  const char* expected;  // error text; nullptr when parsing succeeds
};

TEST(JsonParse, RefusesWhatAStrictReaderRefuses) {
  const TextCase cases[] = {
      {R"({"a":1,"b":2})", nullptr},
      {R"({"a":1,"a":2})", "duplicate field `a`"},
      {R"({"a":1,"b":{"c":1,"c":2}})", "duplicate field `c`"},
      {R"([{"x":1},{"x":2,"y":[{"z":0,"z":0}]}])", "duplicate field `z`"},
      // A key quoted in the message is escaped.
      {R"({"a\nb":1,"a\nb":2})", "duplicate field `a\\nb`"},
      // The same key in sibling objects is no duplicate.
      {R"([{"x":1},{"x":2}])", nullptr},
      {R"({"a":1} x)", "trailing characters at line 1 column 9"},
      // A NUL byte does not end the input: what follows it is still read.
      {std::string_view("{\"a\":1}\0 junk {", 15), "trailing characters at line 1 column 8"},
      {std::string_view("[1,\n 2]\0\0", 9), "trailing characters at line 2 column 4"},
      {std::string_view("\"a\0b\"", 5),
       "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be escaped to \\u0000 "
       "at line 1 column 3"},
      {"{\"a\":\n  tru}", "syntax error while parsing value - invalid literal at line 2 column 6"},
      {"",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column "
       "1"},
      {"\"\xff\"", "syntax error while parsing value - invalid string: ill-formed UTF-8 byte at line 1 column 2"},
      {"1e400", "number out of range"},
  };
  for (const auto& c : cases) {
    auto r = json::parse(c.input);
    if (c.expected == nullptr) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that succeeded.
      EXPECT_TRUE(r.ok()) << c.input << ": " << r.error().full();
    } else {
      ASSERT_FALSE(r.ok()) << c.input;
      EXPECT_EQ(r.error().full(), c.expected) << c.input;
    }
  }
}

TEST(JsonParse, LimitsNesting) {
  // The limit is inclusive: with 4 allowed, four nested arrays pass and the fifth is refused.
  const std::string deep_ok = std::string(4, '[') + std::string(4, ']');
  const std::string too_deep = std::string(5, '[') + std::string(5, ']');
  EXPECT_TRUE(json::parse(deep_ok, 4).ok());
  auto r = json::parse(too_deep, 4);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "recursion limit exceeded");
  // Far past the default limit: refused without exhausting the stack.
  EXPECT_FALSE(json::parse(std::string(100000, '[')).ok());
}

// A list of `n` copies of `element`, comma-separated.
std::string list_of(std::string_view element, std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 0; i < n; ++i) {
    // The comma goes before each element except the first, so n = 0 gives [] and three copies of 0
    // give [0,0,0].
    if (i != 0) text += ',';
    text += element;
  }
  return text + "]";
}

TEST(JsonParse, RefusesATreeFarLargerThanItsText) {
  // About 1 MB each; built whole, tiny elements take 16 to 32 times their text.
  const std::string texts[] = {
      list_of("{}", 350'000),
      list_of("0", 500'000),
      list_of(R"("")", 350'000),
      list_of("[]", 350'000),
      R"({"known":1,"unknown":)" + list_of("{}", 350'000) + "}",
      R"({"a":)" + list_of(R"({"":0})", 200'000) + "}",
  };
  // The list under the field named unknown must be refused like the bare list: parse charges for
  // elements wherever they sit in the document.
  for (const auto& text : texts) {
    auto r = json::parse(text);
    ASSERT_FALSE(r.ok()) << text.substr(0, 40);
    // The limit named in the message depends on the length of the text, so the expected number is
    // recomputed for each input with the same function.
    EXPECT_EQ(r.error().full(),
              fmt::format("JSON text is too large to read: its elements would take more than {} bytes",
                          json::memory_budget(text.size())));
    EXPECT_EQ(r.error().kind(), quenvale::support::ErrorKind::invalid_data);
  }
}

TEST(JsonParse, ReadsRecordsWithinTheirBudget) {
  // Records of short fields are the densest the program reads: each tree stays
  // well inside the budget, and the reader's accounting is what it charged.
  const std::string item =
      R"({"id":"item_0192f3a4b5c6d7e8f90a1b2c3d4e5f60","body":"","bodyFormat":"plain","status":"active",)"
      R"("kind":"text","queueId":"inbox","spaceId":"space_general","sortKey":"0000000000001","source":"cli",)"
      R"("createdAt":"2026-01-02T03:04:05.678Z","updatedAt":"2026-01-02T03:04:05.678Z","deletedAt":null,)"
      R"("purgeAfter":null,"starredAt":null,"assets":[]})";
  const std::string op =
      R"({"serverSeq":1,"opId":"op_0192f3a4b5c6d7e8f90a1b2c3d4e5f60","entityType":"item","opType":"item.star",)"
      R"("payload":{"id":"item_0192f3a4b5c6d7e8f90a1b2c3d4e5f60","starred":true}})";
  // The last two texts are extremes: 20,000 one-letter strings, where bookkeeping per element
  // weighs most, and a single string of 4,000,000 characters, where it hardly counts.
  const std::string texts[] = {list_of(item, 20'000), list_of(op, 20'000), list_of(R"("a")", 20'000),
                               R"({"body":")" + std::string(4'000'000, 'x') + R"("})"};
  for (const auto& text : texts) {
    auto r = json::parse(text);
    ASSERT_TRUE(r.ok()) << text.substr(0, 40) << ": " << r.error().full();
    const std::size_t tree = json::tree_bytes(*r);
    EXPECT_LE(tree, json::memory_budget(text.size()));
    // Printed for information only; the check above is what can fail.
    std::cout << fmt::format("{} bytes of text, {} bytes of tree ({:.1f} per byte)\n", text.size(), tree,
                             static_cast<double>(tree) / static_cast<double>(text.size()));
  }
}

TEST(JsonDump, EscapesLikeTheRecordWriters) {
  // Control characters, quote, backslash, DEL, U+2028 and non-ASCII.
  const std::string text = std::string("a\"b\\c\b\t\n\f\r\x01\x1f\x7f/") + "\u2028é漢😀" + std::string(1, '\0');
  const std::string expected = "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\u2028é漢😀\\u0000\"";
  EXPECT_EQ(json::dump(json::Value(text)), expected);
  std::string out;
  json::append_quoted(out, text);
  EXPECT_EQ(out, expected);
}

TEST(JsonDump, LongTextsEscapeAtEveryOffset) {
  // The quoter skips plain ASCII eight bytes at a time; a byte that needs care
  // must be caught wherever it falls in or across those words.
  const std::string specials[] = {"\"",   "\\",     "\n",     std::string(1, '\0'), "\x1f",
                                  "\x7f", "\u00e9", "\u2028", "\xf0\x9f\x98\x80",   "\xff"};
  for (const std::string& special : specials) {
    // Offsets 0 to 23 put the special byte at each position of the first three eight-byte words.
    // Longer sequences also straddle a boundary: four bytes at offset 6 fill positions 6 to 9. The
    // filler adds up to 40, so at least 17 plain bytes follow and the quoter has to pick up its
    // fast path again.
    for (std::size_t offset = 0; offset < 24; ++offset) {
      std::string text(offset, 'a');
      text += special;
      text += std::string(40 - offset, 'b');
      std::string out;
      json::append_quoted(out, text);
      EXPECT_EQ(out, json::dump(json::Value(text))) << "offset " << offset;
    }
  }
}

TEST(JsonDump, InvalidUtf8IsReplacedNotRefused) {
  // The samples are a stray byte, an encoded surrogate, an overlong form and a sequence cut short.
  // The first literal is split because b is a hex digit and would otherwise extend the \xff
  // escape.
  for (const std::string& bad : {std::string("a\xff"
                                             "b"),
                                 std::string("\xed\xa0\x80"), std::string("\xc0\xaf"), std::string("x\xe2\x82")}) {
    std::string out;
    json::append_quoted(out, bad);
    EXPECT_EQ(out, json::dump(json::Value(bad)));
    // These bytes are U+FFFD in UTF-8. Matching dump would not be enough, since both could have
    // dropped the bad bytes without a trace.
    EXPECT_NE(out.find("\xef\xbf\xbd"), std::string::npos) << out;
  }
}

TEST(JsonWriter, CompactAndPrettyMatchTheLibrary) {
  // Runs the same calls in both modes, so that only the layout can differ. take is called on an
  // rvalue, which ends the use of the writer.
  auto write = [](bool pretty) {
    json::Writer w(pretty);
    w.begin_object();
    w.key("b").string("x");
    // Written as a subtraction because 9223372036854775808 does not fit a long long, so the
    // smallest value cannot be spelled as one negated literal.
    w.key("a").integer(-9223372036854775807LL - 1);
    w.key("list").begin_array().begin_object().key("k").null().end_object().boolean(true).end_array();
    w.key("empty").begin_array().end_array();
    w.key("obj").begin_object().end_object();
    w.key("opt").optional_string(std::nullopt);
    w.end_object();
    return std::move(w).take();
  };
  json::Ordered o;
  // b goes in before a on purpose. The writer emits members in call order, so the comparison holds
  // only if this object keeps insertion order; a sorted one would put a first.
  o["b"] = "x";
  o["a"] = std::numeric_limits<std::int64_t>::min();
  o["list"] = json::Ordered::array({json::Ordered{{"k", nullptr}}, true});
  o["empty"] = json::Ordered::array();
  o["obj"] = json::Ordered::object();
  o["opt"] = nullptr;
  EXPECT_EQ(write(false), json::dump(o));
  EXPECT_EQ(write(true), json::dump_pretty(o));
}

TEST(JsonReaders, TypedValues) {
  struct Case {
    const char* input;
    // A plain function pointer is enough because the lambdas below capture nothing. Each folds
    // both outcomes into one string, the value or the error text, so one column can hold whatever
    // is expected.
    std::string (*read)(const json::Value&);
    const char* expected;
  };
  auto i64 = [](const json::Value& v) {
    auto r = json::read_i64(v);
    return r.ok() ? std::to_string(r.value()) : r.error().full();
  };
  auto u32 = [](const json::Value& v) {
    auto r = json::read_u32(v);
    return r.ok() ? std::to_string(r.value()) : r.error().full();
  };
  auto str = [](const json::Value& v) {
    auto r = json::read_string(v);
    return r.ok() ? r.value() : r.error().full();
  };
  auto opt = [](const json::Value& v) {
    auto r = json::read_optional_string(v);
    return r.ok() ? r.value().value_or("<none>") : r.error().full();
  };
  auto boolean = [](const json::Value& v) {
    auto r = json::read_bool(v);
    return r.ok() ? std::string(r.value() ? "yes" : "no") : r.error().full();
  };
  // The integer cases sit on both sides of each limit: 9223372036854775807 is read as i64 and one
  // more is refused, and likewise 4294967295 and 4294967296 for u32. A number out of range is an
  // invalid value, while 2.0 is an invalid type: a floating point number is refused even when it
  // is whole.
  const Case cases[] = {
      {"-3", i64, "-3"},
      {"9223372036854775807", i64, "9223372036854775807"},
      {"-9223372036854775808", i64, "-9223372036854775808"},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"1.5", i64, "invalid type: floating point `1.5`, expected i64"},
      {"2.0", i64, "invalid type: floating point `2.0`, expected i64"},
      {"\"7\"", i64, "invalid type: string \"7\", expected i64"},
      {"4294967295", u32, "4294967295"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"-1", u32, "invalid value: integer `-1`, expected u32"},
      {"null", str, "invalid type: null, expected a string"},
      {"[1]", str, "invalid type: sequence, expected a string"},
      {"null", opt, "<none>"},
      {"\"s\"", opt, "s"},
      {"{}", opt, "invalid type: map, expected a string"},
      {"true", boolean, "yes"},
      {"0", boolean, "invalid type: integer `0`, expected a boolean"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.input);
    ASSERT_TRUE(v.ok()) << c.input;
    EXPECT_EQ(c.read(v.value()), c.expected) << c.input;
  }
}

TEST(JsonReaders, VariantForms) {
  // The cases hold spans into these arrays, so the arrays have to outlive them. The position of a
  // name is the index returned, which makes deleted 1. There are two lists because the error
  // wording changes with their length: two names are joined by "or", three are listed after "one
  // of".
  constexpr std::array<std::string_view, 2> two{"inbox", "deleted"};
  constexpr std::array<std::string_view, 3> three{"a", "b", "c"};
  struct Case {
    const char* input;
    std::span<const std::string_view> texts;
    const char* expected;
  };
  // A variant may be given as a string or as an object with one member whose value is null.
  // Matching is case-sensitive in both forms, and an object with no members or with two is refused
  // before any name is reported.
  const Case cases[] = {
      {R"("deleted")", two, "1"},
      {R"({"inbox":null})", two, "0"},
      {R"("Inbox")", two, "unknown variant `Inbox`, expected `inbox` or `deleted`"},
      {R"("d")", three, "unknown variant `d`, expected one of `a`, `b`, `c`"},
      {R"({"Inbox":null})", two, "unknown variant `Inbox`, expected `inbox` or `deleted`"},
      {R"({"inbox":1})", two, "invalid type: integer `1`, expected unit variant"},
      {R"({})", two, "invalid value: map, expected map with a single key"},
      {R"({"inbox":null,"deleted":null})", two, "invalid value: map, expected map with a single key"},
      {R"(null)", two, "invalid type: null, expected string or map"},
      {R"(3)", two, "invalid type: integer `3`, expected string or map"},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.input);
    ASSERT_TRUE(v.ok()) << c.input;
    // The type name passed here appears in none of the expected messages.
    auto r = json::read_variant_index(v.value(), "Test", c.texts);
    EXPECT_EQ(r.ok() ? std::to_string(r.value()) : r.error().full(), c.expected) << c.input;
  }
}

struct Pair {
  std::string name;
  std::int64_t count = 0;
  std::optional<std::string> note = std::string("preset");
  bool flag = false;
};

std::string read_pair(std::string_view text, Pair& out) {
  auto v = json::parse(text);
  if (!v.ok()) return v.error().full();
  json::RecordReader r(v.value(), "struct Pair");
  // The order of these calls is part of the array form, where elements are matched by position:
  // ["n",2,"t",true] fills name, count, note and flag in turn. None of the calls is checked here;
  // whatever went wrong is reported by finish.
  r.field("name", out.name);
  r.field("count", out.count);
  r.field("note", out.note);
  // Marked optional, so a record without it is accepted and the member keeps its default of false.
  // note needs no such mark, as the first case below leaves it out and still succeeds.
  r.field("flag", out.flag, json::RecordReader::Presence::optional);
  auto st = r.finish();
  return st.ok() ? "ok" : st.error().full();
}

TEST(JsonRecordReader, ObjectAndArrayForms) {
  struct Case {
    const char* input;
    const char* expected;
    const char* name;
    std::int64_t count;
    const char* note;  // "<none>" for nothing
    bool flag;
  };
  // Unknown members such as extra are ignored, and member names are case-sensitive, so Name does
  // not supply name. Too short an array is measured against the full four elements, although two
  // would have been enough. A wrong type names the field it was meant for, in the array form as
  // well as in the object form.
  const Case cases[] = {
      {R"({"name":"n","count":2})", "ok", "n", 2, "preset", false},
      {R"({"count":2,"extra":{"deep":[1,2]},"name":"n","note":null,"flag":true})", "ok", "n", 2, "<none>", true},
      {R"(["n",2,"t",true])", "ok", "n", 2, "t", true},
      // Trailing optional elements may be left off; required ones may not.
      {R"(["n",2])", "ok", "n", 2, "preset", false},
      {R"(["n"])", "invalid length 1, expected struct Pair with 4 elements", "", 0, "preset", false},
      {R"(["n",2,null,false,0])", "invalid length 5, expected fewer elements in array", "", 0, "preset", false},
      {R"(["n","2"])", "invalid type: string \"2\", expected i64 for field `count`", "n", 0, "preset", false},
      {R"({"name":"n"})", "missing field `count`", "n", 0, "preset", false},
      {R"({})", "missing field `name`", "", 0, "preset", false},
      {R"({"name":"n","name":"m","count":1})", "duplicate field `name`", "", 0, "preset", false},
      {R"({"name":"n","count":1.0})", "invalid type: floating point `1.0`, expected i64 for field `count`", "n", 0,
       "preset", false},
      {R"({"Name":"n","count":1})", "missing field `name`", "", 1, "preset", false},
      {R"("n")", "invalid type: string \"n\", expected struct Pair", "", 0, "preset", false},
  };
  for (const auto& c : cases) {
    Pair p;
    EXPECT_EQ(read_pair(c.input, p), c.expected) << c.input;
    // The other columns describe the record only for accepted input; for a refused one just the
    // error text is compared.
    if (std::string(c.expected) != "ok") continue;
    EXPECT_EQ(p.name, c.name) << c.input;
    EXPECT_EQ(p.count, c.count) << c.input;
    EXPECT_EQ(p.note.value_or("<none>"), c.note) << c.input;
    EXPECT_EQ(p.flag, c.flag) << c.input;
  }
}

}  // namespace

namespace {

json::ByteSource bytes_of(std::string text) {
  return [text = std::move(text),
          at = std::size_t{0}](std::span<std::uint8_t> out) mutable -> quenvale::support::Result<std::size_t> {
    // The closure owns the text and the read position, which is why it is mutable. at never passes
    // the end, so the subtraction cannot wrap, and once the text is used up each call returns 0,
    // the sign that the input is over.
    const std::size_t n = std::min(out.size(), text.size() - at);
    std::copy_n(text.data() + at, n, out.data());
    at += n;
    return n;
  };
}

// Writes what it is handed, one line a value: "key=value", "key[]=element".
class Trace final : public json::MemberVisitor {
 public:
  explicit Trace(std::string& out, std::string prefix = {}) : out_(out), prefix_(std::move(prefix)) {}
  // The key alone picks the mode, at each level alike, because nested visitors are of this same
  // class. A test therefore steers the reader through the names in its document.
  Mode mode_of(std::string_view key) override {
    if (key == "in") return Mode::object;
    if (key == "list") return Mode::elements;
    if (key == "skip") return Mode::skip;
    return Mode::value;
  }
  MemberVisitor& nested(std::string_view key) override {
    // The child writes to the same string under a longer prefix, so a member a two levels down
    // appears as in.in.a. It stays owned here because the reader receives only a reference to it.
    return inner_.emplace_back(std::make_unique<Trace>(out_, prefix_ + std::string(key) + ".")).operator*();
  }
  quenvale::support::Status value(std::string_view key, json::Value v) override {
    out_ += fmt::format("{}{}={};", prefix_, key, json::dump(v));
    return {};
  }
  quenvale::support::Status element(std::string_view key, json::Value v) override {
    out_ += fmt::format("{}{}[]={};", prefix_, key, json::dump(v));
    return {};
  }
  quenvale::support::Status whole(json::Value v) override {
    // No expected trace in these tests contains "whole=", so a document handed over this way would
    // fail the comparison.
    out_ += "whole=" + json::dump(v) + ";";
    return {};
  }

 private:
  std::string& out_;
  std::string prefix_;
  // Held by pointer so that a child keeps its address when the vector grows; a reference returned
  // earlier by nested stays valid.
  std::vector<std::unique_ptr<Trace>> inner_;
};

}  // namespace

// A nested object read member by member has its own keys (a name the outer
// object has too is no duplicate) and the strict reader's duplicate check; a
// member that is not an object is handed over whole.
TEST(JsonStream, DescendsIntoANamedObject) {
  struct Case {
    const char* text;
    const char* trace;  // nullptr: refused with `error`
    const char* error;
  };
  // In the first case the inner in object reports under its own prefix, and its b arrives as one
  // value because only list is split into elements. The empty skip member leaves no mark. Where in
  // holds an array or null, or list holds an object, the mode does not fit and the member comes
  // through value instead.
  const std::array<Case, 7> cases = {{
      {R"({"a":1,"in":{"a":2,"list":[3,{"x":4}],"in":{"b":[5]},"skip":{}},"b":6})",
       R"(a=1;in.a=2;in.list[]=3;in.list[]={"x":4};in.in.b=[5];b=6;)", nullptr},
      {R"({"in":[1,2]})", "in=[1,2];", nullptr},
      {R"({"in":null,"list":{"a":1}})", R"(in=null;list={"a":1};)", nullptr},
      {R"({"in":{}})", "", nullptr},
      {R"({"in":{"a":1,"a":2}})", nullptr, "duplicate field `a`"},
      {R"({"in":{},"in":{}})", nullptr, "duplicate field `in`"},
      {R"({"in":{"a":1})", nullptr, "unexpected end of input"},
  }};
  for (const auto& c : cases) {
    std::string trace;
    Trace visitor(trace);
    const auto read = json::read_members(bytes_of(c.text), visitor);
    if (c.trace != nullptr) {
      EXPECT_TRUE(read.ok()) << c.text << ": " << read.error().full();
      EXPECT_EQ(trace, c.trace) << c.text;
    } else {
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_NE(read.error().full().find(c.error), std::string::npos) << c.text << ": " << read.error().full();
      // The strict parser must refuse the same text with the same phrase, which ties the two
      // readers together. Only a part is matched, as the full message may add more around it.
      EXPECT_NE(json::parse(c.text).error().full().find(c.error), std::string::npos) << c.text;
    }
  }
}

// A caller that keeps the reader's own text for a doubled key and words every
// other fault itself tells them apart by kind, in the tree and in the stream.
TEST(JsonParse, ADoubledKeyIsAKindOfItsOwn) {
  using quenvale::support::ErrorKind;
  // The key that spells out the duplicate message belongs to a document whose real fault is the
  // trailing x. It would be misjudged if the kind were worked out by searching the error text.
  const struct {
    const char* text;
    ErrorKind kind;
  } cases[] = {
      {R"({"a":1,"a":2})", ErrorKind::duplicate_key},
      {R"({"in":{"b":[{"c":1,"c":1}]}})", ErrorKind::duplicate_key},
      {R"({"in":{},"in":{}})", ErrorKind::duplicate_key},
      {R"({"a":1,)", ErrorKind::invalid_data},
      {R"({"duplicate field `a`":1} x)", ErrorKind::invalid_data},
      {"1e400", ErrorKind::invalid_data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = json::parse(c.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind(), c.kind) << parsed.error().full();
  }
  std::string trace;
  Trace visitor(trace);
  // This fault lies inside an object that is descended into and the next one at the top level, so
  // both places have to set the kind. The shared trace is not looked at.
  const auto streamed = json::read_members(bytes_of(R"({"in":{"a":1,"a":2}})"), visitor);
  ASSERT_FALSE(streamed.ok());
  EXPECT_EQ(streamed.error().kind(), ErrorKind::duplicate_key) << streamed.error().full();
  const auto outer = json::read_members(bytes_of(R"({"x":1,"x":2})"), visitor);
  ASSERT_FALSE(outer.ok());
  EXPECT_EQ(outer.error().kind(), ErrorKind::duplicate_key) << outer.error().full();
}

// Nesting counts the objects descended into as the strict reader counts them.
TEST(JsonStream, NestedObjectsKeepTheDepthLimit) {
  std::string text;
  for (int i = 0; i < 5; ++i) text += R"({"in":)";
  text += "[[1]]";
  for (int i = 0; i < 5; ++i) text += "}";
  // Five objects and two arrays make seven levels, so parse refuses the text at 6 and accepts it
  // at 7. The arrays are built as a value inside the innermost object, so the levels already
  // descended have to count against that value too.
  for (std::size_t depth : {std::size_t{6}, std::size_t{7}}) {
    std::string trace;
    Trace visitor(trace);
    const auto read = json::read_members(bytes_of(text), visitor, {.max_depth = depth});
    EXPECT_EQ(read.ok(), json::parse(text, depth).ok()) << depth;
  }
}

// White space between tokens is skipped, never held, so it counts toward no
// value's bound; inside a string it is the value's own text.
TEST(JsonStream, WhiteSpaceBetweenTokensCountsTowardNoValue) {
  const std::string spaces(200'000, ' ');
  struct Case {
    std::string text;
    bool accepted;
  };
  // Each run of white space is 200,000 characters against a limit of 1,000 for a value. In the
  // last case the escaped quote does not end the string, so the spaces after it still belong to
  // the value; a scan that stopped at that quote would wrongly skip them.
  const std::vector<Case> cases = {
      {R"({"a":1})" + spaces, true},
      {spaces + R"({"a":)" + spaces + "1" + spaces + "}", true},
      {"{\n\t\"a\":\r\n" + std::string(200'000, '\n') + "1}", true},
      {R"({"a":")" + spaces + R"("})", false},
      {R"({"a":"\")" + spaces + R"("})", false},
  };
  for (const auto& c : cases) {
    std::string trace;
    Trace visitor(trace);
    const auto read = json::read_members(bytes_of(c.text), visitor, {.max_value_bytes = 1000});
    EXPECT_EQ(read.ok(), c.accepted) << c.text.substr(0, 12) << (read.ok() ? "" : ": " + read.error().full());
    if (c.accepted) {
      EXPECT_EQ(trace, "a=1;");
    } else if (!read.ok()) {
      EXPECT_EQ(read.error().full(), "JSON text is too large to read: one value takes more than 1000 bytes");
    }
  }
}

namespace {

// Gathers what a Mode::text member hands over: "key<pieces>|" for a text,
// "key=value;" for a member read whole.
class TextTrace final : public json::MemberVisitor {
 public:
  explicit TextTrace(std::string& out) : out_(out) {}
  // Only a top-level t is delivered as text. Any other member is read as a whole value, so a t
  // nested inside in shows up as part of that value.
  Mode mode_of(std::string_view key) override { return key == "t" ? Mode::text : Mode::value; }
  quenvale::support::Status value(std::string_view key, json::Value v) override {
    out_ += fmt::format("{}={};", key, json::dump(v));
    return {};
  }
  quenvale::support::Status element(std::string_view /*key*/, json::Value /*v*/) override { return {}; }
  quenvale::support::Status whole(json::Value v) override {
    out_ += "whole=" + json::dump(v) + ";";
    return {};
  }
  quenvale::support::Status text(std::string_view key, std::string_view piece) override {
    // A piece must hold between 1 and 65,536 bytes. Returning an error here makes a breach visible
    // as a refused document instead of a trace that happens to look right.
    if (piece.empty() || piece.size() > 64 * 1024) return quenvale::support::Error("a piece of the wrong size");
    // The opening mark is written once per text, before its first piece, so the trace does not
    // depend on where the reader cuts the text.
    if (!open_) out_ += std::string(key) + "<";
    open_ = true;
    out_ += piece;
    ++pieces_;
    return {};
  }
  quenvale::support::Status text_end(std::string_view key) override {
    // An empty string brings no piece at all, so the opening mark is written here and the trace
    // reads t<|. Clearing open_ makes the next text start afresh.
    if (!open_) out_ += std::string(key) + "<";
    open_ = false;
    out_ += "|";
    return {};
  }
  [[nodiscard]] int pieces() const { return pieces_; }

 private:
  std::string& out_;
  bool open_ = false;
  int pieces_ = 0;
};

}  // namespace

// A text member reaches its visitor in pieces, escapes undone, never built as
// a value, while the members around it read as usual; a member of that name
// that is no string is read whole; a fault of the string refuses the
// document, named where it is.
TEST(JsonStream, ATextMemberIsHandedOverInPieces) {
  const std::string long_text(200'000, 'q');
  struct Case {
    std::string text;
    std::string trace;  // empty: refused with `error`
    const char* error;
  };
  // The value limit is 1,000 bytes, yet the text of 200,000 must pass, since a text member is
  // never held whole. In the first ill-formed case the string opens at column 6, caf fills 7 to 9
  // and the lone lead byte is at 10. The fault is placed at column 11, on the quote that stands
  // where a continuation byte was needed.
  const std::vector<Case> cases = {
      {R"({"a":1,"t" : "abc","b":2})", "a=1;t<abc|b=2;", nullptr},
      {R"({"t":""})", "t<|", nullptr},
      {R"({"t":"\"\\\/\b\f\n\r\tA\u0041\u007e"})", "t<\"\\/\b\f\n\r\tAA~|", nullptr},
      {R"({"t":")" + long_text + R"(","a":"x"})", "t<" + long_text + R"(|a="x";)", nullptr},
      {R"({"t":5,"a":[1]})", "t=5;a=[1];", nullptr},
      {R"({"t":{"x":"y"}})", R"(t={"x":"y"};)", nullptr},
      {R"({"in":{"t":"not here"}})", R"(in={"t":"not here"};)", nullptr},
      {R"({"t":"caf\u00e9 \ud83d\ude00"})", "t<caf\xc3\xa9 \xf0\x9f\x98\x80|", nullptr},
      {"{\"t\":\"caf\xc3\xa9\"}", "t<caf\xc3\xa9|", nullptr},
      {"{\"t\":\"caf\xc3\"}", "", "ill-formed UTF-8 byte at line 1 column 11"},
      {"{\"t\":\"\xed\xa0\x80\"}", "", "ill-formed UTF-8 byte"},
      {R"({"t":"\ud83d x"})", "", "must be followed by U+DC00..U+DFFF"},
      {R"({"t":"\ude00"})", "", "must follow U+D800..U+DBFF"},
      {"{\"t\":\"a\nb\"}", "", "control character U+000A must be escaped"},
      {R"({"t":"\x"})", "", "forbidden character after backslash"},
      {R"({"t":"\u00g0"})", "", "must be followed by 4 hex digits"},
      {R"({"t":"abc)", "", "missing closing quote"},
      {R"({"t":"a","t":"b"})", "", "duplicate field `t`"},
      {R"({"t":"a"} x)", "", "trailing characters"},
  };
  for (const auto& c : cases) {
    std::string trace;
    TextTrace visitor(trace);
    const auto read = json::read_members(bytes_of(c.text), visitor, {.max_value_bytes = 1000});
    if (!c.trace.empty()) {
      EXPECT_TRUE(read.ok()) << c.text.substr(0, 40) << ": " << read.error().full();
      EXPECT_EQ(trace, c.trace) << c.text.substr(0, 40);
    } else {
      // For a refused document only the message is compared; the trace is not examined.
      ASSERT_FALSE(read.ok()) << c.text;
      EXPECT_NE(read.error().full().find(c.error), std::string::npos) << c.text << ": " << read.error().full();
    }
  }
  // A long text arrives in several pieces and is bounded by no value limit.
  std::string trace;
  TextTrace visitor(trace);
  ASSERT_TRUE(json::read_members(bytes_of(R"({"t":")" + long_text + R"("})"), visitor, {.max_value_bytes = 1000}).ok());
  // With pieces capped at 65,536 bytes, 200,000 characters take at least four, so this floor would
  // catch a text delivered in one or two calls.
  EXPECT_GE(visitor.pieces(), 3);
}

// Strings in a streamed document are decoded apart from the library's lexer:
// each value matches what the strict reader builds, and a fault after a
// string on the same line is placed where the strict reader places it.
TEST(JsonStream, StringsReadAsTheStrictReaderReadsThem) {
  const std::vector<std::string> accepted = {
      R"({"a":"plain","b":["x\"y","\\","\/","\b\f\n\r\t"]})",
      R"({"a":{"k\u00e9y":"\u0000\u001f\u007f\u0080\u07ff\u0800\uffff"}})",
      R"({"a":"\ud800\udc00\udbff\udfff","b":"caf)"
      "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"
      R"("})",
      R"({"list":["", "a", {"in":"nested"}]})",
  };
  for (const auto& text : accepted) {
    std::string streamed;
    Trace visitor(streamed);
    const auto read = json::read_members(bytes_of(text), visitor);
    ASSERT_TRUE(read.ok()) << text << ": " << read.error().full();
    const auto whole = json::parse(text);
    ASSERT_TRUE(whole.ok()) << text;
    std::string expected;
    // Rebuilds from the parsed tree what Trace would have written, splitting list into elements as
    // its mode does. The documents name their keys in alphabetical order, so stream order and tree
    // order agree even if the tree sorts.
    for (const auto& [key, value] : whole->items()) {
      if (key == "list") {
        for (const auto& e : value) expected += fmt::format("list[]={};", json::dump(e));
      } else {
        expected += fmt::format("{}={};", key, json::dump(value));
      }
    }
    EXPECT_EQ(streamed, expected) << text;
  }
  const std::vector<std::string> refused = {
      R"({"a":"a long text before the fault" tru})",
      R"({"a":["x","yy","zzz",]})",
      "{\"a\":\"one\",\n \"b\":\"two\" x}",
  };
  for (const auto& text : refused) {
    std::string trace;
    Trace visitor(trace);
    const auto read = json::read_members(bytes_of(text), visitor);
    ASSERT_FALSE(read.ok()) << text;
    // The whole message is compared, position included, so a string decoded with the wrong width
    // would shift the column and fail here. The last document puts its fault on the second line.
    EXPECT_EQ(read.error().full(), json::parse(text).error().full()) << text;
  }
}
