#include "diagnostics/private_text.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/ids.hpp"
#include "support/log.hpp"

namespace quenvale::diagnostics {
namespace {

namespace fs = std::filesystem;

// Labelled secrets in the forms pages and libraries write them: the value goes,
// the label and the words around it stay.
TEST(PrivateText, SecretLabelsLoseTheirValues) {
  struct Case {
    const char* text;
    const char* redacted;
  } cases[] = {
      {"Cookie: sb-access-token=opaque0123456789; other=1", "Cookie: [redacted] [redacted]"},
      {"sent Cookie: sid=abc; theme=dark then stopped", "sent Cookie: [redacted] [redacted] then stopped"},
      {"refresh failed token=opaque0123456789", "refresh failed [redacted]"},
      {"login password: hunter2 rejected", "login password: [redacted] rejected"},
      {"form email=[x] password=hunter2&remember=1", "form email=[x] [redacted]"},
      {"Authorization: Basic YWxhZGRpbjpvcGVuc2VzYW1l sent", "Authorization: [redacted] [redacted] sent"},
      {"authorization: opaque0123456789 sent", "authorization: [redacted] sent"},
      {"apikey sb_secret_Abcdefghijklmnop used", "apikey [redacted] used"},
      {"header x-api-key: k-123 set", "header x-api-key: [redacted] set"},
      {R"(body {"password":"hunter2","mode":"login"})", "body [redacted]"},
      {R"(body {"password": "hunter2"})", R"(body {"password": [redacted])"},
      {"url /cb?state=s&access_token=opaque&x=1", "url [redacted]"},
      {"client_secret=abc and PASSWORD=Hunter2", "[redacted] and [redacted]"},
      // Words that only look like labels stay.
      {"tokens: 5 of 10 used, token_type=bearer", "tokens: 5 of 10 used, token_type=bearer"},
      {"password reset mail sent", "password reset mail sent"},
      {"Cookie: banner shown", "Cookie: [redacted] shown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact_private_words(c.text), c.redacted) << c.text;
  }
}

// A bare token carries no label: the program's own live tokens are found by
// value, in any line the log writes and in the check feedback runs.
TEST(PrivateText, LiveTokensAreRedactedByValueWherever) {
  const std::string token = "opaque-" + support::uuid_v4_simple();
  const std::string short_value = "abc123";
  support::log::redact_value(token);
  support::log::redact_value(short_value);
  EXPECT_EQ(redact_private_words("got " + token + " and x" + token + "y"), "got [redacted] and [redacted]");
  EXPECT_TRUE(holds_private_text("prefix" + token));
  EXPECT_FALSE(holds_private_text("code " + short_value));

  std::string pattern = (fs::temp_directory_path() / "quenvale-private-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  support::log::configure(
      support::log::Config{.program_level = support::log::Level::info, .to_stdout = false, .file = dir / "q.log"});
  support::log::info(support::log::target::kSync, "library said url=https://x/{}?y=1 done", token);
  support::log::flush();
  support::log::configure(support::log::Config{});
  std::ifstream in(dir / "q.log");
  std::stringstream logged;
  logged << in.rdbuf();
  EXPECT_EQ(logged.str().find(token), std::string::npos) << logged.str();
  EXPECT_NE(logged.str().find("url=https://x/[redacted]?y=1 done"), std::string::npos) << logged.str();
  fs::remove_all(dir);
}

// The user is named by a path outside /home/ too: any segment that is the
// login name, or the home folder wherever it lies.
TEST(PrivateText, PathsThatNameTheUser) {
  const UserNames ann{"ann", {"/srv/people/u123"}};
  struct Case {
    const char* text;
    bool named;
  } cases[] = {
      {"open /run/media/ann/USB/notes.txt", true},
      {"open /u/ann", true},
      {"mounted /mnt/nas/ann/photos", true},
      {"at D:\\data\\ann\\x.txt", true},
      {"cwd /srv/people/u123/q", true},
      {"cwd /srv/people/u123", true},
      {"open %2Fdata%2Fann%2Fx", true},
      {"open \\x2fsrv\\x2fann", true},
      {"open /var/annex/x and /usr/share/ann-arbor", false},
      {"cwd /srv/people/u1234", false},
      {"ann said hi; annotate /usr/lib", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holds_private_text(c.text, ann), c.named) << c.text;
  }
  EXPECT_FALSE(holds_private_text("open /run/media/ann/USB/notes.txt", UserNames{}));
}

// Every common way to write "/" or "@" without writing it is read through.
TEST(PrivateText, EscapeNotationsAreReadThrough) {
  const UserNames nobody{};
  struct Case {
    const char* text;
    bool refused;
  } cases[] = {
      {"p %2Fhome%2Fann", true},
      {"p \\u002Fhome\\u002fann", true},
      {"p \\u{2f}home\\u{00002F}ann", true},
      {"p \\x2Fhome\\x2fann", true},
      {"p \\057home\\057ann", true},
      {"p %u002Fhome%u002Fann", true},
      {"p &#47;home&#x2F;ann", true},
      {"p &#47home&#47ann", true},
      {"p &sol;home&sol;ann", true},
      {"p &amp;#47;home&amp;#47;ann", true},
      {"m ann&commat;example&period;com", true},
      {"m ann\\x40example.com", true},
      {"p %252Fhome%252Fann", true},
      // Escapes of other characters, and look-alikes, stay as they are.
      {"p \\u2215home\\u2215ann", false},
      {"p \\x2 and \\u{zz} and &#47x; and \\0578", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(holds_private_text(c.text, nobody), c.refused) << c.text;
  }
}

}  // namespace
}  // namespace quenvale::diagnostics
