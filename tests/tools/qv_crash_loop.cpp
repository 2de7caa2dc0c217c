// qv-crash-loop: kills a writer of the store with SIGKILL at random moments
// and checks the store after every kill.
//
// Each round forks a worker that opens the store and feeds the command layer
// (through the in-memory host, as the page would) a stream of captures, body
// edits, moves, deletes and image and file attachments, and writes Cloud
// Sync's state as sign-ins, runs and failures do. Before a change it
// reports what it is about to do, after the answer that the change was
// acknowledged, one line a step over a pipe. The supervisor kills it after a
// random delay, then reads the file with plain SQLite: the integrity check
// passes, every attachment row has its file, the journal agrees with every
// item, every acknowledged write is there (a step in flight may be there
// or not), and Cloud Sync's state holds no half of a write. It prints the
// kills, the acknowledged writes and the lost writes, and exits 1 on any lost
// write or other problem.
//
//   qv-crash-loop [--kills N] [--seed S] [--max-delay-ms M] [--folder DIR]
//
// N defaults to QV_CRASH_KILLS, or 200. The folder defaults to a fresh one
// under the temporary folder, removed afterwards unless a problem was found.

#include <poll.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "command_handlers/app_state.hpp"
#include "core/store.hpp"
#include "desktop_app/dispatch.hpp"
#include "host/fake_host.hpp"
#include "support/base64.hpp"
#include "support/ids.hpp"
#include "support/image/image.hpp"
#include "support/json.hpp"
#include "support/log.hpp"
#include "tools/store_check.hpp"

namespace {

namespace fs = std::filesystem;
namespace json = quenvale::support::json;
using json::Value;

struct Options {
  int kills = 200;
  std::uint64_t seed = 0;
  int max_delay_ms = 100;
  std::optional<fs::path> folder;
};

// ---- the worker ----

std::vector<std::string> split(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string part; std::getline(in, part, '\t');) out.push_back(part);
  return out;
}

class Worker {
 public:
  Worker(const fs::path& db, int report_fd, std::uint64_t seed, std::vector<std::string> spaces)
      : db_(db), fd_(report_fd), rng_(seed), spaces_(std::move(spaces)) {}

  [[noreturn]] void run() {
    auto store = quenvale::core::QuenvaleStore::open_at(db_);
    if (!store.ok()) {
      report("O\t" + one_line(store.error().full()));
      std::_Exit(3);
    }
    auto state = std::make_shared<quenvale::command_handlers::AppState>();
    const quenvale::core::StoreHandle opened = std::move(store).value();
    store_ = opened.get();
    state->hold_store(opened);
    quenvale::desktop_app::ManagedState managed;
    managed.app_state = state;
    auto context = std::make_shared<const quenvale::desktop_app::DispatchContext>(
        quenvale::desktop_app::DispatchContext{host_, std::move(managed)});
    host_.set_command_handler(quenvale::desktop_app::make_command_handler(context));

    if (auto listed = call("list_items", Value{{"view", "inbox"}}); listed) {
      for (const auto& item : *listed) items_.push_back(item["id"].get<std::string>());
    }
    for (std::uint64_t step = 0;; ++step) one_step(step);
  }

 private:
  static std::string one_line(std::string text) {
    for (char& c : text) {
      if (c == '\n' || c == '\t') c = ' ';
    }
    return text;
  }

  void report(const std::string& line) {
    const std::string out = line + "\n";
    // Lines stay below PIPE_BUF, so each arrives whole or not at all.
    if (::write(fd_, out.data(), out.size()) < 0) std::_Exit(4);
  }

  std::optional<Value> call(const std::string& cmd, const Value& args) {
    auto answer = host_.invoke(cmd, json::dump(args), "main");
    while (!answer->has_value() && (host_.run_tasks() > 0 || host_.pump_main() > 0)) {
    }
    static_cast<void>(host_.take_emitted());
    if (!answer->has_value() || !(*answer)->ok) {
      report("F\t" + cmd + "\t" + one_line(answer->has_value() ? (*answer)->text : "no answer"));
      return std::nullopt;
    }
    auto parsed = json::parse((*answer)->text);
    if (!parsed.ok()) {
      report("F\t" + cmd + "\tanswer is not JSON");
      return std::nullopt;
    }
    return std::move(parsed).value();
  }

  static Value image_draft() {
    static const std::string png = [] {
      quenvale::support::image::Image image;
      image.width = 24;
      image.height = 16;
      image.channels = 4;
      for (std::uint32_t i = 0; i < 24 * 16 * 4; ++i) image.pixels.push_back(static_cast<std::uint8_t>(i * 7));
      return quenvale::support::base64_encode(*quenvale::support::image::encode_png(image));
    }();
    return Value{
        {"mode", "paste"}, {"kind", "image"}, {"mimeType", "image/png"}, {"originalFilename", ""}, {"bytesBase64", png},
        {"width", 24},     {"height", 16}};
  }

