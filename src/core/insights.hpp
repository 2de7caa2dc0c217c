#pragma once
// What the Insights view shows, read as a few bounded aggregates instead of
// every item: tallies per UTC day, Space, queue and state for the totals,
// the rhythm and the Space rows, and for the open items of each range their
// health, repeated keywords and newest captures. The answer's size follows
// the days and Spaces of the history, not the number of items.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quenvale::core {

// The items of one UTC creation day, Space, queue and state.
struct InsightsGroup {
  std::optional<std::string> day;  // "2026-03-01"; none when the creation time is unreadable
  std::string space_id;
  std::string space_name;
  std::string queue_id;
  bool deleted = false;
  std::int64_t count = 0;
  std::string earliest_created_at;  // the smallest creation text of the group
};

// Open items by age in whole days: fresh up to 2, aging 3 to 13, stale 14 or more.
struct InsightsHealth {
  std::int64_t fresh = 0;
  std::int64_t aging = 0;
  std::int64_t stale = 0;
  std::int64_t old_questions = 0;
  std::optional<std::int64_t> oldest_age_days;
};

struct InsightsKeyword {
  std::string term;
  std::int64_t count = 0;
};

struct InsightsSample {
  std::string id;
  std::string body;
  std::string created_at;
  std::string queue_id;
  std::string space_name;
};

// Over the open items of one range.
struct InsightsSignals {
  InsightsHealth health;
  std::vector<InsightsKeyword> keywords;  // at most kInsightsKeywords, count above 1
  std::vector<InsightsSample> samples;    // at most kInsightsSamples, newest first
};

struct InsightsSummary {
  std::vector<InsightsGroup> groups;
  InsightsSignals recent;  // created on the UTC day 29 days before now's or later
  InsightsSignals all;
};

inline constexpr std::size_t kInsightsKeywords = 8;
// Items are tallied in runs of 2^12 rowids, whose writes a table counts.
inline constexpr int kInsightsChunkShift = 12;
inline constexpr std::size_t kInsightsSamples = 4;

// The distinct words of a body that count as keywords: runs of Unicode
// letters and numbers of the lower-cased text, at least 4 UTF-16 code units
// long, stop words left out, in their first order.
std::vector<std::string> insight_keywords_of(std::string_view body);

std::string serialize_insights_summary(const InsightsSummary& summary);

}  // namespace quenvale::core
