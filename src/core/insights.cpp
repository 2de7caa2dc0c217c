// The Insights aggregate: one pass over every item in one read snapshot,
// holding only tallies, a word count and the newest few captures.

#include "core/insights.hpp"

#include <fmt/format.h>
#include <unicode/coll.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "core/store.hpp"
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
using WordTable = std::unordered_map<std::string, WordCount, StringHash, std::equal_to<>>;

// An open item as a sample candidate, with its place in the lists (the
// Inbox, then Questions, each in key order) to order equal creation times.
struct Candidate {
  InsightsSample sample;
  std::string sort_key;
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

  // The eight words held by most items (more than one), ties in collation
  // order, and the newest captures; health is counted at each ask.
  InsightsSignals finish(const WordTable& words, std::int64_t WordCount::*counted, const icu::Collator* collator) && {
    InsightsSignals signals;
    std::vector<InsightsKeyword> repeated;
    for (const auto& [term, count] : words) {
      if (count.*counted > 1) repeated.push_back({term, count.*counted});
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
    signals.keywords = std::move(repeated);
    for (auto& candidate : samples_) signals.samples.push_back(std::move(candidate.sample));
    return signals;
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

// What holds while the file is unchanged and the range starts on the same
// day: everything but the health, which is counted at each ask from the
// creation times kept.
struct InsightsBase {
  std::string since;
  InsightsSummary summary;
  CreationTimes recent;
  CreationTimes all;

  [[nodiscard]] InsightsSummary at(std::int64_t now_ms) const {
    InsightsSummary answer = summary;
    answer.recent.health = recent.health_at(now_ms);
    answer.all.health = all.health_at(now_ms);
    return answer;
  }
};

// One scan of every item in table order: the groups count them all; the
// open ones add their creation time, their words and, when new enough,
// themselves to the range's tallies. Items whose Space row is missing are
// left out, as every list leaves them out.
Result<InsightsBase> scan_insights(sqlite::Connection& db, std::string since) {
  QV_TRY(const auto names, space_names(db));
  QV_TRY_CTX(auto stmt,
             db.prepare(fmt::format("select i.created_at, i.status = 'deleted', i.queue_id, i.space_id, {1}, "
                                    "cast(round((julianday(i.created_at) - 2440587.5) * {0}.0) as integer), "
                                    "i.body, i.id, i.sort_key from items i",
                                    kDayMs, kUtcDay)),
             "prepare insights scan");

  InsightsBase base;
  base.since = std::move(since);
  std::unordered_map<std::string, InsightsGroup> groups;
  std::string key;
  SampleTally recent;
  SampleTally all;
  WordTable words;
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
    const auto space = names.find(space_id);
    if (space == names.end()) continue;

    key.assign(day.value_or("")).append(1, '\x1f').append(space_id).append(1, '\x1f').append(queue_id);
    key.append(deleted != 0 ? "\x1f"
                              "d"
                            : "\x1f"
                              "o");
    auto [group, added] = groups.try_emplace(key);
    if (added) group->second = InsightsGroup{day, space_id, space->second, queue_id, deleted != 0, 0, created_at};
    ++group->second.count;
    if (created_at < group->second.earliest_created_at) group->second.earliest_created_at = created_at;
    if (deleted != 0) continue;

    const bool in_range = day && *day >= base.since;
    base.all.add(queue_id, created_ms.value_or(kUnreadableTime));
    if (in_range) base.recent.add(queue_id, created_ms.value_or(kUnreadableTime));
    QV_TRY_CTX(std::string body, stmt.text(6), "read insights");
    for_each_keyword(body, lower, [&](std::string_view word) {
      auto found = words.find(word);
      if (found == words.end()) found = words.emplace(std::string(word), WordCount{}).first;
      WordCount& count = found->second;
      if (count.last_item == index) return;
      count.last_item = index;
      ++count.all;
      if (in_range) ++count.recent;
    });
    if (all.wants(created_at) || (in_range && recent.wants(created_at))) {
      QV_TRY_CTX(std::string id, stmt.text(7), "read insights");
      QV_TRY_CTX(std::string sort_key, stmt.text(8), "read insights");
      const Candidate candidate{
          InsightsSample{std::move(id), std::move(body), std::move(created_at), std::move(queue_id), space->second},
          std::move(sort_key)};
      all.offer(candidate);
      if (in_range) recent.offer(candidate);
    }
  }
  base.all.sort();
  base.recent.sort();

  InsightsSummary& summary = base.summary;
  summary.groups.reserve(groups.size());
  for (auto& [_, group] : groups) summary.groups.push_back(std::move(group));
  std::sort(summary.groups.begin(), summary.groups.end(), [](const InsightsGroup& a, const InsightsGroup& b) {
    return std::tie(a.day, a.space_id, a.queue_id, a.deleted) < std::tie(b.day, b.space_id, b.queue_id, b.deleted);
  });
  // Ties between equal counts follow the root collation, as the page's own would.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) collator.reset();
  summary.recent = std::move(recent).finish(words, &WordCount::recent, collator.get());
  summary.all = std::move(all).finish(words, &WordCount::all, collator.get());
  return base;
}

// Writes come in bursts (a triage, a sync): the aggregate is read again once
// none has come for this long.
constexpr auto kSettled = std::chrono::seconds(1);

}  // namespace

struct QuenvaleStore::InsightsCache {
  // Held for the whole of an ask, the kept aggregate's only guard: an ask
  // during the background's scan waits for it instead of reading the file a
  // second time beside it.
  std::mutex asking;
  std::int64_t kept_version = 0;
  std::optional<InsightsBase> kept;

  std::mutex wake_mutex;
  std::condition_variable_any wake;
  bool changed = true;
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
  if (!insights_) {
    QV_TRY(auto reading, begin_read());
    QV_TRY(const auto base, scan_insights(reading.db(), std::move(since)));
    return base.at(now_ms);
  }
  InsightsCache& cache = *insights_;
  std::lock_guard asking(cache.asking);
  QV_TRY(const std::int64_t version, reader_data_version());
  if (cache.kept && cache.kept_version == version && cache.kept->since == since) return cache.kept->at(now_ms);
  // On a connection of its own, so the lists' reads do not wait for the scan.
  const auto scan = [&]() -> Result<InsightsBase> {
    std::optional<sqlite::Connection> own;
    QV_TRY(auto reading, begin_read_apart(own));
    return scan_insights(reading.db(), std::move(since));
  };
  QV_TRY(auto scanned, scan());
  // Kept only when nothing was committed from before the scan's snapshot
  // began to its end, so the version names what was read.
  QV_TRY(const std::int64_t after, reader_data_version());
  if (after != version) return scanned.at(now_ms);
  cache.kept_version = version;
  cache.kept = std::move(scanned);
  return cache.kept->at(now_ms);
}

void QuenvaleStore::keep_insights_current() {
  if (!insights_ || insights_->thread.joinable()) return;
  insights_->thread = std::jthread([this](const std::stop_token& stop) {
    // Behind every other thread of the program: the scan is work ahead of need.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 10);
    InsightsCache& cache = *insights_;
    for (;;) {
      {
        std::unique_lock guard(cache.wake_mutex);
        if (!cache.wake.wait(guard, stop, [&] { return cache.changed; })) return;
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
