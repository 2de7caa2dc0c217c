/*
 * Checks the browser sign-in helpers as plain functions on strings, with no socket opened. The
 * tests follow one sign-in: a session is built from state, verifier and redirect address, raw
 * request text is split into headers, target and form fields, and the callback or form is matched
 * against the session's state. The last tests pin the HTML, the response bytes and the secret
 * cookie that ties a request to the start page. Errors are compared by their exact text, so
 * rewording a message in the service breaks rows here.
 */
#include "sync/services/browser_auth.hpp"

#include <gtest/gtest.h>

namespace quenvale::sync::services {
namespace {

TEST(BrowserAuthStart, BuildsTheHostedAddressWithAnS256Challenge) {
  // The two trailing slashes of the base address must be dropped before the function name is
  // joined on, or the expected address below would hold "v1///auth-browser-start".
  auto session = build_sync_browser_auth_start("https://sync.example/functions/v1//", "st ate", "verifier-verifier",
                                               "http://127.0.0.1:4711/auth/callback");
  ASSERT_TRUE(session.ok()) << session.error().full();
  // RFC 7636 appendix B: the verifier below has this S256 challenge.
  EXPECT_EQ(pkce_s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // The hosted address writes the space in "st ate" as %20, while the local start address further
  // down writes it as a plus sign. The two come from different encoders, so changing one must not
  // change the other.
  EXPECT_EQ(session->authorize_url,
            "https://sync.example/functions/v1/auth-browser-start?state=st%20ate&redirect_uri=http%3A%2F%2F127.0.0.1%3A"
            "4711%2Fauth%2Fcallback&code_challenge=" +
                pkce_s256_challenge("verifier-verifier") + "&code_challenge_method=S256");
  EXPECT_EQ(browser_auth_start_url(*session), "http://127.0.0.1:4711/auth/start?state=st+ate");
  // The start address is made by replacing a final "/auth/callback" of the redirect address. This
  // one ends in "/other", so nothing is cut off and "/auth/start" is added after it.
  EXPECT_EQ(browser_auth_start_url(BrowserAuthSession{"", "a/b", "", "http://127.0.0.1:1/other"}),
            "http://127.0.0.1:1/other/auth/start?state=a%2Fb");
}

TEST(BrowserAuthStart, RefusesUnusableInputs) {
  struct Case {
    std::string state, verifier, redirect, error;
  } cases[] = {
      {"  ", "verifier-verifier", "http://127.0.0.1:1/auth/callback", "browser auth state cannot be empty"},
      {"s", "  1234567  ", "http://127.0.0.1:1/auth/callback", "browser auth code verifier is too short"},
      {"s", "12345678", "http://localhost:1/auth/callback", "browser auth redirect URI must use loopback localhost"},
      {"s", "12345678", "https://127.0.0.1:1/auth/callback", "browser auth redirect URI must use loopback localhost"},
  };
  for (const auto& c : cases) {
    auto session = build_sync_browser_auth_start("https://x", c.state, c.verifier, c.redirect);
    // This has to be fatal, since the next line reads the error, which a successful result does
    // not have.
    ASSERT_FALSE(session.ok()) << c.error;
    EXPECT_EQ(session.error().full(), c.error);
  }
}

TEST(BrowserAuthCallback, TheStateMustMatchExactlyAndTheCodeMustNotBeBlank) {
  const BrowserAuthSession session{"", "the-state", "the-verifier", "http://127.0.0.1:1/auth/callback"};
  auto ok = complete_sync_browser_auth_callback(session, "the-state", " code ");
  ASSERT_TRUE(ok.ok());
  // The code is tested for blankness but handed on untouched, so the spaces around it survive into
  // the exchange.
  EXPECT_EQ(ok->code, " code ");
  EXPECT_EQ(ok->code_verifier, "the-verifier");
  // The state is compared without trimming: one trailing space is already a mismatch.
  EXPECT_EQ(complete_sync_browser_auth_callback(session, "the-state ", "c").error().full(),
            "Cloud Sync browser auth state mismatch");
  EXPECT_EQ(complete_sync_browser_auth_callback(session, "the-state", " \t").error().full(),
            "Cloud Sync browser auth callback did not include a code");
}

TEST(BrowserAuthRequest, ContentLengthAndRequestLine) {
  // The rows fix the header rules: names ignore case, values are trimmed, "+12" is read as 12, and
  // the first of two content-length lines wins, giving 3 and not 9. A name with a space before its
  // colon is not recognised, so that request counts as having no body. Negative and overflowing
  // numbers are errors rather than 0, and a byte that is not UTF-8 fails the whole block even in
  // an unrelated header.
  struct Case {
    std::string headers;
    std::string expected;  // the length, or the error
  } cases[] = {
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-LENGTH:  +12 \r\n", "12"},
      {"POST /x HTTP/1.1\nx: 1\ncontent-length: 3\ncontent-length: 9", "3"},
      {"GET / HTTP/1.1\r\ncontent-length : 5\r\n", "0"},
      {"GET / HTTP/1.1\r\n", "0"},
      {"POST / HTTP/1.1\r\ncontent-length: -1\r\n", "parse Cloud Sync browser auth content length"},
      {"POST / HTTP/1.1\r\ncontent-length: 99999999999999999999999\r\n",
       "parse Cloud Sync browser auth content length"},
      {"POST / HTTP/1.1\r\nx: \xff\r\n", "decode Cloud Sync browser auth headers"},
  };
  for (const auto& c : cases) {
    auto length = content_length_from_headers(c.headers);
    // Success and failure share one text column. The outermost message is taken because the full
    // text may also carry the cause underneath.
    EXPECT_EQ(length.ok() ? std::to_string(length.value()) : length.error().outermost(), c.expected) << c.headers;
  }
  // The request line has 14 characters; the blank line adds four with CRLF endings, so the body
  // starts at 18, and two with bare newlines, so it starts at 16.
  EXPECT_EQ(find_header_end("GET / HTTP/1.1\r\n\r\nbody")->body_start, 18u);
  EXPECT_EQ(find_header_end("GET / HTTP/1.1\n\nbody")->body_start, 16u);
  // One line ending is not a blank line: the headers are still incomplete and the caller gets no
  // position.
  EXPECT_FALSE(find_header_end("GET / HTTP/1.1\r\n").has_value());

  auto line = parse_browser_auth_request_line("GET /auth/start?state=x HTTP/1.1\r\nHost: a\r\n");
  ASSERT_TRUE(line.ok());
  EXPECT_EQ(line->method, "GET");
  EXPECT_EQ(line->target, "/auth/start?state=x");
  EXPECT_EQ(parse_browser_auth_request_line("").error().full(), "Cloud Sync browser auth callback was empty");
  EXPECT_EQ(parse_browser_auth_request_line("GET\r\n").error().full(),
            "Cloud Sync browser auth callback request line is invalid");

  // Pairs are split before they are decoded, a plus becomes a space and %2F a slash. A name
  // without "=" gets an empty value.
  auto target = parse_browser_auth_get_target("/auth/callback?code=a+b%2F&state=1&code=second&flag");
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(target->path, "/auth/callback");
  // A list of pairs, not a map, because both "code" values must come through in the order they
  // were sent.
  const std::vector<std::pair<std::string, std::string>> query = {
      {"code", "a b/"}, {"state", "1"}, {"code", "second"}, {"flag", ""}};
  EXPECT_EQ(target->query, query);
  EXPECT_EQ(parse_browser_auth_get_target("auth").error().outermost(), "parse Cloud Sync browser auth callback");
}

TEST(BrowserAuthForm, ReadsTheFormAndNamesTheFirstFault) {
  auto login = parse_sync_password_auth_form("state=s&mode=login&email=a%40b.c&email=+x%40y.z+&password=p%26w", "s");
  ASSERT_TRUE(login.ok()) << login.error().full();
  EXPECT_EQ(login->email, "x@y.z");  // the later value wins, trimmed
  // The %26 is decoded after the body is split at "&"; the other way round the password would end
  // at "p".
  EXPECT_EQ(login->password, "p&w");
  EXPECT_FALSE(login->sign_up);
  // Empty pairs from the leading "&&" are skipped, and the spaces around the confirmation do not
  // count when it is compared with "pw".
  auto signup = parse_sync_password_auth_form("&&state=s&mode=signup&email=e&password=pw&password_confirm=+pw+", "s");
  ASSERT_TRUE(signup.ok()) << signup.error().full();
  EXPECT_TRUE(signup->sign_up);

  struct Case {
    // The first three rows separate an escape cut short (%4), one that is not hexadecimal (%zz)
    // and one that decodes to a byte that is not UTF-8 (%ff). The rest drop or spoil one field at
    // a time. The confirmation is asked for on sign-up alone: the login above passes without it.
    std::string body, error;
  } cases[] = {
      {"state=s&mode=login&email=e&password=%4", "Cloud Sync password auth form has invalid encoding"},
      {"state=s&mode=login&email=e&password=%zz", "decode Cloud Sync password auth percent escape"},
      {"state=s&mode=login&email=%ff&password=p", "decode Cloud Sync password auth form value"},
      {"mode=login&email=e&password=p", "Cloud Sync password auth state is required"},
      {"state=other&mode=login&email=e&password=p", "Cloud Sync password auth state mismatch"},
      {"state=s&email=e&password=p", "Cloud Sync password auth mode is required"},
      {"state=s&mode=admin&email=e&password=p", "Cloud Sync password auth mode is invalid"},
      {"state=s&mode=login&email=+&password=p", "Cloud Sync password auth email is required"},
      {"state=s&mode=login&email=e", "Cloud Sync password auth password is required"},
      {"state=s&mode=signup&email=e&password=p", "Cloud Sync password auth password_confirm is required"},
      {"state=s&mode=signup&email=e&password=p&password_confirm=q",
       "Cloud Sync sign-up password confirmation does not match"},
  };
  for (const auto& c : cases) {
    auto form = parse_sync_password_auth_form(c.body, "s");
    ASSERT_FALSE(form.ok()) << c.body;
    EXPECT_EQ(form.error().outermost(), c.error) << c.body;
  }
}

TEST(BrowserAuthPages, EscapedPagesAndExactResponses) {
  // The apostrophe stays as it is, so attribute values filled with this text must be written in
  // double quotes.
  EXPECT_EQ(escape_browser_auth_html(R"(<a href="x">&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;");
  EXPECT_EQ(browser_auth_result_page("A<B", "x & y"),
            "<!doctype html><html><head><meta charset=\"utf-8\"><title>A&lt;B</title></head><body><h1>A&lt;B</h1>"
            "<p>x &amp; y</p></body></html>");
  // The length counts the body alone, here the three bytes of "<p>". A wrong count would make the
  // browser cut the page or wait for more.
  EXPECT_EQ(browser_auth_page_response("<p>"),
            "HTTP/1.1 200 OK\r\ncontent-type: text/html; charset=utf-8\r\ncontent-length: 3\r\nconnection: "
            "close\r\n\r\n<p>");
  // Just the total size is pinned, so a status line or header of another length shows up here.
  EXPECT_EQ(browser_auth_empty_response().size(), 65u);

  const std::string form =
      build_sync_browser_auth_form_html(BrowserAuthSession{"", "st\"ate", "", "http://127.0.0.1:9/auth/callback"});
  // The form posts to the origin of the redirect address, with "/auth/callback" exchanged for
  // "/auth/password".
  EXPECT_NE(form.find(R"(<form method="post" action="http://127.0.0.1:9/auth/password">)"), std::string::npos);
  EXPECT_NE(form.find(R"(<input type="hidden" name="state" value="st&quot;ate">)"), std::string::npos);
  EXPECT_TRUE(form.starts_with("<!doctype html><html><head><meta charset=\"utf-8\">"));
  EXPECT_TRUE(form.ends_with("</script></body></html>"));
}

// The start page's secret comes back only in a cookie of its own name; any
// other place or a near value does not count.
TEST(BrowserAuthSecret, OnlyTheCookieOfItsNameCarriesIt) {
  const std::string secret = new_browser_auth_secret();
  EXPECT_EQ(secret.size(), 43u);
  // Two calls must differ: a constant or a generator seeded alike each time would fail here.
  EXPECT_NE(secret, new_browser_auth_secret());
  // The text ends in its own line break so that it can be put straight into a header block.
  // Max-Age is in seconds, so the cookie lasts 30 minutes, and Path limits it to addresses under
  // /auth.
  EXPECT_EQ(browser_auth_secret_cookie_header("abc"),
            "set-cookie: quenvale_sign_in=abc; Path=/auth; Max-Age=1800; HttpOnly; SameSite=Lax\r\n");
  // Spaces around a cookie are ignored, and a stale value in one Cookie line does not stop the
  // search, since the next line may hold the right one. The near values are one character short
  // and one too long, so neither a prefix nor a longer text may match.
  struct Case {
    std::string headers;
    bool carries;
  } cases[] = {
      {"POST /auth/password HTTP/1.1\r\nCookie: quenvale_sign_in=" + secret, true},
      {"GET / HTTP/1.1\r\nhost: x\r\ncookie: a=1;  quenvale_sign_in=" + secret + " ; b=2", true},
      {"GET / HTTP/1.1\ncookie: quenvale_sign_in=old\ncookie: quenvale_sign_in=" + secret, true},
      {"GET / HTTP/1.1\r\nCookie: quenvale_sign_in=" + secret.substr(1), false},
      {"GET / HTTP/1.1\r\nCookie: quenvale_sign_in=" + secret + "x", false},
      {"GET / HTTP/1.1\r\nCookie: other_quenvale_sign_in=" + secret, false},
      {"GET /?quenvale_sign_in=" + secret + " HTTP/1.1\r\nX-Cookie: quenvale_sign_in=" + secret, false},
      {"GET / HTTP/1.1\r\nCookie: quenvale_sign_in=", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser_auth_request_has_secret(c.headers, secret), c.carries) << c.headers;
  }
  // An empty cookie and an empty secret are equal as texts, yet the answer must be no: a session
  // without a secret accepts nobody.
  EXPECT_FALSE(browser_auth_request_has_secret("Cookie: quenvale_sign_in=", ""));
}

}  // namespace
}  // namespace quenvale::sync::services
