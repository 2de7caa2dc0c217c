// Three or four devices do what users do and sync in random order over HTTP
// through the loopback service, which shuffles each pull page, hands out
// earlier operations again, reorders acknowledgements and loses a push reply
// now and then. Besides captures, edits, stars, moves, deletes, restores and
// attachments, a seed may draw (each kind behind a switch): Space and Space
// Type names from a short list, so clashes and renames into used names are
// common; Space Type archives with replacements that cross; a device that
// joins late with data of its own; sign-out and sign-in again; a refused
// token refresh ("reauth_required") and the sign-in after it; a service that
// comes back empty (a reset vault); a backup export and a later import on one
// device; a device that switches to a second account (signed out first or
// not), works there, and comes back.
//
// Afterwards, once every device has synced in quiet: every run succeeded (no
// device is blocked), nothing is pending, every device holds the same items,
// Spaces, Space Types and attachment bytes, every item anyone captured is
// still there (but those a backup import replaced), every item lies in a Space
// the device knows, and every value a sync run overwrote is in that device's
// history.
//
// QUENVALE_SYNC_SEED replays one seed; QUENVALE_SYNC_SEEDS (20),
// QUENVALE_SYNC_OPERATIONS (300) and QUENVALE_SYNC_KINDS (a comma list of the
// kind names below, or "all") make a longer or wider run. With
// QUENVALE_SYNC_TRACE set, a failed seed prints what each device did (its
// journal lines, runs and session events); a value other than "all" keeps
// only the lines holding that text.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "commands/application/backup_service.hpp"
#include "sync_device.hpp"

namespace quenvale::sync::services::testing {
namespace {

// What a seed may draw besides the plain changes.
enum class Kind : unsigned {
  attachments,
  clashing_names,
  type_archives,
  late_join,
  sign_in_again,
  reauth,
  vault_reset,
  backup_import,
  account_switch,
};

struct KindInfo {
  Kind kind;
  const char* name;
  // On unless QUENVALE_SYNC_KINDS says otherwise.
  bool by_default;
};

constexpr KindInfo kKinds[] = {
    {Kind::attachments, "attachments", true},
    {Kind::clashing_names, "clashing_names", true},
    {Kind::type_archives, "type_archives", true},
    {Kind::late_join, "late_join", true},
    {Kind::sign_in_again, "sign_in_again", true},
    {Kind::reauth, "reauth", true},
    {Kind::vault_reset, "vault_reset", true},
    {Kind::backup_import, "backup_import", true},
    // To the second account, signed out first or not, and back.
    {Kind::account_switch, "account_switch", true},
};

using Kinds = std::set<Kind>;

Kinds kinds_from_env() {
  Kinds out;
  const char* given = std::getenv("QUENVALE_SYNC_KINDS");
  if (given == nullptr) {
    for (const auto& k : kKinds)
      if (k.by_default) out.insert(k.kind);
    return out;
  }
  std::stringstream list(given);
  for (std::string name; std::getline(list, name, ',');) {
    bool known = false;
    for (const auto& k : kKinds) {
      if (name == "all" || name == k.name) {
        out.insert(k.kind);
        known = true;
      }
    }
    EXPECT_TRUE(known || name.empty()) << "QUENVALE_SYNC_KINDS names an unknown kind: " << name;
  }
  return out;
}

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* given = std::getenv(name);
  return given != nullptr && *given != '\0' ? std::stoull(given) : fallback;
}

const ::testing::TestResult& results() { return *::testing::UnitTest::GetInstance()->current_test_info()->result(); }

// Whether a failure since part `from` of this test's results was fatal.
bool fatal_since(int from) {
  for (int i = from; i < results().total_part_count(); ++i)
    if (results().GetTestPartResult(i).fatally_failed()) return true;
  return false;
}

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

core::DecodedCaptureAsset file_draft(const std::string& name, const std::string& bytes) {
  return {core::CaptureMode::file,
          core::AssetKind::file,
          "application/octet-stream",
          name,
          std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
          0,
          0,
          {},
          {},
          0};
}

// Few names, so that devices pick the same ones.
// The lines only one of two listings holds, a few of each, shortened.
std::string listing_difference(const std::string& a, const std::string& b) {
  auto lines = [](const std::string& text) {
    std::multiset<std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) out.insert(line);
    return out;
  };
  const auto la = lines(a);
  const auto lb = lines(b);
  std::string out;
  auto only = [&](const std::multiset<std::string>& x, const std::multiset<std::string>& y, const char* mark) {
    int shown = 0;
    for (const auto& line : x) {
      if (y.contains(line)) continue;
      if (++shown > 6) break;
      out += std::string(mark) + line.substr(0, 1200) + "\n";
    }
  };
  only(la, lb, "- ");
  only(lb, la, "+ ");
  return out;
}

