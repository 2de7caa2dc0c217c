#include "support/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <functional>
#include <limits>
#include <set>

#include "support/text.hpp"

namespace quenvale::support::json {

namespace {

constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// nlohmann's texts read "[json.exception.parse_error.101] parse error at line 1,
// column 4: syntax error while parsing value - ...". Keep the detail and put the
// position at the end.
// `unseen` columns of the line were not shown to the lexer: they are added.
std::string describe_parse_error(const std::string& what, std::uint64_t unseen = 0) {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string detail = what;
  if (auto at = what.find("at line "); at != std::string::npos) {
    const char* p = what.data() + at + 8;
    const char* end = what.data() + what.size();
    auto r1 = std::from_chars(p, end, line);
    if (r1.ec == std::errc() &&
        std::string_view(r1.ptr, static_cast<std::size_t>(end - r1.ptr)).starts_with(", column ")) {
      auto r2 = std::from_chars(r1.ptr + 9, end, column);
      if (r2.ec == std::errc() && r2.ptr < end && *r2.ptr == ':') {
        detail = std::string(r2.ptr + 1, end);
        if (!detail.empty() && detail.front() == ' ') detail.erase(0, 1);
      }
    }
  }
  if (detail.find("; expected end of input") != std::string::npos) detail = "trailing characters";
  // "last read" echoes raw input (control characters, secrets) into logs.
  if (auto lr = detail.find("; last read: "); lr != std::string::npos) detail.erase(lr);
  if (line == 0) return detail;
  return fmt::format("{} at line {} column {}", detail, line, column + unseen);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not one
// (overlong forms, surrogates and values above U+10FFFF are invalid).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) {
    return i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xC0U) == 0x80U;
  };
  if (b0 < 0x80U) return 1;
  if (b0 >= 0xC2U && b0 <= 0xDFU) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0U && b0 <= 0xEFU) {
    if (!cont(1) || !cont(2)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xE0U && b1 < 0xA0U) return 0;
    if (b0 == 0xEDU && b1 >= 0xA0U) return 0;
    return 3;
  }
  if (b0 >= 0xF0U && b0 <= 0xF4U) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b0 == 0xF0U && b1 < 0x90U) return 0;
    if (b0 == 0xF4U && b1 >= 0x90U) return 0;
    return 4;
  }
  return 0;
}

// True when any byte of `w` is below 0x20, '"', '\\' or above 0x7F. The
// zero-byte tests have no false negatives; a false positive only means the
// bytes are checked one by one.
constexpr bool needs_care(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  const bool control = ((w - 0x2020202020202020ULL) & ~w & kHigh) != 0;
  return (w & kHigh) != 0 || control || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'));
}

std::string integer_text(const Value& v) {
  return v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>()) : std::to_string(v.get<std::int64_t>());
}

// Long texts are cut in error messages: a wrong member can hold megabytes.
constexpr std::size_t kQuotedTextLimit = 80;

}  // namespace

// ---------------------------------------------------------------- parse

namespace {

// Heap bytes of one allocation of `n` bytes: glibc's chunks carry an 8-byte
// header, are 16-byte aligned and at least 32 bytes.
constexpr std::size_t chunk(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) & ~std::size_t{15}); }

// What each part of a tree holds on the heap (libstdc++): an element slot of an
// array counted twice (a growing vector's capacity), the vector and map
// objects, one map node per member (links, key and value), a string object and
// its buffer beyond the 15 bytes kept inline.
constexpr std::size_t kArraySlotBytes = 2 * sizeof(Value);
constexpr std::size_t kArrayBytes = chunk(sizeof(Value::array_t));
constexpr std::size_t kObjectBytes = chunk(sizeof(Value::object_t));
constexpr std::size_t kMemberBytes = chunk(32 + sizeof(std::string) + sizeof(Value));
constexpr std::size_t kInlineText = 15;
constexpr std::size_t text_bytes(std::size_t length) { return length > kInlineText ? chunk(length + 1) : 0; }
constexpr std::size_t kStringBytes = chunk(sizeof(std::string));

std::size_t own_bytes(const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: return kObjectBytes;
    case Value::value_t::array: return kArrayBytes;
    case Value::value_t::string: return kStringBytes + text_bytes(v.get_ref<const std::string&>().size());
    default: return 0;
  }
}

// Builds the tree and checks the strict rules on the way: duplicate keys (the
// map being filled answers them), nesting depth, and the tree's heap bytes
// against the budget, so a text of tiny elements ("[{},{},…]", 30 times its
// size as a tree) is refused before it is built rather than after.
class TreeBuilder {
 public:
  TreeBuilder(Value& root, std::size_t max_depth, std::size_t budget)
      : root_(root), max_depth_(max_depth), budget_(budget) {}
  // The budget follows the text read so far (`memory_budget` of its length).
  TreeBuilder(Value& root, std::size_t max_depth, std::function<std::size_t()> budget)
      : root_(root), max_depth_(max_depth), budget_(0), budget_of_text_(std::move(budget)) {}

