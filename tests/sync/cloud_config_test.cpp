/*
 * Checks how the Cloud Sync backend is chosen: a local override from environment values comes
 * first, then the built-in stable or beta channel by profile name and build. Most cases call the
 * resolver with both channels passed in, so they do not depend on what this build was compiled
 * with or on the environment. The environment test goes through the outer function instead and
 * changes process-wide variables, which a scoped helper puts back. Three results are kept apart
 * throughout: a configuration, none at all, and an error.
 */
#include "sync/services/cloud_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include <variant>

namespace quenvale::sync::services {
namespace {

// Holds both kinds of key, so a test can see which is preferred. Its values differ from those of
// the beta channel, so a mix-up of channels shows in the key.
const SyncChannelValues kStable{"https://stable0000000000000000.supabase.co/functions/v1",
                                "https://stable0000000000000000.supabase.co", "sb_publishable_stable", "anon.stable"};
// Has no publishable key, which makes the fallback to the anonymous-role key visible whenever beta
// is chosen.
const SyncChannelValues kBeta{"https://beta00000000000000000.supabase.co/functions/v1",
                              "https://beta00000000000000000.supabase.co", std::nullopt, "anon.beta"};

// An error text, no configuration (""), or the chosen label and key.
using Outcome = std::variant<std::string, std::pair<std::string, std::string>>;

// Flattens a result into one comparable value. The addresses are left out, so a test that cares
// about them must check them separately.
Outcome outcome(const support::Result<std::optional<SyncCloudConfig>>& r) {
  // The prefix keeps an error apart from the empty text that stands for no configuration.
  if (!r.ok()) return "error: " + r.error().full();
  if (!*r) return std::string();
  return std::pair{(*r)->source_label, (*r)->client_key};
}

TEST(SyncCloudConfig, ProfileAndChannelChooseTheBuiltInBackend) {
  using P = std::pair<std::string, std::string>;
  // A profile named "stable" or "beta" beats the build's channel, and "dev" means beta in either
  // build. With "work" a stable build gets no configuration, not the stable one. "Beta" and "
  // beta" are treated like "work", because case and spaces count.
  struct Case {
    bool beta_build;
    std::string profile;
    SyncChannelValues stable;
    SyncChannelValues beta;
    Outcome expected;
  } cases[] = {
      // The publishable key wins over the anonymous-role key.
      {false, "stable", kStable, kBeta, P{"stable", "sb_publishable_stable"}},
      {true, "stable", kStable, kBeta, P{"stable", "sb_publishable_stable"}},
      {false, "beta", kStable, kBeta, P{"beta", "anon.beta"}},
      {false, "dev", kStable, kBeta, P{"beta", "anon.beta"}},
      {true, "dev", kStable, kBeta, P{"beta", "anon.beta"}},
      // Other profile names go by the build's channel; names compare exactly.
      {false, "work", kStable, kBeta, std::string()},
      {true, "work", kStable, kBeta, P{"beta", "anon.beta"}},
      {false, "Beta", kStable, kBeta, std::string()},
      {false, " beta", kStable, kBeta, std::string()},
      // A channel missing a value has no configuration, never an error.
      {false, "stable", {kStable.api_base_url, std::nullopt, "k", "a"}, kBeta, std::string()},
      {false, "stable", {kStable.api_base_url, kStable.supabase_url, std::nullopt, std::nullopt}, kBeta, std::string()},
      {false,
       "stable",
       {kStable.api_base_url, kStable.supabase_url, std::nullopt, "anon.only"},
       kBeta,
       P{"stable", "anon.only"}},
      {false, "stable", {}, kBeta, std::string()},
  };
  for (const auto& c : cases) {
    // The empty third argument is an override with no value set, which is what lets the channels
    // be considered at all.
    EXPECT_EQ(outcome(resolve_sync_cloud_config_for(c.beta_build, c.profile, {}, c.stable, c.beta)), c.expected)
        << c.profile << " beta_build=" << c.beta_build;
  }
  auto chosen = resolve_sync_cloud_config_for(false, "stable", {}, kStable, kBeta);
  // The order matters: the optional may be looked at only once the result is known to be good, and
  // the lines below dereference both.
  ASSERT_TRUE(chosen.ok() && *chosen);
  EXPECT_EQ((*chosen)->sync_api_base_url, *kStable.api_base_url);
  EXPECT_EQ((*chosen)->supabase_url, *kStable.supabase_url);
  EXPECT_EQ((*chosen)->clone(), **chosen);
}

// One value is enough to switch to the override: the row with just "anon" fails on the missing API
// address and does not fall back to a channel. Missing values are reported in a fixed order, API
// address first, so that row names it although the Supabase address is absent too.
TEST(SyncCloudConfig, LocalOverrideWinsAndMustBeComplete) {
  using P = std::pair<std::string, std::string>;
  const std::string api = "http://127.0.0.1:8787/functions/v1";
  const std::string auth = "http://127.0.0.1:8787";
  struct Case {
    SyncCloudOverride o;
    Outcome expected;
  } cases[] = {
      {{api, auth, "pub", "anon"}, P{"local-override", "pub"}},
      {{api, auth, std::nullopt, "anon"}, P{"local-override", "anon"}},
      {{std::nullopt, std::nullopt, std::nullopt, "anon"},
       "error: QUENVALE_SYNC_API_BASE_URL is required with local Cloud Sync override"},
      {{api, std::nullopt, "pub", std::nullopt},
       "error: QUENVALE_SUPABASE_URL is required with local Cloud Sync override"},
      {{api, auth, std::nullopt, std::nullopt},
       "error: QUENVALE_SUPABASE_PUBLISHABLE_KEY or QUENVALE_SUPABASE_ANON_KEY is required with local Cloud Sync "
       "override"},
      // Plain http only to this machine; anything else must be https.
      {{"https://sync.example.com/functions/v1", "https://auth.example.com", "pub", std::nullopt},
       P{"local-override", "pub"}},
      {{"http://localhost:9000/functions/v1", "http://[::1]:9000", "pub", std::nullopt}, P{"local-override", "pub"}},
      {{"http://sync.example.com/functions/v1", auth, "pub", std::nullopt},
       "error: QUENVALE_SYNC_API_BASE_URL must use https unless it points at this machine"},
      {{api, "http://192.168.1.20:54321", "pub", std::nullopt},
       "error: QUENVALE_SUPABASE_URL must use https unless it points at this machine"},
      {{api, "http://127.0.0.1@auth.example.com", "pub", std::nullopt},
       "error: QUENVALE_SUPABASE_URL must use https unless it points at this machine"},
      // Neither https nor http: refused here too, even on this machine.
      {{"ftp://127.0.0.1/functions/v1", auth, "pub", std::nullopt},
       "error: QUENVALE_SYNC_API_BASE_URL must use https unless it points at this machine"},
      // A text that is no URL is refused at once too, not left to a sign-in to find.
      {{"http//127.0.0.1:1", auth, "pub", std::nullopt},
       "error: QUENVALE_SYNC_API_BASE_URL is not a valid URL: invalid URL: Bad scheme"},
      {{api, "127.0.0.1:8787", "pub", std::nullopt},
       "error: QUENVALE_SUPABASE_URL is not a valid URL: invalid URL: Unsupported number of slashes following scheme"},
  };
  for (const auto& c : cases) {
    // A complete stable channel does not stand in for a broken override.
    EXPECT_EQ(outcome(resolve_sync_cloud_config_for(false, "stable", c.o, kStable, kBeta)), c.expected)
        << c.o.api_base_url.value_or("-") << " " << c.o.supabase_url.value_or("-");
  }
}

// Saves and restores the environment variables a test sets.
class ScopedEnv {
 public:
  // A null value removes the variable for the length of the scope. Name each variable once: values
  // are put back in the order they were saved, so a second entry for the same name would restore
  // what the first one had set. The names are kept as pointers and must outlive the object, as
  // string literals do.
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> values) {
    for (const auto& [name, value] : values) {
      const char* old = std::getenv(name);
      // The old value is copied before anything is set, because a later setenv or unsetenv may
      // invalidate the pointer getenv returned.
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      if (value) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Runs on an early return too, so a failed ASSERT does not leak its variables into the tests
  // that follow.
  ~ScopedEnv() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name, value->c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }

 private:
  // An empty optional means the variable did not exist, which is not the same as existing with an
  // empty value.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(SyncCloudConfig, EnvironmentValuesAreTrimmedAndBlankMeansUnset) {
  {
    // Trimming covers Unicode white space, as the ideographic space U+3000 in the second value
    // shows. The blank publishable key counts as unset, so the anonymous-role key is chosen. No
    // profile is set here, since a complete override does not depend on it.
    ScopedEnv env{{"QUENVALE_SYNC_API_BASE_URL", "  http://127.0.0.1:1/functions/v1/ \t"},
                  {"QUENVALE_SUPABASE_URL", "\u3000http://127.0.0.1:1\n"},
                  {"QUENVALE_SUPABASE_PUBLISHABLE_KEY", "   "},
                  {"QUENVALE_SUPABASE_ANON_KEY", " anon "}};
    auto config = build_sync_cloud_config();
    ASSERT_TRUE(config.ok()) << config.error().full();
    ASSERT_TRUE(config->has_value());
    EXPECT_EQ((*config)->source_label, "local-override");
    EXPECT_EQ((*config)->sync_api_base_url, "http://127.0.0.1:1/functions/v1/");  // trailing "/" kept
    EXPECT_EQ((*config)->supabase_url, "http://127.0.0.1:1");
    EXPECT_EQ((*config)->client_key, "anon");
  }
  {
    // White space alone does not switch to the override; invalid UTF-8 counts as unset.
    ScopedEnv env{{"QUENVALE_SYNC_API_BASE_URL", nullptr},
                  {"QUENVALE_SUPABASE_URL", "  "},
                  {"QUENVALE_SUPABASE_PUBLISHABLE_KEY", "\xff\xfe"},
                  {"QUENVALE_SUPABASE_ANON_KEY", nullptr},
                  {"QUENVALE_PROFILE", "work"}};
    // None of the four values counts, so the profile decides. "work" follows the build's channel,
    // and in a stable build that gives no configuration.
    auto config = build_sync_cloud_config();
    ASSERT_TRUE(config.ok()) << config.error().full();
    EXPECT_FALSE(config->has_value());
  }
}

TEST(SyncCloudConfig, BuiltInValuesAreLookedUpByTheirNamesOnly) {
  // The list holds names of environment variables, a near miss of a built-in name, and an empty
  // one. PATH is normally set in the environment, so finding nothing for it shows that the lookup
  // does not fall back to environment variables.
  for (const char* name :
       {"QUENVALE_SYNC_API_BASE_URL", "QUENVALE_SUPABASE_URL", "QUENVALE_SYNC_STABLE_PUBLISHABLE_KEY", "PATH", ""}) {
    EXPECT_EQ(built_in_cloud_value(name), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace quenvale::sync::services
