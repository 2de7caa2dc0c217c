// The Insights aggregate: tallies, a word count and the newest few captures
// per run of items, each run read again only when a write touched it.

#include "core/insights.hpp"

#include <fmt/format.h>
#include <unicode/coll.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "core/local_migrations.hpp"
#include "core/sqlite/sqlite.hpp"
#include "core/store.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/text.hpp"
#include "support/time.hpp"

namespace quenvale::core {

namespace {

constexpr std::int64_t kDayMs = 86'400'000;
constexpr std::size_t kMinKeywordUnits = 4;

constexpr std::array<std::string_view, 23> kStopWords{
    "about", "after", "again", "also", "and",  "quenvale", "does", "from", "have",  "into",  "need", "needs",
    "next",  "that",  "the",   "this", "with", "will",     "what", "when", "where", "which", "your"};

bool is_stop_word(std::string_view word) {
  return std::find(kStopWords.begin(), kStopWords.end(), word) != kStopWords.end();
}

bool is_letter_or_number(UChar32 c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Calls `word(text)` for each run of letters and numbers of the lower-cased
// body that is long enough and no stop word, repeats included. `lower` is a
// buffer the caller keeps, so a long scan does not allocate for every body.
template <class Word>
void for_each_keyword(std::string_view body, std::string& lower, Word&& word) {
  const bool ascii = std::all_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    lower.assign(body);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
  } else {
    lower = support::text::to_lower_full(body);
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(lower.data());
  const auto length = static_cast<std::int32_t>(lower.size());
  std::int32_t at = 0;
  while (at < length) {
    const std::int32_t start = at;
    std::size_t units = 0;
    std::int32_t end = at;
    for (;;) {
      end = at;
      if (at >= length) break;
      UChar32 c = 0;
      U8_NEXT(bytes, at, length, c);
      if (c < 0 || !is_letter_or_number(c)) break;
      units += U16_LENGTH(c);
    }
    const std::string_view run(lower.data() + start, static_cast<std::size_t>(end - start));
    if (units >= kMinKeywordUnits && !is_stop_word(run)) word(run);
  }
}

// "YYYY-MM-DD" of the UTC day `back` days before the one holding `ms`.
std::string utc_date_before(std::int64_t ms, int back) {
  using namespace std::chrono;
  const sys_days day = floor<days>(sys_time<milliseconds>(milliseconds(ms))) - days(back);
  const year_month_day date{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Per word: the open items holding it, of all time and of the range, and the
// last item counted, so a word repeated in one body counts once.
struct WordCount {
  std::int64_t all = 0;
  std::int64_t recent = 0;
  std::int64_t last_item = -1;
};

// An open item as a sample candidate, with its place in the lists (the
// Inbox, then Questions, each in key order) to order equal creation times.
struct Candidate {
  InsightsSample sample;  // its Space's name is set from the id when the runs are merged
  std::string sort_key;
  std::string space_id;
};

// Whether `a` comes before `b` among the newest captures.
bool newer(const Candidate& a, const Candidate& b) {
  if (a.sample.created_at != b.sample.created_at) return a.sample.created_at > b.sample.created_at;
  const bool a_question = a.sample.queue_id == "questions";
  const bool b_question = b.sample.queue_id == "questions";
  if (a_question != b_question) return b_question;
  return a.sort_key < b.sort_key;
}

// The newest captures of one range.
class SampleTally {
 public:
  // Whether an item created at `created_at` could be among the newest.
  [[nodiscard]] bool wants(std::string_view created_at) const {
    return samples_.size() < kInsightsSamples || samples_.back().sample.created_at <= created_at;
  }

  void offer(const Candidate& item) {
    const auto at = std::upper_bound(samples_.begin(), samples_.end(), item, newer);
    if (static_cast<std::size_t>(at - samples_.begin()) >= kInsightsSamples) return;
    samples_.insert(at, item);
    if (samples_.size() > kInsightsSamples) samples_.pop_back();
  }

  void merge(const SampleTally& other) {
    for (const auto& candidate : other.samples_) offer(candidate);
  }

  [[nodiscard]] const std::vector<Candidate>& candidates() const { return samples_; }

  [[nodiscard]] std::vector<InsightsSample> samples(const std::unordered_map<std::string, std::string>& names) const {
    std::vector<InsightsSample> out;
    out.reserve(samples_.size());
    for (const auto& candidate : samples_) {
      out.push_back(candidate.sample);
      if (const auto name = names.find(candidate.space_id); name != names.end()) out.back().space_name = name->second;
    }
    return out;
  }

 private:
  std::vector<Candidate> samples_;
};

// An unreadable creation time counts as age 0, as a fresh item.
constexpr std::int64_t kUnreadableTime = std::numeric_limits<std::int64_t>::max();

// The creation times (Unix ms) of the open items of one range, oldest first,
// from which the health of any moment is counted.
struct CreationTimes {
  std::vector<std::int64_t> open;
  std::vector<std::int64_t> questions;

  void add(std::string_view queue_id, std::int64_t created_ms) {
    open.push_back(created_ms);
    if (queue_id == "questions") questions.push_back(created_ms);
  }

  void sort() {
    std::sort(open.begin(), open.end());
    std::sort(questions.begin(), questions.end());
  }

  // Ages in whole days at `now_ms` fall as creation times rise, so each
  // bound is a split point of the sorted times.
  [[nodiscard]] InsightsHealth health_at(std::int64_t now_ms) const {
    const auto age = [now_ms](std::int64_t created_ms) {
      return created_ms == kUnreadableTime ? 0 : std::max<std::int64_t>(0, now_ms - created_ms) / kDayMs;
    };
    const auto older_than = [&](const std::vector<std::int64_t>& times, std::int64_t days) {
      return std::partition_point(times.begin(), times.end(), [&](std::int64_t t) { return age(t) > days; }) -
             times.begin();
    };
    InsightsHealth health;
    const std::int64_t stale = older_than(open, 13);
    const std::int64_t not_fresh = older_than(open, 2);
    health.stale = stale;
    health.aging = not_fresh - stale;
    health.fresh = static_cast<std::int64_t>(open.size()) - not_fresh;
    health.old_questions = older_than(questions, 13);
    if (!open.empty()) health.oldest_age_days = age(open.front());
    return health;
  }
};

// The UTC calendar day of a creation time: the text's own date when it is
// in UTC, as the store writes every time, else SQLite's reading of it.
constexpr std::string_view kUtcDay =
    "iif(substr(i.created_at, -6) = '+00:00', substr(i.created_at, 1, 10), date(i.created_at))";

Result<std::unordered_map<std::string, std::string>> space_names(sqlite::Connection& db) {
  QV_TRY_CTX(auto stmt, db.prepare("select id, name from spaces"), "prepare insights spaces");
  std::unordered_map<std::string, std::string> names;
  for (;;) {
    QV_TRY_CTX(bool has_row, stmt.step(), "read insights spaces");
    if (!has_row) break;
    QV_TRY_CTX(auto id, stmt.text(0), "read insights spaces");
    QV_TRY_CTX(auto name, stmt.text(1), "read insights spaces");
    names.emplace(std::move(id), std::move(name));
  }
  return names;
}

}  // namespace

std::vector<std::string> insight_keywords_of(std::string_view body) {
  std::vector<std::string> words;
  std::string lower;
  for_each_keyword(body, lower, [&](std::string_view word) {
    if (std::find(words.begin(), words.end(), word) == words.end()) words.emplace_back(word);
  });
  return words;
}

namespace {

// Items are tallied in runs of rowids: triggers count each run's writes
// (item_chunk_versions), so after a commit only the runs it touched are read
// again, each in a short snapshot of its own that never holds the log back.
constexpr int kChunkShift = kInsightsChunkShift;

struct ChunkWord {
  std::uint32_t word = 0;
  std::int64_t all = 0;
  std::int64_t recent = 0;
};

// One run's share of the aggregate.
struct ChunkTally {
  std::int64_t version = 0;
  // Known by its version alone: its parts are in its kept row at that
  // version, and its words are counted in the kept totals.
  bool stub = false;
  // Its words are not in memory but in its kept row at `version`.
  bool words_kept = false;
  bool reread = false;  // to be read again whatever its version
  // The range start it was read at, its row's. It holds at another start
  // while no open item's day lies between the two: it then has the same
  // items in the range. Hence the earliest day of an open item in the
  // range, and the latest before it.
  std::string row_since;
  std::optional<std::string> first_recent_day;
  std::optional<std::string> last_old_day;
  bool missed_space = false;               // it holds items of a Space that had no row
  std::vector<std::string> missed_spaces;  // those Spaces, in order
  bool unsaved = false;                    // read from the rows, not yet written to the file
  std::int64_t source_bytes = 0;           // of the run's rows the tally was read from
  std::unordered_map<std::string, InsightsGroup> groups;
  std::vector<ChunkWord> words;
  CreationTimes recent;
  CreationTimes all;
  SampleTally recent_samples;
  SampleTally all_samples;
};

// A word's open items, of all time and of the range.
struct WordTotal {
  std::int64_t all = 0;
  std::int64_t recent = 0;
};

// Every word met, by number, with its totals. A start numbers the words of
// the kept totals by their place in that sorted record and reads their
// totals in its bytes, which takes no hashing and little fresh memory (four
// bytes a word); their totals once changed, and the words met after, are
// held apart, numbered after them.
class TallyReader;

struct WordTotals {
  std::vector<std::string> base;                         // the record's pieces, as read
  std::vector<std::uint32_t> base_at;                    // where each begins among them all
  std::vector<std::uint32_t> starts;                     // of each word among them all
  std::unordered_map<std::uint32_t, WordTotal> changed;  // base words' totals since
  std::vector<bool> overridden;                          // by base number: in `changed`
  // The base words held by more than one item, most first, per range.
  std::vector<std::pair<std::int64_t, std::uint32_t>> ranked_all;
  std::vector<std::pair<std::int64_t, std::uint32_t>> ranked_recent;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> ids;
  std::vector<const std::string*> texts;  // of the hashed words, from starts.size() on
  std::vector<WordTotal> counts;          // of the hashed words
  std::vector<bool> touched;              // by number: changed since the kept totals were written

  [[nodiscard]] std::size_t size() const { return starts.size() + texts.size(); }
  [[nodiscard]] bool empty() const { return size() == 0; }
  [[nodiscard]] std::string_view text(std::uint32_t id) const;
  // The bytes of the pieces from a base word on.
  [[nodiscard]] TallyReader base_word(std::uint32_t id) const;
  [[nodiscard]] WordTotal total(std::uint32_t id) const;
  void set(std::uint32_t id, const WordTotal& total);
  std::uint32_t id_of(std::string_view word);

  void add(const std::vector<ChunkWord>& words, std::int64_t sign) {
    for (const auto& w : words) {
      WordTotal t = total(w.word);
      t.all += sign * w.all;
      t.recent += sign * w.recent;
      set(w.word, t);
      touched[w.word] = true;
    }
  }
};

// The kept tallies of every run, for one range start and one set of Spaces.
struct InsightsState {
  std::string since;
  std::unordered_map<std::string, std::string> names;
  std::map<std::int64_t, ChunkTally> chunks;
  WordTotals words;
  // The kept totals in the file: the generation of their sorted pieces,
  // which the words' totals equal but for those touched, and their bytes.
  std::optional<std::uint64_t> generation;
  std::size_t pieces = 0;
  std::int64_t pieces_bytes = 0;
  // Whether the file's kept totals count these runs at these versions.
  bool totals_saved = false;
  std::int64_t last_chunk = -1;  // of the file's shape last read
  bool drop_pending = false;     // kept rows past it to drop
};

bool needs_save(const InsightsState& state) {
  return state.drop_pending || !state.totals_saved ||
         std::any_of(state.chunks.begin(), state.chunks.end(), [](const auto& chunk) { return chunk.second.unsaved; });
}

// The items of one run: the groups count them all; the open ones add their
// creation time, their words and, when new enough, themselves to the range's
// tallies. Items whose Space row is missing are left out, as every list
// leaves them out.
Result<ChunkTally> scan_chunk(sqlite::Connection& db, InsightsState& state, std::int64_t chunk) {
  QV_TRY_CTX(auto stmt,
             db.prepare(fmt::format("select i.created_at, i.status = 'deleted', i.queue_id, i.space_id, {1}, "
                                    "cast(round((julianday(i.created_at) - 2440587.5) * {0}.0) as integer), "
                                    "i.body, i.id, i.sort_key from items i where i.rowid between ?1 and ?2",
                                    kDayMs, kUtcDay)),
             "prepare insights scan");
  const std::int64_t first = chunk << kChunkShift;
  QV_CHECK(stmt.bind_all(first, first + (std::int64_t{1} << kChunkShift) - 1), "prepare insights scan");

  ChunkTally tally;
  tally.row_since = state.since;
  std::unordered_map<std::uint32_t, WordCount> words;
  std::string key;
  std::string lower;
  for (std::int64_t index = 0;; ++index) {
    QV_TRY_CTX(bool has_row, stmt.step(), "read insights");
    if (!has_row) break;
    QV_TRY_CTX(std::string created_at, stmt.text(0), "read insights");
    QV_TRY_CTX(const std::int64_t deleted, stmt.integer(1), "read insights");
    QV_TRY_CTX(std::string queue_id, stmt.text(2), "read insights");
    QV_TRY_CTX(std::string space_id, stmt.text(3), "read insights");
    QV_TRY_CTX(std::optional<std::string> day, stmt.optional_text(4), "read insights");
    QV_TRY_CTX(const std::optional<std::int64_t> created_ms, stmt.optional_integer(5), "read insights");
    tally.source_bytes += static_cast<std::int64_t>(created_at.size() + queue_id.size() + space_id.size()) + 8;
    const auto space = state.names.find(space_id);
    if (space == state.names.end()) {
      tally.missed_space = true;
      const auto at = std::lower_bound(tally.missed_spaces.begin(), tally.missed_spaces.end(), space_id);
      if (at == tally.missed_spaces.end() || *at != space_id) tally.missed_spaces.insert(at, space_id);
      continue;
    }

    key.assign(day.value_or("")).append(1, '\x1f').append(space_id).append(1, '\x1f').append(queue_id);
    key.append(deleted != 0 ? "\x1f"
                              "d"
                            : "\x1f"
                              "o");
    auto [group, added] = tally.groups.try_emplace(key);
    if (added) group->second = InsightsGroup{day, space_id, {}, queue_id, deleted != 0, 0, created_at};
    ++group->second.count;
    if (created_at < group->second.earliest_created_at) group->second.earliest_created_at = created_at;
    if (deleted != 0) continue;

    const bool in_range = day && *day >= state.since;
    if (in_range && (!tally.first_recent_day || *day < *tally.first_recent_day)) tally.first_recent_day = day;
    if (day && !in_range && (!tally.last_old_day || *day > *tally.last_old_day)) tally.last_old_day = day;
    tally.all.add(queue_id, created_ms.value_or(kUnreadableTime));
    if (in_range) tally.recent.add(queue_id, created_ms.value_or(kUnreadableTime));
    QV_TRY_CTX(std::string body, stmt.text(6), "read insights");
    tally.source_bytes += static_cast<std::int64_t>(body.size());
    for_each_keyword(body, lower, [&](std::string_view word) {
      WordCount& count = words[state.words.id_of(word)];
      if (count.last_item == index) return;
      count.last_item = index;
      ++count.all;
      if (in_range) ++count.recent;
    });
    if (tally.all_samples.wants(created_at) || (in_range && tally.recent_samples.wants(created_at))) {
      QV_TRY_CTX(std::string id, stmt.text(7), "read insights");
      QV_TRY_CTX(std::string sort_key, stmt.text(8), "read insights");
      tally.source_bytes += static_cast<std::int64_t>(id.size() + sort_key.size());
      const Candidate candidate{
          InsightsSample{std::move(id), std::move(body), std::move(created_at), std::move(queue_id), {}},
          std::move(sort_key), std::move(space_id)};
      tally.all_samples.offer(candidate);
      if (in_range) tally.recent_samples.offer(candidate);
    }
  }
  tally.all.sort();
  tally.recent.sort();
  tally.words.reserve(words.size());
  for (const auto& [id, count] : words) tally.words.push_back({id, count.all, count.recent});
  return tally;
}

// The eight words held by most open items (more than one), ties in
// collation order. Of the base words unchanged, only the first eight of
// their ranking and those tied with the eighth can be among them.
std::vector<InsightsKeyword> top_keywords(const WordTotals& words, std::int64_t WordTotal::*counted,
                                          const std::vector<std::pair<std::int64_t, std::uint32_t>>& ranked,
                                          const icu::Collator* collator) {
  std::vector<std::pair<std::int64_t, std::uint32_t>> pool;
  std::size_t taken = 0;
  for (const auto& [count, id] : ranked) {
    if (words.overridden[id]) continue;
    if (taken >= kInsightsKeywords && count < pool.back().first) break;
    pool.emplace_back(count, id);
    ++taken;
  }
  for (const auto& [id, total] : words.changed) {
    if (total.*counted > 1) pool.emplace_back(total.*counted, id);
  }
  for (std::size_t i = 0; i < words.counts.size(); ++i) {
    const std::int64_t count = words.counts[i].*counted;
    if (count > 1) pool.emplace_back(count, static_cast<std::uint32_t>(words.starts.size() + i));
  }
  std::int64_t floor = 2;
  if (pool.size() > kInsightsKeywords) {
    std::vector<std::int64_t> counts;
    counts.reserve(pool.size());
    for (const auto& entry : pool) counts.push_back(entry.first);
    const auto eighth = counts.begin() + static_cast<std::ptrdiff_t>(kInsightsKeywords - 1);
    std::nth_element(counts.begin(), eighth, counts.end(), std::greater<>());
    floor = *eighth;
  }
  std::vector<InsightsKeyword> repeated;
  for (const auto& [count, id] : pool) {
    if (count >= floor) repeated.push_back({std::string(words.text(id)), count});
  }
  auto before = [collator](const InsightsKeyword& a, const InsightsKeyword& b) {
    if (a.count != b.count) return a.count > b.count;
    if (!collator) return a.term < b.term;
    UErrorCode status = U_ZERO_ERROR;
    const auto order = collator->compareUTF8(a.term, b.term, status);
    return U_SUCCESS(status) && order != UCOL_EQUAL ? order == UCOL_LESS : a.term < b.term;
  };
  const std::size_t kept = std::min(repeated.size(), kInsightsKeywords);
  std::partial_sort(repeated.begin(), repeated.begin() + static_cast<std::ptrdiff_t>(kept), repeated.end(), before);
  repeated.resize(kept);
  return repeated;
}

// Everything but the health, merged from the runs; the health is counted at
// each ask from the runs' creation times.
InsightsSummary merged_summary(const InsightsState& state) {
  InsightsSummary summary;
  std::unordered_map<std::string, InsightsGroup> groups;
  SampleTally recent;
  SampleTally all;
  for (const auto& [_, chunk] : state.chunks) {
    for (const auto& [key, group] : chunk.groups) {
      auto [merged, added] = groups.try_emplace(key, group);
      if (added) continue;
      merged->second.count += group.count;
      merged->second.earliest_created_at = std::min(merged->second.earliest_created_at, group.earliest_created_at);
    }
    recent.merge(chunk.recent_samples);
    all.merge(chunk.all_samples);
  }
  summary.groups.reserve(groups.size());
  for (auto& [_, group] : groups) {
    if (const auto name = state.names.find(group.space_id); name != state.names.end()) group.space_name = name->second;
    summary.groups.push_back(std::move(group));
  }
  std::sort(summary.groups.begin(), summary.groups.end(), [](const InsightsGroup& a, const InsightsGroup& b) {
    return std::tie(a.day, a.space_id, a.queue_id, a.deleted) < std::tie(b.day, b.space_id, b.queue_id, b.deleted);
  });
  // Ties between equal counts follow the root collation, as the page's own would.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) collator.reset();
  summary.recent.keywords = top_keywords(state.words, &WordTotal::recent, state.words.ranked_recent, collator.get());
  summary.all.keywords = top_keywords(state.words, &WordTotal::all, state.words.ranked_all, collator.get());
  summary.recent.samples = recent.samples(state.names);
  summary.all.samples = all.samples(state.names);
  return summary;
}

InsightsHealth add_health(InsightsHealth a, const InsightsHealth& b) {
  a.fresh += b.fresh;
  a.aging += b.aging;
  a.stale += b.stale;
  a.old_questions += b.old_questions;
  if (b.oldest_age_days) a.oldest_age_days = std::max(a.oldest_age_days.value_or(0), *b.oldest_age_days);
  return a;
}

InsightsSummary summary_at(const InsightsState& state, const InsightsSummary& merged, std::int64_t now_ms) {
  InsightsSummary answer = merged;
  for (const auto& [_, chunk] : state.chunks) {
    answer.recent.health = add_health(answer.recent.health, chunk.recent.health_at(now_ms));
    answer.all.health = add_health(answer.all.health, chunk.all.health_at(now_ms));
  }
  return answer;
}

// What the file holds now: the Spaces, each run's count of writes and the
// last rowid.
struct FileShape {
  std::unordered_map<std::string, std::string> names;
  std::map<std::int64_t, std::int64_t> versions;
  std::int64_t last_chunk = -1;
};

Result<FileShape> read_file_shape(sqlite::Connection& db) {
  FileShape shape;
  QV_TRY(shape.names, space_names(db));
  QV_TRY_CTX(auto versions, db.prepare("select chunk, version from item_chunk_versions"), "read insights runs");
  for (;;) {
    QV_TRY_CTX(bool has_row, versions.step(), "read insights runs");
    if (!has_row) break;
    QV_TRY_CTX(auto chunk, versions.integer(0), "read insights runs");
    QV_TRY_CTX(auto version, versions.integer(1), "read insights runs");
    shape.versions[chunk] = version;
  }
  QV_TRY_CTX(auto last, db.prepare("select max(rowid) from items"), "read insights runs");
  QV_TRY_CTX(bool has_row, last.step(), "read insights runs");
  if (has_row) {
    QV_TRY_CTX(auto rowid, last.optional_integer(0), "read insights runs");
    if (rowid) shape.last_chunk = *rowid >> kChunkShift;
  }
  return shape;
}

std::int64_t version_of(const std::map<std::int64_t, std::int64_t>& versions, std::int64_t chunk) {
  const auto found = versions.find(chunk);
  return found == versions.end() ? 0 : found->second;
}

Result<std::int64_t> chunk_version(sqlite::Connection& db, std::int64_t chunk) {
  QV_TRY_CTX(auto stmt, db.prepare("select version from item_chunk_versions where chunk = ?1"), "read insights run");
  QV_CHECK(stmt.bind_all(chunk), "read insights run");
  QV_TRY_CTX(bool has_row, stmt.step(), "read insights run");
  if (!has_row) return std::int64_t{0};
  return stmt.integer(0);
}

// A run's tally as the file keeps it: varints and length-prefixed texts
// behind a tag naming the encoding and the schema it was read under, so a
// new encoding or a migration reads every run again. Space ids only: their
// names are joined at the answer.
constexpr std::string_view kTallyTag = "qvit3";

class TallyWriter {
 public:
  void number(std::uint64_t value) {
    while (value >= 0x80) {
      out_.push_back(static_cast<char>((value & 0x7f) | 0x80));
      value >>= 7;
    }
    out_.push_back(static_cast<char>(value));
  }
  void signed_number(std::int64_t value) {
    number((static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63));
  }
  void text(std::string_view value) {
    number(value.size());
    out_.append(value);
  }
  void times(const std::vector<std::int64_t>& sorted) {
    number(sorted.size());
    std::int64_t last = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i == 0) {
        signed_number(sorted[i]);
      } else {
        number(static_cast<std::uint64_t>(sorted[i]) - static_cast<std::uint64_t>(last));
      }
      last = sorted[i];
    }
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

// Reads what TallyWriter wrote; any read past the end or out of shape fails
// the whole row, which is then read from the items again.
class TallyReader {
 public:
  explicit TallyReader(std::string_view in) : in_(in) {}
  bool number(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ >= in_.size()) return false;
      const auto byte = static_cast<std::uint8_t>(in_[at_++]);
      value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  }
  bool count(std::int64_t& value) {
    std::uint64_t raw = 0;
    if (!number(raw) || raw > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    value = static_cast<std::int64_t>(raw);
    return true;
  }
  // A length no longer than what is left, so a damaged one allocates nothing.
  bool size(std::size_t& value) {
    std::uint64_t raw = 0;
    if (!number(raw) || raw > in_.size() - at_) return false;
    value = static_cast<std::size_t>(raw);
    return true;
  }
  bool signed_number(std::int64_t& value) {
    std::uint64_t raw = 0;
    if (!number(raw)) return false;
    value = static_cast<std::int64_t>(raw >> 1) ^ -static_cast<std::int64_t>(raw & 1);
    return true;
  }
  bool text(std::string& value) {
    std::string_view view;
    if (!this->view(view)) return false;
    value.assign(view);
    return true;
  }
  // A text left in the row read.
  bool view(std::string_view& value) {
    std::size_t length = 0;
    if (!size(length)) return false;
    value = in_.substr(at_, length);
    at_ += length;
    return true;
  }
  bool flag(bool& value) {
    std::uint64_t raw = 0;
    if (!number(raw) || raw > 1) return false;
    value = raw == 1;
    return true;
  }
  bool times(std::vector<std::int64_t>& sorted) {
    std::size_t n = 0;
    if (!size(n)) return false;
    sorted.clear();
    sorted.reserve(n);
    std::uint64_t last = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (i == 0) {
        std::int64_t first = 0;
        if (!signed_number(first)) return false;
        last = static_cast<std::uint64_t>(first);
      } else {
        std::uint64_t delta = 0;
        if (!number(delta) || delta > static_cast<std::uint64_t>(kUnreadableTime) - last) return false;
        last += delta;
      }
      sorted.push_back(static_cast<std::int64_t>(last));
    }
    return true;
  }
  [[nodiscard]] bool done() const { return at_ == in_.size(); }
  [[nodiscard]] std::size_t at() const { return at_; }
  [[nodiscard]] std::string_view rest() const { return in_.substr(at_); }

 private:
  std::string_view in_;
  std::size_t at_ = 0;
};

TallyReader WordTotals::base_word(std::uint32_t id) const {
  const auto piece =
      static_cast<std::size_t>(std::upper_bound(base_at.begin(), base_at.end(), starts[id]) - base_at.begin() - 1);
  return TallyReader(std::string_view(base[piece]).substr(starts[id] - base_at[piece]));
}

std::string_view WordTotals::text(std::uint32_t id) const {
  if (id >= starts.size()) return *texts[id - starts.size()];
  TallyReader in = base_word(id);
  std::string_view word;
  (void)in.view(word);  // checked as the record was read
  return word;
}

WordTotal WordTotals::total(std::uint32_t id) const {
  if (id >= starts.size()) return counts[id - starts.size()];
  if (overridden[id]) return changed.at(id);
  TallyReader in = base_word(id);
  std::string_view word;
  WordTotal t;
  (void)(in.view(word) && in.count(t.all) && in.count(t.recent));
  return t;
}

void WordTotals::set(std::uint32_t id, const WordTotal& total) {
  if (id >= starts.size()) {
    counts[id - starts.size()] = total;
    return;
  }
  changed[id] = total;
  overridden[id] = true;
}

std::uint32_t WordTotals::id_of(std::string_view word) {
  if (!starts.empty()) {
    std::size_t low = 0;
    std::size_t high = starts.size();
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (text(static_cast<std::uint32_t>(middle)) < word) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    if (low < starts.size() && text(static_cast<std::uint32_t>(low)) == word) return static_cast<std::uint32_t>(low);
  }
  auto found = ids.find(word);
  if (found != ids.end()) return found->second;
  const auto id = static_cast<std::uint32_t>(size());
  const auto added = ids.emplace(std::string(word), id).first;
  texts.push_back(&added->first);
  counts.emplace_back();
  touched.push_back(false);
  return id;
}

void write_samples(TallyWriter& out, const SampleTally& samples) {
  out.number(samples.candidates().size());
  for (const auto& c : samples.candidates()) {
    out.text(c.sample.id);
    out.text(c.sample.body);
    out.text(c.sample.created_at);
    out.text(c.sample.queue_id);
    out.text(c.sort_key);
    out.text(c.space_id);
  }
}

bool read_samples(TallyReader& in, SampleTally& samples, const std::unordered_map<std::string, std::string>& names) {
  std::size_t n = 0;
  if (!in.size(n) || n > kInsightsSamples) return false;
  for (std::size_t i = 0; i < n; ++i) {
    Candidate c;
    if (!in.text(c.sample.id) || !in.text(c.sample.body) || !in.text(c.sample.created_at) ||
        !in.text(c.sample.queue_id) || !in.text(c.sort_key) || !in.text(c.space_id) || !names.contains(c.space_id)) {
      return false;
    }
    samples.offer(c);
  }
  return true;
}

std::string encode_tally(const ChunkTally& tally, const WordTotals& words) {
  TallyWriter out;
  out.out().append(kTallyTag);
  out.number(static_cast<std::uint64_t>(kSupportedSchemaVersion));
  for (const auto* day : {&tally.first_recent_day, &tally.last_old_day}) {
    out.number(*day ? 1 : 0);
    out.text(day->value_or(""));
  }
  out.number(tally.missed_spaces.size());
  for (const auto& id : tally.missed_spaces) out.text(id);
  out.number(tally.groups.size());
  for (const auto& [_, g] : tally.groups) {
    out.number(g.day ? 1 : 0);
    out.text(g.day.value_or(""));
    out.text(g.space_id);
    out.text(g.queue_id);
    out.number(g.deleted ? 1 : 0);
    out.number(static_cast<std::uint64_t>(g.count));
    out.text(g.earliest_created_at);
  }
  for (const CreationTimes* times : {&tally.recent, &tally.all}) {
    out.times(times->open);
    out.times(times->questions);
  }
  write_samples(out, tally.recent_samples);
  write_samples(out, tally.all_samples);
  // Last, so a start that takes the totals from their own record passes
  // over them without numbering them.
  out.number(tally.words.size());
  for (const auto& w : tally.words) {
    out.text(words.text(w.word));
    out.number(static_cast<std::uint64_t>(w.all));
    out.number(static_cast<std::uint64_t>(w.recent));
  }
  return std::move(out.out());
}

// Whether a row's words are numbered into the state's totals, or only
// checked, their totals being kept apart.
enum class RunWords { number, check };

// The tally a row holds, when it reads whole, every Space it counts still
// has its row and none it left out has one; its words are numbered into
// the state's totals only then.
std::optional<ChunkTally> decode_tally(std::string_view row, InsightsState& state, RunWords mode) {
  if (!row.starts_with(kTallyTag)) return std::nullopt;
  TallyReader in(row.substr(kTallyTag.size()));
  std::uint64_t schema = 0;
  if (!in.number(schema) || schema != static_cast<std::uint64_t>(kSupportedSchemaVersion)) return std::nullopt;
  ChunkTally tally;
  for (auto* day : {&tally.first_recent_day, &tally.last_old_day}) {
    bool has_day = false;
    std::string text;
    if (!in.flag(has_day) || !in.text(text)) return std::nullopt;
    if (has_day) *day = std::move(text);
  }
  std::size_t n = 0;
  // Left out for Spaces with no row: if one has a row now, its items count.
  if (!in.size(n)) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    std::string id;
    if (!in.text(id) || state.names.contains(id)) return std::nullopt;
    tally.missed_spaces.push_back(std::move(id));
  }
  tally.missed_space = !tally.missed_spaces.empty();
  if (!in.size(n)) return std::nullopt;
  for (std::size_t i = 0; i < n; ++i) {
    InsightsGroup g;
    bool has_day = false;
    std::string day;
    if (!in.flag(has_day) || !in.text(day) || !in.text(g.space_id) || !in.text(g.queue_id) || !in.flag(g.deleted) ||
        !in.count(g.count) || !in.text(g.earliest_created_at) || !state.names.contains(g.space_id)) {
      return std::nullopt;
    }
    if (has_day) g.day = day;
    std::string key = day;
    key.append(1, '\x1f').append(g.space_id).append(1, '\x1f').append(g.queue_id);
    key.append(g.deleted ? "\x1f"
                           "d"
                         : "\x1f"
                           "o");
    if (!tally.groups.try_emplace(std::move(key), std::move(g)).second) return std::nullopt;
  }
  for (CreationTimes* times : {&tally.recent, &tally.all}) {
    if (!in.times(times->open) || !in.times(times->questions)) return std::nullopt;
  }
  if (!read_samples(in, tally.recent_samples, state.names) || !read_samples(in, tally.all_samples, state.names)) {
    return std::nullopt;
  }
  struct Word {
    std::string_view text;
    std::int64_t all = 0;
    std::int64_t recent = 0;
  };
  std::vector<Word> words;
  if (!in.size(n)) return std::nullopt;
  if (mode == RunWords::number) words.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Word w;
    if (!in.view(w.text) || !in.count(w.all) || !in.count(w.recent)) return std::nullopt;
    if (mode == RunWords::number) words.push_back(w);
  }
  if (!in.done()) return std::nullopt;
  tally.words_kept = mode == RunWords::check;
  tally.words.reserve(words.size());
  for (const auto& w : words) tally.words.push_back({state.words.id_of(w.text), w.all, w.recent});
  return tally;
}

// Whether a tally read at its row's range start holds at `since`.
bool holds_at(const ChunkTally& tally, std::string_view since) {
  if (since >= tally.row_since) return !tally.first_recent_day || *tally.first_recent_day >= since;
  return !tally.last_old_day || *tally.last_old_day < since;
}

// The kept row of a run, read in the snapshot that read the run's version,
// when it was read at that version, at whatever range start.
Result<std::optional<ChunkTally>> saved_tally(sqlite::Connection& db, InsightsState& state, std::int64_t chunk,
                                              std::int64_t version, RunWords mode) {
  QV_TRY_CTX(auto stmt,
             db.prepare("select since, cast(tally as text) from insights_run_tallies "
                        "where chunk = ?1 and version = ?2"),
             "read kept insights run");
  QV_CHECK(stmt.bind_all(chunk, version), "read kept insights run");
  QV_TRY_CTX(bool has_row, stmt.step(), "read kept insights run");
  if (!has_row) return std::optional<ChunkTally>();
  QV_TRY_CTX(auto since, stmt.text(0), "read kept insights run");
  QV_TRY_CTX(auto row, stmt.optional_text(1), "read kept insights run");
  if (!row) return std::optional<ChunkTally>();
  auto tally = decode_tally(*row, state, mode);
  if (tally) {
    tally->version = version;
    tally->row_since = std::move(since);
  }
  return tally;
}

// Takes a run's words out of the totals, reading them from its kept row
// when they are not in memory; false when that row is gone.
Result<bool> take_out(sqlite::Connection& db, InsightsState& state, std::int64_t chunk, const ChunkTally& tally) {
  if (!tally.words_kept) {
    state.words.add(tally.words, -1);
    return true;
  }
  QV_TRY(auto kept, saved_tally(db, state, chunk, tally.version, RunWords::number));
  if (!kept || kept->row_since != tally.row_since) return false;
  state.words.add(kept->words, -1);
  return true;
}

// A run's row may take at most a few times the bytes it was read from, so
// the kept rows stay within a share of the store's own size.
bool fits(const std::string& row, const ChunkTally& tally) {
  return static_cast<std::int64_t>(row.size()) <= 4 * tally.source_bytes + 4096;
}

// Runs written per transaction: each write stays short.
constexpr std::size_t kSavedPerWrite = 8;

// Writes the runs read from the items since the last save and drops rows of
// runs past the last; a failure leaves the rows to be read again next time.
support::Status save_tallies(sqlite::Connection& db, InsightsState& state, std::int64_t last_chunk) {
  std::vector<std::int64_t> unsaved;
  for (const auto& [chunk, tally] : state.chunks) {
    if (tally.unsaved) unsaved.push_back(chunk);
  }
  QV_CHECK(sqlite::in_transaction(db, "drop insights runs past the last", [&]() -> support::Status {
    QV_TRY_CTX(auto stmt, db.prepare("delete from insights_run_tallies where chunk > ?1"),
               "drop insights runs past the last");
    QV_CHECK(stmt.bind_all(last_chunk), "drop insights runs past the last");
    QV_TRY_CTX(bool row, stmt.step(), "drop insights runs past the last");
    (void)row;
    return {};
  }));
  for (std::size_t from = 0; from < unsaved.size(); from += kSavedPerWrite) {
    const std::size_t to = std::min(unsaved.size(), from + kSavedPerWrite);
    QV_CHECK(sqlite::in_transaction(db, "save insights runs", [&]() -> support::Status {
      QV_TRY_CTX(auto put,
                 db.prepare("insert or replace into insights_run_tallies (chunk, version, since, tally) "
                            "values (?1, ?2, ?3, cast(?4 as blob))"),
                 "save insights runs");
      QV_TRY_CTX(auto drop, db.prepare("delete from insights_run_tallies where chunk = ?1"), "save insights runs");
      for (std::size_t i = from; i < to; ++i) {
        const ChunkTally& tally = state.chunks.at(unsaved[i]);
        const std::string row = encode_tally(tally, state.words);
        auto& stmt = fits(row, tally) ? put : drop;
        if (&stmt == &put) {
          QV_CHECK(put.bind_all(unsaved[i], tally.version, tally.row_since, row), "save insights runs");
        } else {
          QV_CHECK(drop.bind_all(unsaved[i]), "save insights runs");
        }
        QV_TRY_CTX(bool row_back, stmt.step(), "save insights runs");
        (void)row_back;
        stmt.reset();
      }
      return {};
    }));
    for (std::size_t i = from; i < to; ++i) state.chunks.at(unsaved[i]).unsaved = false;
  }
  return {};
}

// The merged word totals are kept as well, so a start need not number the
// words of every run: their words sorted by text in pieces of about
// kPieceBytes (rows -2, -3, …) under one random generation, and a head row
// (-1) naming that generation, the Spaces and each run's version and range
// start the totals count, with the words whose totals changed since the
// pieces were written.
// The pieces are written again only once those changes outgrow a share of
// them, so a save after a few captures writes a few words.
constexpr std::int64_t kTotalsRow = -1;
constexpr std::int64_t kFirstPieceRow = -2;
constexpr std::string_view kTotalsTag = "qviw1";
constexpr std::string_view kPieceTag = "qvip1";
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

void write_total(TallyWriter& out, std::string_view text, const WordTotal& total) {
  out.text(text);
  out.number(static_cast<std::uint64_t>(std::max<std::int64_t>(0, total.all)));
  out.number(static_cast<std::uint64_t>(std::max<std::int64_t>(0, total.recent)));
}

std::string encode_totals_head(const InsightsState& state, std::uint64_t generation, std::size_t pieces,
                               bool with_changes) {
  TallyWriter out;
  out.out().append(kTotalsTag);
  out.number(static_cast<std::uint64_t>(kSupportedSchemaVersion));
  out.number(generation);
  out.number(pieces);
  std::vector<std::string_view> spaces;
  spaces.reserve(state.names.size());
  for (const auto& [id, _] : state.names) spaces.push_back(id);
  std::sort(spaces.begin(), spaces.end());
  out.number(spaces.size());
  for (const auto id : spaces) out.text(id);
  out.number(state.chunks.size());
  for (const auto& [chunk, tally] : state.chunks) {
    out.number(static_cast<std::uint64_t>(chunk));
    out.signed_number(tally.version);
    out.text(tally.row_since);
  }
  std::vector<std::uint32_t> changed;
  if (with_changes) {
    for (std::size_t id = 0; id < state.words.size(); ++id) {
      if (state.words.touched[id]) changed.push_back(static_cast<std::uint32_t>(id));
    }
  }
  out.number(changed.size());
  for (const auto id : changed) write_total(out, state.words.text(id), state.words.total(id));
  return std::move(out.out());
}

// Fills an empty state from the kept totals: the words numbered in their
// sorted order, and each run they count as a stub at its version. False,
// the state left empty, when they are missing, damaged, or of another range
// start or set of Spaces.
Result<bool> load_kept_totals(sqlite::Connection& db, InsightsState& state) {
  QV_TRY_CTX(auto head_stmt, db.prepare("select cast(tally as text) from insights_run_tallies where chunk = ?1"),
             "read kept insights totals");
  QV_CHECK(head_stmt.bind_all(kTotalsRow), "read kept insights totals");
  QV_TRY_CTX(bool has_head, head_stmt.step(), "read kept insights totals");
  if (!has_head) return false;
  QV_TRY_CTX(const auto head, head_stmt.optional_text(0), "read kept insights totals");
  if (!head || !head->starts_with(kTotalsTag)) return false;
  TallyReader in(std::string_view(*head).substr(kTotalsTag.size()));
  std::uint64_t schema = 0;
  std::uint64_t generation = 0;
  std::size_t pieces = 0;
  std::size_t n = 0;
  if (!in.number(schema) || schema != static_cast<std::uint64_t>(kSupportedSchemaVersion) || !in.number(generation) ||
      !in.size(pieces) || !in.size(n) || n != state.names.size()) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view id;
    if (!in.view(id) || !state.names.contains(std::string(id))) return false;
  }
  std::vector<std::tuple<std::int64_t, std::int64_t, std::string>> runs;
  if (!in.size(n)) return false;
  runs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t chunk = 0;
    std::int64_t version = 0;
    std::string row_since;
    if (!in.number(chunk) || chunk > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() >> 1) ||
        !in.signed_number(version) || !in.text(row_since)) {
      return false;
    }
    runs.emplace_back(static_cast<std::int64_t>(chunk), version, std::move(row_since));
  }

  InsightsState loaded;
  loaded.since = state.since;
  loaded.names = state.names;
  WordTotals& words = loaded.words;
  QV_TRY_CTX(auto piece_stmt,
             db.prepare("select chunk, version, cast(tally as text) from insights_run_tallies "
                        "where chunk <= ?1 and chunk > ?1 - ?2 order by chunk desc"),
             "read kept insights totals");
  QV_CHECK(piece_stmt.bind_all(kFirstPieceRow, static_cast<std::int64_t>(pieces)), "read kept insights totals");
  std::size_t total_words = 0;
  std::size_t total_bytes = 0;
  for (std::size_t index = 0;; ++index) {
    QV_TRY_CTX(bool has_row, piece_stmt.step(), "read kept insights totals");
    if (!has_row) break;
    QV_TRY_CTX(const auto chunk, piece_stmt.integer(0), "read kept insights totals");
    QV_TRY_CTX(const auto version, piece_stmt.integer(1), "read kept insights totals");
    QV_TRY_CTX(auto row, piece_stmt.optional_text(2), "read kept insights totals");
    if (chunk != kFirstPieceRow - static_cast<std::int64_t>(index) ||
        static_cast<std::uint64_t>(version) != generation || !row || !row->starts_with(kPieceTag)) {
      return false;
    }
    TallyReader piece(std::string_view(*row).substr(kPieceTag.size()));
    std::size_t count = 0;
    if (!piece.size(count)) return false;
    total_words += count;
    words.base_at.push_back(static_cast<std::uint32_t>(total_bytes));
    total_bytes += row->size();
    // Numbered by four-byte places: a record past that is read from the runs.
    if (total_bytes > std::numeric_limits<std::uint32_t>::max()) return false;
    words.base.push_back(std::move(*row));
  }
  if (words.base.size() != pieces) return false;
  loaded.pieces = pieces;
  loaded.pieces_bytes = static_cast<std::int64_t>(total_bytes);
  words.starts.reserve(total_words);
  std::string_view last;
  for (std::size_t p = 0; p < pieces; ++p) {
    TallyReader all(std::string_view(words.base[p]).substr(kPieceTag.size()));
    std::size_t count = 0;
    (void)all.size(count);
    const std::size_t at = words.base_at[p] + kPieceTag.size();
    for (std::size_t i = 0; i < count; ++i) {
      const auto start = static_cast<std::uint32_t>(at + all.at());
      std::string_view text;
      WordTotal total;
      // Strictly rising, so a word has one number.
      if (!all.view(text) || !all.count(total.all) || !all.count(total.recent) ||
          (!words.starts.empty() && !(last < text))) {
        return false;
      }
      last = text;
      const auto id = static_cast<std::uint32_t>(words.starts.size());
      words.starts.push_back(start);
      if (total.all > 1) words.ranked_all.emplace_back(total.all, id);
      if (total.recent > 1) words.ranked_recent.emplace_back(total.recent, id);
    }
    if (!all.done()) return false;
  }
  if (words.starts.size() != total_words) return false;
  for (auto* ranked : {&words.ranked_all, &words.ranked_recent}) {
    std::stable_sort(ranked->begin(), ranked->end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  }
  words.overridden.assign(words.starts.size(), false);
  words.touched.assign(words.size(), false);
  if (!in.size(n)) return false;
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view text;
    WordTotal total;
    if (!in.view(text) || !in.count(total.all) || !in.count(total.recent)) return false;
    const auto id = words.id_of(text);
    words.set(id, total);
    words.touched[id] = true;
  }
  if (!in.done()) return false;
  for (auto& [chunk, version, row_since] : runs) {
    ChunkTally stub;
    stub.version = version;
    stub.row_since = std::move(row_since);
    stub.stub = true;
    stub.words_kept = true;
    if (!loaded.chunks.try_emplace(chunk, std::move(stub)).second) return false;
  }
  loaded.generation = generation;
  loaded.totals_saved = true;
  state = std::move(loaded);
  return true;
}

