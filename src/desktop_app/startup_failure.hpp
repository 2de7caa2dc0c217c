#pragma once
// What the start-up dialog says when the store cannot be opened: what is
// wrong, which file or folder, and what the user can do, in plain words
// first; the whole chain after, for the log and for a report.

#include <filesystem>
#include <string>

#include "support/result.hpp"

namespace quenvale::desktop_app {

enum class StoreTrouble { damaged, read_only, disk_full, other };

// By the error's kind and its causes, and by whether `data_folder` takes
// writes (a read-only mount or a folder without write permission).
StoreTrouble store_trouble_of(const support::Error& error, const std::filesystem::path& data_folder);

// The dialog's text for a store at `database` that could not be opened (or
// whose data folder could not be locked): the plain words, a blank line,
// then "Details: " and the chain.
std::string store_failure_text(const std::filesystem::path& database, const support::Error& error);

}  // namespace quenvale::desktop_app
