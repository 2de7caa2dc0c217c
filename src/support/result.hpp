#pragma once
// Errors as values: an error is a chain of context texts over a root cause,
// outermost first, the kind of that cause and, for a service's answer, its
// HTTP status. Commands hand the page one line
// that ends in the cause; logs and stored sync errors use the whole chain
// joined by ": ".

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace quenvale::support {

// Coarse classification of a root cause, for the few callers that branch on
// what went wrong (busy databases, missing files, invalid stored data, a
// service out of reach).
enum class ErrorKind {
  other,
  not_found,
  invalid_data,
  busy,
  locked,
  io,
  cancelled,
  // A service could not be reached: no name, no connection, no answer in time.
  unreachable,
  // A service answered that it cannot serve for now (429, 500, 502, 503, 504).
  unavailable,
  // A database file whose own pages do not hold together; only a backup
  // brings back what they held.
  damaged,
  // Well-formed JSON that names one key of an object twice, which every
  // reader refuses; a more exact invalid_data.
  duplicate_key,
  // Outside data this program will not take (a remote record that breaks a
  // rule); the rest of what it came with may still be taken.
  refused,
  // A fault no retry mends, only the user: a sign-in is needed, the build or
  // profile names no service, or the data needs a newer program.
  sign_in_required,
  not_configured,
  upgrade_required,
  // What the user is told in words of its own: a full disk or quota, a
  // read-only file or mount, a permission the system denied.
  disk_full,
  read_only,
  permission_denied,
  // A file offered as a backup that is none: no ZIP archive, an archive
  // without an entry a backup holds, or of a format no version writes.
  not_a_zip_archive,
  entry_missing,
  format_unsupported,
};

// Every kind, in declaration order, and its name as the page receives it
// ("not_found").
inline constexpr ErrorKind kErrorKinds[] = {
    ErrorKind::other,
    ErrorKind::not_found,
    ErrorKind::invalid_data,
    ErrorKind::busy,
    ErrorKind::locked,
    ErrorKind::io,
    ErrorKind::cancelled,
    ErrorKind::unreachable,
    ErrorKind::unavailable,
    ErrorKind::damaged,
    ErrorKind::duplicate_key,
    ErrorKind::refused,
    ErrorKind::sign_in_required,
    ErrorKind::not_configured,
    ErrorKind::upgrade_required,
    ErrorKind::disk_full,
    ErrorKind::read_only,
    ErrorKind::permission_denied,
    ErrorKind::not_a_zip_archive,
    ErrorKind::entry_missing,
    ErrorKind::format_unsupported,
};
std::string_view error_kind_name(ErrorKind kind);

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other) : kind_(kind) {
    chain_.push_back(std::move(message));
  }

  // Wraps this error in one more context text (the new outermost).
  [[nodiscard]] Error context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
  }
  [[nodiscard]] Error context(std::string text) const& {
    Error copy = *this;
    return std::move(copy).context(std::move(text));
  }

  [[nodiscard]] const std::string& outermost() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.front();
  }
  [[nodiscard]] const std::string& root() const {
    static const std::string empty;
    return chain_.empty() ? empty : chain_.back();
  }
  // Every context and the cause, outermost first, joined by ": ".
  [[nodiscard]] std::string full() const {
    std::string out;
    for (std::size_t i = 0; i < chain_.size(); ++i) {
      if (i != 0) out += ": ";
      out += chain_[i];
    }
    return out;
  }
  [[nodiscard]] const std::vector<std::string>& chain() const { return chain_; }
  [[nodiscard]] ErrorKind kind() const { return kind_; }

  // Marks the cause as a service's answer with this HTTP status, so callers
  // decide by the code rather than by the text that quotes it.
  [[nodiscard]] Error with_http_status(int status) && {
    http_status_ = status;
    return std::move(*this);
  }
  [[nodiscard]] std::optional<int> http_status() const {
    return http_status_ == 0 ? std::nullopt : std::optional<int>(http_status_);
  }

 private:
  std::vector<std::string> chain_;
  ErrorKind kind_ = ErrorKind::other;
  int http_status_ = 0;
};