// One of each looks like a name the clash rule gives, so a chosen name meets a
// given one, and one has the most characters a name has, so its suffixed
// forms are cut.
const std::string kLongName = "Long " + std::string(75, 'n');
const std::vector<std::string> kSpaceNames = {"Work", "Home", "Ideas", "Later", "Reading", "Work (2)", kLongName};
const std::vector<std::string> kTypeNames = {"Projects", "Areas", "Topics", "Areas (2)", kLongName};

struct Member {
  std::unique_ptr<SyncDevice> device;
  bool signed_in = true;
  std::filesystem::path backup;
  bool exported = false;
  // Items made on this device since its export: an import replaces them.
  std::set<std::string> after_export;
  // An import leaves Cloud Sync paused: after signing in the user resumes it.
  bool paused_by_import = false;
  // A file of this device went missing: a backup of it would refuse that.
  bool lost_file = false;
  // Signed in to the second account, which it left, or will leave, for the first.
  bool other_account = false;
};

constexpr const char* kOtherUser = "user_2";
constexpr const char* kOtherToken = "token-user-2";

class World {
 public:
  World(std::uint64_t seed, Kinds kinds) : rng_(seed), seed_(seed), kinds_(std::move(kinds)) {
    first_part_ = results().total_part_count();
    start_service(0);
    const std::size_t count = 3 + pick(2);
    for (std::size_t i = 0; i < count; ++i) {
      Member m;
      m.device = std::make_unique<SyncDevice>("d" + std::to_string(i), fast_temp_base());
      m.backup = m.device->data_root() / "backup.zip";
      members_.push_back(std::move(m));
    }
    // The last device works on its own first and signs in later.
    if (on(Kind::late_join)) {
      auto& late = members_.back();
      EXPECT_TRUE(late.device->sign_out().ok());
      late.signed_in = false;
    }
  }

  // A fatal failure in this seed ends its run.
  bool broken() const { return fatal_since(first_part_); }

  void run(std::uint64_t operations) {
    if (on(Kind::late_join)) join_at_ = operations / 4 + pick(operations / 2 + 1);
    for (auto& m : members_)
      if (m.signed_in) static_cast<void>(sync(m));
    for (std::uint64_t op = 0; op < operations && !broken(); ++op) {
      if (on(Kind::late_join) && op == join_at_) {
        sign_in(members_.back());
        late_joined_ = true;
        note(members_.back(), "joins");
      }
      step();
    }
  }

  // Faults off, everyone signed in, three rounds: every device pushes what it
  // holds, then takes everyone else's, then confirms nothing is left.
  void settle() {
    faults_ = false;
    service_->clear_faults();
    for (auto& m : members_)
      if (!m.signed_in || m.other_account) sign_in(m);
    // A device that meets a Space under a type archived meanwhile moves it and
    // sends the move, which the others may meet likewise: rounds go on while
    // any device has something to send, a bounded number of times.
    // A round in which no device sent anything leaves each with all there is.
    constexpr int kMaxRounds = 8;
    for (int round = 0; round < kMaxRounds && !broken(); ++round) {
      bool quiet = true;
      for (auto& m : members_) {
        quiet = quiet && m.device->pending() == 0;
        auto result = sync(m);
        ASSERT_TRUE(result.ok()) << m.device->name() << " is blocked: " << result.error().full();
        quiet = quiet && m.device->pending() == 0;
      }
      if (round >= 2 && quiet) break;
    }
  }

