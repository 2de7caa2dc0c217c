#pragma once
// Escaping for URL query values and HTML form bodies.

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quenvale::support {

// Every byte except the ASCII letters, digits and "-._~" as "%" and two upper-case hex digits.
std::string percent_encode_unreserved(std::string_view text);

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space
// becomes "+", every other byte "%" and two upper-case hex digits.
std::string form_urlencode(std::string_view text);

// A query value as browsers send it: "+" is a space, "%" and two hex digits
// a byte; a "%" without two hex digits stays as it is. Never fails; the bytes
// may not be UTF-8.
std::string form_urldecode_lenient(std::string_view text);

// The address up to its query or fragment: what may be quoted in a log or an
// error when the query can hold a secret (a sign-in state, a code).
std::string_view url_without_query(std::string_view url);

}  // namespace quenvale::support