// Pieces written per transaction: each write stays short.
constexpr std::size_t kPiecesPerWrite = 2;

// Writes the totals of the state's runs: only the changed words while they
// stay within a share of the pieces, else every word in new pieces.
support::Status save_totals(sqlite::Connection& db, InsightsState& state) {
  const auto put_row = [&](sqlite::Statement& put, std::int64_t row, std::uint64_t generation,
                           const std::string& tally) -> support::Status {
    QV_CHECK(put.bind_all(row, static_cast<std::int64_t>(generation), state.since, tally), "save insights totals");
    QV_CHECK(put.run(), "save insights totals");
    put.reset();
    return {};
  };
  constexpr std::string_view kPut =
      "insert or replace into insights_run_tallies (chunk, version, since, tally) values (?1, ?2, ?3, cast(?4 as "
      "blob))";
  if (state.generation) {
    const std::string head = encode_totals_head(state, *state.generation, state.pieces, true);
    if (static_cast<std::int64_t>(head.size()) <= state.pieces_bytes / 16 + 65'536) {
      QV_CHECK(sqlite::in_transaction(db, "save insights totals", [&]() -> support::Status {
        QV_TRY_CTX(auto put, db.prepare(kPut), "save insights totals");
        return put_row(put, kTotalsRow, *state.generation, head);
      }));
      state.totals_saved = true;
      return {};
    }
  }
  std::vector<std::uint32_t> ids;
  for (std::size_t id = 0; id < state.words.size(); ++id) {
    const WordTotal total = state.words.total(static_cast<std::uint32_t>(id));
    if (total.all > 0 || total.recent > 0) ids.push_back(static_cast<std::uint32_t>(id));
  }
  std::sort(ids.begin(), ids.end(),
            [&](std::uint32_t a, std::uint32_t b) { return state.words.text(a) < state.words.text(b); });
  std::vector<std::string> pieces;
  TallyWriter words;
  std::size_t in_piece = 0;
  const auto close_piece = [&] {
    TallyWriter piece;
    piece.out().append(kPieceTag);
    piece.number(in_piece);
    piece.out().append(words.out());
    pieces.push_back(std::move(piece.out()));
    words.out().clear();
    in_piece = 0;
  };
  for (const auto id : ids) {
    write_total(words, state.words.text(id), state.words.total(id));
    ++in_piece;
    if (words.out().size() >= kPieceBytes) close_piece();
  }
  if (in_piece > 0) close_piece();
  std::uint64_t generation = 0;
  support::random_bytes(&generation, sizeof generation);
  generation >>= 1;  // kept in a signed column
  std::int64_t bytes = 0;
  for (std::size_t from = 0; from < pieces.size(); from += kPiecesPerWrite) {
    QV_CHECK(sqlite::in_transaction(db, "save insights totals", [&]() -> support::Status {
      QV_TRY_CTX(auto put, db.prepare(kPut), "save insights totals");
      for (std::size_t i = from; i < std::min(pieces.size(), from + kPiecesPerWrite); ++i) {
        QV_CHECK(put_row(put, kFirstPieceRow - static_cast<std::int64_t>(i), generation, pieces[i]));
        bytes += static_cast<std::int64_t>(pieces[i].size());
      }
      return {};
    }));
  }
  const std::string head = encode_totals_head(state, generation, pieces.size(), false);
  QV_CHECK(sqlite::in_transaction(db, "save insights totals", [&]() -> support::Status {
    QV_TRY_CTX(auto put, db.prepare(kPut), "save insights totals");
    QV_CHECK(put_row(put, kTotalsRow, generation, head));
    QV_TRY_CTX(auto drop, db.prepare("delete from insights_run_tallies where chunk < ?1"), "save insights totals");
    QV_CHECK(drop.bind_all(kFirstPieceRow - static_cast<std::int64_t>(pieces.size()) + 1), "save insights totals");
    return drop.run();
  }));
  state.generation = generation;
  state.pieces = pieces.size();
  state.pieces_bytes = bytes;
  state.words.touched.assign(state.words.size(), false);
  state.totals_saved = true;
  return {};
}

