// Reading the members of a remote operation's payload, and the checks every
// applier makes of what it read.

#include <fmt/format.h>

#include <limits>

#include "core/sync_apply/sync_apply.hpp"

namespace quenvale::core::sync_apply {

using support::Error;

namespace {

// Gives null both for a payload that is not a JSON object and for a missing key, so each reader
// needs one null test. A key holding JSON null still gives a non-null pointer. The pointer refers
// into the payload and must not outlive it.
const nlohmann::json* member(const nlohmann::json& payload, std::string_view name) {
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(name);
  return it == payload.end() ? nullptr : &*it;
}

}  // namespace

// ---------------------------------------------------------------- refusals

Error refusal(const Error& error) {
  // Rebuilds the error under the refused kind without losing its contexts. The last chain entry is
  // skipped because the root goes in through the constructor; with three entries the loop adds
  // chain[1], then chain[0], so the outermost context ends up outermost again.
  const auto& chain = error.chain();
  Error out(error.root(), support::ErrorKind::refused);
  for (std::size_t i = chain.size(); i > 1; --i) out = std::move(out).context(chain[i - 2]);
  return out;
}

// ---------------------------------------------------------------- payload readers

namespace payload {

Result<std::string> required_text(const nlohmann::json& payload, std::string_view name) {
  const auto* v = member(payload, name);
  // A missing key, a JSON null and a number are refused alike, but an empty string passes.
  if (v == nullptr || !v->is_string()) return refusal(Error(fmt::format("sync payload missing string field {}", name)));
  return v->get<std::string>();
}

std::string defaulted_text(const nlohmann::json& payload, std::string_view name, std::string_view fallback) {
  const auto* v = member(payload, name);
  // A value of the wrong type falls back silently, while an empty string is kept and does not
  // trigger the fallback.
  if (v == nullptr || !v->is_string()) return std::string(fallback);
  return v->get<std::string>();
}

std::optional<std::string> optional_text(const nlohmann::json& payload, std::string_view name) {
  const auto* v = member(payload, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

Result<std::optional<std::string>> nullable_text(const nlohmann::json& payload, std::string_view name) {
  const auto* v = member(payload, name);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  // Stricter than optional_text: a number here refuses the operation instead of reading as absent.
  if (!v->is_string()) return refusal(Error(fmt::format("sync payload field {} must be a string or null", name)));
  return std::optional<std::string>(v->get<std::string>());
}

bool boolean(const nlohmann::json& payload, std::string_view name) {
  const auto* v = member(payload, name);
  // Only a JSON true counts; 1 and "true" both read as false.
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<std::int64_t> integer(const nlohmann::json& payload, std::string_view name) {
  const auto* v = member(payload, name);
  if (v == nullptr) return std::nullopt;
  // The library's is_number_integer also holds for unsigned values, so those are kept out here and
  // range-checked below. 9223372036854775808 then gives nullopt instead of wrapping to a negative
  // number, as does a float such as 3.0.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

}  // namespace payload

Status require_known_text(std::string_view field, std::string_view value, std::span<const std::string_view> allowed) {
  for (const auto& a : allowed) {
    // The match is exact, so "Active" is refused where "active" is allowed.
    if (a == value) return {};
  }
  return refusal(Error(fmt::format("sync payload field {} has unknown value {}", field, value)));
}

Result<std::vector<ItemAsset>> item_assets_from_payload(const nlohmann::json& payload) {
  const auto* v = member(payload, "assets");
  if (v == nullptr) return std::vector<ItemAsset>();
  auto assets = item_assets_from_value(*v);
  // The context is added before the conversion, and refusal carries it over into the refused
  // error.
  if (!assets.ok()) return refusal(std::move(assets).error().context("decode item asset sync payload"));
  return std::move(assets).value();
}

}  // namespace quenvale::core::sync_apply