  Value file_draft() {
    std::string bytes(64 * 1024, '\0');
    for (char& c : bytes) c = static_cast<char>(rng_());
    return Value{{"mode", "file"},
                 {"kind", "file"},
                 {"mimeType", "application/octet-stream"},
                 {"originalFilename", "blob.bin"},
                 {"bytesBase64", quenvale::support::base64_encode(bytes)},
                 {"width", 0},
                 {"height", 0}};
  }

  Value drafts() {
    Value list = Value::array({image_draft()});
    if (rng_() % 3 == 0) list.push_back(file_draft());
    return list;
  }

  std::string pick_item() { return items_[rng_() % items_.size()]; }

  // Cloud Sync's state as a sign-in, a run's bootstrap, its end and a failed
  // refresh write it, in turn, each value tagged with the step, so that the
  // rows of a write cut short by the kill would not agree with each other.
  void sync_state_step(std::uint64_t step) {
    const std::string k = std::to_string(step);
    bool ok = true;
    switch (sync_writes_++ % 4) {
      case 0: {
        quenvale::core::SyncSession session;
        session.user_id = "user_" + k;
        session.access_token = "token";
        session.account_email = k + "@example.com";
        ok = store_->save_sync_session(session).ok();
        break;
      }
      case 1: ok = store_->enable_sync("vault_" + k, "device_" + k).ok(); break;
      case 2: ok = store_->record_sync_success(static_cast<std::int64_t>(step)).ok(); break;
      default: ok = store_->set_sync_error("error " + k).ok(); break;
    }
    if (!ok) report("F\tsync state\twrite failed");
  }

  void one_step(std::uint64_t step) {
    const std::string tag = quenvale::support::random_alnum(8) + "-" + std::to_string(step);
    if (rng_() % 8 == 0) {
      sync_state_step(step);
      return;
    }
    const unsigned roll = static_cast<unsigned>(rng_() % 100);
    if (items_.empty() || roll < 35) {
      if (auto item = call("capture_item", Value{{"body", "note " + tag}, {"source", "crash-loop"}})) {
        items_.push_back((*item)["id"].get<std::string>());
        report("C\t" + items_.back() + "\t" + (*item)["body"].get<std::string>() + "\t0");
      }
    } else if (roll < 50) {
      Value args{{"body", "with attachments " + tag}, {"source", "crash-loop"}, {"assets", drafts()}};
      if (auto item = call("capture_item_with_assets", args)) {
        items_.push_back((*item)["id"].get<std::string>());
        report("C\t" + items_.back() + "\t" + (*item)["body"].get<std::string>() + "\t" +
               std::to_string((*item)["assets"].size()));
      }
    } else if (roll < 70) {
      const std::string id = pick_item();
      const std::string body = "edited " + tag;
      report("I\tE\t" + id + "\t" + body);
      if (call("update_item_body", Value{{"itemId", id}, {"body", body}})) report("A\tE\t" + id + "\t" + body);
    } else if (roll < 82) {
      const std::string id = pick_item();
      const std::string space = spaces_[rng_() % spaces_.size()];
      report("I\tM\t" + id + "\t" + space);
      if (call("update_item_space", Value{{"itemId", id}, {"spaceId", space}})) report("A\tM\t" + id + "\t" + space);
    } else if (roll < 90) {
      const std::size_t at = rng_() % items_.size();
      const std::string id = items_[at];
      report("I\tD\t" + id);
      if (call("delete_item", Value{{"itemId", id}})) {
        report("A\tD\t" + id);
        items_.erase(items_.begin() + static_cast<long>(at));
      }
    } else {
      const std::string id = pick_item();
      Value assets = drafts();
      const std::string count = std::to_string(assets.size());
      report("I\tT\t" + id + "\t" + count);
      if (call("attach_assets_to_item", Value{{"itemId", id}, {"assets", std::move(assets)}})) {
        report("A\tT\t" + id + "\t" + count);
      }
    }
  }

  fs::path db_;
  int fd_;
  std::mt19937_64 rng_;
  std::vector<std::string> spaces_;
  std::vector<std::string> items_;
  quenvale::host::FakeHost host_;
  quenvale::core::QuenvaleStore* store_ = nullptr;
  std::uint64_t sync_writes_ = 0;
};

// ---- the supervisor's model of what must be in the store ----