  bool null() { return place(Value(nullptr)) != nullptr; }
  bool boolean(bool v) { return place(Value(v)) != nullptr; }
  bool number_integer(Value::number_integer_t v) { return place(Value(v)) != nullptr; }
  bool number_unsigned(Value::number_unsigned_t v) { return place(Value(v)) != nullptr; }
  bool number_float(Value::number_float_t v, const Value::string_t& /*text*/) { return place(Value(v)) != nullptr; }
  bool string(Value::string_t& v) {
    // Copied, not moved: the lexer's buffer has spare capacity, a copy has none.
    return charge(kStringBytes + text_bytes(v.size())) && place(Value(v)) != nullptr;
  }
  bool binary(Value::binary_t& /*v*/) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t /*n*/) { return open(Value::object()); }
  bool key(Value::string_t& k) {
    if (!charge(kMemberBytes + text_bytes(k.size()))) return false;
    auto [it, inserted] = open_.back()->get_ref<Value::object_t&>().try_emplace(k);
    if (!inserted) return fail(duplicate_field(it->first));
    member_ = &it->second;
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*n*/) { return open(Value::array()); }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    // 406: a number too large for a double.
    return fail(ex.id == 406 ? std::string("number out of range") : describe_parse_error(ex.what()));
  }

  [[nodiscard]] const std::optional<Error>& fault() const { return fault_; }
  [[nodiscard]] std::size_t used() const { return used_; }
  // No container is open: the value begun last is complete.
  [[nodiscard]] bool idle() const { return open_.empty(); }

 private:
  bool open(Value container) {
    if (open_.size() >= max_depth_) return fail("recursion limit exceeded");
    if (!charge(own_bytes(container))) return false;
    Value* at = place(std::move(container));
    if (at == nullptr) return false;
    open_.push_back(at);
    return true;
  }
  // Puts a finished scalar or a new container where the input has it.
  Value* place(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.is_object()) {
      *member_ = std::move(v);
      return member_;
    }
    if (!charge(kArraySlotBytes)) return nullptr;
    auto& list = parent.get_ref<Value::array_t&>();
    list.push_back(std::move(v));
    return &list.back();
  }
  bool charge(std::size_t bytes) {
    used_ += bytes;
    if (used_ <= budget_) return true;
    if (budget_of_text_) {
      budget_ = budget_of_text_();
      if (used_ <= budget_) return true;
    }
    return fail(fmt::format("JSON text is too large to read: its elements would take more than {} bytes", budget_));
  }
  bool fail(std::string message) { return fail(Error(std::move(message), ErrorKind::invalid_data)); }
  bool fail(Error error) {
    if (!fault_) fault_ = std::move(error);
    return false;
  }

  Value& root_;
  std::size_t max_depth_;
  std::size_t budget_;
  std::function<std::size_t()> budget_of_text_;
  std::size_t used_ = 0;
  std::vector<Value*> open_;  // the containers being filled, innermost last
  Value* member_ = nullptr;   // the value slot of the object key just read
  std::optional<Error> fault_;
};

}  // namespace

std::size_t memory_budget(std::size_t text_bytes) { return kMemoryFloorBytes + kMemoryPerInputByte * text_bytes; }

std::size_t tree_bytes(const Value& v) {
  std::size_t total = own_bytes(v);
  if (v.is_object()) {
    for (const auto& [k, member] : v.items()) total += kMemberBytes + text_bytes(k.size()) + tree_bytes(member);
  } else if (v.is_array()) {
    for (const auto& e : v) total += kArraySlotBytes + tree_bytes(e);
  }
  return total;
}

Result<Value> parse(std::string_view text, std::size_t max_depth) {
  Value result;
  TreeBuilder builder(result, max_depth, memory_budget(text.size()));
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    return Error(describe_parse_error(e.what()), ErrorKind::invalid_data);
  }
  if (builder.fault()) return *builder.fault();
  if (!ok) return Error("invalid JSON", ErrorKind::invalid_data);
  // The library's lexer takes a NUL byte outside a string for the end of the
  // input, so whatever follows one would pass unseen. A NUL inside a string
  // has already failed above; any other one is a trailing character.
  if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
    const auto before = text.substr(0, nul);
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return Error(fmt::format("trailing characters at line {} column {}", line, nul - line_start + 1),
                 ErrorKind::invalid_data);
  }
  return result;
}

