#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include "core/insights.hpp"
#include "core/store.hpp"
#include "store_test_support.hpp"
#include "support/time.hpp"

namespace quenvale::core {
namespace {

using nlohmann::json;
using testing::exec;

// "2026-03-15T09:30:00.250+00:00" (the store's own form) as a time.
support::SystemTime at(const std::string& text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
  const int read = std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%d", &y, &mo, &d, &h, &mi, &s, &ms);
  EXPECT_GE(read, 6) << text;
  using namespace std::chrono;
  const sys_days date{year{y} / month{static_cast<unsigned>(mo)} / day{static_cast<unsigned>(d)}};
  return support::SystemTime(date + hours(h) + minutes(mi) + seconds(s) + milliseconds(read == 7 ? ms : 0));
}

std::int64_t millis(const std::string& text) { return support::unix_millis(at(text)); }

// Space ids are the store's own: Spaces go by name, samples without ids, groups in one order.
json comparable(json summary, const std::map<std::string, std::string>& names) {
  for (auto& group : summary["groups"]) group["spaceId"] = names.at(group["spaceId"].get<std::string>());
  auto key = [](const json& g) {
    return json::array(
               {g["day"].is_null() ? "" : g["day"].get<std::string>(), g["spaceName"], g["queueId"], g["deleted"]})
        .dump();
  };
  std::sort(summary["groups"].begin(), summary["groups"].end(),
            [&](const json& a, const json& b) { return key(a) < key(b); });
  for (const char* range : {"recent", "all"}) {
    for (auto& sample : summary[range]["sampleCaptures"]) sample.erase("id");
  }
  return summary;
}

// The fixture the page's own test reads: its expected answer is what the page computes from.
TEST(Insights, TheStoresAggregateOfTheSharedFixture) {
  std::ifstream in(std::string(QUENVALE_TEST_DATA_DIR) + "/insights/fixture.json");
  const json fixture = json::parse(in);
  testing::TempDir dir;
  support::ManualClock clock(at(fixture["items"][0]["createdAt"].get<std::string>()));
  auto opened = QuenvaleStore::open_at(dir.path() / "quenvale.sqlite", clock);
  ASSERT_TRUE(opened.ok()) << opened.error().full();
  auto& store = **opened;

  std::map<std::string, std::string> ids{{"General", std::string(kGeneralSpaceId)}};
  std::map<std::string, std::string> names{{std::string(kGeneralSpaceId), "General"}};
  for (const auto& name : fixture["spaces"]) {
    auto space = store.create_space_with_type(name.get<std::string>(), "space_type_other");
    ASSERT_TRUE(space.ok()) << space.error().full();
    ids[space->name] = space->id;
    names[space->id] = space->name;
  }
  for (const auto& entry : fixture["items"]) {
    clock.set(at(entry["createdAt"].get<std::string>()));
    const QueueId queue = entry["queue"] == "questions" ? QueueId::questions : QueueId::inbox;
    auto item = store.capture_item_with_assets(entry["body"].get<std::string>(), queue,
                                               ids.at(entry["space"].get<std::string>()), "test", {});
    ASSERT_TRUE(item.ok()) << item.error().full();
    ASSERT_EQ(item->created_at, entry["createdAt"].get<std::string>());
    if (entry.value("deleted", false)) {
      ASSERT_TRUE(store.delete_item(item->id).ok());
    }
  }
  for (const auto& name : fixture["archived"]) {
    ASSERT_TRUE(store.archive_space(ids.at(name.get<std::string>())).ok());
  }

  auto summary = store.insights_summary(millis(fixture["now"].get<std::string>()));
  ASSERT_TRUE(summary.ok()) << summary.error().full();
  const json answered = json::parse(serialize_insights_summary(*summary));
  EXPECT_EQ(comparable(answered, names), fixture["expected"]);
}

// A file store keeps its aggregate between asks; one in memory reads it
// afresh every time. Both see the same changes at the same times and must
// answer alike, however the kept one came about.
TEST(Insights, TheKeptAggregateFollowsEveryWriteAndTheClock) {
  testing::TempDir dir;
  const auto file = dir.path() / "quenvale.sqlite";
  support::ManualClock clock(at("2026-03-01T10:00:00.000+00:00"));
  auto kept = QuenvaleStore::open_at(file, clock);
  auto fresh = QuenvaleStore::open_in_memory(clock);
  ASSERT_TRUE(kept.ok() && fresh.ok());
  const std::map<std::string, std::string> names{{std::string(kGeneralSpaceId), "General"}};
  std::vector<std::string> kept_ids;
  std::vector<std::string> fresh_ids;
  auto capture = [&](const std::string& when, const std::string& body, QueueId queue) {
    clock.set(at(when));
    auto a = (*kept)->capture_item_with_assets(body, queue, std::nullopt, "test", {});
    auto b = (*fresh)->capture_item_with_assets(body, queue, std::nullopt, "test", {});
    ASSERT_TRUE(a.ok() && b.ok());
    kept_ids.push_back(a->id);
    fresh_ids.push_back(b->id);
  };
  auto alike = [&](const std::string& now, const char* what) -> json {
    auto a = (*kept)->insights_summary(millis(now));
    auto b = (*fresh)->insights_summary(millis(now));
    EXPECT_TRUE(a.ok() && b.ok()) << what;
    if (!a.ok() || !b.ok()) return {};
    json answered = comparable(json::parse(serialize_insights_summary(*a)), names);
    EXPECT_EQ(answered, comparable(json::parse(serialize_insights_summary(*b)), names)) << what;
    return answered;
  };

  capture("2026-02-01T09:00:00.000+00:00", "harbour plans for spring", QueueId::inbox);
  capture("2026-02-26T10:30:00.000+00:00", "harbour question", QueueId::questions);
  capture("2026-03-01T09:00:00.000+00:00", "spring plans again", QueueId::inbox);
  const json first = alike("2026-03-01T10:00:00.000+00:00", "first ask");
  EXPECT_EQ(first["all"]["health"]["freshActive"], 2);
  // Half an hour later the question turns three days old: the kept
  // aggregate counts its health anew.
  const json later = alike("2026-03-01T10:45:00.000+00:00", "same day, later");
  EXPECT_EQ(later["all"]["health"]["freshActive"], 1);
  EXPECT_EQ(later["all"]["health"]["agingActive"], 1);

  capture("2026-03-01T11:00:00.000+00:00", "harbour visit", QueueId::inbox);
  alike("2026-03-01T11:00:00.000+00:00", "after a capture");
  ASSERT_TRUE((*kept)->delete_item(kept_ids[0]).ok());
  ASSERT_TRUE((*fresh)->delete_item(fresh_ids[0]).ok());
  alike("2026-03-01T11:00:00.000+00:00", "after a delete");
  // The range starts on another day.
  alike("2026-03-30T12:00:00.000+00:00", "a month on");

  // A write by another program on the same file.
  clock.set(at("2026-03-01T12:00:00.000+00:00"));
  {
    auto other = QuenvaleStore::open_at(file, clock);
    ASSERT_TRUE(other.ok());
    ASSERT_TRUE((*other)->capture_item_with_assets("from elsewhere", QueueId::inbox, std::nullopt, "test", {}).ok());
  }
  ASSERT_TRUE((*fresh)->capture_item_with_assets("from elsewhere", QueueId::inbox, std::nullopt, "test", {}).ok());
  const json elsewhere = alike("2026-03-30T12:00:00.000+00:00", "after another program's capture");
  EXPECT_EQ(elsewhere["all"]["sampleCaptures"][0]["body"], "from elsewhere");
}

// Over many runs of rows, the kept aggregate reads again only the runs a
// commit touched, and answers as a store that reads the file afresh, after
// the store's writes and plain SQL ones alike.
TEST(Insights, AKeptAggregateOfManyItemsReadsOnlyWhatAWriteTouched) {
  testing::TempDir dir;
  const auto file = dir.path() / "quenvale.sqlite";
  support::ManualClock clock(at("2026-03-20T10:00:00.000+00:00"));
  auto kept = QuenvaleStore::open_at(file, clock);
  ASSERT_TRUE(kept.ok()) << kept.error().full();
  auto raw = testing::open_raw(file);
  const std::int64_t items = 3 * (std::int64_t{1} << kInsightsChunkShift) + 100;
  exec(raw, fmt::format("with recursive n(i) as (select 1 union all select i + 1 from n where i < {}) "
                        "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, "
                        "created_at, updated_at, deleted_at, purge_after, starred_at) select 'item_' || i, "
                        "'harbour ' || (i % 7) || ' kettle' || (i % 3) || ' note', 'plain', "
                        "iif(i % 11 = 0, 'deleted', 'inbox'), 'plain', iif(i % 5 = 0, 'questions', 'inbox'), "
                        "'space_general', printf('k%08d', i), 'test', "
                        "printf('2026-%02d-%02dT09:00:00.000+00:00', 1 + i % 3, 1 + i % 28), "
                        "'2026-01-01T00:00:00.000+00:00', null, null, null from n",
                        items));
  const std::map<std::string, std::string> names{{std::string(kGeneralSpaceId), "General"}};
  const auto now = millis("2026-03-20T10:00:00.000+00:00");
  auto answer = [&](QuenvaleStore& store) -> json {
    auto summary = store.insights_summary(now);
    EXPECT_TRUE(summary.ok()) << summary.error().full();
    return summary.ok() ? comparable(json::parse(serialize_insights_summary(*summary)), names) : json();
  };
  auto afresh = [&](const char* what) {
    auto other = QuenvaleStore::open_at(file, clock);
    ASSERT_TRUE(other.ok()) << other.error().full();
    EXPECT_EQ(answer(**kept), answer(**other)) << what;
  };
  afresh("first ask");

  const std::vector<std::pair<std::string, std::string>> writes{
      {"an edit in the first run", "update items set body = 'walrus walrus pelican' where rowid = 3"},
      {"a move to the Trash in the second", "update items set status = 'deleted' where rowid = 5000"},
      {"a row removed from the third", "delete from items where rowid = 9000"},
      {"a Space renamed", "update spaces set name = 'Harbour' where id = 'space_general'"},
      {"the last rows removed", fmt::format("delete from items where rowid > {}", items - 50)},
      {"a new day and queue",
       "update items set created_at = '2026-03-19T08:00:00.000+00:00', "
       "queue_id = 'questions' where rowid in (1, 4097, 8193)"},
  };
  for (const auto& [what, sql] : writes) {
    exec(raw, sql);
    afresh(what.c_str());
  }
  ASSERT_TRUE((*kept)->capture_item_with_assets("pelican captured", QueueId::inbox, std::nullopt, "test", {}).ok());
  afresh("a capture");

  // A body changed behind the run counts is seen only by a store that reads
  // every run (one with no kept runs in the file): a write to another run
  // reads only that one again.
  exec(raw, "drop trigger item_chunk_versions_au");
  exec(raw, "update items set body = 'zeppelin zeppelin' where rowid between 10 and 20");
  exec(raw, "delete from items where rowid = 7000");
  exec(raw, "delete from insights_run_tallies");
  auto other = QuenvaleStore::open_at(file, clock);
  ASSERT_TRUE(other.ok());
  const auto keywords = [](const json& summary) { return summary["all"]["keywordChips"].dump(); };
  EXPECT_NE(keywords(answer(**other)).find("zeppelin"), std::string::npos) << keywords(answer(**other));
  EXPECT_EQ(keywords(answer(**kept)).find("zeppelin"), std::string::npos);
}

// The background reading runs after writes settle and ends with the store.
TEST(Insights, TheBackgroundReadingKeepsUpAndEndsWithTheStore) {
  testing::TempDir dir;
  const auto now = support::system_clock().now();
  auto store = QuenvaleStore::open_at(dir.path() / "quenvale.sqlite", support::system_clock());
  ASSERT_TRUE(store.ok());
  (*store)->keep_insights_current();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(
        (*store)
            ->capture_item_with_assets("settling " + std::to_string(i), QueueId::inbox, std::nullopt, "test", {})
            .ok());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  ASSERT_TRUE((*store)->capture_item_with_assets("while kept", QueueId::inbox, std::nullopt, "test", {}).ok());
  auto summary = (*store)->insights_summary(support::unix_millis(now) + 60'000);
  ASSERT_TRUE(summary.ok()) << summary.error().full();
  std::int64_t open = 0;
  for (const auto& group : summary->groups) open += group.deleted ? 0 : group.count;
  EXPECT_EQ(open, 4);
  EXPECT_EQ(summary->all.samples.front().body, "while kept");
  // Ends while its reading waits for the writes to settle.
  store->reset();
  // And when closed before its thread has begun.
  for (int i = 0; i < 10; ++i) {
    auto closed = QuenvaleStore::open_at(dir.path() / "quenvale.sqlite", support::system_clock());
    ASSERT_TRUE(closed.ok());
    (*closed)->keep_insights_current();
  }
}

// While the background reader runs, an ask leaves the writing of the runs it
// read to it, so the answer never waits for the write lock: the rows come
// once the lock is free, though no commit of the store wakes the reader.
TEST(Insights, AnAskLeavesKeepingTheRunsToTheBackgroundReader) {
  testing::TempDir dir;
  const auto file = dir.path() / "quenvale.sqlite";
  auto store = QuenvaleStore::open_at(file, support::system_clock());
  ASSERT_TRUE(store.ok()) << store.error().full();
  (*store)->keep_insights_current();
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));  // its first reading, of no items
  auto raw = testing::open_raw(file);
  exec(raw, "pragma busy_timeout = 20000");  // past the reader's own writes
  exec(raw,
       "with recursive n(i) as (select 1 union all select i + 1 from n where i < 5000) "
       "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, created_at, "
       "updated_at) select 'item_' || i, 'harbour kettle', 'plain', 'inbox', 'plain', 'inbox', 'space_general', "
       "printf('k%08d', i), 'test', '2026-03-01T09:00:00.000+00:00', '2026-03-01T09:00:00.000+00:00' from n");
  exec(raw, "begin immediate");
  auto summary = (*store)->insights_summary(millis("2026-03-20T10:00:00.000+00:00"));
  ASSERT_TRUE(summary.ok()) << summary.error().full();
  EXPECT_EQ(summary->all.keywords.size(), 2U);
  exec(raw, "commit");
  std::string kept = "0";
  for (int tries = 0; tries < 200 && kept != "2"; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kept = testing::scalar(raw, "select count(*) from insights_run_tallies where chunk >= 0");
  }
  EXPECT_EQ(kept, "2");
}

// The runs kept in the file: a store opened afresh answers as one that reads
// every item, after each kind of change, and ignores a damaged kept run.
TEST(Insights, KeptRunsInTheFileAnswerAsAFullReadingAfterEveryChange) {
  testing::TempDir dir;
  const auto file = dir.path() / "quenvale.sqlite";
  support::ManualClock clock(at("2026-03-20T10:00:00.000+00:00"));
  std::string space_id;
  std::string type_id;
  std::string item_id;
  {
    auto store = QuenvaleStore::open_at(file, clock);
    ASSERT_TRUE(store.ok()) << store.error().full();
    auto type = (*store)->create_space_type("Coast");
    ASSERT_TRUE(type.ok()) << type.error().full();
    type_id = type->id;
    auto space = (*store)->create_space_with_type("Harbour", type_id);
    ASSERT_TRUE(space.ok()) << space.error().full();
    space_id = space->id;
    auto item = (*store)->capture_item_with_assets("pelican harbour crossing", QueueId::inbox, space_id, "test", {});
    ASSERT_TRUE(item.ok());
    item_id = item->id;
  }
  auto raw = testing::open_raw(file);
  const std::int64_t items = 2 * (std::int64_t{1} << kInsightsChunkShift) + 100;
  exec(raw, fmt::format("with recursive n(i) as (select 1 union all select i + 1 from n where i < {}) "
                        "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, "
                        "created_at, updated_at, deleted_at, purge_after, starred_at) select 'item_' || i, "
                        "'kettle ' || (i % 7) || ' walrus' || (i % 3) || ' note', 'plain', "
                        "iif(i % 11 = 0, 'deleted', 'inbox'), 'plain', iif(i % 5 = 0, 'questions', 'inbox'), "
                        "iif(i % 4 = 0, '{}', 'space_general'), printf('k%08d', i), 'test', "
                        "printf('2026-%02d-%02dT09:00:00.000+00:00', 1 + i % 3, 1 + i % 28), "
                        "'2026-01-01T00:00:00.000+00:00', null, null, null from n",
                        items, space_id));
  std::int64_t now = millis("2026-03-20T10:00:00.000+00:00");
  auto answer = [&](const std::filesystem::path& path) -> std::string {
    auto store = QuenvaleStore::open_at(path, clock);
    EXPECT_TRUE(store.ok()) << store.error().full();
    if (!store.ok()) return {};
    auto summary = (*store)->insights_summary(now);
    EXPECT_TRUE(summary.ok()) << summary.error().full();
    return summary.ok() ? serialize_insights_summary(*summary) : std::string();
  };
  // A copy of the file without kept runs reads every item.
  int copies = 0;
  auto full_reading = [&]() {
    const auto copy = dir.path() / fmt::format("copy{}.sqlite", ++copies);
    exec(raw, fmt::format("vacuum into '{}'", copy.string()));
    {
      auto c = testing::open_raw(copy);
      exec(c, "delete from insights_run_tallies");
    }
    return answer(copy);
  };
  answer(file);
  const std::string runs = std::to_string(items / (std::int64_t{1} << kInsightsChunkShift) + 1);
  EXPECT_EQ(testing::scalar(raw, "select count(*) from insights_run_tallies where chunk >= 0"), runs);

  using Change = std::function<void()>;
  auto with_store = [&](const std::function<void(QuenvaleStore&)>& write) {
    auto store = QuenvaleStore::open_at(file, clock);
    ASSERT_TRUE(store.ok()) << store.error().full();
    write(**store);
  };
  const std::vector<std::pair<std::string, Change>> changes{
      {"a capture",
       [&] {
         with_store([&](QuenvaleStore& s) {
           ASSERT_TRUE(s.capture_item_with_assets("zeppelin arrives", QueueId::inbox, space_id, "test", {}).ok());
         });
       }},
      {"an edit",
       [&] {
         with_store([&](QuenvaleStore& s) { ASSERT_TRUE(s.update_item_body(item_id, "zeppelin zeppelin").ok()); });
       }},
      {"a delete", [&] { with_store([&](QuenvaleStore& s) { ASSERT_TRUE(s.delete_item(item_id).ok()); }); }},
      {"a Space renamed",
       [&] { with_store([&](QuenvaleStore& s) { ASSERT_TRUE(s.rename_space(space_id, "Docks").ok()); }); }},
      {"a Space type archived",
       [&] {
         with_store([&](QuenvaleStore& s) {
           auto archived = s.archive_space_type(type_id, "space_type_other");
           ASSERT_TRUE(archived.ok()) << archived.error().full();
         });
       }},
      {"the items replaced as an import does",
       [&] {
         exec(raw, "delete from items where rowid > 4000");
         exec(raw,
              "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, "
              "created_at, updated_at) select 'imported_' || rowid, 'imported ' || body, body_format, status, kind, "
              "queue_id, space_id, sort_key, source, '2026-03-18T08:00:00.000+00:00', updated_at from items");
       }},
      {"a Space removed under its items",
       [&] { exec(raw, fmt::format("delete from spaces where id = '{}'", space_id)); }},
      {"a day passing", [&] { now += 2 * 86'400'000; }},
      {"the clock set back a month", [&] { now -= 30 * 86'400'000LL; }},
      {"and on again", [&] { now += 30 * 86'400'000LL; }},
      {"a kept run damaged",
       [&] {
         exec(raw, "update insights_run_tallies set tally = substr(tally, 1, length(tally) / 2) where chunk = 0");
       }},
      {"a kept run of another encoding",
       [&] { exec(raw, "update insights_run_tallies set tally = x'00ff' where chunk = 1"); }},
      // The merged word totals (rows below 0): a head naming the runs they
      // count, and sorted pieces.
      {"the kept totals' head cut short",
       [&] {
         exec(raw, "update insights_run_tallies set tally = substr(tally, 1, length(tally) - 3) where chunk = -1");
       }},
      {"a piece of the totals of another encoding",
       [&] { exec(raw, "update insights_run_tallies set tally = x'00ff' where chunk = -2"); }},
      {"a piece of the totals of another generation",
       [&] { exec(raw, "update insights_run_tallies set version = version + 1 where chunk = -2"); }},
      {"a piece of the totals gone", [&] { exec(raw, "delete from insights_run_tallies where chunk = -2"); }},
      // A word of the first run alone, which a capture in the last leaves
      // out of the changed words.
      {"the totals written anew, then changed, by one store",
       [&] {
         exec(raw, "update items set body = body || ' osprey' where rowid < 3000");
         exec(raw, "delete from insights_run_tallies where chunk = -1");
         with_store([&](QuenvaleStore& s) {
           ASSERT_TRUE(s.insights_summary(now).ok());
           ASSERT_TRUE(s.capture_item_with_assets("albatross", QueueId::inbox, std::nullopt, "test", {}).ok());
           ASSERT_TRUE(s.insights_summary(now).ok());
         });
       }},
      {"a run the totals count changed and its kept row gone",
       [&] {
         exec(raw, "delete from insights_run_tallies where chunk = 1");
         exec(raw, "update items set body = 'narwhal narwhal' where rowid = 4100");
       }},
  };
  for (const auto& [what, change] : changes) {
    change();
    EXPECT_EQ(answer(file), full_reading()) << what;
    EXPECT_EQ(testing::scalar(raw, "select count(*) from insights_run_tallies where chunk >= 0 and length(tally) > 8"),
              std::to_string(std::stoll(testing::scalar(raw, "select (max(rowid) >> 12) + 1 from items"))))
        << what;
    EXPECT_EQ(testing::scalar(raw, "select count(*) from insights_run_tallies where chunk = -1"), "1") << what;
    EXPECT_NE(testing::scalar(raw, "select count(*) from insights_run_tallies where chunk = -2 and length(tally) > 8"),
              "0")
        << what;
  }

  // The kept runs are what a new start reads: a body changed behind the run
  // counts stays unseen until its run is written again.
  exec(raw, "drop trigger item_chunk_versions_au");
  exec(raw, "update items set body = 'quokka quokka' where rowid between 10 and 3000");
  const auto keywords = [](const std::string& summary) {
    return summary.empty() ? std::string() : json::parse(summary)["all"]["keywordChips"].dump();
  };
  EXPECT_EQ(answer(file).find("quokka"), std::string::npos);
  EXPECT_NE(keywords(full_reading()).find("quokka"), std::string::npos);
  // A start takes the words from the kept totals, not from the runs' rows:
  // a run whose row must be read from the items again adds none of them.
  exec(raw, "delete from insights_run_tallies where chunk = 0");
  EXPECT_EQ(keywords(answer(file)).find("quokka"), std::string::npos);
}

// A range start moved (a new day) reads again only the runs with open items
// on the days between the two starts, at a new start and in a store kept
// open alike: bodies changed behind the run counts show which were read.
TEST(Insights, ARangeStartMovedReadsAgainOnlyTheRunsWithItemsOnTheDaysBetween) {
  testing::TempDir dir;
  const auto file = dir.path() / "quenvale.sqlite";
  support::ManualClock clock(at("2026-03-20T10:00:00.000+00:00"));
  {
    auto created = QuenvaleStore::open_at(file, clock);
    ASSERT_TRUE(created.ok()) << created.error().full();
  }
  auto raw = testing::open_raw(file);
  // Run 0 holds items of 2026-01-05, run 1 items of 2026-03-01 to 03-10.
  const std::int64_t run = std::int64_t{1} << kInsightsChunkShift;
  exec(raw, fmt::format("with recursive n(i) as (select 1 union all select i + 1 from n where i < {0}) "
                        "insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, "
                        "created_at, updated_at) select 'item_' || i, iif(i < {1}, 'harbour note', 'harbour plan'), "
                        "'plain', 'inbox', 'plain', 'inbox', 'space_general', printf('k%08d', i), 'test', "
                        "iif(i < {1}, '2026-01-05T09:00:00.000+00:00', "
                        "printf('2026-03-%02dT09:00:00.000+00:00', 1 + i % 10)), "
                        "'2026-01-01T00:00:00.000+00:00' from n",
                        2 * run - 1, run));
  auto kept = QuenvaleStore::open_at(file, clock);
  ASSERT_TRUE(kept.ok()) << kept.error().full();
  const auto keywords = [](QuenvaleStore& store, const std::string& now) {
    auto summary = store.insights_summary(millis(now));
    EXPECT_TRUE(summary.ok()) << summary.error().full();
    std::string terms;
    if (summary.ok()) {
      for (const auto& keyword : summary->all.keywords) terms += keyword.term + " ";
    }
    return terms;
  };
  EXPECT_EQ(keywords(**kept, "2026-03-20T10:00:00.000+00:00"), "harbour plan note ");

  exec(raw, "drop trigger item_chunk_versions_au");
  exec(raw, fmt::format("update items set body = 'quokka quokka' where rowid < {}", run));
  exec(raw,
       fmt::format("update items set body = 'walrus walrus' where rowid >= {} and created_at < '2026-03-02'", run));
  struct Case {
    const char* now;
    bool walrus;  // run 1 read again
  } cases[] = {
      // From 2026-02-19 to 02-21: no item between.
      {"2026-03-22T10:00:00.000+00:00", false},
      // To 2026-03-03: run 1's items of 03-01 and 03-02 leave the range.
      {"2026-04-01T10:00:00.000+00:00", true},
  };
  for (const auto& c : cases) {
    auto started = QuenvaleStore::open_at(file, clock);
    ASSERT_TRUE(started.ok()) << started.error().full();
    for (QuenvaleStore* store : {&**started, &**kept}) {
      const std::string terms = keywords(*store, c.now);
      const char* which = store == &**kept ? "kept open" : "a new start";
      EXPECT_EQ(terms.find("quokka"), std::string::npos) << c.now << ", " << which << ": " << terms;
      EXPECT_EQ(terms.find("walrus") != std::string::npos, c.walrus) << c.now << ", " << which << ": " << terms;
    }
  }
}

TEST(Insights, KeywordsAreRunsOfLettersAndNumbersOfTheLowerCasedText) {
  struct Case {
    const char* body;
    std::vector<std::string> words;
  } cases[] = {
      {"Harbour harbour HARBOUR plans", {"harbour", "plans"}},
      {"re-check:deploy! (later)", {"check", "deploy", "later"}},
      {"Quenvale needs this from that", {}},
      {"cat dog 2026 x1y2", {"2026", "x1y2"}},
      {"Straße CAFÉ 東京タワー مرحبا", {"straße", "café", "東京タワー", "مرحبا"}},
      // Three code points, four UTF-16 code units.
      {"a𝐀b", {"a𝐀b"}},
      {"東京", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(insight_keywords_of(c.body), c.words) << c.body;
}

}  // namespace
}  // namespace quenvale::core