struct RunsRead {
  std::size_t scanned = 0;  // runs read from the items
  bool dropped = false;     // runs past the last rowid let go
};

// Brings the state's runs to the file's shape, each run in a snapshot of its
// own (`step`), taking the kept rows (`rows`) and a start's totals from their
// record (`totals`) where they still hold. None when a kept row that the
// totals rest on is gone, after which the caller reads afresh.
template <class Step>
Result<std::optional<RunsRead>> read_runs(Step& step, InsightsState& state, const FileShape& shape, bool rows,
                                          bool totals) {
  RunsRead read;
  if (rows && state.chunks.empty() && state.words.empty() && shape.last_chunk >= 0) {
    QV_TRY(auto reading, step());
    bool loaded = false;
    if (totals) {
      QV_TRY(loaded, load_kept_totals(reading.db(), state));
    }
    if (!loaded) {
      QV_TRY_CTX(auto sized, reading.db().prepare("select coalesce(sum(length(tally)), 0) from insights_run_tallies"),
                 "read kept insights runs");
      QV_TRY_CTX(bool has_row, sized.step(), "read kept insights runs");
      if (has_row) {
        QV_TRY_CTX(const std::int64_t bytes, sized.integer(0), "read kept insights runs");
        // Each word takes at least a length, four bytes and two counts.
        state.words.ids.reserve(static_cast<std::size_t>(bytes / 7));
      }
    }
  } else if (rows && state.chunks.empty() && state.words.empty() && !state.totals_saved) {
    // A store without items and without kept rows has nothing to keep: it
    // writes nothing at each start.
    QV_TRY(auto reading, step());
    QV_TRY_CTX(auto any, reading.db().prepare("select exists (select 1 from insights_run_tallies)"),
               "read kept insights runs");
    QV_TRY_CTX(bool has_row, any.step(), "read kept insights runs");
    if (has_row) {
      QV_TRY_CTX(const std::int64_t kept, any.integer(0), "read kept insights runs");
      if (kept == 0) state.totals_saved = true;
    }
  }
  if (state.chunks.lower_bound(shape.last_chunk + 1) != state.chunks.end()) {
    QV_TRY(auto reading, step());
    for (auto kept = state.chunks.lower_bound(shape.last_chunk + 1); kept != state.chunks.end();) {
      QV_TRY(const bool out, take_out(reading.db(), state, kept->first, kept->second));
      if (!out) return std::optional<RunsRead>();
      kept = state.chunks.erase(kept);
    }
    read.dropped = true;
    state.totals_saved = false;
  }
  for (std::int64_t chunk = 0; chunk <= shape.last_chunk; ++chunk) {
    const auto kept = state.chunks.find(chunk);
    if (kept != state.chunks.end() && !kept->second.stub && !kept->second.reread &&
        kept->second.version == version_of(shape.versions, chunk)) {
      continue;
    }
    QV_TRY(auto reading, step());
    // The run's count of writes and its rows in one snapshot, so the count
    // names what was read.
    QV_TRY(const auto version_read, chunk_version(reading.db(), chunk));
    // A stub still at its version is counted in the totals: its row's words
    // are only checked.
    const bool stub = kept != state.chunks.end() && kept->second.stub && kept->second.version == version_read;
    std::optional<ChunkTally> saved;
    if (rows) {
      QV_TRY(saved, saved_tally(reading.db(), state, chunk, version_read, stub ? RunWords::check : RunWords::number));
    }
    if (stub) {
      const ChunkTally& counted = kept->second;
      const bool same_row = saved && saved->row_since == counted.row_since;
      if (same_row && holds_at(*saved, state.since)) {
        kept->second = std::move(*saved);
        continue;
      }
      // Read from the items at this range start, the run has the counted
      // words only when they were counted at it too.
      if (!same_row && counted.row_since != state.since) return std::optional<RunsRead>();
      if (!same_row) {
        QV_TRY(auto scanned, scan_chunk(reading.db(), state, chunk));
        scanned.version = version_read;
        scanned.unsaved = true;
        ++read.scanned;
        kept->second = std::move(scanned);
        continue;
      }
      saved.reset();  // the counted row holds at another range start: read as a change
    }
    if (saved && !holds_at(*saved, state.since)) saved.reset();
    if (!saved) {
      QV_TRY(saved, scan_chunk(reading.db(), state, chunk));
      saved->version = version_read;
      saved->unsaved = true;
      ++read.scanned;
    }
    if (kept != state.chunks.end()) {
      QV_TRY(const bool out, take_out(reading.db(), state, chunk, kept->second));
      if (!out) return std::optional<RunsRead>();
    }
    state.words.add(saved->words, 1);
    state.chunks.insert_or_assign(chunk, std::move(*saved));
    state.totals_saved = false;
  }
  return std::optional<RunsRead>(read);
}