// ---------------------------------------------------------------- streaming

namespace {

constexpr std::size_t kPullChunk = 64 * 1024;

// The bytes of a source as the library's lexer asks for them, one at a time,
// with the position of each (for the NUL check and the value bounds).
//
// Strings are read here, not by the lexer: the lexer is handed each string
// empty (its quotes only) while this decodes the content with the lexer's
// rules, into one buffer that the router takes, or piece by piece to a sink
// for a text member. The lexer keeps two growing copies of a string it reads,
// about seven times its length at their peak; this keeps one.
class PullState {
  // Where a string's escape stands.
  enum class Escape { none, backslash, unicode, want_backslash, want_u, low_unicode };

 public:
  // How a string read here ended (answered once).
  enum class Ended { none, buffered, sunk };

  PullState(const ByteSource& source, std::size_t max_gap) : source_(source), max_gap_(max_gap), buf_(kPullChunk) {}

  bool at_end() {
    for (;;) {
      if (error_) return true;
      if (pos_ >= len_ && !refill()) return true;
      if (!inside_) return false;
      // A failure shows to the lexer as the end of the input.
      if (!consume_string()) return true;
    }
  }
  // The next string value goes to `sink` piece by piece instead of the buffer.
  void divert_next_string(std::function<Status(std::string_view)> sink) {
    armed_ = true;
    sink_ = std::move(sink);
  }
  Ended take_ended() { return std::exchange(ended_, Ended::none); }
  // The decoded text of the string that ended buffered; release_text() once used.
  std::string& text() { return text_; }
  void release_text() {
    // A long text's room goes back; a short one's is kept for the next.
    if (text_.capacity() > kPullChunk) {
      std::string().swap(text_);
    } else {
      text_.clear();
    }
  }
  // Bytes of the current line that the lexer did not see (the strings' content).
  [[nodiscard]] std::uint64_t unseen_on_line() const { return unseen_on_line_; }

  [[nodiscard]] char peek() const { return static_cast<char>(buf_[pos_]); }
  void advance() {
    const auto c = buf_[pos_];
    if (c == '\n') {
      ++line_;
      line_start_ = offset() + 1;
      unseen_on_line_ = 0;
    } else if (c == 0 && !nul_) {
      nul_ = fmt::format("trailing characters at line {} column {}", line_, offset() - line_start_ + 1);
    }
    // White space between tokens is skipped, never held: it counts toward
    // no bound (a valid text may end in any amount of it).
    if (in_string_) {
      // Only a closing quote: the content is consumed here.
      in_string_ = false;
      ++held_;
    } else if (c == '"') {
      in_string_ = true;
      ++held_;
      inside_ = true;
      to_sink_ = armed_;
      armed_ = false;
      escape_ = Escape::none;
      utf8_need_ = 0;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      ++held_;
      // Armed at a key: the colon passes, any value but a string disarms.
      if (c != ':') armed_ = false;
    }
    ++pos_;
  }
  [[nodiscard]] std::uint64_t offset() const { return base_ + pos_; }
  // The bytes read so far other than white space between tokens.
  [[nodiscard]] std::uint64_t held() const { return held_; }
  // Bytes read after this point count toward one bound again.
  void mark() { mark_ = held_; }
  [[nodiscard]] const std::optional<Error>& error() const { return error_; }
  [[nodiscard]] const std::optional<std::string>& nul() const { return nul_; }
  // Whether bytes follow the point where the lexer stopped.
  bool has_more() { return !at_end(); }

 private:
  bool refill() {
    if (ended_source_ || error_) return false;
    base_ += len_;
    pos_ = 0;
    len_ = 0;
    if (held_ - mark_ > max_gap_) {
      error_ = Error(fmt::format("JSON text is too large to read: one value takes more than {} bytes", max_gap_),
                     ErrorKind::invalid_data);
      return false;
    }
    auto n = source_(buf_);
    if (!n.ok()) {
      error_ = std::move(n).error();
      return false;
    }
    if (*n == 0) {
      ended_source_ = true;
      return false;
    }
    len_ = *n;
    return true;
  }

