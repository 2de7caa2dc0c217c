/*
 * Checks how a profile name is parsed, how the environment chooses a profile, and how that profile
 * leads to a database path and to the shortcut default. Most tests walk a table whose expected
 * column holds either the value or the full error text, picked by an `ok` flag, so the wording of
 * errors is pinned too. Pure functions get their inputs as arguments; those that read the process
 * environment run under ScopedEnv guards, which put the old values back when their scope ends.
 */
#include "profile/profile.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace quenvale::profile {
namespace {

// Sets or unsets one variable for the scope of a test.
class ScopedEnv {
 public:
  // Copies the old value before changing anything, because setenv and unsetenv may invalidate the
  // pointer getenv returned. An empty optional unsets the variable, which differs from setting it
  // to an empty string.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // A variable that was absent before is removed again, not left as an empty string, since an
  // empty QUENVALE_DB is an error while an absent one is not.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Kept as a bare pointer, so the name must outlive the guard; the tests pass literals.
  const char* name_;
  // Empty when the variable was not set before.
  std::optional<std::string> old_;
};

// For names the test knows to be valid; the result is unwrapped without a check.
ProfileName named(const char* text) { return ProfileName::parse(text).value(); }

TEST(ProfileName, ParseTable) {
  struct Case {
    const char* input;
    const char* expected;  // name or error text
    bool ok;
  };
  // Trimming covers Unicode spaces such as U+00A0 and U+3000, and comes before the empty check.
  // The dash check comes before the character check: "A-" breaks both rules and reports the dash.
  const Case cases[] = {
      {" work-2 ", "work-2", true},
      {"\u00a0dev\u3000", "dev", true},
      {"stable", "stable", true},
      {"", "profile name cannot be empty", false},
      {"  ", "profile name cannot be empty", false},
      {"Work", "profile name must use lowercase letters, digits, and '-' only", false},
      {"work_2", "profile name must use lowercase letters, digits, and '-' only", false},
      {"wo rk", "profile name must use lowercase letters, digits, and '-' only", false},
      {"caf\u00e9", "profile name must use lowercase letters, digits, and '-' only", false},
      {"-a", "profile name cannot start or end with '-'", false},
      {"A-", "profile name cannot start or end with '-'", false},
      {"-Work", "profile name cannot start or end with '-'", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parsed = ProfileName::parse(c.input);
    ASSERT_EQ(parsed.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(parsed->as_str(), c.expected);
    } else {
      EXPECT_EQ(parsed.error().full(), c.expected);
    }
  }
}

// A given profile wins over the second value, which is a fallback. The fallback is trimmed and
// lowercased, and an unknown word such as "nightly" gives "stable"; the given profile is trimmed
// but not lowercased, and a bad one is an error.
TEST(RuntimeProfile, FromValues) {
  EXPECT_EQ(runtime_profile_from_values(std::nullopt, " BETA ")->as_str(), "beta");
  EXPECT_EQ(runtime_profile_from_values(std::nullopt, "stable")->as_str(), "stable");
  EXPECT_EQ(runtime_profile_from_values(std::nullopt, "nightly")->as_str(), "stable");
  EXPECT_EQ(runtime_profile_from_values(std::nullopt, std::nullopt)->as_str(), "stable");
  EXPECT_EQ(runtime_profile_from_values(" work-2 ", "beta")->as_str(), "work-2");

  auto empty = runtime_profile_from_values("", "stable");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().full(), "invalid QUENVALE_PROFILE=: profile name cannot be empty");
  auto upper = runtime_profile_from_values(" Work ", std::nullopt);
  ASSERT_FALSE(upper.ok());
  // The message quotes the value as it was given, spaces included, although the parser trims it.
  EXPECT_EQ(upper.error().outermost(), "invalid QUENVALE_PROFILE= Work ");
}

TEST(RuntimeProfile, NonUtf8ValueCountsAsUnset) {
  // 0xff cannot occur in UTF-8. Such a value falls back like an absent one, whereas a readable but
  // invalid name is refused.
  ScopedEnv profile("QUENVALE_PROFILE", std::string("\xff\xfe"));
  EXPECT_EQ(runtime_profile_from_env()->as_str(), "stable");
}

// The stable profile sits directly in the data folder and other names get a `profiles/NAME` level,
// so moving stable under `profiles` would lose sight of existing stores. Relative bases such as
// "B" and "." stay relative.
TEST(ProfileDbPath, Layouts) {
  using P = ProfilePlatform;
  EXPECT_EQ(profile_db_path_for_platform("/home/a", named("dev"), P::linux_layout),
            "/home/a/.local/share/quenvale/profiles/dev/quenvale.sqlite");
  EXPECT_EQ(profile_db_path_for_platform("/home/a", named("stable"), P::linux_layout),
            "/home/a/.local/share/quenvale/quenvale.sqlite");
  EXPECT_EQ(profile_db_path_for_platform("B", named("stable"), P::windows_layout), "B/quenvale/quenvale.sqlite");
  EXPECT_EQ(profile_db_path_for_platform("/Users/a", named("work-2"), P::macos_layout),
            "/Users/a/Library/Application Support/quenvale/profiles/work-2/quenvale.sqlite");
  EXPECT_EQ(profile_db_path_for_platform(".", named("stable"), P::macos_layout),
            "./Library/Application Support/quenvale/quenvale.sqlite");
}

TEST(RuntimeDbPath, FromEnvironment) {
  struct Case {
    std::optional<std::string> db, profile, home;
    const char* expected;  // path or error text
    bool ok;
  };
  // QUENVALE_DB is looked at first and passes through unchanged, even with a trailing slash or a
  // byte that is not UTF-8. Without HOME the path starts at the current folder.
  const Case cases[] = {
      {std::nullopt, " work-2 ", "/home/a", "/home/a/.local/share/quenvale/profiles/work-2/quenvale.sqlite", true},
      {std::nullopt, std::nullopt, std::nullopt, "./.local/share/quenvale/quenvale.sqlite", true},
      // Verbatim, without consulting the (invalid) profile.
      {"/tmp/some folder/", "Bad", "/home/a", "/tmp/some folder/", true},
      {std::string("/tmp/\xff.sqlite"), std::nullopt, "/home/a", "/tmp/\xff.sqlite", true},
      {"", std::nullopt, "/home/a", "QUENVALE_DB is set but empty; unset it or give a database file path", false},
      {std::nullopt, "Bad", "/home/a",
       "invalid QUENVALE_PROFILE=Bad: profile name must use lowercase letters, digits, and '-' only", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // The guards live for one row, so nothing set for one case leaks into the next.
    ScopedEnv db("QUENVALE_DB", c.db);
    ScopedEnv profile("QUENVALE_PROFILE", c.profile);
    ScopedEnv home("HOME", c.home);
    auto path = runtime_db_path_from_env();
    ASSERT_EQ(path.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(path->string(), c.expected);
    } else {
      EXPECT_EQ(path.error().full(), c.expected);
    }
  }
}

TEST(Shortcuts, EnabledForProfile) {
  struct Case {
    const char* profile;
    std::optional<std::string> value;
    bool expected;
  };
  // The value is trimmed and compared without regard to case. A word that is neither on nor off
  // leaves the profile's default: "2" gives false for work and "enabled" gives true for stable,
  // just as an empty value does.
  const Case cases[] = {
      {"stable", std::nullopt, true}, {"dev", std::nullopt, false}, {"work", " ON ", true},
      {"work", "yes", true},          {"work", "1", true},          {"stable", "Off", false},
      {"stable", "0", false},         {"stable", "no", false},      {"work", "2", false},
      {"stable", "enabled", true},    {"work", "", false},          {"stable", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.profile) + " " + c.value.value_or("<none>"));
    EXPECT_EQ(shortcuts_enabled_for_profile(named(c.profile), c.value), c.expected);
  }
}

}  // namespace
}  // namespace quenvale::profile