template <class T>
class [[nodiscard]] Result;

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};
}  // namespace detail

template <class T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(T value) : data_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(implicit)
  Result(Error error) : data_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  [[nodiscard]] bool ok() const { return data_.index() == 0; }
  explicit operator bool() const { return ok(); }

  [[nodiscard]] T& value() & {
    assert(ok());
    return std::get<0>(data_);
  }
  [[nodiscard]] const T& value() const& {
    assert(ok());
    return std::get<0>(data_);
  }
  [[nodiscard]] T&& value() && {
    assert(ok());
    return std::get<0>(std::move(data_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  [[nodiscard]] const Error& error() const& {
    assert(!ok());
    return std::get<1>(data_);
  }
  [[nodiscard]] Error&& error() && {
    assert(!ok());
    return std::get<1>(std::move(data_));
  }

  // Adds a context text to a failure; a success passes through unchanged.
  [[nodiscard]] Result context(std::string text) && {
    if (ok()) return std::move(*this);
    return std::move(*this).error().context(std::move(text));
  }

 private:
  std::variant<T, Error> data_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(implicit)

  [[nodiscard]] bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const { assert(ok()); }

  [[nodiscard]] const Error& error() const& {
    assert(!ok());
    return *error_;
  }
  [[nodiscard]] Error&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

  [[nodiscard]] Result context(std::string text) && {
    if (ok()) return {};
    return std::move(*error_).context(std::move(text));
  }

 private:
  std::optional<Error> error_;
};

using Status = Result<void>;

inline Error make_error(std::string message, ErrorKind kind = ErrorKind::other) {
  return Error(std::move(message), kind);
}

inline Status ok_status() { return {}; }

// The system's text for an errno value; with its number as "… (os error N)";
// the kind it is (not_found, disk_full, read_only, permission_denied, else
// io); and as an error of that kind, from an errno value or an error code.
std::string errno_text(int err);
std::string os_error_text(int err);
ErrorKind errno_kind(int err);
Error errno_error(int err);
Error system_error(const std::error_code& code);

}  // namespace quenvale::support

// Early return of a failure, with an optional context text:
//   QV_TRY(auto row, read_row(stmt));
//   QV_TRY_CTX(auto id, parse_id(text), "read item id");
//   QV_CHECK(write_file(path), "write asset file");
#define QV_CONCAT_INNER(a, b) a##b
#define QV_CONCAT(a, b) QV_CONCAT_INNER(a, b)

#define QV_TRY_IMPL(tmp, decl, expr)            \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()

#define QV_TRY(decl, expr) QV_TRY_IMPL(QV_CONCAT(qv_try_, __COUNTER__), decl, expr)

#define QV_TRY_CTX_IMPL(tmp, decl, expr, ctx)                \
  auto tmp = (expr);                                         \
  if (!tmp.ok()) return std::move(tmp).error().context(ctx); \
  decl = std::move(tmp).value()

#define QV_TRY_CTX(decl, expr, ctx) QV_TRY_CTX_IMPL(QV_CONCAT(qv_try_, __COUNTER__), decl, expr, ctx)

#define QV_CHECK_IMPL(tmp, expr, ...)                                                                               \
  do {                                                                                                              \
    auto tmp = (expr);                                                                                              \
    if (!tmp.ok()) return ::quenvale::support::detail_check_ctx(std::move(tmp).error() __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// __COUNTER__ keeps the temporaries apart when a QV_CHECK holds a lambda that uses QV_CHECK.
#define QV_CHECK(expr, ...) QV_CHECK_IMPL(QV_CONCAT(qv_check_, __COUNTER__), expr __VA_OPT__(, ) __VA_ARGS__)

namespace quenvale::support {
inline Error detail_check_ctx(Error&& e) { return std::move(e); }
inline Error detail_check_ctx(Error&& e, std::string ctx) { return std::move(e).context(std::move(ctx)); }
}  // namespace quenvale::support