  // Consumes the string's bytes up to its closing quote (left for the lexer)
  // or the end of the buffer, with the lexer's rules: escapes, surrogate
  // pairs, UTF-8 well-formed, no control character.
  bool consume_string() {
    while (pos_ < len_) {
      const auto c = buf_[pos_];
      if (utf8_need_ > 0) {
        if (c < utf8_low_ || c > utf8_high_) return string_fault("invalid string: ill-formed UTF-8 byte");
        utf8_low_ = 0x80;
        utf8_high_ = 0xBF;
        --utf8_need_;
        put(c);
      } else if (escape_ != Escape::none) {
        if (!escaped(c)) return false;
      } else if (c == '"') {
        if (to_sink_ && !flush_piece()) return false;
        inside_ = false;
        ended_ = to_sink_ ? Ended::sunk : Ended::buffered;
        return true;
      } else if (c == '\\') {
        escape_ = Escape::backslash;
      } else if (c < 0x20) {
        return string_fault(fmt::format("invalid string: control character U+{:04X} must be escaped to \\u{:04X}",
                                        static_cast<unsigned>(c), static_cast<unsigned>(c)));
      } else if (c >= 0x80 && !utf8_lead(c)) {
        return string_fault("invalid string: ill-formed UTF-8 byte");
      } else {
        put(c);
      }
      ++pos_;
      ++unseen_on_line_;
      // A text handed on is its sink's to bound; one kept counts as the lexer's did.
      if (!to_sink_) ++held_;
    }
    return !to_sink_ || flush_piece();
  }

