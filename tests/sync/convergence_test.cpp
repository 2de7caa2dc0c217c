// Three devices make random changes and sync in random order over HTTP
// through the loopback service, which shuffles each pull page, hands out
// earlier operations again, reorders acknowledgements and loses a push reply
// now and then. Afterwards every device holds the same
// data, and every value a sync run overwrote is in that device's history.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <random>

#include "sync_device.hpp"

namespace quenvale::sync::services::testing {
namespace {

// The fields whose overwrite the history keeps: (entity id, field) -> value.
using Tracked = std::map<std::pair<std::string, std::string>, std::optional<std::string>>;

Tracked tracked_fields(SyncDevice& d) {
  Tracked out;
  auto c = d.raw();
  auto read = [&](const std::string& sql, const std::vector<std::string>& fields) {
    auto stmt = c.prepare(sql);
    ASSERT_TRUE(stmt.ok());
    for (auto row = stmt->step(); row.ok() && row.value(); row = stmt->step()) {
      const std::string id = stmt->text(0).value();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        out[{id, fields[i]}] = stmt->optional_text(static_cast<int>(i) + 1).value();
      }
    }
  };
  read("select id, body, starred_at, status, sort_key, space_id from items",
       {"body", "starredAt", "status", "sortKey", "spaceId"});
  read("select id, name, space_type_id from spaces", {"name", "spaceTypeId"});
  read("select id, name from space_types", {"name"});
  return out;
}

class Convergence {
 public:
  explicit Convergence(std::uint64_t seed) : rng_(seed) {
    service_.set_shuffled_delivery(seed);
    service_.set_rewriter("sync-push", [this](nlohmann::ordered_json& reply) {
      switch (push_fault_.load()) {
        case PushFault::reversed_acks: {
          auto& acks = reply["acks"];
          std::reverse(acks.begin(), acks.end());
          return;
        }
        case PushFault::lost_reply: reply = "lost"; return;
        case PushFault::none: return;
      }
    });
    for (int i = 0; i < 3; ++i) {
      devices_.push_back(std::make_unique<SyncDevice>("d" + std::to_string(i), fast_temp_base()));
    }
  }

  void run_all_rounds(int rounds) {
    for (int r = 0; r < rounds; ++r)
      for (auto& d : devices_) sync(*d);
  }

  // A sync of a random device, or one random change (the return value).
  bool step() {
    auto& d = *devices_[pick(devices_.size())];
    if (pick(5) == 0) {
      sync(d);
      return false;
    }
    change(d);
    return true;
  }

  void quiet() {
    faults_ = false;
    service_.clear_faults();
  }

  std::vector<std::unique_ptr<SyncDevice>>& devices() { return devices_; }

 private:
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  std::string fresh_name(const SyncDevice& d) { return d.name() + " name " + std::to_string(++names_); }

  void sync(SyncDevice& d) {
    push_fault_ = !faults_        ? PushFault::none
                  : pick(10) == 0 ? PushFault::lost_reply
                  : pick(2) == 0  ? PushFault::reversed_acks
                                  : PushFault::none;
    const Tracked before = tracked_fields(d);
    auto result = d.run(service_);
    const bool lost_reply = !result.ok() && result.error().outermost() == "decode sync endpoint sync-push";
    ASSERT_TRUE(result.ok() || lost_reply) << d.name() << ": " << result.error().full();
    const Tracked after = tracked_fields(d);
    auto c = d.raw();
    for (const auto& [key, value] : before) {
      auto it = after.find(key);
      if (it == after.end() || it->second == value) continue;
      auto stmt = c.prepare(
          "select count(*) from sync_history where entity_id = ?1 and field_name = ?2 "
          "and old_value is ?3");
      ASSERT_TRUE(stmt.ok());
      ASSERT_TRUE(stmt->bind_all(key.first, key.second, value).ok());
      ASSERT_TRUE(stmt->step().ok());
      EXPECT_GT(stmt->integer(0).value(), 0) << d.name() << " overwrote " << key.first << "." << key.second << " = "
                                             << value.value_or("null") << " without history";
    }
  }