// Writes come in bursts (a triage, a sync): the aggregate is read again once
// none has come for this long.
constexpr auto kSettled = std::chrono::seconds(1);
// The background reader's wait for the write lock when it keeps the runs;
// past it, it tries again a while later.
constexpr auto kSaveLockWait = std::chrono::milliseconds(100);

}  // namespace

struct QuenvaleStore::InsightsCache {
  // Held for the whole of an ask, the kept aggregate's only guard: an ask
  // during the background's reading waits for it instead of reading the
  // same runs a second time beside it.
  std::mutex asking;
  InsightsState state;
  std::int64_t kept_version = -1;
  std::optional<InsightsSummary> kept;

  // The background reader's thread once it runs: it alone writes the kept
  // runs then, so an ask never waits for the write lock behind a commit.
  std::atomic<std::thread::id> reader{};

  std::mutex wake_mutex;
  std::condition_variable_any wake;
  bool changed = true;
  bool save_wanted = false;
  std::jthread thread;
};

// Defined where the cache is complete; its thread, the last member, is
// stopped and joined first, and its waits end on that stop.
void QuenvaleStore::InsightsCacheEnd::operator()(InsightsCache* cache) const { delete cache; }

void QuenvaleStore::open_insights_cache() { insights_.reset(new InsightsCache()); }

