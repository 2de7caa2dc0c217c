/*
 * Checks the rules that hold for a host whatever its window system: a command call is settled
 * exactly once, names and addresses are checked before use, and the main window has a fixed
 * configuration. A call travels as an Invocation with a Responder through deliver_invocation to
 * the handler, which may answer at once, keep the responder for later, decline or throw. In each
 * of these cases the test counts the callbacks as well as reading the text, since a second answer
 * would be as wrong as none.
 */
#include "host/host.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace quenvale::host {
namespace {

// Records how a call was settled. The kind starts as busy, a value no test here expects, so a
// check for other proves that the callback wrote it.
struct Settled {
  int calls = 0;
  bool ok = false;
  std::string text;
  support::ErrorKind kind = support::ErrorKind::busy;
};

// The callback holds a reference to s, so s must outlive the responder; the tests declare it first
// for that reason.
Responder recording(Settled& s, std::string command = "list_items") {
  return Responder(std::move(command), [&s](bool ok, std::string text, support::ErrorKind kind) {
    ++s.calls;
    s.ok = ok;
    s.text = std::move(text);
    s.kind = kind;
  });
}

TEST(Responder, AnswersOnlyOnce) {
  Settled s;
  {
    // The inner scope destroys the responder before the count is read, so a rejection sent on
    // destruction after a real answer would show up as a second call.
    Responder r = recording(s);
    EXPECT_TRUE(r.resolve("[1]"));
    EXPECT_FALSE(r.reject("late"));
    EXPECT_FALSE(r.resolve("2"));
  }
  EXPECT_EQ(s.calls, 1);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.text, "[1]");
}

TEST(Responder, DroppedWithoutAnswerRejects) {
  Settled s;
  { Responder r = recording(s, "export_backup"); }
  EXPECT_EQ(s.calls, 1);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.text, "Command export_backup ended without an answer");
  EXPECT_EQ(s.kind, support::ErrorKind::other);
}

// The kind travels beside the text to whoever settles the call.
TEST(Responder, ARejectionCarriesTheKindOfItsCause) {
  for (const auto kind : {support::ErrorKind::disk_full, support::ErrorKind::not_found, support::ErrorKind::other}) {
    Settled s;
    EXPECT_TRUE(recording(s).reject("commit item: database or disk is full", kind));
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(s.text, "commit item: database or disk is full");
    EXPECT_EQ(s.kind, kind);
  }
  Settled plain;
  EXPECT_TRUE(recording(plain).reject("no kind given"));
  EXPECT_EQ(plain.kind, support::ErrorKind::other);
}

TEST(Responder, MovedFromIsNotPendingAndAssignmentOverPendingRejectsIt) {
  Settled first;
  Settled second;
  Responder a = recording(first, "a");
  Responder b = std::move(a);
  EXPECT_FALSE(a.pending());  // NOLINT(bugprone-use-after-move)
  // At this point b holds the call taken over from a, still unanswered. Assigning over it must
  // settle that call first, or its caller would wait forever; the text therefore names command a.
  b = recording(second, "b");
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.text, "Command a ended without an answer");
  EXPECT_TRUE(b.resolve("null"));
  EXPECT_EQ(second.calls, 1);
}

TEST(DeliverInvocation, UnknownNamesAreRefusedWithTheNameAsSent) {
  const CommandHandler handler = [](Invocation&& inv, Responder&& r) {
    if (inv.command != "list_items") return false;
    r.resolve("[]");
    return true;
  };
  // Matching is exact: another case, a trailing space, a missing letter and an empty name are all
  // refused. The empty one gives "Command  not found", with two spaces.
  for (const std::string name : {"List_items", "list_items ", "list_item", ""}) {
    Settled s;
    deliver_invocation(handler, Invocation{name, "{}", "main"}, recording(s, name));
    EXPECT_EQ(s.calls, 1) << name;
    EXPECT_EQ(s.text, "Command " + name + " not found");
  }
  Settled s;
  deliver_invocation(handler, Invocation{"list_items", "{}", "main"}, recording(s));
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.text, "[]");
}

