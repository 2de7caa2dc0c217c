/*
 * Puts a thin layer between SQLite and the platform's default VFS, forwarding calls and returning
 * an I/O error for a chosen one. install() records the real VFS and registers the layer in front
 * of it. From then on v_open pairs each SQLite file with a real one, and the f_ functions forward
 * to that. Reads, writes, syncs and lock requests first ask should_fail, which checks them against
 * one process-wide plan. arm() sets that plan, and fired() and calls() report on it, so all
 * connections share one count.
 */
#include "fault_vfs.hpp"

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quenvale::test_support {

namespace {

// Fields are atomic because SQLite may call the VFS from several threads while a test arms or
// inspects the plan.
struct Plan {
  std::atomic<bool> armed{false};
  std::atomic<int> kind{0};
  std::atomic<std::uint64_t> nth{0};
  std::atomic<bool> persistent{false};
  std::atomic<std::uint64_t> count{0};
  std::atomic<bool> fired{false};
};

Plan& plan() {
  static Plan p;
  return p;
}

// Counts only calls of the armed kind, and only while armed. The increment comes before the
// comparison, so counting is 1-based and concurrent callers get distinct numbers. With nth = 3,
// calls 1 and 2 pass and call 3 fails; call 4 passes unless persistent is set. An nth of 0 is
// never equal to a count, so without persistent nothing fails.
bool should_fail(FaultKind kind) {
  Plan& p = plan();
  if (!p.armed.load() || p.kind.load() != static_cast<int>(kind)) return false;
  const std::uint64_t n = ++p.count;
  const std::uint64_t nth = p.nth.load();
  if (n == nth || (p.persistent.load() && n > nth)) {
    p.fired = true;
    return true;
  }
  return false;
}

// Set in install() before the shim is registered, so the v_ functions can use it without a null
// check.
sqlite3_vfs* base_vfs = nullptr;

// Our file object; the real VFS's file follows it in the same allocation.
struct FaultFile {
  sqlite3_file base;
};

// Steps over one FaultFile to the real file behind it. This holds only because szOsFile asks
// SQLite for room for both.
sqlite3_file* real(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<FaultFile*>(file) + 1);
}

int f_close(sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); }
int f_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
  if (should_fail(FaultKind::read)) return SQLITE_IOERR_READ;
  return real(f)->pMethods->xRead(real(f), buffer, amount, offset);
}
int f_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
  // The fault returns before forwarding, so a failed write leaves the real file untouched.
  if (should_fail(FaultKind::write)) return SQLITE_IOERR_WRITE;
  return real(f)->pMethods->xWrite(real(f), buffer, amount, offset);
}
int f_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int f_sync(sqlite3_file* f, int flags) {
  if (should_fail(FaultKind::sync)) return SQLITE_IOERR_FSYNC;
  return real(f)->pMethods->xSync(real(f), flags);
}
int f_file_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int f_lock(sqlite3_file* f, int level) {
  // Shares its count with f_shm_lock: a rollback-journal lock and a WAL lock both advance the same
  // number.
  if (should_fail(FaultKind::lock)) return SQLITE_IOERR_LOCK;
  return real(f)->pMethods->xLock(real(f), level);
}
int f_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int f_check_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int f_file_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int f_sector_size(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int f_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }
int f_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int f_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  // WAL mode takes its read and write locks here; only taking one can fail.
  if ((flags & SQLITE_SHM_LOCK) != 0 && should_fail(FaultKind::lock)) return SQLITE_IOERR_SHMLOCK;
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void f_shm_barrier(sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); }
int f_shm_unmap(sqlite3_file* f, int delete_flag) { return real(f)->pMethods->xShmUnmap(real(f), delete_flag); }
// Pages fetched through a memory map do not count as reads.
int f_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}
int f_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return real(f)->pMethods->xUnfetch(real(f), offset, page);
}

// One table per method version the real files may have.
sqlite3_io_methods methods_for(int version) {
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = f_close;
  m.xRead = f_read;
  m.xWrite = f_write;
  m.xTruncate = f_truncate;
  m.xSync = f_sync;
  m.xFileSize = f_file_size;
  m.xLock = f_lock;
  m.xUnlock = f_unlock;
  m.xCheckReservedLock = f_check_reserved;
  m.xFileControl = f_file_control;
  m.xSectorSize = f_sector_size;
  m.xDeviceCharacteristics = f_device;
  // SQLite reads iVersion before using the later methods, so a table must not claim more than the
  // real file offers.
  if (version >= 2) {
    m.xShmMap = f_shm_map;
    m.xShmLock = f_shm_lock;
    m.xShmBarrier = f_shm_barrier;
    m.xShmUnmap = f_shm_unmap;
  }
  if (version >= 3) {
    m.xFetch = f_fetch;
    m.xUnfetch = f_unfetch;
  }
  return m;
}

const sqlite3_io_methods kMethods[] = {methods_for(1), methods_for(2), methods_for(3)};