void QuenvaleStore::insights_changed() {
  if (!insights_) return;
  {
    std::lock_guard guard(insights_->wake_mutex);
    insights_->changed = true;
  }
  insights_->wake.notify_one();
}

// Changes whenever another connection (the store's writer, another
// process) has committed since the last reading of it.
Result<std::int64_t> QuenvaleStore::reader_data_version() {
  std::lock_guard guard(read_mutex_);
  QV_TRY_CTX(auto stmt, reader_->prepare("pragma data_version"), "read the database's data version");
  QV_TRY_CTX(bool has_row, stmt.step(), "read the database's data version");
  if (!has_row) return Error("read the database's data version: no row");
  return stmt.integer(0);
}

Result<InsightsSummary> QuenvaleStore::insights_summary(std::int64_t now_ms) {
  std::string since = utc_date_before(now_ms, 29);
  std::optional<InsightsState> alone;
  std::optional<std::unique_lock<std::mutex>> asking;
  std::int64_t version = 0;
  if (insights_) {
    asking.emplace(insights_->asking);
    QV_TRY(version, reader_data_version());
    if (insights_->kept && insights_->kept_version == version && insights_->state.since == since) {
      InsightsSummary answer = summary_at(insights_->state, *insights_->kept, now_ms);
      keep_insights_for_next_start();
      return answer;
    }
  } else {
    alone.emplace();
  }
  InsightsState& state = insights_ ? insights_->state : *alone;
  if (insights_) insights_->kept.reset();  // until the runs are read again

  // Each step is a snapshot of its own on a connection of the reading's own,
  // so the lists' reads do not wait for it and checkpoints pass between steps.
  std::optional<sqlite::Connection> own;
  QV_TRY(own, open_apart(false));
  const auto step = [&] { return begin_read_on(own, "begin insights read"); };
  FileShape shape;
  {
    QV_TRY(auto reading, step());
    QV_TRY(shape, read_file_shape(reading.db()));
  }
  // A Space renamed changes only the names the merge sets; one removed
  // leaves its items out of every run that holds them, and one added may
  // bring in items of runs that left them out.
  const bool removed = std::any_of(state.names.begin(), state.names.end(),
                                   [&](const auto& space) { return !shape.names.contains(space.first); });
  const bool added = std::any_of(shape.names.begin(), shape.names.end(),
                                 [&](const auto& space) { return !state.names.contains(space.first); });
  if (removed) {
    state = InsightsState{};
  } else {
    // A range start moved reads again only the runs with open items on the
    // days between.
    for (auto& [_, chunk] : state.chunks) {
      if ((!chunk.stub && !holds_at(chunk, since)) || (added && chunk.missed_space)) chunk.reread = true;
    }
  }
  state.since = std::move(since);
  state.names = std::move(shape.names);
  QV_TRY(auto read, read_runs(step, state, shape, insights_ != nullptr, insights_ != nullptr));
  if (!read) {
    // A kept row the totals rest on is gone: every run is read afresh.
    std::string range = std::move(state.since);
    auto names = std::move(state.names);
    state = InsightsState{};
    state.since = std::move(range);
    state.names = std::move(names);
    QV_TRY(read, read_runs(step, state, shape, true, false));
    if (!read) return Error("read the Insights runs: a kept run went missing");
  }
  state.last_chunk = shape.last_chunk;
  InsightsSummary merged = merged_summary(state);
  if (!insights_) return summary_at(state, merged, now_ms);
  // Kept only when nothing was committed from before the first step to the
  // last, so the version names what was read; runs read since stay.
  QV_TRY(const std::int64_t after, reader_data_version());
  InsightsSummary answer = summary_at(state, merged, now_ms);
  if (after == version) {
    insights_->kept_version = version;
    insights_->kept = std::move(merged);
  } else {
    insights_->kept.reset();
  }
  if (read->dropped) state.drop_pending = true;
  keep_insights_for_next_start();
  return answer;
}