  void check() {
    const std::string first = members_[0].device->listing(false);
    std::set<std::string> present;
    for (auto& m : members_) {
      auto& d = *m.device;
      SCOPED_TRACE(d.name());
      EXPECT_EQ(d.pending(), 0u) << "still pending: "
                                 << d.scalar(
                                        "select group_concat(op_type || ' ' || entity_id || ' ' || payload, '; ') "
                                        "from op_log where sync_status = 'pending'");
      auto status = d.store().sync_status();
      ASSERT_TRUE(status.ok());
      EXPECT_NE(core::to_string(status->state), "error") << status->message;
      const std::string listing = d.listing(false);
      EXPECT_EQ(listing.find("<unreadable>"), std::string::npos) << listing;
      EXPECT_TRUE(listing == first) << "differs from " << members_[0].device->name() << ":\n"
                                    << listing_difference(first, listing);
      EXPECT_EQ(d.scalar("select count(*) from items where space_id not in (select id from spaces)"), "0")
          << "items in a Space the device does not know";
      auto c = d.raw();
      auto stmt = c.prepare("select id from items");
      ASSERT_TRUE(stmt.ok());
      std::set<std::string> ids;
      for (auto row = stmt->step(); row.ok() && row.value(); row = stmt->step()) ids.insert(stmt->text(0).value());
      for (const auto& id : captured_) {
        if (replaced_.contains(id)) continue;
        EXPECT_TRUE(ids.contains(id)) << "lost captured item " << id;
      }
    }
  }

  // What each device did, for a failed seed's report.
  void print_trace() const {
    const char* filter = std::getenv("QUENVALE_SYNC_TRACE");
    if (filter == nullptr) return;
    const std::string keep = std::string(filter) == "all" ? "" : filter;
    for (const auto& line : trace_)
      if (line.find(keep) != std::string::npos) std::cout << line << "\n";
  }

 private:
  bool on(Kind k) const { return kinds_.contains(k); }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  template <class T>
  const T& any(const std::vector<T>& v) {
    return v[pick(v.size())];
  }
  std::string fresh_name(const SyncDevice& d) { return d.name() + " name " + std::to_string(++names_); }

  void start_service(int port) {
    service_ = std::make_unique<SyncService>(SyncService::Options{.page_size = 7, .port = port});
    service_->add_token(kOtherToken, kOtherUser);
    install_hooks();
  }

