#pragma once
// A SQLite VFS for tests that passes every call to the system's own VFS and
// fails the Nth read, write, sync or lock when armed. Installed as the
// default VFS, so every connection the code under test opens goes through
// it without the code knowing.
//
//   auto& vfs = test_support::FaultVfs::install();
//   vfs.arm(FaultKind::write, 3);   // the third write from now fails
//   ... run the operation ...
//   const bool fired = vfs.fired();
//   vfs.disarm();
//
// A sweep arms N = 1, 2, ... until the operation finishes without reaching
// the Nth call: by then every call of that kind has been failed once.

#include <cstdint>
#include <string_view>

namespace quenvale::test_support {

enum class FaultKind { read, write, sync, lock };

std::string_view fault_kind_name(FaultKind kind);

class FaultVfs {
 public:
  // Registers the shim once per process and makes it the default VFS.
  static FaultVfs& install();

  // Fails the `nth` call (1-based) of `kind` counted from now; with
  // `persistent`, every later call of that kind fails as well (a disk that
  // stays broken), until disarm().
  void arm(FaultKind kind, std::uint64_t nth, bool persistent = false);
  void disarm();

  // Whether the armed call was reached (and failed).
  [[nodiscard]] bool fired() const;
  // Calls of the armed kind seen since arm().
  [[nodiscard]] std::uint64_t calls() const;

  FaultVfs(const FaultVfs&) = delete;
  FaultVfs& operator=(const FaultVfs&) = delete;

 private:
  FaultVfs() = default;
};

}  // namespace quenvale::test_support