  // The byte after a backslash, or within a \u escape.
  bool escaped(std::uint8_t c) {
    constexpr std::string_view kUnpaired =
        "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
    switch (escape_) {
      case Escape::backslash:
        escape_ = Escape::none;
        switch (c) {
          case '"':
          case '\\':
          case '/': put(c); return true;
          case 'b': put('\b'); return true;
          case 'f': put('\f'); return true;
          case 'n': put('\n'); return true;
          case 'r': put('\r'); return true;
          case 't': put('\t'); return true;
          case 'u': start_hex(Escape::unicode); return true;
          default: return string_fault("invalid string: forbidden character after backslash");
        }
      case Escape::want_backslash:
        if (c != '\\') return string_fault(kUnpaired);
        escape_ = Escape::want_u;
        return true;
      case Escape::want_u:
        if (c != 'u') return string_fault(kUnpaired);
        start_hex(Escape::low_unicode);
        return true;
      default: break;
    }
    const int digit = (c >= '0' && c <= '9')   ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
    if (digit < 0) return string_fault("invalid string: '\\u' must be followed by 4 hex digits");
    code_ = code_ * 16 + static_cast<std::uint32_t>(digit);
    if (++hex_digits_ < 4) return true;
    if (escape_ == Escape::low_unicode) {
      if (code_ < 0xDC00 || code_ > 0xDFFF) return string_fault(kUnpaired);
      put_code_point(0x10000 + ((high_ - 0xD800) << 10) + (code_ - 0xDC00));
      escape_ = Escape::none;
    } else if (code_ >= 0xD800 && code_ <= 0xDBFF) {
      high_ = code_;
      escape_ = Escape::want_backslash;
    } else if (code_ >= 0xDC00 && code_ <= 0xDFFF) {
      return string_fault("invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF");
    } else {
      put_code_point(code_);
      escape_ = Escape::none;
    }
    return true;
  }
  void start_hex(Escape kind) {
    escape_ = kind;
    code_ = 0;
    hex_digits_ = 0;
  }
  // The first byte of a multi-byte sequence: how many follow, and the range of the next.
  bool utf8_lead(std::uint8_t c) {
    utf8_low_ = 0x80;
    utf8_high_ = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      utf8_need_ = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      utf8_need_ = 2;
      if (c == 0xE0) utf8_low_ = 0xA0;
      if (c == 0xED) utf8_high_ = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      utf8_need_ = 3;
      if (c == 0xF0) utf8_low_ = 0x90;
      if (c == 0xF4) utf8_high_ = 0x8F;
    } else {
      return false;
    }
    return true;
  }
  void put(std::uint8_t c) { (to_sink_ ? piece_ : text_).push_back(static_cast<char>(c)); }
  void put_code_point(std::uint32_t cp) {
    if (cp < 0x80) {
      put(static_cast<std::uint8_t>(cp));
    } else if (cp < 0x800) {
      put(static_cast<std::uint8_t>(0xC0 | (cp >> 6)));
      put(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      put(static_cast<std::uint8_t>(0xE0 | (cp >> 12)));
      put(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
      put(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    } else {
      put(static_cast<std::uint8_t>(0xF0 | (cp >> 18)));
      put(static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
      put(static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
      put(static_cast<std::uint8_t>(0x80 | (cp & 0x3F)));
    }
  }
  bool flush_piece() {
    if (piece_.empty()) return true;
    Status handed = sink_(piece_);
    piece_.clear();
    if (handed.ok()) return true;
    error_ = std::move(handed).error();
    return false;
  }
  // Where the lexer would name it: the byte at the position, counted from 1.
  bool string_fault(std::string_view message) {
    error_ = Error(fmt::format("syntax error while parsing value - {} at line {} column {}", message, line_,
                               offset() - line_start_ + 1),
                   ErrorKind::invalid_data);
    return false;
  }

  const ByteSource& source_;
  std::size_t max_gap_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::uint64_t base_ = 0;
  std::uint64_t mark_ = 0;
  std::uint64_t held_ = 0;
  bool in_string_ = false;
  std::uint64_t line_ = 1;
  std::uint64_t line_start_ = 0;
  std::uint64_t unseen_on_line_ = 0;
  bool ended_source_ = false;
  std::optional<Error> error_;
  std::optional<std::string> nul_;
  // The string being read here.
  bool inside_ = false;
  bool armed_ = false;
  bool to_sink_ = false;
  Ended ended_ = Ended::none;
  Escape escape_ = Escape::none;
  std::uint32_t code_ = 0;
  std::uint32_t high_ = 0;
  int hex_digits_ = 0;
  int utf8_need_ = 0;
  std::uint8_t utf8_low_ = 0x80;
  std::uint8_t utf8_high_ = 0xBF;
  std::string text_;
  std::string piece_;
  std::function<Status(std::string_view)> sink_;
};

class PullIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  PullIterator() = default;
  explicit PullIterator(PullState* state) : state_(state) {}

  char operator*() const { return state_->peek(); }
  PullIterator& operator++() {
    state_->advance();
    return *this;
  }
  PullIterator operator++(int) {
    PullIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const PullIterator& a, const PullIterator& b) { return a.done() == b.done(); }

 private:
  [[nodiscard]] bool done() const { return state_ == nullptr || state_->at_end(); }
  PullState* state_ = nullptr;
};

// Routes the library's events: each member of an object being read member by
// member (the top-level one, and those the visitor descends into) is built
// through a bounded TreeBuilder and handed over (or dropped, when the visitor
// skips it), a list member one element at a time; nothing else is kept but the
// keys of the objects open. Every built value meets the rule of `parse` on its
// own text.
class MemberRouter {
 public:
  MemberRouter(PullState& state, MemberVisitor& visitor, const StreamLimits& limits)
      : state_(state), visitor_(visitor), limits_(limits) {}

  bool null() {
    return scalar([](TreeBuilder& b) { return b.null(); });
  }
  bool boolean(bool v) {
    return scalar([v](TreeBuilder& b) { return b.boolean(v); });
  }
  bool number_integer(Value::number_integer_t v) {
    return scalar([v](TreeBuilder& b) { return b.number_integer(v); });
  }
  bool number_unsigned(Value::number_unsigned_t v) {
    return scalar([v](TreeBuilder& b) { return b.number_unsigned(v); });
  }
  bool number_float(Value::number_float_t v, const Value::string_t& text) {
    return scalar([&](TreeBuilder& b) { return b.number_float(v, text); });
  }
  bool string(Value::string_t& v) {
    switch (state_.take_ended()) {
      case PullState::Ended::sunk: {
        Frame& f = frames_.back();
        f.mode = MemberVisitor::Mode::skip;
        state_.mark();
        if (auto ended = f.visitor->text_end(f.key); !ended.ok()) {
          if (!fault_) fault_ = std::move(ended).error();
          return false;
        }
        return true;
      }
      case PullState::Ended::buffered: {
        const bool ok = scalar([&](TreeBuilder& b) { return b.string(state_.text()); });
        state_.release_text();
        return ok;
      }
      case PullState::Ended::none: break;
    }
    return scalar([&](TreeBuilder& b) { return b.string(v); });
  }
  bool binary(Value::binary_t& /*v*/) { return fail("binary values are not JSON"); }

  bool start_object(std::size_t n) {
    if (!builder_ && frames_.empty()) {
      frames_.emplace_back(&visitor_);  // the top-level object
      return true;
    }
    if (!builder_ && !frames_.back().list && frames_.back().mode == MemberVisitor::Mode::object) {
      Frame& parent = frames_.back();
      if (frames_.size() >= limits_.max_depth) return fail("recursion limit exceeded");
      MemberVisitor* inner = &parent.visitor->nested(parent.key);
      frames_.emplace_back(inner);
      state_.mark();
      return true;
    }
    return scalar([n](TreeBuilder& b) { return b.start_object(n); });
  }
  bool end_object() {
    if (builder_) return forward([](TreeBuilder& b) { return b.end_object(); });
    frames_.pop_back();
    if (!frames_.empty()) frames_.back().mode = MemberVisitor::Mode::skip;  // the end of an object member
    state_.mark();
    return true;
  }
  bool start_array(std::size_t n) {
    if (!builder_ && !frames_.empty() && !frames_.back().list && frames_.back().mode == MemberVisitor::Mode::elements) {
      Frame list(frames_.back().visitor, /*is_list=*/true, frames_.back().key);
      frames_.push_back(std::move(list));
      state_.mark();
      return true;
    }
    return scalar([n](TreeBuilder& b) { return b.start_array(n); });
  }
  bool end_array() {
    if (builder_) return forward([](TreeBuilder& b) { return b.end_array(); });
    frames_.pop_back();  // the end of a list member
    frames_.back().mode = MemberVisitor::Mode::skip;
    state_.mark();
    return true;
  }
  bool key(Value::string_t& lexed) {
    if (state_.take_ended() != PullState::Ended::buffered) return key_of(lexed);
    const bool ok = key_of(state_.text());
    state_.release_text();
    return ok;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    return fail(ex.id == 406 ? std::string("number out of range")
                             : describe_parse_error(ex.what(), state_.unseen_on_line()));
  }

  [[nodiscard]] const std::optional<Error>& fault() const { return fault_; }

 private:
  bool key_of(Value::string_t& k) {
    if (builder_) return forward([&](TreeBuilder& b) { return b.key(k); });
    state_.mark();
    key_bytes_ += kMemberBytes + text_bytes(k.size());
    if (key_bytes_ > limits_.max_key_bytes) {
      return fail(
          fmt::format("JSON text is too large to read: its keys would take more than {} bytes", limits_.max_key_bytes));
    }
    Frame& f = frames_.back();
    if (!f.keys.insert(k).second) return fail(duplicate_field(k));
    f.key = k;
    f.mode = f.visitor->mode_of(f.key);
    if (f.mode == MemberVisitor::Mode::text) {
      state_.divert_next_string(
          [visitor = f.visitor, key = f.key](std::string_view piece) { return visitor->text(key, piece); });
    }
    return true;
  }

  // An object read member by member, or a list member read element by element
  // (its visitor and key are those of the object holding it).
  struct Frame {
    explicit Frame(MemberVisitor* v, bool is_list = false, std::string k = {})
        : visitor(v), list(is_list), key(std::move(k)) {}
    MemberVisitor* visitor;
    bool list = false;
    std::set<std::string, std::less<>> keys;
    std::string key;
    MemberVisitor::Mode mode = MemberVisitor::Mode::skip;
  };

  // The first event of a value opens its builder; every event feeds it.
  template <class F>
  bool scalar(F&& step) {
    if (!builder_) {
      target_ = Value();
      const std::uint64_t start = state_.held();
      const PullState* state = &state_;
      builder_.emplace(target_, limits_.max_depth - frames_.size(),
                       [state, start] { return memory_budget(static_cast<std::size_t>(state->held() - start)); });
      state_.mark();
    }
    return forward(std::forward<F>(step));
  }
  // Feeds the builder, then hands the value over once it is complete.
  template <class F>
  bool forward(F&& step) {
    if (!step(*builder_)) return fail(builder_->fault().value_or(Error("invalid JSON", ErrorKind::invalid_data)));
    if (!builder_->idle()) return true;
    builder_.reset();
    Status handed;
    if (frames_.empty()) {
      handed = visitor_.whole(std::move(target_));
    } else if (Frame& f = frames_.back(); f.list) {
      handed = f.visitor->element(f.key, std::move(target_));
    } else {
      if (f.mode != MemberVisitor::Mode::skip) handed = f.visitor->value(f.key, std::move(target_));
      f.mode = MemberVisitor::Mode::skip;
    }
    target_ = Value();
    state_.mark();
    if (!handed.ok()) {
      if (!fault_) fault_ = std::move(handed).error();
      return false;
    }
    return true;
  }
  bool fail(std::string message) { return fail(Error(std::move(message), ErrorKind::invalid_data)); }
  bool fail(Error error) {
    if (!fault_) fault_ = std::move(error);
    return false;
  }

  PullState& state_;
  MemberVisitor& visitor_;
  const StreamLimits& limits_;
  std::vector<Frame> frames_;  // outermost first; empty before the document
  std::size_t key_bytes_ = 0;
  Value target_;
  std::optional<TreeBuilder> builder_;
  std::optional<Error> fault_;
};

}  // namespace

// Only visitors whose mode_of answers Mode::object are asked.
MemberVisitor& MemberVisitor::nested(std::string_view /*key*/) { return *this; }
// Only visitors whose mode_of answers Mode::text are handed pieces.
Status MemberVisitor::text(std::string_view /*key*/, std::string_view /*piece*/) { return {}; }
Status MemberVisitor::text_end(std::string_view /*key*/) { return {}; }

Status read_members(const ByteSource& source, MemberVisitor& visitor, const StreamLimits& limits) {
  PullState state(source, limits.max_value_bytes);
  MemberRouter router(state, visitor, limits);
  bool ok = false;
  try {
    ok = Value::sax_parse(PullIterator(&state), PullIterator(), &router, nlohmann::json::input_format_t::json,
                          /*strict=*/true);
  } catch (const nlohmann::json::exception& e) {
    return Error(describe_parse_error(e.what()), ErrorKind::invalid_data);
  }
  // A failing source or bound shows to the lexer as the end of the input.
  if (state.error()) return *state.error();
  if (router.fault()) return *router.fault();
  if (!ok) return Error("invalid JSON", ErrorKind::invalid_data);
  // The lexer takes a NUL byte outside a string for the end of the input.
  if (state.nul()) return Error(*state.nul(), ErrorKind::invalid_data);
  if (state.has_more()) return Error("trailing characters", ErrorKind::invalid_data);
  return {};
}

// ---------------------------------------------------------------- writing

std::string dump(const Value& v) { return v.dump(-1, ' ', false, kReplace); }
std::string dump(const Ordered& v) { return v.dump(-1, ' ', false, kReplace); }
std::string dump_pretty(const Value& v) { return v.dump(2, ' ', false, kReplace); }
std::string dump_pretty(const Ordered& v) { return v.dump(2, ' ', false, kReplace); }

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  auto flush = [&] { out.append(s.data() + run, i - run); };
  while (i < s.size()) {
    // Skips eight plain ASCII bytes at a time; any byte that may need care
    // (a control, '"', '\\' or one above 0x7F) drops to the exact test below.
    while (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, sizeof w);
      if (needs_care(w)) break;
      i += 8;
    }
    if (i >= s.size()) break;
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80U) {
      const std::size_t n = utf8_sequence_length(s, i);
      if (n == 0) {
        // Rare: hand the whole text to the library writer so the replacement
        // of bad bytes is exactly that of `dump`.
        out.resize(start);
        out += Value(std::string(s)).dump(-1, ' ', false, kReplace);
        return;
      }
      i += n;
      continue;
    }
    if (c >= 0x20U && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4U]);
        out.push_back(kHex[c & 0xFU]);
    }
    run = ++i;
  }
  flush();
  out.push_back('"');
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(empty_.size() * 2, ' ');
}

