#pragma once
// The one JSON reader and writer (nlohmann::json underneath).
//
// - `Value` (std::map) keeps keys in ascending byte order at every level: use it
//   for payloads and generic objects.
// - `Ordered` keeps insertion order: use it for records, whose keys are written
//   in declared order.
// - `parse` is strict: duplicate keys at any depth, syntax errors, trailing
//   characters, excessive nesting and trees too large for their text are
//   refused.
// - `RecordReader` reads one record from an object (or its positional array
//   form) with the shared rules: unknown keys skipped, exact types, int64
//   range (2.0 is not an integer), required keys reported in declared order,
//   per-field defaults, enumerations as a text or a one-key object whose value
//   is null.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/result.hpp"

namespace quenvale::support::json {

using Value = nlohmann::json;
using Ordered = nlohmann::ordered_json;

inline constexpr std::size_t kDefaultMaxDepth = 128;

// A parsed tree may hold at most kMemoryPerInputByte heap bytes per byte of
// its text, plus kMemoryFloorBytes, by the reader's own accounting
// (`tree_bytes`); a text that would take more fails before it is built.
// Records of short fields take about 4 to 7 bytes per byte; texts of tiny
// elements ("[{},{},…]") 30.
inline constexpr std::size_t kMemoryPerInputByte = 10;
inline constexpr std::size_t kMemoryFloorBytes = std::size_t{1} << 20;
std::size_t memory_budget(std::size_t text_bytes);

// Also refuses texts whose tree exceeds `memory_budget(text.size())`.
Result<Value> parse(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);

// ---- streaming reads of one large object, member by member ----

// Pulls the next bytes of a text: up to out.size(), 0 once it has ended.
using ByteSource = std::function<Result<std::size_t>(std::span<std::uint8_t>)>;

struct StreamLimits {
  std::size_t max_depth = kDefaultMaxDepth;
  // The longest text of one value built (a member, or one element of a list
  // member), and of the gap between two values, white space between tokens
  // not counted.
  std::size_t max_value_bytes = std::size_t{16} << 20;
  // Accounted bytes of every top-level key seen (for the duplicate check).
  std::size_t max_key_bytes = std::size_t{16} << 20;
};

// What a streaming read does with each member of the top-level object (or of
// an object it descends into).
class MemberVisitor {
 public:
  // skip: built under the same bounds, then dropped (an unknown member).
  // object: an object member is read member by member by `nested(key)`, with
  // its own keys and duplicate check.
  // text: a string member is handed over piece by piece by `text(key, …)`,
  // then `text_end(key)`, and never held whole (nor bounded by
  // max_value_bytes: the visitor bounds it).
  enum class Mode { skip, value, elements, object, text };
  virtual ~MemberVisitor() = default;
  virtual Mode mode_of(std::string_view key) = 0;
  // A member read whole (Mode::value, or Mode::elements / Mode::object when it
  // is not a list / an object).
  virtual Status value(std::string_view key, Value v) = 0;
  // The visitor of a Mode::object member that is an object; it outlives the
  // member's read. `whole` of it is never called.
  virtual MemberVisitor& nested(std::string_view key);
  // One element of a Mode::elements list, in order.
  virtual Status element(std::string_view key, Value v) = 0;
  // The next characters of a Mode::text string, its escapes undone, at most
  // 64 KiB a piece.
  virtual Status text(std::string_view key, std::string_view piece);
  // A Mode::text string has ended (after its pieces, if any).
  virtual Status text_end(std::string_view key);
  // The document is not an object: it is given whole (bounded as one value).
  virtual Status whole(Value v) = 0;
};

// Reads one JSON document from `source` with the rules of `parse` (duplicate
// keys, nesting, trailing characters, the same error texts but those of a
// malformed string), holding only the value being built, a string in it at
// about its own length: a list member is handed over one element at a time, an
// object member of Mode::object one member at a time. Each
// value built (a member, an element, or a document that is no object) keeps
// `parse`'s memory rule on its own text and is at most `max_value_bytes` long.
// Errors of the visitor end the read and are answered unchanged.
Status read_members(const ByteSource& source, MemberVisitor& visitor, const StreamLimits& limits = {});

// Errors from a nested record already name their own member; others get the
// member they came from ("... for field `key`").
Error name_member(Error e, std::string_view key);

// The heap bytes the reader accounts for a tree (what `parse` charged to build it).
std::size_t tree_bytes(const Value& v);

// Compact: no spaces or line breaks; non-ASCII written as is. Invalid UTF-8
// inside a text is written as U+FFFD, so writing never fails.
std::string dump(const Value& v);
std::string dump(const Ordered& v);
// Indented by two spaces.
std::string dump_pretty(const Value& v);
std::string dump_pretty(const Ordered& v);

// Appends `s` as a JSON string with the same escaping as `dump`: \" \\ \b \t
// \n \f \r, other characters below 0x20 as \u00xx (lower-case hex), the rest
// as is; invalid UTF-8 is replaced the way `dump` replaces it.
void append_quoted(std::string& out, std::string_view s);

// Streams JSON text straight into a string, for writers that must keep a
// declared key order and be fast on long lists. Pretty output matches
// `dump_pretty` (two-space indent, ": " after keys, empty containers as {} / []).
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  // Room for about `bytes` of output, so a long list is not copied while it grows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& optional_string(const std::optional<std::string>& s);
  Writer& integer(std::int64_t n);
  Writer& boolean(bool b);
  Writer& null();
  // A value already written as compact JSON text (a canonical payload dump).
  Writer& raw(std::string_view json_text);