TEST(DeliverInvocation, AThrowingHandlerStillAnswersOnce) {
  // This handler throws before it takes the responder, so deliver_invocation still has it and can
  // answer with the exception's text.
  const CommandHandler throws_early = [](Invocation&&, Responder&&) -> bool { throw std::runtime_error("boom"); };
  Settled s;
  deliver_invocation(throws_early, Invocation{"capture_item", "{}", "main"}, recording(s, "capture_item"));
  EXPECT_EQ(s.calls, 1);
  EXPECT_EQ(s.text, "Command capture_item failed: boom");

  // A handler that took the responder and then threw: the responder's own drop answers.
  const CommandHandler throws_late = [](Invocation&&, Responder&& r) -> bool {
    Responder mine = std::move(r);
    throw std::runtime_error("boom");
  };
  Settled t;
  deliver_invocation(throws_late, Invocation{"capture_item", "{}", "main"}, recording(t, "capture_item"));
  // The exception destroys mine on its way out, and that answers the call. deliver_invocation must
  // not answer again, so the text is that of a dropped responder and "boom" does not appear.
  EXPECT_EQ(t.calls, 1);
  EXPECT_EQ(t.text, "Command capture_item ended without an answer");
}

TEST(DeliverInvocation, HandlerKeepsTheCallForALaterAnswer) {
  // Declared outside the handler so that the responder survives its return; moving it in here
  // leaves nothing behind for deliver_invocation to reject.
  std::optional<Responder> kept;
  std::string label;
  const CommandHandler handler = [&](Invocation&& inv, Responder&& r) {
    label = inv.window_label;
    kept.emplace(std::move(r));
    return true;
  };
  Settled s;
  deliver_invocation(handler, Invocation{"search_items", R"({"query":"a"})", "quick-capture"},
                     recording(s, "search_items"));
  EXPECT_EQ(s.calls, 0);
  EXPECT_EQ(label, "quick-capture");
  kept->resolve("[]");
  EXPECT_EQ(s.calls, 1);
}

TEST(EventNames, OnlyPlainCharacters) {
  EXPECT_TRUE(is_valid_event_name("quenvale://items-changed"));
  EXPECT_TRUE(is_valid_event_name("quenvale://sync-status-changed"));
  for (std::string_view bad : {"", "items changed", "a\nb", "x'y", "ünï"}) {
    EXPECT_FALSE(is_valid_event_name(bad)) << bad;
  }
}

TEST(Opener, OnlyWebAddresses) {
  EXPECT_TRUE(check_openable_url("https://quenvale.app/download").ok());
  EXPECT_TRUE(check_openable_url("http://127.0.0.1:8080/x").ok());
  // The scheme must be http or https in lower case, and a space or line break anywhere refuses the
  // whole address, even behind a good scheme.
  for (std::string_view bad :
       {"file:///etc/passwd", "javascript:alert(1)", "mailto:a@b", "https://a b", "https://a\n", "HTTPS://upper", ""}) {
    EXPECT_FALSE(check_openable_url(bad).ok()) << bad;
  }
}

TEST(Opener, RefusalQuotesTheAddressWithoutItsQuery) {
  // A sign-in start address carries its state in the query; a refusal must not repeat it.
  struct Case {
    std::string_view url;
    std::string_view quoted;
  };
  // The quote ends at the first "?" or "#", whichever the address has. In the first case the line
  // break that causes the refusal sits in the query, so it is cut away as well; the last has
  // neither mark and is quoted whole.
  for (const auto& c :
       {Case{"http://127.0.0.1:4711/auth/start?state=0b7c-secret\n", "http://127.0.0.1:4711/auth/start"},
        Case{"ftp://example.com/file?token=t0ps3cret#frag", "ftp://example.com/file"},
        Case{"https://a b/page#state=s3cret", "https://a b/page"},
        Case{"javascript:alert(1)", "javascript:alert(1)"}}) {
    const auto refused = check_openable_url(c.url);
    ASSERT_FALSE(refused.ok()) << c.url;
    // The full text is compared, not only its outermost part, so the query cannot slip in through
    // an inner cause.
    EXPECT_EQ(refused.error().full(), "refusing to open the address " + std::string(c.quoted));
  }
}

TEST(MainWindow, ConfiguredSize) {
  const WindowSpec spec = main_window_spec();
  EXPECT_EQ(spec.label, "main");
  EXPECT_EQ(spec.title, "Quenvale");
  EXPECT_EQ(spec.page, "index.html");
  EXPECT_EQ(spec.width, 1120);
  EXPECT_EQ(spec.height, 720);
  EXPECT_EQ(spec.min_width, 520);
  EXPECT_EQ(spec.min_height, 420);
  // Minimum sizes are set but no maximum, so the window may grow without a limit of its own.
  EXPECT_FALSE(spec.max_width.has_value());
  EXPECT_FALSE(spec.decorations);
  EXPECT_TRUE(spec.visible && spec.focus && spec.resizable && spec.file_drop);
}

}  // namespace
}  // namespace quenvale::host