template <class T>
struct Field {
  std::optional<T> acked;    // unknown until acknowledged or read from the store
  std::optional<T> pending;  // the step in flight at the kill

  // Whether the stored value is one the writes allow; then it becomes the known one.
  bool settle(const T& stored) {
    const bool fine = !acked || stored == *acked || (pending && stored == *pending);
    acked = stored;
    pending.reset();
    return fine;
  }
};

struct Expected {
  bool captured = false;  // its capture was acknowledged
  Field<std::string> body;
  Field<std::string> space;
  Field<bool> deleted;
  std::size_t assets = 0;  // at least this many attachments
};

struct Tally {
  int kills = 0;
  long acknowledged = 0;
  long lost = 0;
  std::vector<std::string> problems;
};

void apply_report(const std::string& line, std::map<std::string, Expected>& model, Tally& tally) {
  const auto f = split(line);
  if (f.empty()) return;
  if (f[0] == "C" && f.size() == 4) {
    Expected& e = model[f[1]];
    e.captured = true;
    e.body.acked = f[2];
    e.deleted.acked = false;
    e.assets = std::stoul(f[3]);
    ++tally.acknowledged;
  } else if ((f[0] == "I" || f[0] == "A") && f.size() >= 3) {
    Expected& e = model[f[2]];
    const bool ack = f[0] == "A";
    if (ack) ++tally.acknowledged;
    if (f[1] == "E" && f.size() == 4) {
      (ack ? e.body.acked : e.body.pending) = f[3];
      if (ack) e.body.pending.reset();
    } else if (f[1] == "M" && f.size() == 4) {
      (ack ? e.space.acked : e.space.pending) = f[3];
      if (ack) e.space.pending.reset();
    } else if (f[1] == "D") {
      (ack ? e.deleted.acked : e.deleted.pending) = true;
      if (ack) e.deleted.pending.reset();
    } else if (f[1] == "T" && f.size() == 4 && ack) {
      e.assets += std::stoul(f[3]);
    }
  } else if (f[0] == "F" || f[0] == "O") {
    tally.problems.push_back("the worker was answered an error: " + line);
  }
}

void check_round(const fs::path& db, std::map<std::string, Expected>& model, Tally& tally) {
  const auto snapshot = quenvale::test_support::check_store(db);
  for (const auto& problem : snapshot.problems) tally.problems.push_back(problem);
  for (auto& [id, e] : model) {
    const auto found = snapshot.items.find(id);
    if (found == snapshot.items.end()) {
      if (e.captured || e.body.acked) {
        ++tally.lost;
        tally.problems.push_back("item " + id + " is missing");
      }
      continue;
    }
    const auto& item = found->second;
    // A structured binding is captured by name: clang 14 cannot capture it implicitly.
    auto lost = [&, &id = id](const std::string& what) {
      ++tally.lost;
      tally.problems.push_back("item " + id + ": acknowledged " + what + " is missing");
    };
    if (!e.body.settle(item.body)) lost("body");
    if (!e.space.settle(item.space_id)) lost("move");
    if (!e.deleted.settle(item.status == "deleted")) lost("delete");
    if (item.asset_ids.size() < e.assets) lost("attachment");
    e.assets = item.asset_ids.size();
  }
}

// Each write of the worker's sync_state_step is whole: the rows one write
// sets agree with each other.
void check_sync_state(const fs::path& db, Tally& tally) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    tally.problems.emplace_back("sync state: cannot open the file");
    sqlite3_close_v2(raw);
    return;
  }
  std::map<std::string, std::string> rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(raw, "select key, value from sync_state", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      rows[reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0))] =
          reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(raw);
  const auto value = [&](const std::string& key) {
    const auto it = rows.find(key);
    return it == rows.end() ? std::string("<none>") : it->second;
  };
  const auto tag = [&](const std::string& key, std::string_view prefix, std::string_view suffix = {}) {
    std::string text = value(key);
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    if (!suffix.empty() && text.ends_with(suffix)) text.erase(text.size() - suffix.size());
    return text;
  };
  const auto problem = [&](const std::string& what) {
    std::string all;
    for (const auto& [key, text] : rows) all += " " + key + "=" + text;
    tally.problems.push_back("sync state " + what + ":" + all);
  };
  if (value("enabled") == "true" && tag("vault_id", "vault_") != tag("device_id", "device_")) {
    problem("has Cloud Sync on without its own vault and device");
  }
  if (rows.contains("user_id") && tag("user_id", "user_") != tag("account_email", "", "@example.com")) {
    problem("mixes two sign-ins");
  }
  if (value("state") == "error" &&
      (value("signed_in") != "false" || value("enabled") != "false" || !value("message").starts_with("error "))) {
    problem("holds half of an ended session");
  }
}

