#pragma once
// A store file as a long-used device leaves it, written with plain SQL: items
// in the Inbox, one pending capture for each (a device that never syncs), an
// attachment row and file for every 20th item, one in a hundred of them
// detached but still named by its pending capture. Shared by the benchmarks
// that open or read such a store.

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace quenvale::bench::store_fill {

namespace fs = std::filesystem;

inline constexpr int kAttachmentEvery = 20;
inline constexpr int kDetachedEvery = 100;  // of the attachments

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "store fixture: %s\n", what.c_str());
  std::exit(1);  // NOLINT(concurrency-mt-unsafe): a benchmark ends at its first failure
}

inline void exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    die(message ? message : sqlite3_errmsg(db));
  }
}

// Items, their pending "item.create" rows and their attachment rows, each
// table in one statement over a counter.
inline void fill(const fs::path& path, int count) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open " + path.string());
  const std::string counter = fmt::format(
      "with recursive n(x) as (select 0 union all select x + 1 from n where x < {}), "
      "w(k, word) as (values (0, 'call'), (1, 'note'), (2, 'milk'), (3, 'plan'), (4, 'trip'), (5, 'book'), "
      "(6, 'read'), (7, 'code'), (8, 'test'), (9, 'idea'), (10, 'draft'), (11, 'email'), (12, 'budget'), "
      "(13, 'garden'), (14, 'coffee'), (15, 'flight'), (16, 'friend'), (17, 'meeting')), "
      "v as (select x, printf('item_%032x', x) as id, printf('asset_%032x', x) as asset, "
      "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1767225600 + x, 'unixepoch') as at, "
      "(select word from w where k = x % 18) || ' ' || (select word from w where k = (x * 7 + 3) % 18) || ' ' || "
      "(select word from w where k = (x * 13 + 5) % 18) || ' ' || x as body from n)",
      count - 1);
  const std::string asset_path = "'assets/items/' || id || '/' || asset || '.txt'";
  const std::string attached = fmt::format("x % {} = 0", kAttachmentEvery);
  exec(db, "begin");
  exec(db, counter +
               " insert into items (id, body, body_format, status, kind, queue_id, space_id, sort_key, source, "
               "created_at, updated_at) select id, body, 'plain', 'inbox', 'plain', 'inbox', 'space_general', "
               "at || ':' || id, 'bench', at, at from v");
  exec(db, counter +
               " insert into op_log (id, entity_type, entity_id, op_type, payload, created_at, client_op_id, "
               "payload_version, sync_status) select 'op_' || substr(id, 6), 'item', id, 'item.create', "
               "'{\"assets\":[' || (case when " +
               attached + " then '{\"id\":\"' || asset || '\",\"relativePath\":\"' || " + asset_path +
               " || '\"}' else '' end) || '],\"body\":\"' || body || '\",\"createdAt\":\"' || at || "
               "'\",\"id\":\"' || id || '\"}', at, 'op_' || substr(id, 6), 6, 'pending' from v");
  exec(db, counter + fmt::format(" insert into item_assets (id, item_id, kind, capture_mode, mime_type, filename, "
                                 "relative_path, size_bytes, sha256, width, height, created_at) select asset, id, "
                                 "'file', 'file', 'text/plain', 'a.txt', {}, 3, '', 0, 0, at from v where {} and "
                                 "(x / {}) % {} != 1",
                                 asset_path, attached, kAttachmentEvery, kDetachedEvery));
  exec(db, "commit");
  sqlite3_close_v2(db);
}

// One small file per attachment, older than the clean-up's grace period.
inline void write_attachment_files(const fs::path& root, int count) {
  const timespec old[2] = {{1'767'225'600, 0}, {1'767'225'600, 0}};
  for (int x = 0; x < count; x += kAttachmentEvery) {
    const fs::path folder = root / "assets" / "items" / fmt::format("item_{:032x}", x);
    fs::create_directories(folder);
    const fs::path file = folder / fmt::format("asset_{:032x}.txt", x);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, "abc", 3) != 3) die("write " + file.string());
    ::futimens(fd, old);
    ::close(fd);
  }
}

}  // namespace quenvale::bench::store_fill
