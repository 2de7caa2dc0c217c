#pragma once
// Texts that one walk over a store's items collects for a later part of the
// archive (the manifest's names, the attachment entries), kept in a file of
// the export's workspace, so memory does not grow with the store.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "support/result.hpp"
#include "support/unique_fd.hpp"

namespace quenvale::backup::archive {

class RecordSpill {
 public:
  // A new file in `folder`, removed with the folder.
  static support::Result<RecordSpill> create_in(const std::filesystem::path& folder, std::string_view name);

  support::Status add(std::string_view record);
  // Every record in the order added.
  support::Status for_each(const std::function<support::Status(std::string_view)>& visit);

 private:
  RecordSpill(support::UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  support::Status flush();

  support::UniqueFd fd_;
  std::filesystem::path path_;
  std::string pending_;
  std::uint64_t written_ = 0;
};

}  // namespace quenvale::backup::archive
