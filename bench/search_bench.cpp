// Search at a million items with the store's real time budget: corpus-like
// queries and the worst cases a long-used store holds, each beside bare
// SQLite running the plain statement on the same file (terms of three
// characters or more: FTS5 ranked by bm25; shorter ones: LIKE newest first).
// Prints, per query, the first page's median time, the ratio to the bare
// statement, the items found by both and whether the answer is complete
// (not stopped by the budget); then the first Inbox page asked while a
// search runs, beside the same page alone.
//
// The bodies are strings of the installed gettext catalogues (the English
// originals and 15 translations, CJK included; synthetic words when there
// are none), with a few planted words:
//   "zqold"    the 20,500 oldest items;
//   "zqtrash"  21,000 items in the Trash and 5 live ones;
//   "鯨"       10 items, 3 of them long notes holding it 15,000 times;
//   "xq"       3 items, one holding it 50,000 times;
//   "qzx"      10 items; "coffee" and "meeting" in a quarter of the items;
//   a Space of 5 old items ("Small"), each holding "me".
// A second store of the same size holds what the workbench's benchmark
// types into: "Capture number <n> with a little text", so every item holds
// "number" and the digits name a few items or many ("number 500000",
// "number 50"), and one word alone is in every item.
// QUENVALE_BENCH_SEARCH_ITEMS sets the size (1,000,000), QUENVALE_BENCH_RUNS
// the runs of each query (5), QUENVALE_BENCH_SEARCH_STORES which stores run
// ("corpus,numbered"), and QUENVALE_BENCH_FIXTURE=<folder> keeps the built
// stores there and takes them again on the next run of the same size.

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/queries.hpp"
#include "core/store.hpp"
#include "support/ids.hpp"
#include "support/text.hpp"

#include "bare_sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using quenvale::core::QuenvaleStore;
using quenvale::core::SearchCut;
using quenvale::core::StoreHandle;
namespace queries = quenvale::core::queries;
using Clock = std::chrono::steady_clock;

constexpr int kOldItems = 20'500;
constexpr int kTrashItems = 21'000;
constexpr int kSpaces = 20;
constexpr int kWhaleRepeats = 15'000;
constexpr int kXqRepeats = 50'000;
constexpr std::int64_t kBaseTime = 1'767'225'600;  // 2026-01-01

using quenvale::bench::bare_sqlite::Db;
using quenvale::bench::bare_sqlite::die;
using quenvale::bench::bare_sqlite::Stmt;

int env_int(const char* name, int fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return fallback;
  return std::max(1, static_cast<int>(std::strtol(value, nullptr, 10)));
}

// ---- The corpus ---------------------------------------------------------------

std::uint32_t read_u32(const std::string& data, std::size_t at, bool swap) {
  if (at + 4 > data.size()) return 0;
  std::uint32_t v = 0;
  std::memcpy(&v, data.data() + at, 4);
  return swap ? __builtin_bswap32(v) : v;
}

// The strings of one compiled catalogue: its originals or its translations,
// each plural form on its own, the header left out.
void read_catalogue(const fs::path& path, bool originals, std::set<std::string>& out, std::size_t want) {
  std::ifstream file(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (data.size() < 28) return;
  const std::uint32_t magic = read_u32(data, 0, false);
  const bool swap = magic == 0xde120495U;
  if (!swap && magic != 0x950412deU) return;
  const std::uint32_t count = read_u32(data, 8, swap);
  const std::uint32_t table = read_u32(data, originals ? 12 : 16, swap);
  for (std::uint32_t i = 0; i < count && out.size() < want; ++i) {
    const std::uint32_t length = read_u32(data, table + 8 * i, swap);
    const std::uint32_t offset = read_u32(data, table + 8 * i + 4, swap);
    if (length == 0 || std::size_t{offset} + length > data.size()) continue;
    const std::string text = data.substr(offset, length);
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\0', start);
      if (end == std::string::npos) end = text.size();
      std::string part = text.substr(start, end - start);
      if (!part.empty() && part.size() < 2000 && quenvale::support::text::is_valid_utf8(part)) {
        out.insert(std::move(part));
      }
      start = end + 1;
    }
  }
}

