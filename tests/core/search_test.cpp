#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "core/queries.hpp"
#include "core/store.hpp"
#include "store_test_support.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace quenvale::core {
namespace {

using testing::exec;
using testing::scalar;
using Terms = std::vector<std::string>;

TEST(SearchTerms, SplitOnUnicodeWhiteSpace) {
  struct Case {
    std::string query;
    Terms terms;
  };
  const std::vector<Case> cases{
      {"", {}},
      {" \t\r\n\v\f", {}},
      {"buy milk", {"buy", "milk"}},
      {"\u3000a\u00a0b\u2028c\u202fd\u0085", {"a", "b", "c", "d"}},
      {"  caf\u00e9\u2003au\u200a lait ", {"caf\u00e9", "au", "lait"}},
      {"zero\u200bwidth", {"zero\u200bwidth"}},  // U+200B is not White_Space
  };
  for (const auto& c : cases) EXPECT_EQ(queries::split_search_terms(c.query), c.terms) << c.query;
}

TEST(SearchTerms, LimitsExpressionsAndPatterns) {
  for (const auto& [limit, effective] :
       std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 50}, {7, 7}, {100, 100}, {500, 100}, {UINT64_MAX, 100}}) {
    EXPECT_EQ(queries::effective_search_limit(limit), effective) << limit;
  }
  EXPECT_EQ(queries::full_text_match_expression({"buy", "say\"hi\""}), R"("buy" AND "say""hi""")");
  EXPECT_EQ(queries::like_contains_pattern(R"(50%_a\b)"), R"(%50\%\_a\\b%)");
  EXPECT_TRUE(queries::terms_fit_full_text({"\u00e4\u00f6\u00fc"})) << "3 letters in 6 bytes";
  EXPECT_FALSE(queries::terms_fit_full_text({"milk", "mi"}));
}

class Search : public testing::StoreFixture {
 protected:
  std::string capture(const std::string& body, std::optional<std::string> space = std::nullopt) {
    auto item = store_->capture_item_with_assets(body, std::nullopt, std::move(space), "test", {});
    EXPECT_TRUE(item.ok()) << item.error().full();
    return item.ok() ? item->id : std::string();
  }

  // On a clock that stands still, so a slow machine cannot stop a search for
  // time and answer fewer matches; the cases on the budget set their own.
  std::vector<std::string> bodies(const std::string& query, std::optional<std::string> space = std::nullopt,
                                  std::optional<std::string> type = std::nullopt, std::uint64_t limit = 0) {
    queries::SearchBounds bounds;
    bounds.clock = &still_;
    auto found = store_->search_items_page(query, std::move(space), std::move(type), limit, bounds);
    EXPECT_TRUE(found.ok()) << found.error().full();
    std::vector<std::string> out;
    if (found.ok()) {
      for (const auto& item : found->items) out.push_back(item.body);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  support::ManualMonotonicClock still_;

  // The log goes to a file of the test's own until the next configure.
  std::filesystem::path log_to_file() {
    auto log_file = dir_.path() / "logs" / "quenvale.log";
    support::log::Config config;
    config.to_stdout = false;
    config.file = log_file;
    support::log::configure(config);
    return log_file;
  }

  // Inserts items straight into the table (the index triggers keep search in
  // step): item n has the body and the update time given for n.
  template <class Body, class UpdatedAt>
  void insert_items(int count, Body body, UpdatedAt updated_at) {
    exec(*raw_, "begin");
    for (int n = 0; n < count; ++n) {
      exec(*raw_, fmt::format("insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, "
                              "source, created_at, updated_at) values ('item_{0:04}', '{1}', 'plain', 'inbox', "
                              "'plain', 'inbox', 'space_general', 'k{0:04}', 't', 't', '{2}')",
                              n, body(n), updated_at(n)));
    }
    exec(*raw_, "commit");
  }

  // Takes one item out of the trigram index only, so a term that the index
  // answers no longer finds it while the LIKE scan still does.
  void unindex(const std::string& id) {
    exec(*raw_, "insert into items_fts(items_fts, rowid, body) select 'delete', rowid, body from items where id = '" +
                    id + "'");
  }
};

// Terms of every length find their items through the index, the longer by
// its matches, the shorter by its terms; the scan finds what the index
// lacks only once the index is gone.
TEST_F(Search, TermsOfEveryLengthUseTheIndexAndTheScanOnlyWithoutIt) {
  capture("buy milk");
  const auto hidden = capture("milk shake");
  capture("tea");
  unindex(hidden);

  EXPECT_EQ(bodies("mil"), Terms{"buy milk"}) << "index only";
  EXPECT_EQ(bodies("MILK"), Terms{"buy milk"}) << "trigram matching ignores ASCII case";
  EXPECT_EQ(bodies("mi"), Terms{"buy milk"}) << "the index's terms";
  EXPECT_EQ(bodies("MI"), Terms{"buy milk"}) << "LIKE ignores ASCII case";
  EXPECT_EQ(bodies("shake"), Terms{}) << "an empty index answer does not fall back";
  EXPECT_EQ(bodies("a"), Terms{"tea"}) << "the last character, from the tail index";
  EXPECT_EQ(bodies("ea"), Terms{"tea"}) << "the last two characters, from the tail index";

  exec(*raw_, "drop trigger items_fts_ai; drop trigger items_fts_ad; drop trigger items_fts_au; drop table items_fts");
  EXPECT_EQ(bodies("mi"), (Terms{"buy milk", "milk shake"})) << "the scan";
  EXPECT_EQ(bodies("mi sha"), Terms{"milk shake"}) << "a short term sends every term to the scan";
  EXPECT_EQ(bodies("shake"), Terms{"milk shake"});
}

TEST_F(Search, SpecialCharactersMatchOnlyThemselves) {
  for (const auto* body : {"100% done", "100 percent", "snake_case", "snakeXcase", "back\\slash", "backXslash",
                           "say \"hi\" now", "say hi now"}) {
    capture(body);
  }
  struct Case {
    std::string query;
    Terms found;
  };
  const std::vector<Case> cases{
      {"0%", {"100% done"}},      {"e_", {"snake_case"}},
      {"k\\", {"back\\slash"}},   {"\"hi\"", {"say \"hi\" now"}},  // full text: the quote is part of the phrase
      {"0% done", {"100% done"}}, {"%", {"100% done"}},
  };
  for (const auto& c : cases) EXPECT_EQ(bodies(c.query), c.found) << c.query;

  // The same terms through the scan when the index is gone.
  exec(*raw_, "drop trigger items_fts_ai; drop trigger items_fts_ad; drop trigger items_fts_au; drop table items_fts");
  EXPECT_EQ(bodies("e_c"), Terms{"snake_case"});
  EXPECT_EQ(bodies("\"hi\""), Terms{"say \"hi\" now"});
  EXPECT_EQ(bodies("k\\s"), Terms{"back\\slash"});
}

TEST_F(Search, ABrokenIndexFallsBackToTheScanAndLogsTheWholeChain) {
  const auto log_file = log_to_file();

  capture("buy milk");
  // A plain table under the index's name: the match cannot run.
  exec(*raw_,
       "drop trigger items_fts_ai; drop trigger items_fts_ad; drop trigger items_fts_au; drop table items_fts; "
       "create table items_fts (body text)");
  EXPECT_EQ(bodies("milk"), Terms{"buy milk"});

  support::log::flush();
  support::log::configure(support::log::Config{});
  const auto log = testing::file_bytes(log_file);
  EXPECT_NE(log.find("[quenvale_desktop::search][WARN] FTS search failed; falling back to LIKE search: "
                     "prepare search match count: "),
            std::string::npos)
      << log;
}

TEST_F(Search, FiltersLimitsAndWhatIsSearched) {
  auto work = store_->create_space_with_type("Work", "space_type_engineering");
  ASSERT_TRUE(work.ok());
  capture("milk at work", work->id);
  capture("milk at home");
  const auto gone = capture("milk gone");
  ASSERT_TRUE(store_->delete_item(gone).ok());
  capture("? milk question");

  EXPECT_EQ(bodies("milk"), (Terms{"milk at home", "milk at work", "milk question"}));
  EXPECT_EQ(bodies("milk", work->id), Terms{"milk at work"});
  EXPECT_EQ(bodies("milk", work->id, "space_type_missing"), Terms{"milk at work"}) << "the Space filter wins";
  EXPECT_EQ(bodies("milk", std::nullopt, "space_type_engineering"), Terms{"milk at work"});
  EXPECT_EQ(bodies("mi", std::nullopt, "space_type_other"), (Terms{"milk at home", "milk question"}));
  EXPECT_EQ(bodies(" \u3000 ", "space_missing"), Terms{}) << "no terms: no filter check";

  struct Refusal {
    std::optional<std::string> space, type;
    std::string message;
  };
  for (const auto& r : std::vector<Refusal>{{"space_missing", std::nullopt, "space not found"},
                                            {std::nullopt, "space_type_missing", "space type not found"}}) {
    auto found = store_->search_items("milk", r.space, r.type, 0);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().full(), r.message);
  }
}

TEST_F(Search, LimitsCapTheAnswer) {
  exec(*raw_, "begin");
  for (int n = 0; n < 120; ++n) {
    exec(*raw_, fmt::format("insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, "
                            "source, created_at, updated_at) values ('item_{0}', 'note {0} milk', 'plain', 'inbox', "
                            "'plain', 'inbox', 'space_general', 'k{0:03}', 't', 't', 't')",
                            n));
  }
  exec(*raw_, "commit");
  for (const auto& query : {"milk", "mi"}) {
    for (const auto& [limit, count] : std::vector<std::pair<std::uint64_t, std::size_t>>{{0, 50}, {7, 7}, {500, 100}}) {
      EXPECT_EQ(bodies(query, std::nullopt, std::nullopt, limit).size(), count) << query << " " << limit;
    }
  }
}

// A term too common to rank every match answers the most recently updated
// of all its matches and says they were not ranked; a search that shows
// every match, or one by a short term (never ranked), says nothing.
TEST_F(Search, CommonTermsAnswerTheNewestMatchesAndSayTheyWereNotRanked) {
  insert_items(
      2100, [](int n) { return fmt::format("note {:04} milk{}", n, n % 700 == 0 ? " qzx" : ""); },
      [](int n) { return fmt::format("2026-01-01T{:02}:{:02}:00+00:00", n / 60, n % 60); });
  struct Case {
    std::string query;
    std::size_t limit;
    SearchCut cut;
    std::vector<std::string> first;
  };
  const std::vector<Case> cases{
      {"milk", 3, SearchCut::unranked, {"note 2099 milk", "note 2098 milk", "note 2097 milk"}},
      {"mi", 2, SearchCut::none, {"note 2099 milk", "note 2098 milk"}},
      {"qzx", 3, SearchCut::none, {"note 1400 milk qzx", "note 0700 milk qzx", "note 0000 milk qzx"}},
      {"milk qzx", 0, SearchCut::none, {"note 1400 milk qzx", "note 0700 milk qzx", "note 0000 milk qzx"}},
      {"qz", 0, SearchCut::none, {"note 1400 milk qzx", "note 0700 milk qzx", "note 0000 milk qzx"}},
  };
  // On a clock that stands still no case can be stopped for time, however
  // slow the machine.
  const support::ManualMonotonicClock still;
  queries::SearchBounds bounds;
  bounds.clock = &still;
  for (const auto& c : cases) {
    auto page = store_->search_items_page(c.query, std::nullopt, std::nullopt, c.limit, bounds);
    ASSERT_TRUE(page.ok()) << page.error().full();
    std::vector<std::string> found;
    for (const auto& item : page->items) found.push_back(item.body);
    EXPECT_EQ(found, c.first) << c.query;
    EXPECT_EQ(page->cut, c.cut) << c.query;
  }
}

// The oldest of thousands of matches, edited just now, comes first: the
// newest are taken by update time, whether the candidates are ordered all
// together or the items are walked newest first.
TEST_F(Search, AnItemEditedJustNowComesFirstAmongThousandsOfMatches) {
  insert_items(
      2100, [](int n) { return fmt::format("meeting notes {:04}", n); },
      [](int n) { return fmt::format("2026-01-01T{:02}:{:02}:00+00:00", n / 60, n % 60); });
  auto edited = store_->update_item_body("item_0000", "meeting notes edited today zzedit");
  ASSERT_TRUE(edited.ok()) << edited.error().full();
  // Time plays no part here: on a clock that stands still a slow machine
  // cannot stop the search early.
  const support::ManualMonotonicClock still;
  queries::SearchBounds gathered;
  gathered.clock = &still;
  queries::SearchBounds walked = gathered;
  walked.gathered_match_limit = 500;
  for (const auto* bounds : {&gathered, &walked}) {
    for (const auto* query : {"meeting", "me", "meeting notes", "ee no"}) {
      SCOPED_TRACE(fmt::format("{} gathering up to {}", query, bounds->gathered_match_limit));
      auto page = store_->search_items_page(query, std::nullopt, std::nullopt, 100, *bounds);
      ASSERT_TRUE(page.ok()) << page.error().full();
      ASSERT_EQ(page->items.size(), 100u);
      EXPECT_NE(page->cut, SearchCut::stopped);
      EXPECT_EQ(page->items[0].body, "meeting notes edited today zzedit");
      EXPECT_EQ(page->items[1].body, "meeting notes 2099");
      EXPECT_EQ(page->items[99].body, "meeting notes 2001");
    }
  }
}

// Lowered bounds make six items behave as thousands do: past the ranking
// limit the most recently updated matches come first, by the candidates or
// by the walk; a term within the limit is ranked.
TEST_F(Search, LoweredBoundsTakeTheNewestOfAFewItemsAsOfMany) {
  // Updated in the reverse of the capture order.
  insert_items(
      6, [](int n) { return fmt::format("note {} milk{}", n, n == 1 ? " qzx" : ""); },
      [](int n) { return fmt::format("2026-01-01T00:0{}:00+00:00", 5 - n); });
  queries::SearchBounds walked;
  walked.ranked_match_limit = 4;
  walked.gathered_match_limit = 3;
  queries::SearchBounds gathered = walked;
  gathered.gathered_match_limit = 6;
  const std::vector<std::string> all{"note 0 milk", "note 1 milk qzx", "note 2 milk",
                                     "note 3 milk", "note 4 milk",     "note 5 milk"};
  struct Case {
    std::string query;
    std::size_t limit;
    SearchCut cut;
    std::vector<std::string> found;
  };
  const std::vector<Case> cases{
      {"milk", 0, SearchCut::none, all},
      {"milk", 2, SearchCut::unranked, {"note 0 milk", "note 1 milk qzx"}},
      {"mi", 2, SearchCut::none, {"note 0 milk", "note 1 milk qzx"}},
      {"mi no", 0, SearchCut::none, all},
      {"qzx", 0, SearchCut::none, {"note 1 milk qzx"}},
      {"milk qzx", 0, SearchCut::none, {"note 1 milk qzx"}},
  };
  for (const auto* bounds : {&walked, &gathered}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} limit {} gathering up to {}", c.query, c.limit, bounds->gathered_match_limit));
      auto page = store_->search_items_page(c.query, std::nullopt, std::nullopt, c.limit, *bounds);
      ASSERT_TRUE(page.ok()) << page.error().full();
      std::vector<std::string> found;
      for (const auto& item : page->items) found.push_back(item.body);
      EXPECT_EQ(found, c.found);
      EXPECT_EQ(page->cut, c.cut);
    }
  }
}

// A search out of time answers what it found and says it was stopped,
// never that its terms were too common.
TEST_F(Search, ASearchOutOfTimeSaysItWasStopped) {
  insert_items(
      2100, [](int n) { return fmt::format("note {:04} milk", n); }, [](int) { return "2026-01-01T00:00:00+00:00"; });
  queries::SearchBounds no_time;
  no_time.time_budget = std::chrono::milliseconds(0);
  for (const auto* query : {"mi", "milk", "k"}) {
    auto page = store_->search_items_page(query, std::nullopt, std::nullopt, 10, no_time);
    ASSERT_TRUE(page.ok()) << page.error().full();
    EXPECT_EQ(page->cut, SearchCut::stopped) << query;
    EXPECT_LE(page->items.size(), 10u) << query;
  }
}

// A clock that has moved on by a minute each time it is read.
class HurriedClock final : public support::MonotonicClock {
 public:
  support::MonotonicTime now() const override { return now_ += std::chrono::minutes(1); }

 private:
  mutable support::MonotonicTime now_{};
};

// The budget is measured on the bounds' clock: with the usual second of
// budget, a clock past it at its first look stops a search the real clock
// lets finish, and the search answers that it was stopped.
TEST_F(Search, TheTimeBudgetIsMeasuredOnTheBoundsClock) {
  insert_items(
      2100, [](int n) { return fmt::format("note {:04} milk", n); }, [](int) { return "2026-01-01T00:00:00+00:00"; });
  const HurriedClock hurried;
  queries::SearchBounds bounds;
  bounds.clock = &hurried;
  for (const auto* query : {"mi", "milk", "k"}) {
    auto page = store_->search_items_page(query, std::nullopt, std::nullopt, 10, bounds);
    ASSERT_TRUE(page.ok()) << page.error().full();
    EXPECT_EQ(page->cut, SearchCut::stopped) << query;
  }
}

// The matching rule, written out plainly: every term of three characters
// or more found in the body with each character lower-cased (Unicode), or,
// when any term is shorter, every term found with ASCII letters compared
// without case and every other character exactly.
class MatchingRule {
 public:
  static std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size();) {
      std::size_t n = 1;
      const auto b = static_cast<unsigned char>(text[i]);
      if (b >= 0xF0) {
        n = 4;
      } else if (b >= 0xE0) {
        n = 3;
      } else if (b >= 0xC0) {
        n = 2;
      }
      out.emplace_back(text.substr(i, n));
      i += n;
    }
    return out;
  }

  static bool matches(const std::string& body, const std::vector<std::string>& terms) {
    const bool long_terms =
        std::all_of(terms.begin(), terms.end(), [](const std::string& t) { return characters(t).size() >= 3; });
    auto fold = [&](const std::string& text) {
      if (!long_terms) return support::text::to_lower_ascii(text);
      std::string out;
      for (const auto& c : characters(text)) {
        // Lower-casing that changes a character's length ("\u0130" to "i\u0307") is not case folding.
        const std::string lower = support::text::to_lower_full(c);
        out += characters(lower).size() == 1 ? lower : c;
      }
      return out;
    };
    const std::string folded = fold(body);
    return std::all_of(terms.begin(), terms.end(),
                       [&](const std::string& t) { return folded.find(fold(t)) != std::string::npos; });
  }
};

// Every query of one to eight characters cut from a multilingual fixture
// (and its case variants, pairs of them, and the LIKE operators) finds
// exactly the items the rule above finds, however the search gets there:
// ranked over all matches, ordering every candidate of the index, or
// walking the items newest first; an unranked answer is newest first.
TEST_F(Search, EveryQueryFindsWhatTheMatchingRuleFinds) {
  const std::vector<std::string> fixture{
      "Meeting notes: budget 2026",
      "MEETING with the Board",
      "caf\u00e9 au lait",
      "CAF\u00c9 AU LAIT",
      "Cr\u00e8me br\u00fbl\u00e9e recipe",
      "Stra\u00dfe und STRASSE",
      "Gr\u00f6\u00dfe \u00c4\u00d6\u00dc \u00e4\u00f6\u00fc",
      "\u0141\u00f3d\u017a trip",
      "\u0391\u0398\u0397\u039d\u0391 \u0391\u03b8\u03ae\u03bd\u03b1",
      "\u03a3\u039f\u03a6\u0399\u0391 \u03c3\u03bf\u03c6\u03af\u03b1",
      "\u041c\u043e\u0441\u043a\u0432\u0430 \u041c\u041e\u0421\u041a\u0412\u0410",
      "\u4f1a\u8b70\u306e\u8b70\u4e8b\u9332",
      "\u8b70\u4e8b agenda",
      "\u9be8\u9bf1 old note",
      "\u4eca\u65e5\u306f\u96e8\u3067\u3059",
      "\u4e2d\u6587\u641c\u7d22\u6d4b\u8bd5",
      "\ud55c\uad6d\uc5b4 \uac80\uc0c9",
      "emoji \U0001f433 whale",
      "100% done_now",
      "back\\slash and \"quotes\"",
      "ab",
      "a",
      "X",
      "\u0130\u0131",
      "deleted caf\u00e9 note",
      "question about \u8b70\u4e8b?",
  };
  // Updated out of capture order, so newest first is not the rowid order.
  insert_items(
      static_cast<int>(fixture.size()), [&](int n) { return fixture[static_cast<std::size_t>(n)]; },
      [](int n) { return fmt::format("2026-01-01T00:{:02}:00+00:00", (n * 7) % 25); });
  exec(*raw_, "update items set status = 'deleted', deleted_at = 't' where id = 'item_0024'");
  exec(*raw_, "update items set queue_id = 'questions', kind = 'question' where id = 'item_0025'");

  std::vector<std::string> queries{"%", "_", "\\", "\"", "%%", "e_n", "0%", "\"\"", "k\\s", "zz", "\u00e9\u00e9"};
  for (const auto& body : fixture) {
    const auto chars = MatchingRule::characters(body);
    for (std::size_t length = 1; length <= 8; ++length) {
      for (std::size_t at = 0; at + length <= chars.size(); at += length) {
        std::string term;
        for (std::size_t i = at; i < at + length; ++i) term += chars[i];
        if (queries::split_search_terms(term).size() != 1) continue;
        queries.push_back(term);
        queries.push_back(support::text::to_lower_full(term));
        std::string upper = term;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        queries.push_back(upper);
      }
    }
  }
  const std::size_t singles = queries.size();
  for (std::size_t i = 0; i + 7 < singles; i += 7) queries.push_back(queries[i] + " " + queries[i + 5]);
  std::sort(queries.begin(), queries.end());
  queries.erase(std::unique(queries.begin(), queries.end()), queries.end());

  // The fixture's items, newest first, as the unranked answers order them.
  struct Row {
    std::string id, body, updated_at, sort_key;
    bool visible;
  };
  std::vector<Row> rows;
  {
    auto stmt = raw_->prepare("select id, body, updated_at, sort_key, status != 'deleted' from items");
    ASSERT_TRUE(stmt.ok());
    while (stmt->step().value()) {
      rows.push_back({stmt->text(0).value(), stmt->text(1).value(), stmt->text(2).value(), stmt->text(3).value(),
                      stmt->integer(4).value() != 0});
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.sort_key < b.sort_key;
  });

  queries::SearchBounds ranked;
  queries::SearchBounds gathered;
  gathered.ranked_match_limit = 0;
  queries::SearchBounds walked = gathered;
  walked.gathered_match_limit = 0;
  queries::SearchBounds mixed = gathered;
  mixed.gathered_match_limit = 2;
  std::size_t found_some = 0;
  for (const auto& query : queries) {
    const auto terms = queries::distinct_search_terms(queries::split_search_terms(query));
    std::vector<std::string> expected;
    for (const auto& row : rows) {
      if (row.visible && MatchingRule::matches(row.body, terms)) expected.push_back(row.id);
    }
    if (!expected.empty()) ++found_some;
    for (const auto* bounds : {&ranked, &gathered, &walked, &mixed}) {
      SCOPED_TRACE(fmt::format("query \"{}\", ranking up to {}, gathering up to {}", query, bounds->ranked_match_limit,
                               bounds->gathered_match_limit));
      auto page = store_->search_items_page(query, std::nullopt, std::nullopt, 100, *bounds);
      ASSERT_TRUE(page.ok()) << page.error().full();
      std::vector<std::string> found;
      for (const auto& item : page->items) found.push_back(item.id);
      if (bounds == &ranked && queries::terms_fit_full_text(terms)) {
        std::sort(found.begin(), found.end());
        auto sorted = expected;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(found, sorted);
      } else {
        EXPECT_EQ(found, expected);
      }
      EXPECT_EQ(page->cut, SearchCut::none);
    }
  }
  EXPECT_GT(queries.size(), 600u);
  EXPECT_GT(found_some, queries.size() / 2) << "most queries find something";
}

// A common term's page is the newest of all its matches however far its
// match set must be read: in capture order with ties across the page's end,
// scrambled so that the newest items are anywhere in the index, with the
// Trash and the Questions among them, in a large and a small Space, through
// the index's terms or by the LIKE rule beside a longer term read as needed.
TEST_F(Search, ACommonTermAnswersTheNewestOfAllItsMatchesWhereverTheyLie) {
  exec(*raw_,
       "insert into spaces (id, name, normalized_name, space_type_id, status, is_system, created_at, updated_at) "
       "values ('space_large', 'Large', 'large', 'space_type_other', 'active', 0, 'x', 'x'), "
       "('space_few', 'Few', 'few', 'space_type_other', 'active', 0, 'x', 'x')");
  constexpr int kItems = 3000;
  struct Order {
    std::string name;
    std::function<int(int)> minute;
  };
  const std::vector<Order> orders{
      {"capture order, pairs tied", [](int n) { return n / 2; }},
      {"scrambled", [](int n) { return (n * 7919) % kItems; }},
  };
  queries::SearchBounds gathered;
  gathered.clock = &still_;
  queries::SearchBounds narrow = gathered;
  narrow.gathered_match_limit = 100;
  const std::vector<std::string> queries{"milk", "note milk", "milk 7", "milk 77", "7 note", "mi", "milk 299"};
  const std::vector<std::optional<std::string>> spaces{std::nullopt, "space_large", "space_few"};
  for (const auto& order : orders) {
    exec(*raw_, "delete from items");
    insert_items(
        kItems, [](int n) { return fmt::format("note {} milk", n); },
        [&](int n) {
          return fmt::format("2026-01-01T{:02}:{:02}:00+00:00", order.minute(n) / 60, order.minute(n) % 60);
        });
    exec(*raw_, "update items set status = 'deleted', deleted_at = 't' where rowid % 11 = 0");
    exec(*raw_, "update items set queue_id = 'questions', kind = 'question' where rowid % 13 = 0");
    exec(*raw_, "update items set space_id = 'space_large' where rowid % 3 = 0");
    exec(*raw_, "update items set space_id = 'space_few' where rowid in (5, 1500, 2990)");
    struct Row {
      std::string id, body, space, updated_at, sort_key;
      bool visible;
    };
    std::vector<Row> rows;
    {
      auto stmt = raw_->prepare("select id, body, space_id, updated_at, sort_key, status != 'deleted' from items");
      ASSERT_TRUE(stmt.ok());
      while (stmt->step().value()) {
        rows.push_back({stmt->text(0).value(), stmt->text(1).value(), stmt->text(2).value(), stmt->text(3).value(),
                        stmt->text(4).value(), stmt->integer(5).value() != 0});
      }
    }
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      return a.updated_at != b.updated_at ? a.updated_at > b.updated_at : a.sort_key < b.sort_key;
    });
    for (const auto& query : queries) {
      const auto terms = queries::distinct_search_terms(queries::split_search_terms(query));
      for (const auto& space : spaces) {
        std::vector<std::string> expected;
        for (const auto& row : rows) {
          if (row.visible && (!space || row.space == *space) && MatchingRule::matches(row.body, terms)) {
            expected.push_back(row.id);
          }
        }
        const bool more = expected.size() > 50;
        if (more) expected.resize(50);
        for (const auto* bounds : {&gathered, &narrow}) {
          SCOPED_TRACE(fmt::format("{}: \"{}\" in {}, gathering up to {}", order.name, query, space.value_or("all"),
                                   bounds->gathered_match_limit));
          auto page = store_->search_items_page(query, space, std::nullopt, 50, *bounds);
          ASSERT_TRUE(page.ok()) << page.error().full();
          std::vector<std::string> found;
          for (const auto& item : page->items) found.push_back(item.id);
          EXPECT_EQ(found, expected);
          const bool indexed = queries::terms_fit_full_text(terms);
          EXPECT_EQ(page->cut, more && indexed ? SearchCut::unranked : SearchCut::none);
        }
      }
    }
  }
}

// An index lost with its triggers (while its "ready" flag stayed) is made
// again and filled at the next opening: searches find older items, and
// editing or deleting them keeps the index whole.
TEST_F(Search, ALostIndexIsRebuiltWhenTheStoreOpens) {
  const auto older = capture("older milk note");
  capture("newer tea note");
  store_.reset();
  exec(*raw_, "drop trigger items_fts_ai; drop trigger items_fts_ad; drop trigger items_fts_au; drop table items_fts");
  ASSERT_EQ(scalar(*raw_, "select value from sync_state where key = 'items_fts_trigram_v1'"), "ready");

  auto reopened = QuenvaleStore::open_at(db());
  ASSERT_TRUE(reopened.ok()) << reopened.error().full();
  store_ = std::move(reopened).value();
  EXPECT_EQ(bodies("milk"), Terms{"older milk note"});
  auto edited = store_->update_item_body(older, "older coffee note");
  ASSERT_TRUE(edited.ok()) << edited.error().full();
  EXPECT_EQ(bodies("milk"), Terms{});
  EXPECT_EQ(bodies("coffee"), Terms{"older coffee note"});
  ASSERT_TRUE(store_->delete_item(older).ok());
  EXPECT_EQ(bodies("note"), Terms{"newer tea note"});
  // An import replaces every row, and with them every entry of the index.
  auto listed = store_->list_items("inbox", std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().full();
  BackupArchiveData data;
  data.items = *listed;
  for (auto& item : data.items) item.body = "imported " + item.body;
  auto imported = store_->replace_with_backup_data(data);
  ASSERT_TRUE(imported.ok()) << imported.error().full();
  EXPECT_EQ(bodies("imported"), Terms{"imported newer tea note"});
  EXPECT_EQ(bodies("coffee"), Terms{});
  exec(*raw_, "insert into items_fts(items_fts) values('integrity-check')");
  EXPECT_EQ(scalar(*raw_, "pragma integrity_check"), "ok");
}

// An import fills the index once, after its rows: afterwards every capture,
// edit and delete reaches the index again, and an import refused half-way
// leaves the index, its triggers and the old rows as they were.
TEST_F(Search, AnImportLeavesTheIndexWholeAndFollowingLaterWrites) {
  capture("kept milk note");
  auto listed = store_->list_items("inbox", std::nullopt);
  ASSERT_TRUE(listed.ok()) << listed.error().full();
  const std::string triggers = "select count(*) from sqlite_master where type = 'trigger' and name like 'items_fts_%'";

  BackupArchiveData refused;
  refused.items = *listed;
  refused.items.front().body = "refused tea note";
  const auto failed = store_->replace_with_backup_data(refused, [&](const BackupItemVisitor& visit) -> Status {
    QV_CHECK(visit(ConsumableItem(refused.items.front())));
    return support::make_error("the archive ended early");
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(scalar(*raw_, triggers), "3");
  EXPECT_EQ(bodies("milk"), Terms{"kept milk note"});
  EXPECT_EQ(bodies("tea"), Terms{});

  BackupArchiveData data;
  data.items = *listed;
  data.items.front().body = "imported coffee note";
  auto imported = store_->replace_with_backup_data(data);
  ASSERT_TRUE(imported.ok()) << imported.error().full();
  EXPECT_EQ(scalar(*raw_, triggers), "3");
  EXPECT_EQ(bodies("coffee"), Terms{"imported coffee note"});
  EXPECT_EQ(bodies("milk"), Terms{});
  const auto later = capture("later cocoa note");
  EXPECT_EQ(bodies("cocoa"), Terms{"later cocoa note"});
  ASSERT_TRUE(store_->update_item_body(data.items.front().id, "imported juice note").ok());
  EXPECT_EQ(bodies("coffee"), Terms{});
  EXPECT_EQ(bodies("juice"), Terms{"imported juice note"});
  ASSERT_TRUE(store_->delete_item(later).ok());
  EXPECT_EQ(bodies("note"), Terms{"imported juice note"});
  exec(*raw_, "insert into items_fts(items_fts) values('integrity-check')");
}

// A damaged or emptied index, or one that lost its terms' entries, is found
// by the next opening, one that lacks a few rows or holds a page of zeros by
// the program's background check after it, and any of them by the next write
// into it that fails; it is rebuilt and the rebuild logged; captures and edits keep
// working and search finds every item again.
TEST_F(Search, ADamagedIndexIsRebuiltAtOpeningOrWhenAWriteFails) {
  const auto log_file = log_to_file();
  enum class Found { at_opening, after_opening, while_open };
  struct Case {
    std::string label;
    std::string damage;
    Found found;
    std::string logged;
  };
  const std::vector<Case> cases{
      {"pages lost, at opening", "delete from items_fts_data where id > 10", Found::at_opening, "lacks"},
      {"emptied, at opening", "insert into items_fts(items_fts) values('delete-all')", Found::at_opening,
       "it holds 0 of the"},
      {"rows lost, after opening",
       "insert into items_fts(items_fts, rowid, body) select 'delete', rowid, body from items limit 5",
       Found::after_opening, "it holds 41 of the 46 items"},
      {"segment page zeroed, after opening",
       "update items_fts_data set block = zeroblob(length(block)) where id = (select max(id) from items_fts_data)",
       Found::after_opening, "FTS5 integrity-check"},
      {"term entries lost, at opening", "delete from items_fts_idx", Found::at_opening, "has none of its term entries"},
      {"pages lost, while open", "delete from items_fts_data where id > 10", Found::while_open, "a write failed"},
  };
  for (int i = 0; i < 30; ++i) capture(fmt::format("milk note {:02}", i));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    exec(*raw_, c.damage);
    if (c.found != Found::while_open) {
      store_.reset();
      auto reopened = QuenvaleStore::open_at(db());
      ASSERT_TRUE(reopened.ok()) << reopened.error().full();
      store_ = std::move(reopened).value();
    }
    if (c.found == Found::after_opening) {
      if (c.damage.starts_with("insert")) {
        EXPECT_EQ(bodies("milk", std::nullopt, std::nullopt, 100).size(), 30 + 8 * i - 5) << "found at opening";
      } else {
        EXPECT_FALSE(scalar(*raw_, "select count(*) from items_fts_idx") != "0" &&
                     scalar(*raw_, "select count(*) from items_fts_data where block = zeroblob(length(block))") == "0")
            << "found at opening";
      }
      store_->start_background_housekeeping();
      ASSERT_TRUE(store_->wait_for_background_housekeeping().ok());
    }
    // Enough writes for FTS5 to merge segments, which reads the lost pages.
    for (int n = 0; n < 8; ++n) {
      const auto added = store_->capture_item_with_assets("milk note new", std::nullopt, std::nullopt, "test", {});
      ASSERT_TRUE(added.ok()) << added.error().full();
      auto edited = store_->update_item_body(added->id, fmt::format("milk note {} {}", c.label, n));
      ASSERT_TRUE(edited.ok()) << edited.error().full();
    }
    EXPECT_EQ(bodies("milk", std::nullopt, std::nullopt, 100).size(), 30 + 8 * (i + 1));
    exec(*raw_, "insert into items_fts(items_fts) values('integrity-check')");
    support::log::flush();
    const auto log = testing::file_bytes(log_file);
    EXPECT_NE(log.find("search index was damaged ("), std::string::npos) << log;
    EXPECT_NE(log.find(c.logged), std::string::npos) << log;
  }
  support::log::configure(support::log::Config{});
}

// A segment's term entries are how a search finds its terms: an index whose
// entries are gone answers nothing while FTS5's own checks pass. Found at
// opening on a real index, optimised into one segment or in the many
// segments captures leave, and rebuilt.
TEST_F(Search, AnIndexWhoseTermEntriesAreGoneIsRebuiltAtOpening) {
  const auto log_file = log_to_file();
  struct Case {
    std::string label;
    int items;
    bool optimised;
  };
  const std::vector<Case> cases{{"one segment", 3000, true}, {"as captured", 600, false}};
  int total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (int i = 0; i < c.items; ++i) capture(fmt::format("a pelican, {} {}", c.label, i));
    total += c.items;
    if (c.optimised) exec(*raw_, "insert into items_fts(items_fts) values('optimize')");
    ASSERT_NE(scalar(*raw_, "select count(*) from items_fts_data"), "0");
    store_.reset();
    exec(*raw_, "delete from items_fts_idx");
    auto reopened = QuenvaleStore::open_at(db());
    ASSERT_TRUE(reopened.ok()) << reopened.error().full();
    store_ = std::move(reopened).value();
    EXPECT_EQ(scalar(*raw_, "select count(*) from items_fts where items_fts match 'pelican'"), std::to_string(total));
    EXPECT_EQ(bodies("pelican", std::nullopt, std::nullopt, 100).size(), 100u);
    store_->start_background_housekeeping();
    ASSERT_TRUE(store_->wait_for_background_housekeeping().ok());
    support::log::flush();
    const auto log = testing::file_bytes(log_file);
    EXPECT_NE(log.find("has none of its term entries); rebuilt from the items"), std::string::npos) << log;
    std::filesystem::resize_file(log_file, 0);
  }
  exec(*raw_, "insert into items_fts(items_fts) values('integrity-check')");
  support::log::configure(support::log::Config{});
}

// The levels of the search index's structure record (rowid 10 of
// items_fts_data, read as hex): how many of each level's first segments an
// unfinished merge reads, and each segment's id, first and last page and
// where its page numbers sit in the record.
struct IndexSegment {
  std::uint64_t id = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::size_t pages_at = 0;
};
struct IndexLevel {
  std::uint64_t merging = 0;
  std::vector<IndexSegment> segments;
};

std::vector<IndexLevel> index_levels_of(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  std::size_t at = 4;  // the cookie
  auto next = [&] {
    std::uint64_t value = 0;
    for (int k = 0; k < 9 && at < bytes.size(); ++k) {
      const std::uint8_t b = bytes[at++];
      if (k == 8) return (value << 8) | b;
      value = (value << 7) | (b & 0x7f);
      if ((b & 0x80) == 0) break;
    }
    return value;
  };
  std::vector<IndexLevel> levels(next());
  next();  // segments
  next();  // writes
  for (auto& level : levels) {
    level.merging = next();
    level.segments.resize(next());
    for (auto& segment : level.segments) {
      segment.id = next();
      segment.pages_at = at;
      segment.first = next();
      segment.last = next();
    }
  }
  return levels;
}

// An incremental merge that has read one of its inputs to the end while
// another still holds terms leaves that input listed with no pages, and
// FTS5 reads the index whole; searches, the opening's check and the
// background checks take it as it is. A segment outside a merge that lists
// no pages has lost its terms: that is found and the index rebuilt.
TEST_F(Search, AnIndexHalfWayThroughAMergeIsNotTakenForDamaged) {
  const auto log_file = log_to_file();
  // Merges only when asked, of two segments, in small pages: one capture's
  // terms all sort before the other's, so a merge of a page's worth reads
  // the first to its end and stops inside the second.
  for (const auto* setting : {"'automerge', 0", "'usermerge', 2", "'pgsz', 64"}) {
    exec(*raw_, fmt::format("insert into items_fts(items_fts, rank) values({})", setting));
  }
  capture("aaaa");
  std::string word;
  for (int i = 0; i < 200; ++i) word += {'z', char('b' + i / 24 % 24), char('b' + i % 24)};
  capture(word);
  exec(*raw_, "insert into items_fts(items_fts, rank) values('merge', 1)");
  const std::string structure = "select hex(block) from items_fts_data where id = 10";
  const auto merging = scalar(*raw_, structure);
  const auto levels = index_levels_of(merging);
  auto emptied = [](const IndexSegment& segment) { return segment.first == 0 && segment.last == 0; };
  ASSERT_TRUE(std::any_of(levels.begin(), levels.end(), [&](const IndexLevel& level) {
    return level.merging > 0 && std::any_of(level.segments.begin(), level.segments.end(), emptied);
  })) << merging;
  exec(*raw_, "insert into items_fts(items_fts) values('integrity-check')");

  auto reopen = [&] {
    store_.reset();
    auto reopened = QuenvaleStore::open_at(db());
    ASSERT_TRUE(reopened.ok()) << reopened.error().full();
    store_ = std::move(reopened).value();
  };
  reopen();
  EXPECT_EQ(scalar(*raw_, structure), merging) << "rebuilt at opening";
  store_->start_background_housekeeping();
  ASSERT_TRUE(store_->wait_for_background_housekeeping().ok());
  EXPECT_EQ(scalar(*raw_, structure), merging) << "rebuilt by the background checks";
  EXPECT_EQ(bodies("aaa"), Terms{"aaaa"});
  EXPECT_EQ(bodies(word.substr(0, 3)), Terms{word});
  support::log::flush();
  EXPECT_EQ(testing::file_bytes(log_file).find("search index was damaged"), std::string::npos)
      << testing::file_bytes(log_file);

  // The merge's output, a level down, now holds the first capture's terms.
  store_.reset();
  const auto output = std::find_if(levels.begin(), levels.end(), [&](const IndexLevel& level) {
    return level.merging == 0 && !level.segments.empty() && !emptied(level.segments.back());
  });
  ASSERT_NE(output, levels.end()) << merging;
  const auto& lost = output->segments.back();
  ASSERT_TRUE(lost.first < 0x80 && lost.last < 0x80) << merging;
  exec(*raw_, fmt::format("update items_fts_data set block = substr(block, 1, {0}) || x'0000' || "
                          "substr(block, {0} + 3) where id = 10",
                          lost.pages_at));
  {
    // FTS5 keeps a connection's own reading of the record across its own writes.
    auto fresh = testing::open_raw(db());
    ASSERT_EQ(scalar(fresh, "select count(*) from items_fts where items_fts match 'aaa'"), "0");
  }
  reopen();
  EXPECT_EQ(bodies("aaa"), Terms{"aaaa"});
  support::log::flush();
  const auto log = testing::file_bytes(log_file);
  EXPECT_NE(log.find(fmt::format("segment {} lacks its first or last page); rebuilt from the items", lost.id)),
            std::string::npos)
      << log;
  exec(*raw_, "insert into items_fts(items_fts) values('integrity-check')");
  support::log::configure(support::log::Config{});
}

// A query's length bounds its cost; within the bound, many terms of any
// length run (the scan and the index each get one condition per distinct term).
TEST_F(Search, QueriesAreBoundedInLengthAndMayHoldManyTerms) {
  auto words = [](std::size_t count, const std::string& prefix) {
    std::string out;
    for (std::size_t n = 0; n < count; ++n)
      out += fmt::format("{}{}{} ", prefix, char('a' + n / 26 % 26), char('a' + n % 26));
    return out;
  };
  const std::string two_letter_words = words(160, "");     // 480 characters, the scan
  const std::string three_letter_words = words(120, "q");  // 480 characters, the index
  capture(two_letter_words);
  capture(three_letter_words);
  capture("x");
  EXPECT_EQ(bodies(two_letter_words).size(), 1u);
  EXPECT_EQ(bodies(three_letter_words).size(), 1u);
  EXPECT_EQ(bodies(std::string(250, 'x') + " " + std::string(249, 'x')), Terms{}) << "500 characters";
  // 500 characters counted as characters, not bytes: 250 distinct one-character terms.
  std::string wide;
  for (char32_t c = 0x4e00; c < 0x4e00 + 250; ++c) {
    wide += static_cast<char>(0xe0 | (c >> 12));
    wide += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
    wide += static_cast<char>(0x80 | (c & 0x3f));
    wide += ' ';
  }
  capture(wide);
  EXPECT_EQ(bodies(wide).size(), 1u);

  for (const std::string& query : {std::string(501, 'x'), std::string(10'000'000, 'x'), wide + "\u00e4"}) {
    auto found = store_->search_items(query, std::nullopt, std::nullopt, 0);
    ASSERT_FALSE(found.ok()) << query.size();
    EXPECT_EQ(found.error().outermost(), "search query is too long: at most 500 characters");
  }
}

// A clock that moves on a millisecond each time it is read: the deadline
// asks it every thousand SQLite steps, so a budget in milliseconds becomes
// a budget of work, the same on any machine.
class StepClock final : public support::MonotonicClock {
 public:
  support::MonotonicTime now() const override { return now_ += std::chrono::milliseconds(1); }

 private:
  mutable support::MonotonicTime now_{};
};

// Terms whose matches the store gathers in a few steps wherever they lie:
// a word held by the oldest items only, one mostly in the Trash, a
// character a long note holds hundreds of times, a common term in a small
// Space, and a word held by every item, alone or beside another. Lowered bounds make 20,000 items behave as a large
// store does: every term is past the ranking limit and the common ones past the gathering limit, so a search that
// walked the items newest first would spend its whole budget and answer that it was stopped.
TEST_F(Search, MatchesThatAreOldTrashedRepeatedOrInASmallSpaceAreFoundWithinABudgetOfWork) {
  exec(*raw_,
       "insert into spaces (id, name, normalized_name, space_type_id, status, is_system, created_at, updated_at) "
       "values ('space_small', 'Small', 'small', 'space_type_other', 'active', 0, 'x', 'x')");
  exec(*raw_,
       "with recursive n(x) as (select 0 union all select x + 1 from n where x < 19999) "
       "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, created_at, "
       "updated_at, deleted_at) select printf('item_%05d', x), 'meeting notes ' || x || "
       "case when x < 30 then ' zqold' when x < 51 or x in (5000, 7000, 9000) then ' zqtrash' else '' end || "
       "case when x = 100 then ' ' || replace(printf('%500s', ''), ' ', '\u9be8') when x in (200, 300) then ' \u9be8' "
       "else '' end, 'plain', case when x >= 30 and x < 51 then 'deleted' else 'inbox' end, 'plain', 'inbox', "
       "case when x between 60 and 64 then 'space_small' else 'space_general' end, printf('k%05d', x), 't', 't', "
       "printf('2026-01-01T00:00:00.%05d', x), case when x >= 30 and x < 51 then 't' end from n");
  const StepClock steps;
  queries::SearchBounds bounds;
  bounds.clock = &steps;
  bounds.ranked_match_limit = 4;
  bounds.gathered_match_limit = 20;
  auto numbers = [](std::initializer_list<int> list) {
    std::vector<std::string> out;
    for (const int n : list) out.push_back(fmt::format("item_{:05}", n));
    return out;
  };
  std::vector<std::string> oldest;
  for (int n = 29; n >= 0; --n) oldest.push_back(fmt::format("item_{:05}", n));
  std::vector<std::string> newest;
  for (int n = 19999; n > 19949; --n) newest.push_back(fmt::format("item_{:05}", n));
  struct Case {
    std::string query;
    std::optional<std::string> space;
    std::vector<std::string> ids;  // newest first
    SearchCut cut = SearchCut::none;
    // The work the search may do: the words held by every item get less
    // than reading all their matches takes.
    std::chrono::milliseconds budget{100};
  };
  const std::vector<Case> cases{
      {"zqold", std::nullopt, oldest},
      {"zqtrash", std::nullopt, numbers({9000, 7000, 5000})},
      {"\u9be8", std::nullopt, numbers({300, 200, 100})},
      {"me", "space_small", numbers({64, 63, 62, 61, 60})},
      {"meeting", "space_small", numbers({64, 63, 62, 61, 60})},
      {"meeting", std::nullopt, newest, SearchCut::unranked, std::chrono::milliseconds(20)},
      {"notes meeting", std::nullopt, newest, SearchCut::unranked, std::chrono::milliseconds(20)},
      {"meeting 9", std::nullopt, newest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    bounds.time_budget = c.budget;
    auto page = store_->search_items_page(c.query, c.space, std::nullopt, 50, bounds);
    ASSERT_TRUE(page.ok()) << page.error().full();
    EXPECT_EQ(page->cut, c.cut);
    std::vector<std::string> ids;
    for (const auto& item : page->items) ids.push_back(item.id);
    EXPECT_EQ(ids, c.ids);
  }
}

// A word none of the items holds answers nothing, also when each of its
// trigrams is in thousands of items.
TEST_F(Search, AnAbsentWordOfCommonTrigramsFindsNothing) {
  insert_items(
      2100, [](int n) { return fmt::format("{} {}", n % 2 == 0 ? "coffee" : "meeting", n); },
      [](int n) { return fmt::format("2026-01-01T00:00:00.{:04}", n); });
  for (const auto* query : {"coffeeting", "coffee coffeeting", "coffeeting me"}) {
    auto page = store_->search_items_page(query, std::nullopt, std::nullopt, 10);
    ASSERT_TRUE(page.ok()) << page.error().full();
    EXPECT_TRUE(page->items.empty()) << query;
    EXPECT_EQ(page->cut, SearchCut::none) << query;
  }
}

// Holds a search on its look at the clock numbered `hold_at` (the first
// when the deadline is set, later ones from inside the search's statements
// and walks; the search's connection then in a read) until released, or for
// ten seconds at most.
class GateClock final : public support::MonotonicClock {
 public:
  explicit GateClock(int hold_at = 1) : hold_at_(hold_at) {}
  support::MonotonicTime now() const override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!entered_ && ++looks_ == hold_at_) {
      entered_ = true;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
      held_ = !released_;
    }
    return {};
  }
  void wait_entered() const {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  // True while the search still waits here.
  bool release() const {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool waiting = entered_ && !released_ && !held_;
    released_ = true;
    changed_.notify_all();
    return waiting;
  }

 private:
  const int hold_at_;
  mutable int looks_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable bool entered_ = false;
  mutable bool released_ = false;
  mutable bool held_ = false;
};

// A list, a page, the counts and the next item are answered while a search
// is in the middle of its read: a search never holds up the workbench.
TEST_F(Search, ListsAreAnsweredWhileASearchReads) {
  capture("buy milk");
  capture("milk shake");
  const GateClock gate;
  queries::SearchBounds bounds;
  bounds.clock = &gate;
  std::thread search([&] {
    auto page = store_->search_items_page("milk", std::nullopt, std::nullopt, 10, bounds);
    EXPECT_TRUE(page.ok()) << page.error().full();
    if (page.ok()) {
      EXPECT_EQ(page->items.size(), 2u);
    }
  });
  gate.wait_entered();
  auto list = store_->list_items_page("inbox", std::nullopt, std::nullopt, 10, std::nullopt);
  auto counts = store_->count_items(std::nullopt, std::nullopt);
  auto next = store_->get_next_item(QueueId::inbox, std::nullopt, std::nullopt);
  const bool search_still_reading = gate.release();
  search.join();
  ASSERT_TRUE(list.ok()) << list.error().full();
  EXPECT_EQ(list->items.size(), 2u);
  ASSERT_TRUE(counts.ok()) << counts.error().full();
  EXPECT_EQ(counts->inbox, 2);
  ASSERT_TRUE(next.ok()) << next.error().full();
  EXPECT_TRUE(next->has_value());
  EXPECT_TRUE(search_still_reading) << "the reads waited for the search";
}

// A search that starts stops the one under way at its next check, as if
// its budget ran out: the older answers what it found so far, cut as
// stopped, and the newer, which waited for the connection, answers whole.
// Each way a search takes is held inside its work: the index's match set,
// the short term's gathered candidates, the walk newest first, and a term
// ranked over all its matches; none answers an error about time.
TEST_F(Search, ANewerSearchStopsTheOneUnderWay) {
  insert_items(
      2100, [](int n) { return fmt::format("note {:04} milk{}", n, n % 100 == 0 ? " zq" : ""); },
      [](int n) { return fmt::format("2026-01-01T00:00:00.{:04}", n); });
  struct Case {
    std::string query;
    std::size_t gathered_match_limit;
    std::int64_t ranked_match_limit;
  };
  // 21 items hold "zq": past a gathering limit of 20, they are walked to.
  // Under a ranking limit past its 2,100 matches, "milk" is ranked.
  const std::vector<Case> cases{
      {"milk", 20000, 2000}, {"mi", 20000, 2000}, {"zq", 20, 2000}, {"milk", 20000, 1'000'000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} gathering {} ranking {}", c.query, c.gathered_match_limit, c.ranked_match_limit));
    queries::SearchBounds alone;
    alone.clock = &still_;
    alone.gathered_match_limit = c.gathered_match_limit;
    alone.ranked_match_limit = c.ranked_match_limit;
    auto whole = store_->search_items_page(c.query, std::nullopt, std::nullopt, 50, alone);
    ASSERT_TRUE(whole.ok()) << whole.error().full();
    ASSERT_FALSE(whole->items.empty());
    ASSERT_NE(whole->cut, SearchCut::stopped);

    // The first look sets the deadline; the second is inside the work.
    const GateClock gate(2);
    queries::SearchBounds held = alone;
    held.clock = &gate;
    Result<SearchPage> older = Error("not answered");
    std::thread first([&] { older = store_->search_items_page(c.query, std::nullopt, std::nullopt, 50, held); });
    gate.wait_entered();
    queries::SearchBounds newer_bounds = alone;
    bool held_until_superseded = false;
    newer_bounds.after_superseding = [&] { held_until_superseded = gate.release(); };
    auto newer = store_->search_items_page(c.query, std::nullopt, std::nullopt, 50, newer_bounds);
    first.join();
    EXPECT_TRUE(held_until_superseded);
    ASSERT_TRUE(older.ok()) << older.error().full();
    EXPECT_EQ(older->cut, SearchCut::stopped);
    EXPECT_LT(older->items.size(), whole->items.size());
    ASSERT_TRUE(newer.ok()) << newer.error().full();
    EXPECT_EQ(newer->cut, whole->cut);
    std::vector<std::string> newer_ids;
    std::vector<std::string> whole_ids;
    for (const auto& item : newer->items) newer_ids.push_back(item.id);
    for (const auto& item : whole->items) whole_ids.push_back(item.id);
    EXPECT_EQ(newer_ids, whole_ids);
  }
}

}  // namespace
}  // namespace quenvale::core
