/*
 * Turns a token pair into a small JSON record and back, and keeps that record as a secret filed
 * under a service name and an account. Load, save and remove each begin with open_entry, which
 * connects to the Secret Service and checks the account, then address the item through one schema
 * and one attribute table, so an item saved here is found again only while both stay the same.
 * Failures from libsecret arrive as a GError, which from_gerror consumes. Load and save register
 * the tokens for log redaction before they go any further.
 */
#include "sync/services/token_store.hpp"

#include <libsecret/secret.h>

#include <memory>

#include "support/json.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace quenvale::sync::services {

namespace json = support::json;
using support::Error;
using support::make_error;
using support::Result;
using support::Status;

std::string encode_sync_token_pair(const SyncTokenPair& pair) {
  json::Writer w;
  w.begin_object().key("accessToken").string(pair.access_token).key("refreshToken").optional_string(pair.refresh_token);
  w.end_object();
  return std::move(w).take();
}

// Fills a local pair through the two callbacks and hands it out only after finish() succeeds, so a
// caller never sees a half-read one.
Result<SyncTokenPair> decode_sync_token_pair(std::string_view text) {
  // The parser's own messages quote the text around a fault, which here is a secret.
  auto parsed = json::parse(text);
  if (!parsed.ok()) return make_error("the stored value is not a JSON token record");
  if (!parsed->is_object()) return make_error("the stored value is not a token record");
  SyncTokenPair pair;
  json::RecordReader reader(parsed.value(), "struct SyncTokenPair");
  reader.custom(
      "accessToken",
      [&](const json::Value& v) -> Status {
        if (!v.is_string()) return make_error("accessToken is not a text");
        pair.access_token = v.get<std::string>();
        return {};
      },
      json::RecordReader::Presence::required);
  // Null, which the encoder writes when there is no refresh token, and a missing member both leave
  // the optional empty; an empty text still counts as a present token.
  reader.custom(
      "refreshToken",
      [&](const json::Value& v) -> Status {
        if (v.is_null()) return {};
        if (!v.is_string()) return make_error("refreshToken is not a text or null");
        pair.refresh_token = v.get<std::string>();
        return {};
      },
      json::RecordReader::Presence::optional);
  QV_CHECK(reader.finish());
  return pair;
}

namespace {

// Attribute names of the entry; the schema name is fixed for good.
const SecretSchema* token_schema() {
  // Built once on first use and static, because the returned pointer must outlive the call.
  static const SecretSchema schema = [] {
    SecretSchema s{};
    // Libsecret matches items by this name too, so a different one would leave the stored entries
    // unfound.
    s.name = "com.quenvale.desktop.CloudSyncToken";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    // The null name marks the end of the attribute list.
    s.attributes[2] = {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// These deleters let unique_ptr release GLib and libsecret objects through their own functions
// instead of delete.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

// Takes ownership of `raw` and frees it on return; a null `raw`, or one without a message, gives
// `fallback`.
Error from_gerror(GError* raw, std::string_view fallback) {
  std::unique_ptr<GError, GErrorFree> e(raw);
  if (!e || e->message == nullptr) return make_error(std::string(fallback));
  return make_error(e->message);
}

// One opened entry: the service connection and the account it names.
struct Entry {
  std::unique_ptr<SecretService, ObjectUnref> service;
  std::string account;

  // The lookup attributes; they point into this entry, so make them where they are used.
  [[nodiscard]] std::unique_ptr<GHashTable, HashUnref> attributes() const {
    // Created without destroy functions, so the table frees neither keys nor values.
    std::unique_ptr<GHashTable, HashUnref> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(kTokenStoreService.data()));
    // Borrowed from `account`: moving or destroying the entry while the table is in use would
    // leave this pointer dangling.
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return table;
  }
};

Result<Entry> open_entry(std::string_view account) {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  if (service == nullptr) {
    return from_gerror(raw, "no Secret Service").context("open operating system credential store");
  }
  Entry entry;
  // Owned from here on, so a refused account name below still releases the connection.
  entry.service.reset(service);
  // An embedded NUL would end the C string early: "a\0b" would address the entry of "a".
  if (account.empty() || account.find('\0') != std::string_view::npos || !support::text::is_valid_utf8(account)) {
    return make_error("the account name is not a usable text").context("open Quenvale Cloud Sync secret store entry");
  }
  entry.account = std::string(account);
  return entry;
}

// Tokens the program holds are taken out of every log line by value.
void redact_in_log(const SyncTokenPair& pair) {
  support::log::redact_value(pair.access_token);
  if (pair.refresh_token) support::log::redact_value(*pair.refresh_token);
}

}  // namespace

Result<std::optional<SyncTokenPair>> KeyringSyncTokenStore::load(std::string_view account) {
  QV_TRY(auto entry, open_entry(account));
  GError* raw = nullptr;
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_service_lookup_sync(entry.service.get(), token_schema(), entry.attributes().get(), nullptr, &raw));
  // A null value means either no entry or a failed lookup, so the error is tested first.
  if (raw != nullptr) return from_gerror(raw, "lookup failed").context("load Cloud Sync token from secret store");
  if (!value) return std::optional<SyncTokenPair>();
  gsize length = 0;
  // The bytes belong to `value` and are bounded by `length`, not by a terminator.
  const gchar* secret = secret_value_get(value.get(), &length);
  QV_TRY_CTX(auto pair, decode_sync_token_pair(std::string_view(secret, length)),
             "decode Cloud Sync secret store token");
  redact_in_log(pair);
  return std::optional<SyncTokenPair>(std::move(pair));
}

Status KeyringSyncTokenStore::save(std::string_view account, const SyncTokenPair& pair) {
  // Done before the store is opened, so the tokens are covered even when saving fails.
  redact_in_log(pair);
  QV_TRY(auto entry, open_entry(account));
  const std::string secret = encode_sync_token_pair(pair);
  // secret_value_new copies the bytes, so `secret` need not outlive the value.
  std::unique_ptr<SecretValue, ValueUnref> value(
      secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "application/json"));
  const std::string label = "Quenvale Cloud Sync (" + entry.account + ")";
  GError* raw = nullptr;
  const gboolean stored =
      secret_service_store_sync(entry.service.get(), token_schema(), entry.attributes().get(),
                                SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), nullptr, &raw);
  if (!stored) return from_gerror(raw, "the entry was not written").context("save Cloud Sync token to secret store");
  return {};
}

Status KeyringSyncTokenStore::remove(std::string_view account) {
  QV_TRY(auto entry, open_entry(account));
  GError* raw = nullptr;
  // False without an error means there was nothing to delete.
  secret_service_clear_sync(entry.service.get(), token_schema(), entry.attributes().get(), nullptr, &raw);
  if (raw != nullptr) return from_gerror(raw, "delete failed").context("delete Cloud Sync token from secret store");
  return {};
}

}  // namespace quenvale::sync::services