// The runs read from the items, and the totals, are written for the next
// start: by the background reader when it runs, else by the ask itself.
// This is a write by another connection, so the next ask merges the runs
// once more.
void QuenvaleStore::keep_insights_for_next_start() {
  InsightsState& state = insights_->state;
  if (!needs_save(state)) return;
  const auto reader = insights_->reader.load();
  const bool on_reader = reader == std::this_thread::get_id();
  if (reader != std::thread::id{} && !on_reader) {
    {
      std::lock_guard guard(insights_->wake_mutex);
      insights_->save_wanted = true;
    }
    insights_->wake.notify_one();
    return;
  }
  auto saved = [&]() -> support::Status {
    QV_TRY(auto writer, open_apart(true));
    if (!writer) return {};
    if (on_reader) QV_CHECK(writer->set_busy_timeout(kSaveLockWait), "configure sqlite busy timeout");
    QV_CHECK(save_tallies(*writer, state, state.last_chunk));
    state.drop_pending = false;
    return state.totals_saved ? support::Status{} : save_totals(*writer, state);
  }();
  if (saved.ok()) return;
  support::log::warn(support::log::target::kStorage, "keep the Insights runs for the next start: {}",
                     saved.error().full());
  if (on_reader) {
    std::lock_guard guard(insights_->wake_mutex);
    insights_->save_wanted = true;
  }
}

