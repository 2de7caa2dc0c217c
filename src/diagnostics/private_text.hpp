#pragma once
// Private text in what the program sends away or writes down: secrets
// (tokens, bearer values), e-mail and IP addresses and home paths. Feedback refuses
// diagnostics that hold any; the log takes page lines with it redacted.

#include <string>
#include <string_view>

namespace quenvale::diagnostics {

// Searched lower-cased as the text stands, and with URL, JavaScript ("\u002f")
// and HTML ("&#47;") escapes undone (a few times over, for text escaped twice)
// and JSON's "\/" read as "/".
bool holds_private_text(std::string_view text);

// The fixed markers alone (no address or token shapes), in lower-cased JSON
// text, where backslashes stand doubled.
bool holds_private_needle(std::string_view lowered_json);

// Every space-separated word that holds private text becomes "[redacted]", and
// so does the word after a "Bearer". What is left holds none of it.
std::string redact_private_words(std::string_view text);

}  // namespace quenvale::diagnostics
