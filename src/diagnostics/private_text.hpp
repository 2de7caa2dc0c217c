#pragma once
// Private text in what the program sends away or writes down: secrets
// (tokens, bearer values), e-mail and IP addresses and home paths. Feedback refuses
// diagnostics that hold any; the log takes page lines with it redacted.

#include <string>
#include <string_view>
#include <vector>

namespace quenvale::diagnostics {

// Who the user is, lower-cased: the login name and the home folders (the
// account database's and $HOME). A path segment that is either names the user.
struct UserNames {
  std::string login;
  std::vector<std::string> homes;
};
// This process's user, read once.
const UserNames& current_user_names();

// Searched lower-cased as the text stands, and with URL, JavaScript, C and
// HTML escapes undone ("%2f", "\u002f", "\u{2f}", "\x2f", "\057", "%u002f",
// "&#47;", "&#x2f", "&sol;"; a few times over, for text escaped twice) and
// JSON's "\/" read as "/". The program's live tokens count too.
bool holds_private_text(std::string_view text);
bool holds_private_text(std::string_view text, const UserNames& user);

// The fixed markers alone (no address or token shapes), in lower-cased JSON
// text, where backslashes stand doubled.
bool holds_private_needle(std::string_view lowered_json);

// Every space-separated word that holds private text becomes "[redacted]", as
// does the value of a secret label in any of its common forms: "token=…",
// "password: …", "Cookie: a=…; b=…", "Authorization: Basic …", "Bearer …",
// "apikey …". The program's live tokens are taken out wherever they stand.
// What is left holds none of it.
std::string redact_private_words(std::string_view text);

}  // namespace quenvale::diagnostics