void QuenvaleStore::keep_insights_current() {
  if (!insights_ || insights_->thread.joinable()) return;
  // The cache is taken here: a store closed at once clears insights_ before
  // its thread has looked at it.
  insights_->thread = std::jthread([this, &cache = *insights_](const std::stop_token& stop) {
    // Behind every other thread of the program: the scan is work ahead of need.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    cache.reader = std::this_thread::get_id();
    for (;;) {
      {
        std::unique_lock guard(cache.wake_mutex);
        if (!cache.wake.wait(guard, stop, [&] { return cache.changed || cache.save_wanted; })) return;
        cache.save_wanted = false;
        // A save alone waits as long, so a writer holding the lock can finish.
        if (!cache.changed) {
          (void)cache.wake.wait_for(guard, stop, kSettled, [&] { return cache.changed; });
          if (stop.stop_requested()) return;
        }
        // Until a second passes without another commit.
        while (cache.changed) {
          cache.changed = false;
          (void)cache.wake.wait_for(guard, stop, kSettled, [&] { return cache.changed; });
          if (stop.stop_requested()) return;
        }
      }
      if (auto read = insights_summary(support::unix_millis(clock_->now())); !read.ok()) {
        support::log::warn(support::log::target::kStorage, "read the Insights aggregate ahead: {}",
                           read.error().full());
      }
    }
  });
}

}  // namespace quenvale::core