std::vector<std::string> prepare_store(const fs::path& db) {
  auto store = quenvale::core::QuenvaleStore::open_at(db);
  if (!store.ok()) {
    std::cerr << "qv-crash-loop: open store: " << store.error().full() << "\n";
    std::exit(2);
  }
  std::vector<std::string> spaces{std::string(quenvale::core::kGeneralSpaceId)};
  for (const char* name : {"Work", "Home"}) {
    auto space = (*store)->create_space_with_type(name, quenvale::core::kOtherSpaceTypeId);
    if (!space.ok()) {
      std::cerr << "qv-crash-loop: create Space: " << space.error().full() << "\n";
      std::exit(2);
    }
    spaces.push_back(space->id);
  }
  return spaces;
}

// Reads the worker's lines until the deadline (or its end), then the rest after the kill.
void collect(int fd, std::chrono::steady_clock::time_point deadline, std::string& pending,
             std::vector<std::string>& lines) {
  auto drain_available = [&](int timeout_ms) -> bool {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return true;
    char buffer[65536];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    return true;
  };
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    if (!drain_available(static_cast<int>(left.count()))) return;
  }
}

Options parse_options(int argc, char** argv) {
  Options o;
  if (const char* env = std::getenv("QV_CRASH_KILLS"); env != nullptr && *env != '\0') o.kills = std::atoi(env);
  o.seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const std::string value = argv[i + 1];
    if (key == "--kills")
      o.kills = std::stoi(value);
    else if (key == "--seed")
      o.seed = std::stoull(value);
    else if (key == "--max-delay-ms")
      o.max_delay_ms = std::stoi(value);
    else if (key == "--folder")
      o.folder = value;
    else {
      std::cerr << "qv-crash-loop: unknown option " << key << "\n";
      std::exit(2);
    }
  }
  if (o.kills <= 0 || o.max_delay_ms <= 0) {
    std::cerr << "qv-crash-loop: --kills and --max-delay-ms must be positive\n";
    std::exit(2);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  quenvale::support::log::Config log_config;
  log_config.to_stdout = false;
  quenvale::support::log::configure(log_config);

  const fs::path folder = options.folder.value_or(fs::temp_directory_path() /
                                                  ("quenvale-crash-loop-" + quenvale::support::random_alnum(10)));
  fs::create_directories(folder);
  const fs::path db = folder / "quenvale.sqlite";
  const std::vector<std::string> spaces = prepare_store(db);
  std::cout << "qv-crash-loop: seed " << options.seed << ", folder " << folder.string() << std::endl;

  std::mt19937_64 rng(options.seed);
  std::map<std::string, Expected> model;
  Tally tally;
  for (int round = 0; round < options.kills; ++round) {
    int fds[2];
    if (::pipe(fds) != 0) {
      std::perror("qv-crash-loop: pipe");
      return 2;
    }
    const std::uint64_t worker_seed = rng();
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("qv-crash-loop: fork");
      return 2;
    }
    if (pid == 0) {
      ::close(fds[0]);
      Worker(db, fds[1], worker_seed, spaces).run();
    }
    ::close(fds[1]);
    const auto delay = std::chrono::microseconds(rng() % (static_cast<std::uint64_t>(options.max_delay_ms) * 1000));
    std::string partial;
    std::vector<std::string> lines;
    collect(fds[0], std::chrono::steady_clock::now() + delay, partial, lines);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    collect(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(5), partial, lines);
    ::close(fds[0]);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) {
      ++tally.kills;
    } else {
      tally.problems.push_back("round " + std::to_string(round) + ": the worker ended by itself, status " +
                               std::to_string(status));
    }
    for (const auto& line : lines) apply_report(line, model, tally);
    check_round(db, model, tally);
    check_sync_state(db, tally);
    if (!tally.problems.empty()) {
      std::cout << "qv-crash-loop: round " << round << " found problems:\n";
      for (std::size_t i = 0; i < tally.problems.size() && i < 20; ++i) std::cout << "  " << tally.problems[i] << "\n";
      break;
    }
  }

  std::cout << "kills " << tally.kills << ", acknowledged writes " << tally.acknowledged << ", lost writes "
            << tally.lost << ", items " << model.size() << std::endl;
  const bool sound = tally.problems.empty() && tally.lost == 0;
  if (sound && !options.folder) {
    std::error_code ec;
    fs::remove_all(folder, ec);
  } else if (!sound) {
    std::cout << "qv-crash-loop: the store is kept in " << folder.string() << std::endl;
  }
  return sound ? 0 : 1;
}
