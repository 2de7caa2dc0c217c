#pragma once
// Identifiers: a prefix, "_" and the 32 lower-case hex digits of a random
// version 4 UUID. The hyphenated 36-character form is for temporary file
// names only. Randomness comes from getrandom(2).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quenvale::support {

// Fills the buffer from the kernel's random source; never fails (retries on EINTR).
void random_bytes(void* out, std::size_t size);

std::array<std::uint8_t, 16> uuid_v4_bytes();
std::string uuid_v4_simple();                 // 32 lower-case hex digits
std::string uuid_v4_hyphenated();             // 8-4-4-4-12
std::string new_id(std::string_view prefix);  // prefix + "_" + uuid_v4_simple()

// n random characters from [a-z0-9], for temporary folder names.
std::string random_alnum(std::size_t n);

// Longest id accepted from outside (archives, sync peers); ours are under 60 bytes.
inline constexpr std::size_t kMaxIdBytes = 128;

// Ids become file and folder names (notes, asset folders), so one from outside
// must be a single plain component: 1..kMaxIdBytes of [A-Za-z0-9_.-], not
// starting with a dot. Anything else could reach another item's folder or break
// every later export.
bool is_plain_id(std::string_view id);

}  // namespace quenvale::support