int v_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  sqlite3_file* inner = real(file);
  // Zeroed so that a null pMethods after xOpen reliably means the real file was not opened.
  std::memset(inner, 0, static_cast<std::size_t>(base_vfs->szOsFile));
  const int rc = base_vfs->xOpen(base_vfs, name, inner, flags, out_flags);
  // The decision rests on pMethods, not rc: SQLite calls xClose after a failed open if pMethods is
  // set, so the shim mirrors what the real file reports.
  if (inner->pMethods == nullptr) {
    file->pMethods = nullptr;
    return rc;
  }
  const int version = inner->pMethods->iVersion;
  // Version 1 maps to index 0 and version 2 to index 1; 3 and anything newer share index 2, which
  // hides methods the shim does not forward.
  file->pMethods = &kMethods[version >= 3 ? 2 : version - 1];
  return rc;
}
int v_delete(sqlite3_vfs*, const char* name, int sync_dir) { return base_vfs->xDelete(base_vfs, name, sync_dir); }
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return base_vfs->xAccess(base_vfs, name, flags, out);
}
int v_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return base_vfs->xFullPathname(base_vfs, name, size, out);
}
void* v_dl_open(sqlite3_vfs*, const char* name) { return base_vfs->xDlOpen(base_vfs, name); }
void v_dl_error(sqlite3_vfs*, int size, char* out) { base_vfs->xDlError(base_vfs, size, out); }
void (*v_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return base_vfs->xDlSym(base_vfs, handle, symbol);
}
void v_dl_close(sqlite3_vfs*, void* handle) { base_vfs->xDlClose(base_vfs, handle); }
int v_randomness(sqlite3_vfs*, int size, char* out) { return base_vfs->xRandomness(base_vfs, size, out); }
int v_sleep(sqlite3_vfs*, int micros) { return base_vfs->xSleep(base_vfs, micros); }
int v_current_time(sqlite3_vfs*, double* out) { return base_vfs->xCurrentTime(base_vfs, out); }
int v_get_last_error(sqlite3_vfs*, int size, char* out) {
  // Without the method in the real VFS, the answer is 0.
  return base_vfs->xGetLastError != nullptr ? base_vfs->xGetLastError(base_vfs, size, out) : 0;
}
int v_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return base_vfs->xCurrentTimeInt64(base_vfs, out); }

// SQLite keeps a pointer to this struct once registered, so it needs static storage.
sqlite3_vfs fault_vfs{};

}  // namespace

std::string_view fault_kind_name(FaultKind kind) {
  switch (kind) {
    case FaultKind::read: return "read";
    case FaultKind::write: return "write";
    case FaultKind::sync: return "sync";
    case FaultKind::lock: return "lock";
  }
  return "?";
}

FaultVfs& FaultVfs::install() {
  static FaultVfs instance;
  static std::once_flag once;
  std::call_once(once, [] {
    if (sqlite3_initialize() != SQLITE_OK) std::abort();
    // Must run before the registration below, or the default found would be the shim itself and
    // each call would forward to itself.
    base_vfs = sqlite3_vfs_find(nullptr);
    // Version 2 is required because v_current_time_int64 forwards to xCurrentTimeInt64, which
    // older VFS structs lack.
    if (base_vfs == nullptr || base_vfs->iVersion < 2) std::abort();
    fault_vfs.iVersion = 2;
    fault_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + base_vfs->szOsFile;
    fault_vfs.mxPathname = base_vfs->mxPathname;
    fault_vfs.zName = "quenvale-fault";
    fault_vfs.xOpen = v_open;
    fault_vfs.xDelete = v_delete;
    fault_vfs.xAccess = v_access;
    fault_vfs.xFullPathname = v_full_pathname;
    fault_vfs.xDlOpen = v_dl_open;
    fault_vfs.xDlError = v_dl_error;
    fault_vfs.xDlSym = v_dl_sym;
    fault_vfs.xDlClose = v_dl_close;
    fault_vfs.xRandomness = v_randomness;
    fault_vfs.xSleep = v_sleep;
    fault_vfs.xCurrentTime = v_current_time;
    fault_vfs.xGetLastError = v_get_last_error;
    fault_vfs.xCurrentTimeInt64 = v_current_time_int64;
    if (sqlite3_vfs_register(&fault_vfs, /*makeDflt=*/1) != SQLITE_OK) std::abort();
  });
  return instance;
}

void FaultVfs::arm(FaultKind kind, std::uint64_t nth, bool persistent) {
  Plan& p = plan();
  // Disarmed first and armed last, so a call that starts in between passes through instead of
  // being judged by a half-written plan.
  p.armed = false;
  p.kind = static_cast<int>(kind);
  p.nth = nth;
  p.persistent = persistent;
  p.count = 0;
  p.fired = false;
  p.armed = true;
}

// Leaves count and fired as they are, so both can still be read until the next arm().
void FaultVfs::disarm() { plan().armed = false; }

bool FaultVfs::fired() const { return plan().fired.load(); }

std::uint64_t FaultVfs::calls() const { return plan().count.load(); }

}  // namespace quenvale::test_support