std::vector<std::string> load_corpus() {
  const std::vector<std::string> languages{"ja", "zh_CN", "ko",    "ru", "uk", "el", "fr", "de",
                                           "es", "it",    "pt_BR", "pl", "cs", "sv", "tr"};
  constexpr std::size_t kPerLanguage = 3750;
  std::vector<std::string> corpus;
  auto catalogues = [](const std::string& language) {
    std::vector<fs::path> files;
    std::error_code ec;
    const fs::path folder = fs::path("/usr/share/locale") / language / "LC_MESSAGES";
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (entry.path().extension() == ".mo") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  };
  auto add_language = [&](const std::string& language, bool originals) {
    std::set<std::string> strings;
    for (const auto& file : catalogues(language)) {
      read_catalogue(file, originals, strings, kPerLanguage);
      if (strings.size() >= kPerLanguage) break;
    }
    corpus.insert(corpus.end(), strings.begin(), strings.end());
  };
  add_language("fr", true);  // the English originals
  for (const auto& language : languages) add_language(language, false);
  if (corpus.size() < 1000) {
    const std::vector<std::string> words{"note", "call",  "plan",  "trip",   "book",   "read",   "code",   "test",
                                         "idea", "draft", "email", "budget", "garden", "friend", "flight", "report"};
    for (std::size_t i = 0; i < 5000; ++i) {
      corpus.push_back(fmt::format("{} {} {}", words[i % words.size()], words[(i * 7 + 3) % words.size()],
                                   words[(i * 13 + 5) % words.size()]));
    }
  }
  return corpus;
}

// ---- The store ---------------------------------------------------------------------

