#pragma once
// Where unfinished backup exports write: an archive's temp file lies in the
// folder the user chose, where no clean-up of the data folder or the system's
// temporary folder looks. While an export runs its file is recorded in the
// data folder ("exports-in-progress", one "<pid> <path>" line each), so the
// program removes its own unfinished archives as it ends (a signal ends it
// under a running export) and a start removes those a killed run left.

#include <cstddef>
#include <filesystem>
#include <utility>

#include "support/result.hpp"

namespace quenvale::core::assets::export_record {

inline constexpr const char* kRecordName = "exports-in-progress";

// One export's line, dropped when the export ends (its file renamed into
// place or removed).
class Recorded {
 public:
  static support::Result<Recorded> add(const std::filesystem::path& data_root,
                                       const std::filesystem::path& temp_archive);
  Recorded(Recorded&& other) noexcept
      : data_root_(std::exchange(other.data_root_, {})), temp_archive_(std::exchange(other.temp_archive_, {})) {}
  Recorded& operator=(Recorded&&) = delete;
  Recorded(const Recorded&) = delete;
  Recorded& operator=(const Recorded&) = delete;
  ~Recorded();

 private:
  Recorded(std::filesystem::path data_root, std::filesystem::path temp_archive)
      : data_root_(std::move(data_root)), temp_archive_(std::move(temp_archive)) {}
  std::filesystem::path data_root_;  // empty once moved from
  std::filesystem::path temp_archive_;
};

// As the program ends: removes the archives this process's unfinished exports
// were writing. Answers how many went.
std::size_t remove_own(const std::filesystem::path& data_root);

// At start: removes the recorded archives that no live export holds locked.
// Answers how many went.
std::size_t remove_dead(const std::filesystem::path& data_root);

}  // namespace quenvale::core::assets::export_record