void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;
  if (!empty_.back()) out_.push_back(',');
  empty_.back() = false;
  if (pretty_) newline();
}

Writer& Writer::begin_object() {
  before_value();
  out_.push_back('{');
  empty_.push_back(true);
  return *this;
}

Writer& Writer::end_object() {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty) newline();
  out_.push_back('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_.push_back('[');
  empty_.push_back(true);
  return *this;
}

Writer& Writer::end_array() {
  end_object();
  out_.back() = ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
  return *this;
}

Writer& Writer::optional_string(const std::optional<std::string>& s) { return s ? string(*s) : null(); }

Writer& Writer::integer(std::int64_t n) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, r.ptr);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::raw(std::string_view json_text) {
  before_value();
  out_ += json_text;
  return *this;
}

// ---------------------------------------------------------------- errors

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (s.size() <= kQuotedTextLimit) return "string " + dump(v);
      std::size_t cut = kQuotedTextLimit;
      while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0U) == 0x80U) --cut;
      return "string " + dump(Value(s.substr(0, cut))) + "...";
    }
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return fmt::format("integer `{}`", integer_text(v));
    case Value::value_t::number_float: return fmt::format("floating point `{}`", dump(v));
    case Value::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::null: return "null";
    case Value::value_t::object: return "map";
    case Value::value_t::array: return "sequence";
    default: return "unexpected value";
  }
}