std::string at_text(std::int64_t seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::array<char, 40> buffer{};
  std::strftime(buffer.data(), buffer.size(), "%Y-%m-%dT%H:%M:%S.000+00:00", &tm);
  return buffer.data();
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

struct Planted {
  std::set<int> whale_long{1000, 300'000, 700'000};
  std::set<int> whale_short{2000, 50'000, 100'000, 400'000, 500'000, 800'000, 900'000};
  std::set<int> xq{3000, 600'000, 950'000};
  std::set<int> trash_live{120'000, 240'000, 480'000, 720'000, 960'000};
};

std::string body_of(int n, int count, const std::vector<std::string>& corpus, const Planted& planted) {
  static const std::vector<std::string> fillers{"coffee", "meeting", "call", "budget", "garden", "flight"};
  const auto size = static_cast<std::uint64_t>(corpus.size());
  std::string body = corpus[(static_cast<std::uint64_t>(n) * 7919U) % size];
  if (n % 3 == 0) body += " " + corpus[(static_cast<std::uint64_t>(n) * 104'729U + 1) % size];
  if (n % 4 == 0) body += " " + fillers[static_cast<std::size_t>(n / 4) % fillers.size()];
  const int scale = std::max(1, 1'000'000 / count);
  auto at = [&](const std::set<int>& where) { return where.contains(n * scale); };
  if (n < kOldItems) body += " zqold";
  if (n >= kOldItems && n < kOldItems + kTrashItems) body += " zqtrash";
  if (at(planted.trash_live)) body += " zqtrash";
  if (at(planted.whale_long)) body += " " + repeated("鯨", kWhaleRepeats);
  if (at(planted.whale_short)) body += " 鯨の話";
  if (n * scale == 3000) body += " " + repeated("xq ", kXqRepeats);
  if (at(planted.xq) && n * scale != 3000) body += " xq";
  if (n % (count / 10) == count / 20) body += " qzx";
  return body;
}

struct Fixture {
  fs::path root;
  fs::path path;
  std::string small_space;
  bool kept = false;
};

void fill(const Fixture& f, int count, const std::vector<std::string>& corpus, const std::vector<std::string>& spaces) {
  const Planted planted;
  Db db(f.path);
  db.exec("pragma cache_size = -262144");
  db.exec("begin");
  Stmt insert(db,
              "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, "
              "created_at, updated_at, deleted_at, purge_after, starred_at) "
              "values (?1, ?2, 'plain', ?3, ?4, ?5, ?6, ?7, 'bench', ?8, ?8, ?9, ?10, null)");
  for (int n = 0; n < count; ++n) {
    const bool question = n % 5 == 4;
    const bool trashed = n >= kOldItems && n < kOldItems + kTrashItems;
    const bool small = n >= 100 && n < 105;
    const std::string id = fmt::format("item_{:032x}", n);
    const std::string at = at_text(kBaseTime + n);
    std::string body = body_of(n, count, corpus, planted);
    if (small) body = fmt::format("remember me {}", n);
    insert.text(1, id);
    insert.text(2, body);
    insert.text(3, trashed ? "deleted" : "inbox");
    insert.text(4, question ? "question" : "plain");
    insert.text(5, question ? "questions" : "inbox");
    insert.text(6, small ? f.small_space : spaces[static_cast<std::size_t>(n) % spaces.size()]);
    insert.text(7, at + ":" + id);
    insert.text(8, at);
    if (trashed) {
      insert.text(9, at_text(kBaseTime + count + n));
      insert.text(10, at_text(kBaseTime + count + n + 30LL * 86'400));
    } else {
      insert.null(9);
      insert.null(10);
    }
    insert.step();
    insert.reset();
    if (n % 100'000 == 99'999) std::fprintf(stderr, "search_bench: %d items written\n", n + 1);
  }
  db.exec("commit");
}

StoreHandle open_store(const fs::path& path) {
  auto store = QuenvaleStore::open_at(path);
  if (!store.ok()) die(store.error().full());
  return std::move(store).value();
}

// A store named `name` under the fixture folder: the kept one when it was
// built for `expected` (its marker line's first words), else one written by
// `build`, which answers the rest of the marker line.
Fixture prepare_fixture(const std::string& name, const std::string& expected,
                        const std::function<std::string(Fixture&)>& build) {
  Fixture f;
  if (const char* kept = std::getenv("QUENVALE_BENCH_FIXTURE"); kept != nullptr && *kept != '\0') {
    f.root = kept;
    f.kept = true;
  } else {
    f.root = fs::temp_directory_path() / ("quenvale-search-bench-" + quenvale::support::random_alnum(10));
  }
  f.path = f.root / name / "quenvale.sqlite";
  const fs::path marker = f.root / (name + "-built");
  if (f.kept) {
    std::ifstream in(marker);
    std::string line;
    std::getline(in, line);
    if (line.starts_with(expected + " ")) {
      f.small_space = line.substr(expected.size() + 1);
      std::fprintf(stderr, "search_bench: reusing the %s store in %s\n", name.c_str(), f.path.c_str());
      return f;
    }
  }
  std::error_code ec;
  fs::remove(marker, ec);
  fs::remove_all(f.path.parent_path(), ec);
  const std::string rest = build(f);
  if (f.kept) {
    std::ofstream out(marker);
    out << expected << ' ' << rest << '\n';
  }
  return f;
}

Fixture build_fixture(int count, const std::vector<std::string>& corpus) {
  return prepare_fixture("search", fmt::format("{} {}", count, corpus.size()), [&](Fixture& f) {
    std::vector<std::string> spaces{std::string(quenvale::core::kGeneralSpaceId)};
    {
      auto store = open_store(f.path);
      for (int s = 1; s < kSpaces; ++s) {
        auto space = store->create_space_with_type(fmt::format("Space {:02}", s), quenvale::core::kOtherSpaceTypeId);
        if (!space.ok()) die(space.error().full());
        spaces.push_back(space->id);
      }
      auto small = store->create_space_with_type("Small", quenvale::core::kOtherSpaceTypeId);
      if (!small.ok()) die(small.error().full());
      f.small_space = small->id;
    }
    std::fprintf(stderr, "search_bench: writing %d items (%zu corpus strings) to %s\n", count, corpus.size(),
                 f.path.c_str());
    fill(f, count, corpus, spaces);
    return f.small_space;
  });
}

// The workbench benchmark's store: item n (from 1) reads "Capture number n
// with a little text", the newest the highest n, all in the Inbox.
Fixture build_numbered_fixture(int count) {
  return prepare_fixture("numbered", fmt::format("{} numbered", count), [&](Fixture& f) {
    { auto store = open_store(f.path); }
    std::fprintf(stderr, "search_bench: writing %d numbered items to %s\n", count, f.path.c_str());
    Db db(f.path);
    db.exec("pragma cache_size = -262144");
    db.exec("begin");
    Stmt insert(db,
                "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, "
                "created_at, updated_at) values (?1, ?2, 'plain', 'inbox', 'plain', 'inbox', ?3, ?4, 'bench', ?5, ?5)");
    for (int n = 1; n <= count; ++n) {
      const std::string id = fmt::format("item_{:032x}", n);
      const std::string at = at_text(kBaseTime + n);
      insert.text(1, id);
      insert.text(2, fmt::format("Capture number {} with a little text", n));
      insert.text(3, std::string(quenvale::core::kGeneralSpaceId));
      insert.text(4, at + ":" + id);
      insert.text(5, at);
      insert.step();
      insert.reset();
      if (n % 100'000 == 0) std::fprintf(stderr, "search_bench: %d items written\n", n);
    }
    db.exec("commit");
    return std::string("-");
  });
}

// ---- Queries --------------------------------------------------------------------------

struct Query {
  std::string label;
  std::string text;
  std::optional<std::string> space;
};

// Words of the corpus at several lengths, drawn the same way on every run.
std::vector<Query> corpus_queries(const std::vector<std::string>& corpus) {
  std::vector<Query> out;
  std::set<std::string> seen;
  std::uint64_t state = 20'260'301;
  auto next = [&] {
    state = state * 6'364'136'223'846'793'005ULL + 1'442'695'040'888'963'407ULL;
    return state >> 33;
  };
  const std::vector<std::size_t> lengths{1, 2, 3, 4, 6, 0};  // 0: the whole word
  for (std::size_t attempt = 0; out.size() < 36 && attempt < 10'000; ++attempt) {
    const std::string& text = corpus[next() % corpus.size()];
    const auto words = queries::split_search_terms(text);
    if (words.empty()) continue;
    const std::string& word = words[next() % words.size()];
    const std::size_t want = lengths[out.size() % lengths.size()];
    std::string term;
    if (want == 0) {
      term = word;
    } else {
      // The first `want` characters of the word.
      std::size_t bytes = 0;
      std::size_t scalars = 0;
      while (bytes < word.size() && scalars < want) {
        ++bytes;
        while (bytes < word.size() && (static_cast<unsigned char>(word[bytes]) & 0xC0) == 0x80) ++bytes;
        ++scalars;
      }
      if (scalars < want) continue;
      term = word.substr(0, bytes);
    }
    if (term.size() > 60 || !seen.insert(term).second) continue;
    out.push_back({"corpus", term, std::nullopt});
  }
  return out;
}

std::vector<Query> worst_queries(const Fixture& f) {
  return {
      {"old common word", "zqold", std::nullopt},
      {"mostly in the Trash", "zqtrash", std::nullopt},
      {"1 char, 45k occurrences", "鯨", std::nullopt},
      {"2 chars, 50k in one note", "xq", std::nullopt},
      {"literal percent", "%", std::nullopt},
      {"common CJK char", "の", std::nullopt},
      {"common accented char", "é", std::nullopt},
      {"common 1 char", "e", std::nullopt},
      {"common 2 chars", "me", std::nullopt},
      {"2 chars in a small Space", "me", f.small_space},
      {"absent, common trigrams", "coffeeting", std::nullopt},
      {"common word", "meeting", std::nullopt},
      {"two common words, no item both", "coffee meeting", std::nullopt},
      {"rare 3 chars", "qzx", std::nullopt},
  };
}

// What the workbench's benchmark types into its store, and the shapes
// around it: one word in every item beside digits that name one item, a few
// hundred, thousands or most of them, and such a word alone.
std::vector<Query> numbered_queries(int count) {
  const std::string half = std::to_string(count / 2);
  return {
      {"every item + 1 item", "number " + half, std::nullopt},
      {"1 item + every item", half + " number", std::nullopt},
      {"every item + 11 items", "number " + half.substr(0, half.size() - 1), std::nullopt},
      {"every item + ~1,400 items", "number " + half.substr(0, 4), std::nullopt},
      {"every item + ~5,000 items", "number " + half.substr(0, 3), std::nullopt},
      {"every item + 2 digits", "number " + half.substr(0, 2), std::nullopt},
      {"every item + 1 digit", "number " + half.substr(0, 1), std::nullopt},
      {"two words in every item", "number little", std::nullopt},
      {"every item + absent word", "number zebra", std::nullopt},
      {"one word in every item", "number", std::nullopt},
      {"one word in every item, 2nd", "capture", std::nullopt},
  };
}

// ---- Bare SQLite ------------------------------------------------------------------

// The plain statement for a query: every term of three characters or more
// through FTS5 ranked by bm25, else LIKE newest first. Answers the rows found.
std::size_t bare_search(const Db& db, const Query& q) {
  const auto terms = queries::distinct_search_terms(queries::split_search_terms(q.text));
  const std::string space = q.space ? " and i.space_id = ?2" : "";
  std::string sql;
  std::vector<std::string> values;
  if (queries::terms_fit_full_text(terms)) {
    sql = fmt::format(
        "{} join items_fts on items_fts.rowid = i.rowid where items_fts match ?1 and i.status != 'deleted' "
        "and i.queue_id in ('inbox', 'questions'){} order by bm25(items_fts) asc, i.updated_at desc limit 50",
        queries::kItemSelect, space);
    values.push_back(queries::full_text_match_expression(terms));
  } else {
    std::string likes;
    const std::size_t first = q.space ? 3 : 2;
    for (std::size_t k = 0; k < terms.size(); ++k) likes += fmt::format(" and i.body like ?{} escape '\\'", first + k);
    sql = fmt::format(
        "{} where i.status != 'deleted' and i.queue_id in ('inbox', 'questions') and ?1 = ?1{}{} "
        "order by i.updated_at desc, i.sort_key asc limit 50",
        queries::kItemSelect, space, likes);
    values.emplace_back("x");
    for (const auto& term : terms) values.push_back(queries::like_contains_pattern(term));
  }
  Stmt stmt(db, sql);
  int k = 0;
  for (const auto& v : values) {
    stmt.text(++k, v);
    if (k == 1 && q.space) stmt.text(++k, *q.space);
  }
  std::size_t rows = 0;
  while (stmt.step()) {
    stmt.read_row();
    ++rows;
  }
  return rows;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// This thread's processor time: beside the wall time, it shows what the
// search costs on a machine whose other work makes it wait for a core.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Outcome {
  double ms = 0;
  double cpu_ms = 0;
  double bare_ms = 0;
  std::size_t found = 0;
  std::size_t bare_found = 0;
  int stopped = 0;
  int cut_unranked = 0;
};

Outcome run_query(QuenvaleStore& store, const Db& bare, const Query& q, int runs) {
  Outcome out;
  std::vector<double> ours;
  std::vector<double> ours_cpu;
  std::vector<double> theirs;
  for (int r = 0; r < runs; ++r) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_ms();
    auto page = store.search_items_page(q.text, q.space, std::nullopt, 50);
    ours.push_back(ms_since(start));
    ours_cpu.push_back(thread_cpu_ms() - cpu_start);
    if (!page.ok() || page->cut == SearchCut::stopped) ++out.stopped;
    if (page.ok()) {
      out.found = page->items.size();
      if (page->cut == SearchCut::unranked) ++out.cut_unranked;
    }
    const auto bare_start = Clock::now();
    out.bare_found = bare_search(bare, q);
    theirs.push_back(ms_since(bare_start));
  }
  out.ms = median(ours);
  out.cpu_ms = median(ours_cpu);
  out.bare_ms = median(theirs);
  return out;
}

// The first Inbox page as the page asks for it, alone and asked 50 ms after
// a search started on another thread.
void list_behind_search(QuenvaleStore& store, const Query& search, int runs) {
  auto page = [&] {
    const auto start = Clock::now();
    auto items = store.list_items_page("inbox", std::nullopt, std::nullopt, 100, std::nullopt);
    if (!items.ok()) die(items.error().full());
    return ms_since(start);
  };
  std::vector<double> alone;
  std::vector<double> behind;
  for (int r = 0; r < runs; ++r) {
    alone.push_back(page());
    std::thread searching([&] { (void)store.search_items_page(search.text, search.space, std::nullopt, 50); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    behind.push_back(page());
    searching.join();
  }
  std::printf("%-34s %9.2f ms alone %9.2f ms  %6.2fx\n", fmt::format("Inbox page behind \"{}\"", search.text).c_str(),
              median(alone), median(behind), median(behind) / std::max(0.001, median(alone)));
}

// A search as the page asks for it, alone and asked 50 ms after an older
// search started on another thread: the newer one stops the older at its
// next check, so it waits for little more than its own work.
void search_behind_search(QuenvaleStore& store, const Query& older, const Query& newer, int runs) {
  auto ask = [&](const Query& q, SearchCut* cut) {
    const auto start = Clock::now();
    auto page = store.search_items_page(q.text, q.space, std::nullopt, 50);
    if (!page.ok()) die(page.error().full());
    if (cut != nullptr) *cut = page->cut;
    return ms_since(start);
  };
  std::vector<double> alone;
  std::vector<double> behind;
  int older_stopped = 0;
  for (int r = 0; r < runs; ++r) {
    alone.push_back(ask(newer, nullptr));
    SearchCut older_cut = SearchCut::none;
    std::thread searching([&] { (void)ask(older, &older_cut); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    behind.push_back(ask(newer, nullptr));
    searching.join();
    if (older_cut == SearchCut::stopped) ++older_stopped;
  }
  std::printf("%-34s %9.2f ms alone %9.2f ms  %6.2fx  (older stopped %d of %d)\n",
              fmt::format("\"{}\" behind \"{}\"", newer.text, older.text).c_str(), median(alone), median(behind),
              median(behind) / std::max(0.001, median(alone)), older_stopped, runs);
}

// Runs every query of `all` on `store` beside `bare` and prints a row each
// and a summary line.
void run_table(QuenvaleStore& store, const Db& bare, const std::vector<Query>& all, int runs) {
  std::printf("%-30s %-22s %9s %7s %9s %7s %6s %6s %s\n", "query", "text", "store ms", "cpu ms", "bare ms", "ratio",
              "found", "bare", "answer");
  int stopped = 0;
  int over = 0;
  double worst = 0;
  for (const auto& q : all) {
    const Outcome o = run_query(store, bare, q, runs);
    const bool complete = o.stopped == 0;
    if (!complete) ++stopped;
    if (o.ms >= 200) ++over;
    worst = std::max(worst, o.ms);
    // At most 14 characters, cut at a character's start.
    std::string shown;
    for (std::size_t at = 0, chars = 0; at < q.text.size() && chars < 14; ++chars) {
      std::size_t next = at + 1;
      while (next < q.text.size() && (static_cast<unsigned char>(q.text[next]) & 0xC0) == 0x80) ++next;
      shown += q.text.substr(at, next - at);
      at = next;
    }
    if (q.space) shown += " (Small)";
    const std::string answer = complete ? (o.cut_unranked != 0 ? "complete (newest)" : "complete")
                                        : fmt::format("stopped {} of {}", o.stopped, runs);
    std::printf("%-30s %-22s %9.2f %7.2f %9.2f %6.2fx %6zu %6zu %s\n", q.label.c_str(), shown.c_str(), o.ms, o.cpu_ms,
                o.bare_ms, o.ms / std::max(0.001, o.bare_ms), o.found, o.bare_found, answer.c_str());
  }
  std::printf("%zu queries: %d stopped, %d at 200 ms or more, slowest %.2f ms\n", all.size(), stopped, over, worst);
}

// Removes a store the run built for itself.
void drop_fixture(const Fixture& fixture) {
  if (!fixture.kept && std::getenv("QUENVALE_BENCH_KEEP") == nullptr) {
    std::error_code ec;
    fs::remove_all(fixture.root, ec);
  }
}

}  // namespace

int main() {
  const int count = env_int("QUENVALE_BENCH_SEARCH_ITEMS", 1'000'000);
  const int runs = env_int("QUENVALE_BENCH_RUNS", 5);
  if (count < 100'000) die("QUENVALE_BENCH_SEARCH_ITEMS must be at least 100000 (the planted rows need room)");
  const char* stores_env = std::getenv("QUENVALE_BENCH_SEARCH_STORES");
  const std::string stores = stores_env != nullptr && *stores_env != '\0' ? stores_env : "corpus,numbered";
  const auto wanted = [&](std::string_view name) {
    return fmt::format(",{},", stores).find(fmt::format(",{},", name)) != std::string::npos;
  };

  if (wanted("corpus")) {
    const auto corpus = load_corpus();
    const Fixture fixture = build_fixture(count, corpus);
    {
      auto store = open_store(fixture.path);
      const Db bare(fixture.path, SQLITE_OPEN_READONLY);
      std::vector<Query> all = worst_queries(fixture);
      const auto sampled = corpus_queries(corpus);
      all.insert(all.end(), sampled.begin(), sampled.end());

      std::printf("search at %d items of the corpus, %d runs each, the store's own time budget; medians\n", count,
                  runs);
      run_table(*store, bare, all, runs);

      list_behind_search(*store, {"", "zqold", std::nullopt}, runs);
      list_behind_search(*store, {"", "me", std::nullopt}, runs);
      list_behind_search(*store, {"", "%", std::nullopt}, runs);
      search_behind_search(*store, {"", "zqold", std::nullopt}, {"", "meeting", std::nullopt}, runs);
      search_behind_search(*store, {"", "me", std::nullopt}, {"", "meeting", std::nullopt}, runs);
      search_behind_search(*store, {"", "%", std::nullopt}, {"", "%d", std::nullopt}, runs);
    }
    drop_fixture(fixture);
  }

  if (wanted("numbered")) {
    const Fixture fixture = build_numbered_fixture(count);
    {
      auto store = open_store(fixture.path);
      const Db bare(fixture.path, SQLITE_OPEN_READONLY);
      std::printf("search at %d numbered items, %d runs each, the store's own time budget; medians\n", count, runs);
      run_table(*store, bare, numbered_queries(count), runs);
    }
    drop_fixture(fixture);
  }
  return 0;
}
