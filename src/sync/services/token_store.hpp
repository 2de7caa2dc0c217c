#pragma once
// The secret half of a Cloud Sync session: the token pair of one account,
// kept only in the desktop's credential store (the Secret Service), one entry
// per user id. There is no fallback of any kind: without a credential store
// nothing is stored.

#include <optional>
#include <string>
#include <string_view>

#include "support/result.hpp"

namespace quenvale::sync::services {

inline constexpr std::string_view kTokenStoreService = "quenvale-cloud-sync";

struct SyncTokenPair {
  std::string access_token;
  std::optional<std::string> refresh_token;

  bool operator==(const SyncTokenPair&) const = default;
};

// {"accessToken":"…","refreshToken":null}: no white space, members in this order.
std::string encode_sync_token_pair(const SyncTokenPair& pair);
// Members in any order, others ignored; a missing accessToken or a duplicate
// member fails. Failure texts never quote the stored text.
support::Result<SyncTokenPair> decode_sync_token_pair(std::string_view text);

class SyncTokenStore {
 public:
  virtual ~SyncTokenStore() = default;
  // None when the account has no entry.
  virtual support::Result<std::optional<SyncTokenPair>> load(std::string_view account) = 0;
  // Creates or replaces the account's entry.
  virtual support::Status save(std::string_view account, const SyncTokenPair& pair) = 0;
  // An account without an entry is a success.
  virtual support::Status remove(std::string_view account) = 0;
};

// The Secret Service through libsecret; stateless, every call opens the service afresh.
class KeyringSyncTokenStore final : public SyncTokenStore {
 public:
  support::Result<std::optional<SyncTokenPair>> load(std::string_view account) override;
  support::Status save(std::string_view account, const SyncTokenPair& pair) override;
  support::Status remove(std::string_view account) override;
};

}  // namespace quenvale::sync::services