Error invalid_type(const Value& got, std::string_view expected) {
  return Error(fmt::format("invalid type: {}, expected {}", describe(got), expected), ErrorKind::invalid_data);
}

Error invalid_value(std::string_view got, std::string_view expected) {
  return Error(fmt::format("invalid value: {}, expected {}", got, expected), ErrorKind::invalid_data);
}

Error missing_field(std::string_view key) {
  return Error(fmt::format("missing field `{}`", key), ErrorKind::invalid_data);
}

// Keys and variant names come from outside: quoted escaped and bounded.
Error duplicate_field(std::string_view key) {
  return Error(fmt::format("duplicate field `{}`", text::printable(key)), ErrorKind::duplicate_key);
}

Error unknown_variant(std::string_view got, std::span<const std::string_view> expected) {
  std::string list;
  if (expected.empty()) {
    list = "there are no variants";
    return Error(fmt::format("unknown variant `{}`, {}", text::printable(got), list), ErrorKind::invalid_data);
  }
  if (expected.size() == 1) {
    list = fmt::format("`{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("`{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i != 0) list += ", ";
      list += fmt::format("`{}`", expected[i]);
    }
  }
  return Error(fmt::format("unknown variant `{}`, expected {}", text::printable(got), list), ErrorKind::invalid_data);
}

Error invalid_length(std::size_t got, std::string_view expected) {
  return Error(fmt::format("invalid length {}, expected {}", got, expected), ErrorKind::invalid_data);
}

// ---------------------------------------------------------------- typed readers

Result<std::string> read_string(const Value& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<std::optional<std::string>> read_optional_string(const Value& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return invalid_type(v, "a string");
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::int64_t> read_i64(const Value& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return invalid_value(describe(v), "i64");
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return invalid_type(v, "i64");
}

Result<std::uint32_t> read_u32(const Value& v) {
  if (!v.is_number_integer()) return invalid_type(v, "u32");
  if (!v.is_number_unsigned() && v.get<std::int64_t>() < 0) return invalid_value(describe(v), "u32");
  const auto u = v.get<std::uint64_t>();
  if (u > std::numeric_limits<std::uint32_t>::max()) return invalid_value(describe(v), "u32");
  return static_cast<std::uint32_t>(u);
}

Result<bool> read_bool(const Value& v) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  return v.get<bool>();
}

Result<std::size_t> read_variant_index(const Value& v, std::string_view /*enum_name*/,
                                       std::span<const std::string_view> texts) {
  auto index_of = [&](const std::string& name) -> Result<std::size_t> {
    for (std::size_t i = 0; i < texts.size(); ++i)
      if (texts[i] == name) return i;
    return unknown_variant(name, texts);
  };
  if (v.is_string()) return index_of(v.get_ref<const std::string&>());
  if (v.is_object()) {
    if (v.size() != 1) return invalid_value("map", "map with a single key");
    const auto it = v.begin();
    QV_TRY(std::size_t index, index_of(it.key()));
    if (!it.value().is_null()) return invalid_type(it.value(), "unit variant");
    return index;
  }
  return invalid_type(v, "string or map");
}

// ---------------------------------------------------------------- RecordReader

RecordReader::RecordReader(const Value& input, std::string_view record_name)
    : input_(input), record_name_(record_name) {}

void RecordReader::field(std::string_view key, std::string& out, Presence p) {
  custom(
      key,
      [&out](const Value& v) -> Status {
        QV_TRY(out, read_string(v));
        return {};
      },
      p);
}

void RecordReader::field(std::string_view key, std::optional<std::string>& out, Presence p) {
  custom(
      key,
      [&out](const Value& v) -> Status {
        QV_TRY(out, read_optional_string(v));
        return {};
      },
      p);
}

void RecordReader::field(std::string_view key, std::int64_t& out, Presence p) {
  custom(
      key,
      [&out](const Value& v) -> Status {
        QV_TRY(out, read_i64(v));
        return {};
      },
      p);
}

void RecordReader::field(std::string_view key, std::uint32_t& out, Presence p) {
  custom(
      key,
      [&out](const Value& v) -> Status {
        QV_TRY(out, read_u32(v));
        return {};
      },
      p);
}

void RecordReader::field(std::string_view key, bool& out, Presence p) {
  custom(
      key,
      [&out](const Value& v) -> Status {
        QV_TRY(out, read_bool(v));
        return {};
      },
      p);
}

void RecordReader::custom(std::string_view key, std::function<Status(const Value&)> read, Presence p) {
  fields_.push_back(Field{std::string(key), std::move(read), p});
}

Error name_member(Error e, std::string_view key) {
  const std::string& text = e.outermost();
  if (text.find("field `") != std::string::npos) return e;
  return Error(fmt::format("{} for field `{}`", text, key), e.kind());
}

Status RecordReader::finish() {
  if (input_.is_array()) {
    const std::size_t n = input_.size();
    if (n > fields_.size()) return invalid_length(n, "fewer elements in array");
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i >= n) {
        if (fields_[i].presence == Presence::required)
          return invalid_length(n, fmt::format("{} with {} elements", record_name_, fields_.size()));
        continue;
      }
      auto st = fields_[i].read(input_[i]);
      if (!st.ok()) return name_member(std::move(st).error(), fields_[i].key);
    }
    return {};
  }
  if (!input_.is_object()) return invalid_type(input_, record_name_);

  std::vector<bool> seen(fields_.size(), false);
  for (auto it = input_.begin(); it != input_.end(); ++it) {
    const std::string& k = it.key();
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].key != k) continue;
      auto st = fields_[i].read(it.value());
      if (!st.ok()) return name_member(std::move(st).error(), k);
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < fields_.size(); ++i)
    if (!seen[i] && fields_[i].presence == Presence::required) return missing_field(fields_[i].key);
  return {};
}

}  // namespace quenvale::support::json