  void change(SyncDevice& d) {
    auto& s = d.store();
    auto items = s.list_items("inbox", std::nullopt).value();
    auto trash = s.list_items("trash", std::nullopt).value();
    auto spaces = s.list_spaces(true).value();
    auto active_spaces = s.list_spaces(false).value();
    auto types = s.list_space_types(false).value();
    std::vector<core::Space> own_spaces;
    for (const auto& sp : spaces)
      if (!sp.is_system) own_spaces.push_back(sp);
    std::vector<core::SpaceType> own_types;
    for (const auto& t : types)
      if (!t.is_system) own_types.push_back(t);

    switch (pick(12)) {
      case 0:
      case 1:
        expect(s.capture_item_with_assets("note " + std::to_string(++names_), std::nullopt,
                                          active_spaces[pick(active_spaces.size())].id, "test", {}));
        return;
      case 2:
        if (!items.empty()) expect(s.update_item_body(items[pick(items.size())].id, fresh_name(d)));
        return;
      case 3:
        if (!items.empty()) expect(s.set_item_starred(items[pick(items.size())].id, pick(2) == 0));
        return;
      case 4:
        if (!items.empty())
          expect(s.update_item_space(items[pick(items.size())].id, active_spaces[pick(active_spaces.size())].id));
        return;
      case 5:
        if (!items.empty()) expect(s.delete_item(items[pick(items.size())].id));
        return;
      case 6:
        if (!trash.empty()) expect(s.restore_item(trash[pick(trash.size())].id));
        return;
      case 7: expect(s.create_space_with_type(fresh_name(d), types[pick(types.size())].id)); return;
      case 8:
        if (!own_spaces.empty()) expect(s.rename_space(own_spaces[pick(own_spaces.size())].id, fresh_name(d)));
        return;
      case 9:
        if (!own_spaces.empty()) {
          const auto& sp = own_spaces[pick(own_spaces.size())];
          if (pick(2) == 0) {
            expect(s.archive_space(sp.id));
          } else {
            expect(s.restore_space(sp.id));
          }
        }
        return;
      case 10:
        if (!own_spaces.empty())
          expect(s.update_space_type(own_spaces[pick(own_spaces.size())].id, types[pick(types.size())].id));
        return;
      case 11:
        if (own_types.empty() || pick(2) == 0) {
          expect(s.create_space_type(fresh_name(d)));
        } else {
          expect(s.rename_space_type(own_types[pick(own_types.size())].id, fresh_name(d)));
        }
        return;
    }
  }

  template <class T>
  void expect(const Result<T>& r) {
    EXPECT_TRUE(r.ok()) << r.error().full();
  }

  enum class PushFault { none, reversed_acks, lost_reply };

  std::mt19937_64 rng_;
  SyncService service_{SyncService::Options{.page_size = 7}};
  std::atomic<PushFault> push_fault_{PushFault::none};
  std::vector<std::unique_ptr<SyncDevice>> devices_;
  int names_ = 0;
  bool faults_ = true;
};

TEST(SyncConvergence, ThreeDevicesFifteenHundredRandomChanges) {
  // QUENVALE_SYNC_SEED replays a failed run.
  const char* given = std::getenv("QUENVALE_SYNC_SEED");
  const std::uint64_t seed = given != nullptr ? std::stoull(given) : std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed) + " (set QUENVALE_SYNC_SEED to replay)");
  Convergence world(seed);
  world.run_all_rounds(1);
  for (int changes = 0; changes < 1500 && !::testing::Test::HasFatalFailure();) changes += world.step() ? 1 : 0;
  // Two quiet rounds: every device pushes what it holds, then takes everyone else's.
  world.quiet();
  world.run_all_rounds(2);
  auto& devices = world.devices();
  for (auto& d : devices) EXPECT_EQ(d->pending(), 0u) << d->name();
  const std::string first = devices[0]->listing(false);
  for (std::size_t i = 1; i < devices.size(); ++i) EXPECT_EQ(devices[i]->listing(false), first) << devices[i]->name();
}

}  // namespace
}  // namespace quenvale::sync::services::testing