  [[nodiscard]] std::string take() && { return std::move(out_); }
  // The text written since the last call; the open containers stay open, so
  // a long document can be handed on piece by piece.
  [[nodiscard]] std::string take_pending() { return std::exchange(out_, {}); }
  [[nodiscard]] const std::string& text() const { return out_; }

 private:
  void before_value();
  void newline();
  std::string out_;
  bool pretty_;
  bool after_key_ = false;
  // One entry per open container: whether it has no element yet.
  std::vector<bool> empty_;
};

// How a value shows in error texts: `string "abc"`, `integer `5``,
// `floating point `1.5``, `boolean `true``, `null`, `map`, `sequence`.
std::string describe(const Value& v);

// Error texts shared by every reader:
//   "invalid type: {got}, expected {expected}"
//   "invalid value: {got}, expected {expected}"
//   "missing field `{key}`", "duplicate field `{key}`"
//   "unknown variant `{got}`, expected `a` or `b`" (one of `a`, `b`, `c` for more)
//   "invalid length {n}, expected {expected}"
Error invalid_type(const Value& got, std::string_view expected);
Error invalid_value(std::string_view got, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error unknown_variant(std::string_view got, std::span<const std::string_view> expected);
Error invalid_length(std::size_t got, std::string_view expected);

// Typed value readers (no field context; RecordReader adds it).
Result<std::string> read_string(const Value& v);
Result<std::optional<std::string>> read_optional_string(const Value& v);
Result<std::int64_t> read_i64(const Value& v);
Result<std::uint32_t> read_u32(const Value& v);
Result<bool> read_bool(const Value& v);
// Enumerations: a string holding one of `texts`, or {"<text>": null}.
// `enum_name` is for the caller's readability only; texts are compared exactly.
Result<std::size_t> read_variant_index(const Value& v, std::string_view enum_name,
                                       std::span<const std::string_view> texts);

template <class T>
Result<std::vector<T>> read_list(const Value& v, const std::function<Result<T>(const Value&)>& element) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& e : v) {
    auto r = element(e);
    if (!r.ok()) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

// read_list for a tree not needed afterwards: each element is handed on to be moved from.
template <class T>
Result<std::vector<T>> take_list(Value&& v, const std::function<Result<T>(Value&&)>& element) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> out;
  out.reserve(v.size());
  for (auto& e : v) {
    auto r = element(std::move(e));
    if (!r.ok()) return std::move(r).error();
    out.push_back(std::move(r).value());
  }
  return out;
}

// Reads one record. Declare the fields in order, then call `finish()`:
//
//   RecordReader r(value, "struct Space");
//   r.field("id", space.id);
//   r.field("spaceTypeId", space.space_type_id, Default::keep);  // keep the preset default
//   r.custom("status", [&](const Value& v) -> Status { ... }, Presence::required);
//   QV_CHECK(r.finish());
//
// Fields are matched against the input once `finish()` runs. Members are
// visited in the parsed object's key order (byte order; duplicates were already
// refused by `parse`) and the first fault wins; then the first missing
// required key in declared order is reported. A fault in a member's value
// names the member: "invalid type: null, expected a string for field `name`".
//
// The positional form is a JSON array of the values in declared order. It may
// stop early only where every field left off is optional (has a default);
// a shorter array fails with "invalid length {n}, expected {record} with {m}
// elements", a longer one with "invalid length {n}, expected fewer elements in
// array".
class RecordReader {
 public:
  enum class Presence { required, optional };

  RecordReader(const Value& input, std::string_view record_name);

  void field(std::string_view key, std::string& out, Presence p = Presence::required);
  void field(std::string_view key, std::optional<std::string>& out, Presence p = Presence::optional);
  void field(std::string_view key, std::int64_t& out, Presence p = Presence::required);
  void field(std::string_view key, std::uint32_t& out, Presence p = Presence::required);
  void field(std::string_view key, bool& out, Presence p = Presence::required);
  // Any other type: the reader is given the member's value.
  void custom(std::string_view key, std::function<Status(const Value&)> read, Presence p);

  Status finish();

 private:
  struct Field {
    std::string key;
    std::function<Status(const Value&)> read;
    Presence presence;
  };
  const Value& input_;
  std::string record_name_;
  std::vector<Field> fields_;
};

}  // namespace quenvale::support::json