  void install_hooks() {
    if (!faults_) return;
    service_->set_shuffled_delivery(seed_ + resets_);
    service_->set_rewriter("sync-push", [this](nlohmann::ordered_json& reply) {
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
  }

  void sign_in(Member& m, bool other_account = false) {
    SyncSession session;
    session.user_id = other_account ? kOtherUser : kUser;
    session.access_token = other_account ? kOtherToken : kToken;
    auto r = other_account ? m.device->store().save_sync_session(session) : m.device->sign_in();
    ASSERT_TRUE(r.ok()) << r.error().full();
    m.other_account = other_account;
    if (m.paused_by_import) {
      auto resumed = m.device->store().set_sync_paused(false);
      ASSERT_TRUE(resumed.ok()) << resumed.error().full();
      m.paused_by_import = false;
    }
    m.signed_in = true;
  }

  void note(const Member& m, const std::string& what) {
    if (std::getenv("QUENVALE_SYNC_TRACE") != nullptr) trace_.push_back(m.device->name() + " " + what);
  }

  // The journal lines a change wrote.
  void note_journal(Member& m, const std::string& since) {
    if (std::getenv("QUENVALE_SYNC_TRACE") == nullptr) return;
    auto c = m.device->raw();
    auto stmt = c.prepare("select op_type, entity_id, payload from op_log where rowid > ?1 order by rowid");
    if (!stmt.ok() || !stmt->bind_all(since).ok()) return;
    for (auto row = stmt->step(); row.ok() && row.value(); row = stmt->step()) {
      note(m, stmt->text(0).value() + " " + stmt->text(1).value() + " " + stmt->text(2).value());
    }
  }

  void step() {
    auto& m = members_[pick(members_.size())];
    const std::size_t roll = pick(100);
    if (roll < 20) {
      if (m.signed_in) static_cast<void>(sync(m));
      return;
    }
    if (roll < 23) {
      session_event(m);
      return;
    }
    const std::string since = m.device->scalar("select coalesce(max(rowid), 0) from op_log");
    change(m);
    note_journal(m, since);
  }

  // Sign-out and in again, a refused refresh, a reset vault, a backup.
  void session_event(Member& m) {
    // Whatever took the session away, the user signs in again sooner or later.
    if (!m.signed_in) {
      if (on(Kind::late_join) && &m == &members_.back() && !late_joined_) return;
      sign_in(m);
      note(m, "sign in");
      return;
    }
    switch (pick(6)) {
      case 5:
        // To the other account, signed out first or not; and back again,
        // to the first one, from there.
        if (!on(Kind::account_switch)) return;
        if (m.other_account) {
          sign_in(m);
          note(m, "switch back to the first account");
          return;
        }
        if (pick(2) == 0) {
          ASSERT_TRUE(m.device->sign_out().ok());
          note(m, "sign out");
        }
        sign_in(m, true);
        note(m, "switch to the other account");
        return;
      case 0:
        if (!on(Kind::sign_in_again)) return;
        ASSERT_TRUE(m.device->sign_out().ok());
        m.signed_in = false;
        note(m, "sign out");
        return;
      case 1:
        if (!on(Kind::reauth)) return;
        ASSERT_TRUE(m.device->require_reauth().ok());
        m.signed_in = false;
        note(m, "reauth required");
        return;
      case 2:
        // Rare: the service restarts empty on the same address.
        if (!on(Kind::vault_reset) || resets_ >= 2 || pick(4) != 0) return;
        ++resets_;
        {
          const int port = service_->port();
          service_.reset();
          start_service(port);
          note(m, "vault reset");
        }
        return;
      case 3:
      case 4:
        if (!on(Kind::backup_import)) return;
        if (!m.exported) {
          if (m.lost_file) return;
          auto exported =
              commands::application::backup_service::backup_export_command(m.device->store(), m.backup.string());
          ASSERT_TRUE(exported.ok()) << exported.error().full();
          m.exported = true;
          m.after_export.clear();
          note(m, "backup export");
          return;
        }
        {
          commands::application::backup_service::ImportOptions options;
          options.delete_sync_tokens = [](const std::string&) {};
          auto imported = commands::application::backup_service::backup_import_command(
              m.device->store(), m.backup.string(), true, options);
          ASSERT_TRUE(imported.ok()) << imported.error().full();
          replaced_.insert(m.after_export.begin(), m.after_export.end());
          m.exported = false;
          note(m, "backup import");
          // The import disconnects and pauses Cloud Sync: the user signs in again.
          m.signed_in = false;
          m.paused_by_import = true;
        }
        return;
    }
  }

  Result<SyncStatus> sync(Member& m) {
    auto& d = *m.device;
    push_fault_ = !faults_        ? PushFault::none
                  : pick(10) == 0 ? PushFault::lost_reply
                  : pick(2) == 0  ? PushFault::reversed_acks
                                  : PushFault::none;
    const Tracked before = tracked_fields(d);
    // Every other run pushes in pages of three, so a page travels while the one before is recorded.
    const sync_runner::SyncRunOptions pages{pick(2) == 0 ? std::size_t{3} : std::size_t{500}};
    auto result = sync_runner::run_sync_once_with(
        d.store(), *client_for(*service_, {}, m.other_account ? kOtherToken : kToken), pages);
    note(m, result.ok() ? "sync" : "sync failed: " + result.error().full());
    const bool lost_reply = !result.ok() && result.error().outermost() == "decode sync endpoint sync-push";
    EXPECT_TRUE(result.ok() || lost_reply) << d.name() << ": " << result.error().full();
    const Tracked after = tracked_fields(d);
    auto c = d.raw();
    for (const auto& [key, value] : before) {
      auto it = after.find(key);
      if (it == after.end() || it->second == value) continue;
      auto stmt = c.prepare(
          "select count(*) from sync_history where entity_id = ?1 and field_name = ?2 "
          "and old_value is ?3");
      EXPECT_TRUE(stmt.ok());
      if (!stmt.ok()) break;
      EXPECT_TRUE(stmt->bind_all(key.first, key.second, value).ok());
      EXPECT_TRUE(stmt->step().ok());
      EXPECT_GT(stmt->integer(0).value(), 0) << d.name() << " overwrote " << key.first << "." << key.second << " = "
                                             << value.value_or("null") << " without history";
    }
    return result;
  }

  // A Space or Space Type name: from the short list (one the device does not
  // use yet, since the store refuses a name it holds) or a fresh one.
  template <class Row>
  std::optional<std::string> name_for(const SyncDevice& d, const std::vector<std::string>& list,
                                      const std::vector<Row>& rows) {
    if (!on(Kind::clashing_names)) return fresh_name(d);
    std::vector<std::string> free;
    for (const auto& name : list) {
      bool used = false;
      for (const auto& r : rows) used = used || r.name == name;
      if (!used) free.push_back(name);
    }
    if (free.empty()) return std::nullopt;
    return any(free);
  }

  void captured(Member& m, const Result<core::ConsumableItem>& item) {
    expect(item);
    if (!item.ok()) return;
    captured_.insert(item->id);
    if (m.exported) m.after_export.insert(item->id);
  }

  void change(Member& m) {
    auto& d = *m.device;
    auto& s = d.store();
    auto items = s.list_items("inbox", std::nullopt).value();
    auto trash = s.list_items("trash", std::nullopt).value();
    auto spaces = s.list_spaces(true).value();
    auto active_spaces = s.list_spaces(false).value();
    auto all_types = s.list_space_types(true).value();
    auto types = s.list_space_types(false).value();
    std::vector<core::Space> own_spaces;
    for (const auto& sp : spaces)
      if (!sp.is_system) own_spaces.push_back(sp);
    std::vector<core::SpaceType> own_types;
    for (const auto& t : all_types)
      if (!t.is_system) own_types.push_back(t);
    std::vector<core::ConsumableItem> with_assets;
    for (const auto& item : items)
      if (!item.assets.empty()) with_assets.push_back(item);

    switch (pick(15)) {
      case 0:
      case 1:
        captured(m, s.capture_item_with_assets("note " + std::to_string(++names_), std::nullopt, any(active_spaces).id,
                                               "test", {}));
        return;
      case 2:
        if (!items.empty()) expect(s.update_item_body(any(items).id, fresh_name(d)));
        return;
      case 3:
        if (!items.empty()) expect(s.set_item_starred(any(items).id, pick(2) == 0));
        return;
      case 4:
        if (!items.empty()) expect(s.update_item_space(any(items).id, any(active_spaces).id));
        return;
      case 5:
        if (!items.empty()) expect(s.delete_item(any(items).id));
        return;
      case 6:
        if (!trash.empty()) expect(s.restore_item(any(trash).id));
        return;
      case 7:
        if (auto name = name_for(d, kSpaceNames, spaces)) expect(s.create_space_with_type(*name, any(types).id));
        return;
      case 8:
        if (own_spaces.empty()) return;
        if (auto name = name_for(d, kSpaceNames, spaces)) expect(s.rename_space(any(own_spaces).id, *name));
        return;
      case 9:
        if (!own_spaces.empty()) {
          const auto& sp = any(own_spaces);
          expect(pick(2) == 0 ? s.archive_space(sp.id) : s.restore_space(sp.id));
        }
        return;
      case 10:
        if (!own_spaces.empty()) expect(s.update_space_type(any(own_spaces).id, any(types).id));
        return;
      case 11:
        if (own_types.empty() || pick(2) == 0) {
          if (auto name = name_for(d, kTypeNames, all_types)) expect(s.create_space_type(*name));
        } else if (auto name = name_for(d, kTypeNames, all_types)) {
          expect(s.rename_space_type(any(own_types).id, *name));
        }
        return;
      case 12:
        // An archive names a replacement; devices cross them when each archives the other's.
        if (!on(Kind::type_archives) || own_types.empty()) return;
        {
          const auto& t = any(own_types);
          if (t.status == core::SpaceStatus::archived) {
            expect(s.restore_space_type(t.id));
            return;
          }
          std::vector<core::SpaceType> replacements;
          for (const auto& r : types)
            if (r.id != t.id) replacements.push_back(r);
          if (!replacements.empty()) expect(s.archive_space_type(t.id, any(replacements).id));
        }
        return;
      case 13:
        if (!on(Kind::attachments)) return;
        {
          const std::string bytes = d.name() + " file " + std::to_string(++names_);
          if (items.empty() || pick(2) == 0) {
            auto made = s.capture_item_with_assets("with file " + std::to_string(names_), std::nullopt,
                                                   any(active_spaces).id, "test", {file_draft("f.txt", bytes)});
            // Now and then its file is lost before it is sent: the note goes without it.
            if (made.ok() && pick(6) == 0) {
              std::error_code ec;
              std::filesystem::remove(d.data_root() / made->assets.at(0).relative_path, ec);
              m.lost_file = true;
              if (std::getenv("QUENVALE_SYNC_TRACE") != nullptr) trace_.push_back(d.name() + " lost a file");
            }
            captured(m, made);
          } else {
            expect(s.attach_assets_to_item(any(items).id, {file_draft("g.txt", bytes)}));
          }
        }
        return;
      case 14:
        if (!on(Kind::attachments) || with_assets.empty()) return;
        {
          const auto& item = any(with_assets);
          expect(s.detach_asset_from_item(item.id, any(item.assets).id));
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
  std::uint64_t seed_;
  Kinds kinds_;
  std::unique_ptr<SyncService> service_;
  std::atomic<PushFault> push_fault_{PushFault::none};
  std::vector<Member> members_;
  std::set<std::string> captured_;
  std::set<std::string> replaced_;
  std::vector<std::string> trace_;
  std::uint64_t join_at_ = 0;
  bool late_joined_ = false;
  int first_part_ = 0;
  int names_ = 0;
  int resets_ = 0;
  bool faults_ = true;
};

TEST(SyncConvergence, DevicesDoingWhatUsersDoEndTheSame) {
  const Kinds kinds = kinds_from_env();
  std::string names;
  for (const auto& k : kKinds)
    if (kinds.contains(k.kind)) names += std::string(names.empty() ? "" : ",") + k.name;
  const std::uint64_t operations = env_number("QUENVALE_SYNC_OPERATIONS", 300);
  std::vector<std::uint64_t> seeds;
  if (std::getenv("QUENVALE_SYNC_SEED") != nullptr) {
    seeds.push_back(env_number("QUENVALE_SYNC_SEED", 0));
  } else {
    const std::uint64_t first = std::random_device{}();
    for (std::uint64_t i = 0; i < env_number("QUENVALE_SYNC_SEEDS", 20); ++i) seeds.push_back(first + i);
  }
  std::vector<std::uint64_t> failed;
  for (const auto seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " kinds " + names +
                 " (replay with QUENVALE_SYNC_SEED and QUENVALE_SYNC_KINDS)");
    const int failures_before = results().total_part_count();
    {
      World world(seed, kinds);
      if (!world.broken()) world.run(operations);
      if (!world.broken()) world.settle();
      if (!world.broken()) world.check();
      if (results().total_part_count() != failures_before) {
        failed.push_back(seed);
        world.print_trace();
      }
    }
  }
  std::string list;
  for (const auto seed : failed) list += " " + std::to_string(seed);
  EXPECT_TRUE(failed.empty()) << "seeds that failed:" << list;
}

}  // namespace
}  // namespace quenvale::sync::services::testing
