#include "sync/services/sync_runner/transfer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include "core/assets/asset_files.hpp"
#include "core/local_store.hpp"
#include "core/store_facade/journal_ops.hpp"
#include "core/sync_apply/sync_apply.hpp"
#include "core/sync_event.hpp"
#include "core/sync_state.hpp"
#include "support/ids.hpp"
#include "support/log.hpp"
#include "support/text.hpp"

namespace quenvale::sync::services::sync_runner {

namespace log = support::log;
using support::Error;

namespace {

constexpr auto kTarget = log::target::kSync;

// A record that breaks a rule is refused: `reason` says so to the person,
// over the technical text.
Error refused_asset(std::string_view reason, std::string detail) {
  return core::sync_apply::refusal(Error(std::move(detail)).context(std::string(reason)));
}

constexpr std::string_view kLostData = "the sync service lost its data";

// Why an attachment was left out of its note, as the run tells it.
constexpr std::string_view kLostHere = "its file is missing or changed on this device, so the note was sent without it";
constexpr std::string_view kServiceLacks = "the sync service does not have its file";
constexpr std::string_view kServiceSentOther = "the sync service sent a file that does not match it";
constexpr std::string_view kRecordBreaksRule = "its record from the sync service names a file it may not";

core::SyncLeftOutAttachment left_out_as(const ItemAsset& asset, std::string_view reason, std::string detail) {
  return {asset, {std::string(reason), std::move(detail)}};
}

constexpr std::string_view kOutsideItsFolder = "an attachment in it names a file outside its item's folder";
constexpr std::string_view kOtherAttachmentsFile = "an attachment in it names the file of another attachment";

// A remote record may only name a file directly inside its own item's folder.
// Both ids become path components, so each must be one plain component.
Status check_remote_asset(const ItemAsset& asset, std::string_view item_id) {
  if (!support::is_plain_id(item_id) || !support::is_plain_id(asset.id)) {
    return refused_asset(kOutsideItsFolder, "sync asset names an item or attachment id that is not a plain file name");
  }
  if (asset.item_id != item_id) {
    return refused_asset(kOutsideItsFolder,
                         fmt::format("sync asset {} does not belong to item {}", support::text::printable(asset.id),
                                     support::text::printable(item_id)));
  }
  const std::string folder = fmt::format("{}{}/", core::assets::kAssetRoot, item_id);
  const std::string_view path = asset.relative_path;
  const std::string_view name = path.starts_with(folder) ? path.substr(folder.size()) : std::string_view();
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return refused_asset(kOutsideItsFolder, fmt::format("sync asset {} path must stay in its item's asset folder",
                                                        support::text::printable(asset.id)));
  }
  if (asset.size_bytes < 0 || static_cast<std::uint64_t>(asset.size_bytes) > core::assets::kMaxAssetBytes) {
    return refused_asset("an attachment in it is larger than 25 MiB",
                         fmt::format("sync asset {} exceeds 25 MiB limit", support::text::printable(asset.id)));
  }
  return {};
}

bool same_attachment(const ItemAsset& a, const ItemAsset& b) {
  return a.id == b.id && a.item_id == b.item_id && a.size_bytes == b.size_bytes && a.sha256 == b.sha256;
}

// The record's path must be new: free, or already the same attachment's file.
// Otherwise the download would overwrite another attachment's bytes before
// the apply fails on the taken path.
Status check_remote_asset_path_free(core::SyncStore& store, const ItemAsset& asset,
                                    const std::vector<ItemAsset>& records) {
  for (const auto& other : records) {
    if (&other != &asset && other.relative_path == asset.relative_path && !same_attachment(other, asset)) {
      return refused_asset(kOtherAttachmentsFile,
                           fmt::format("sync asset {} path is also named by sync asset {}",
                                       support::text::printable(asset.id), support::text::printable(other.id)));
    }
  }
  QV_TRY(auto existing, store.find_item_asset_at(asset.relative_path));
  if (existing && !same_attachment(*existing, asset)) {
    return refused_asset(kOtherAttachmentsFile,
                         fmt::format("sync asset {} path is taken by attachment {}", support::text::printable(asset.id),
                                     support::text::printable(existing->id)));
  }
  return {};
}

// A pulled record of an attachment that a pending detach here names stays
// out: a device that pulls the vault from its start replays its own older
// attaches, which would put a file back under the detach that is yet to
// reach the other devices.
Status drop_assets_detached_here(core::SyncStore& store, std::vector<SyncEvent>& events) {
  namespace op = core::store_facade::op_type;
  const auto names_assets = [](const SyncEvent& e) {
    return (e.op_type == op::kItemCreate || e.op_type == op::kItemAttachAssets) && e.payload.is_object() &&
           e.payload.contains("assets") && e.payload["assets"].is_array() && !e.payload["assets"].empty();
  };
  if (std::none_of(events.begin(), events.end(), names_assets)) return {};
  QV_TRY(const auto pending, store.list_pending_sync_events());
  std::set<std::pair<std::string, std::string>> detached;
  for (const auto& event : pending) {
    if (event.op_type != op::kItemDetachAsset) continue;
    if (auto asset_id = core::sync_apply::payload::optional_text(event.payload, "assetId")) {
      detached.emplace(event.entity_id, std::move(*asset_id));
    }
  }
  if (detached.empty()) return {};
  for (auto& event : events) {
    if (!names_assets(event)) continue;
    auto& assets = event.payload["assets"];
    const auto before = assets.size();
    assets.erase(std::remove_if(assets.begin(), assets.end(),
                                [&](const nlohmann::json& asset) {
                                  const auto id = core::sync_apply::payload::optional_text(asset, "id");
                                  return id && detached.contains({event.entity_id, *id});
                                }),
                 assets.end());
    if (assets.size() != before) {
      log::debug(kTarget, "Cloud Sync pulled attachments left out for pending detaches op={} count={}",
                 event.client_op_id, before - assets.size());
    }
  }
  return {};
}

// One call of the client on a thread of its own while this one writes to
// the store. It is started only once the loop knows it will make that call,
// after every call before it, and the other thread touches only the client,
// which this one leaves alone until the reply is taken: the service sees the
// same calls in the same order.
template <class Reply>
class InFlight {
 public:
  template <class Call>
  explicit InFlight(Call call)
      : thread_([this, call = std::move(call)] {
          // The thread is a boundary: what the call throws comes back as its error.
          try {
            reply_ = call();
          } catch (const std::exception& e) {
            reply_ = Error(fmt::format("sync call in flight: {}", e.what()));
          }
        }) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  ~InFlight() {
    if (thread_.joinable()) thread_.join();
  }

  Result<Reply> take() {
    thread_.join();
    return std::move(reply_);
  }

 private:
  Result<Reply> reply_ = Error("the sync call in flight gave no reply");
  std::thread thread_;  // last, so it starts once the rest is in place
};

// The next pull page asked for while the current one is applied.
class PullAhead {
 public:
  PullAhead(SyncBackendClient& client, SyncPullRequest request)
      : after_(request.after_server_seq),
        call_([&client, request = std::move(request)] { return client.pull(request); }) {}

  std::int64_t after() const { return after_; }
  Result<SyncPullResponse> take() { return call_.take(); }

 private:
  std::int64_t after_;
  InFlight<SyncPullResponse> call_;
};

}  // namespace

Status fetch_pulled_assets(core::SyncStore& store, SyncBackendClient& client, const SyncBootstrapResponse& bootstrap,
                           SyncEvent& event, core::SyncRefusals& refused,
                           std::vector<core::SyncLeftOutAttachment>& left_out) {
  auto assets = collect_event_asset_ids(event);
  if (!assets.ok()) {
    refused.emplace(event.client_op_id, core::SyncRefusal{"it is malformed", assets.error().full()});
    return {};
  }
  const std::size_t before = left_out.size();
  auto fetched = download_missing_assets(store, client, bootstrap.vault_id, bootstrap.device_id, event.entity_id,
                                         *assets, left_out);
  if (!fetched.ok() && fetched.error().kind() == support::ErrorKind::refused) {
    refused.emplace(event.client_op_id, core::SyncRefusal{fetched.error().outermost(), fetched.error().full()});
    return {};
  }
  QV_CHECK(std::move(fetched));
  leave_out_of(event, left_out, before);
  return {};
}

void leave_out_of(SyncEvent& event, const std::vector<core::SyncLeftOutAttachment>& left_out, std::size_t from) {
  if (from >= left_out.size() || !event.payload.is_object()) return;
  const auto it = event.payload.find("assets");
  if (it == event.payload.end() || !it->is_array()) return;
  std::set<std::string_view> ids;
  for (std::size_t i = from; i < left_out.size(); ++i) ids.insert(left_out[i].asset.id);
  it->erase(std::remove_if(it->begin(), it->end(),
                           [&](const nlohmann::json& asset) {
                             const auto id = core::sync_apply::payload::optional_text(asset, "id");
                             return id && ids.contains(*id);
                           }),
            it->end());
}

Result<std::vector<ItemAsset>> collect_event_asset_ids(const SyncEvent& event) {
  namespace op = core::store_facade::op_type;
  if ((event.op_type != op::kItemCreate && event.op_type != op::kItemAttachAssets) || !event.payload.is_object()) {
    return std::vector<ItemAsset>();
  }
  const auto it = event.payload.find("assets");
  if (it == event.payload.end()) return std::vector<ItemAsset>();
  QV_TRY_CTX(auto assets, core::item_assets_from_value(*it), "decode sync item assets");
  return assets;
}

Status upload_event_assets(core::SyncStore& store, SyncBackendClient& client, std::string_view vault_id,
                           std::string_view device_id, const std::vector<ItemAsset>& assets,
                           std::vector<core::SyncLeftOutAttachment>& lost) {
  for (const auto& asset : assets) {
    auto bytes = store.read_item_asset_bytes(asset);
    if (!bytes.ok()) {
      // A file gone or changed on disk costs its note that attachment, never
      // the device its sync: the note goes without it.
      QV_TRY(const bool valid, store.item_asset_file_valid(asset));
      if (valid) return std::move(bytes).error();
      lost.push_back(left_out_as(asset, kLostHere, bytes.error().full()));
      continue;
    }
    QV_CHECK(client.put_asset(vault_id, device_id, asset, *bytes), fmt::format("upload sync asset {}", asset.id));
  }
  return {};
}

Result<bool> detach_lost_files(core::LocalStore& store, const std::vector<core::SyncLeftOutAttachment>& lost) {
  bool journalled = false;
  std::set<std::string> seen;
  for (const auto& one : lost) {
    if (!seen.insert(one.asset.id).second) continue;
    QV_TRY(const auto held, store.find_item_asset_at(one.asset.relative_path));
    if (!held || held->id != one.asset.id || held->item_id != one.asset.item_id) continue;
    auto detached = store.detach_asset_from_item(one.asset.item_id, one.asset.id);
    if (!detached.ok()) {
      log::warn(kTarget, "Cloud Sync could not detach lost attachment {} of item {}: {}", one.asset.id,
                one.asset.item_id, detached.error().full());
      continue;
    }
    journalled = true;
  }
  QV_CHECK(store.note_sync_left_out_attachments(lost, false));
  return journalled;
}

Status download_missing_assets(core::SyncStore& store, SyncBackendClient& client, std::string_view vault_id,
                               std::string_view device_id, std::string_view item_id,
                               const std::vector<ItemAsset>& assets,
                               std::vector<core::SyncLeftOutAttachment>& left_out) {
  // Every record is checked before the first download.
  for (const auto& asset : assets) {
    QV_CHECK(check_remote_asset(asset, item_id));
    QV_CHECK(check_remote_asset_path_free(store, asset, assets));
  }
  return fetch_missing_assets(store, client, vault_id, device_id, assets, left_out);
}

Status fetch_missing_assets(core::SyncStore& store, SyncBackendClient& client, std::string_view vault_id,
                            std::string_view device_id, const std::vector<ItemAsset>& assets,
                            std::vector<core::SyncLeftOutAttachment>& left_out) {
  for (const auto& asset : assets) {
    QV_TRY(bool valid, store.item_asset_file_valid(asset));
    if (valid) continue;
    // The bytes go straight to the file as they arrive, installed only whole.
    std::optional<Error> answer;  // the service's, when it is no file
    bool sink_failed = false;
    auto written = store.write_item_asset_from(asset, [&](const core::assets::BytePieceSink& sink) -> Status {
      auto got = client.get_asset(vault_id, device_id, asset, [&](std::span<const std::uint8_t> piece) {
        auto taken = sink(piece);
        sink_failed = !taken.ok();
        return taken;
      });
      if (sink_failed) return got.ok() ? Status(Error("the file was not written")) : Status(std::move(got).error());
      if (!got.ok()) {
        answer = std::move(got).error();
      } else if (!*got) {
        answer =
            Error(fmt::format("sync asset {} is missing from remote storage", asset.id), support::ErrorKind::not_found);
      }
      return answer ? Status(*answer) : Status{};
    });
    if (written.ok()) continue;
    if (answer) {
      const auto kind = answer->kind();
      // The service lacks the file, or answers what is no file: a later run
      // would get the same, so the note comes without it. An outage fails
      // the page, to be tried again.
      if (kind != support::ErrorKind::not_found && kind != support::ErrorKind::invalid_data) {
        return std::move(*answer).context(fmt::format("download sync asset {}", asset.id));
      }
      left_out.push_back(left_out_as(asset, kind == support::ErrorKind::not_found ? kServiceLacks : kServiceSentOther,
                                     answer->full()));
      continue;
    }
    // The store's own answer: bytes that do not match the record, or the disk.
    if (written.error().kind() != support::ErrorKind::invalid_data) return written;
    left_out.push_back(left_out_as(asset, kServiceSentOther, written.error().full()));
  }
  return {};
}

Status check_snapshot_assets(core::SyncStore& store, core::ConsumableItem& item,
                             std::vector<core::SyncLeftOutAttachment>& left_out) {
  std::vector<ItemAsset> kept;
  for (const auto& asset : item.assets) {
    auto checked = check_remote_asset(asset, item.id);
    if (checked.ok()) checked = check_remote_asset_path_free(store, asset, item.assets);
    if (checked.ok()) {
      kept.push_back(asset);
    } else if (checked.error().kind() == support::ErrorKind::refused) {
      left_out.push_back(left_out_as(asset, kRecordBreaksRule, checked.error().full()));
    } else {
      return checked;
    }
  }
  item.assets = std::move(kept);
  return {};
}

Result<std::int64_t> push_pending_events(core::LocalStore& store, SyncBackendClient& client,
                                         const SyncBootstrapResponse& bootstrap, std::size_t page_size) {
  page_size = std::max<std::size_t>(page_size, 1);
  std::int64_t target = bootstrap.latest_server_seq;
  // Each page is listed after where the one before stopped, so operations the
  // service left without an acknowledgement stay pending behind this run (they
  // wait for the next), and the next page can be read before this one's
  // acknowledgements are written.
  QV_TRY(auto page, store.list_pending_sync_events_after(page_size, std::nullopt));
  // The acknowledgements of the page before: written while the next page
  // travels, and before any other call or return, so a run that ends after
  // a reply sends only the rest next time.
  std::vector<SyncPushAck> unrecorded;
  const auto record = [&]() -> Status {
    if (unrecorded.empty()) return {};
    auto marked = store.mark_sync_events_pushed(unrecorded);
    unrecorded.clear();
    return marked;
  };
  for (;;) {
    log::debug(kTarget, "Cloud Sync pending local events count={}", page.events.size());
    if (page.events.empty()) break;

    std::vector<std::vector<ItemAsset>> assets;
    bool uploads = false;
    for (const auto& event : page.events) {
      auto named = collect_event_asset_ids(event);
      if (!named.ok()) {
        QV_CHECK(record());
        return std::move(named).error();
      }
      uploads = uploads || !named->empty();
      assets.push_back(std::move(named).value());
    }
    std::vector<core::SyncLeftOutAttachment> lost;
    if (uploads) {
      QV_CHECK(record());
      for (std::size_t i = 0; i < page.events.size(); ++i) {
        const std::size_t before = lost.size();
        QV_CHECK(upload_event_assets(store, client, bootstrap.vault_id, bootstrap.device_id, assets[i], lost));
        leave_out_of(page.events[i], lost, before);
      }
    }
    // The detach of a lost file is one more change to send in this run: it
    // comes after this page, so a later listing holds it.
    if (!lost.empty()) QV_CHECK(detach_lost_files(store, lost));

    const std::size_t count = page.events.size();
    const auto position = page.last;
    const SyncPushRequest request{bootstrap.vault_id, bootstrap.device_id, std::move(page.events)};
    // The page travels while the one before is recorded and the next is read.
    std::optional<InFlight<SyncPushResponse>> flight;
    try {
      flight.emplace([&client, &request] { return client.push(request); });
    } catch (const std::system_error& e) {
      log::debug(kTarget, "Cloud Sync push not sent from its own thread: {}", e.what());
    }
    auto recorded = record();
    auto next = recorded.ok() ? store.list_pending_sync_events_after(page_size, position)
                              : Result<core::PendingSyncPage>(Error("the page before was not recorded"));
    auto response = flight ? flight->take() : client.push(request);
    QV_CHECK(std::move(recorded));
    if (!response.ok()) return std::move(response).error();
    std::optional<std::int64_t> max_server_seq;
    for (const auto& ack : response->acks) {
      QV_CHECK(check_server_seq(ack.server_seq, fmt::format("the acknowledgement of operation {}", ack.client_op_id)));
      max_server_seq = max_server_seq ? std::max(*max_server_seq, ack.server_seq) : ack.server_seq;
    }
    log::debug(kTarget, "Cloud Sync pushed local events count={} ack_count={} max_server_seq={}", count,
               response->acks.size(), max_server_seq.value_or(0));
    if (max_server_seq) target = std::max(target, *max_server_seq);
    unrecorded = std::move(response->acks);
    if (!next.ok()) {
      QV_CHECK(record());
      return std::move(next).error();
    }
    page = std::move(next).value();
  }
  QV_CHECK(record());
  return target;
}

Status check_server_seq(std::int64_t server_seq, std::string_view what) {
  // A cursor at the end of the sequence space could never move again, and
  // every later operation would look applied already.
  if (server_seq >= kMaxServerSeq) {
    return Error(fmt::format("Cloud Sync refused {}: server seq {} is beyond any real vault", what, server_seq));
  }
  return {};
}

namespace {

// How far the pages of one pull loop got: `stored` is the cursor the last
// apply answered, which a page of this device's own operations leaves to the
// loop to store.
struct PullProgress {
  std::int64_t stored = 0;
  bool applied = false;       // a page with operations went through the apply
  bool started_over = false;  // the cursor was cleared: nothing to store
};

Result<std::int64_t> pull_pages(core::SyncStore& store, SyncBackendClient& client,
                                const SyncBootstrapResponse& bootstrap, std::int64_t target_server_seq,
                                const PulledEventVisitor& visit, const core::SyncState& state, PullProgress& progress) {
  // A visited pull reads the vault from its start; what the stored cursor
  // covers is skipped by the apply, so nothing is applied twice.
  std::int64_t position = visit ? 0 : state.last_pulled_server_seq;
  std::int64_t& stored = progress.stored;
  std::optional<PullAhead> ahead;
  // The page after `position`: the one sent ahead when it asked for that.
  const auto pull_after = [&]() -> Result<SyncPullResponse> {
    if (ahead && ahead->after() == position) {
      auto reply = ahead->take();
      ahead.reset();
      return reply;
    }
    ahead.reset();
    log::debug(kTarget, "Cloud Sync pull request after_server_seq={} target_server_seq={}", position,
               target_server_seq);
    return client.pull(SyncPullRequest{bootstrap.vault_id, bootstrap.device_id, position});
  };
  for (;;) {
    QV_TRY(auto page, pull_after());
    log::debug(kTarget, "Cloud Sync pull response events={} latest_server_seq={}", page.events.size(),
               page.latest_server_seq);
    // A vault whose latest operation is below what this device applied lost
    // history, as at the bootstrap: the device starts over at the next run
    // instead of calling itself synced while apart.
    if (const std::int64_t applied = std::max(position, state.last_pulled_server_seq);
        !page.cut && page.latest_server_seq < applied) {
      log::warn(kTarget, "Cloud Sync pull found lost history latest_server_seq={} cursor={}", page.latest_server_seq,
                applied);
      progress.started_over = true;
      QV_CHECK(store.start_sync_over(kLostData));
      return Error(fmt::format("the sync service lost this vault's history (its latest server seq {} is below {})",
                               page.latest_server_seq, applied))
          .context("The sync service lost its data; this device sends everything again at the next sync");
    }
    // The vault's latest sequence (or what the push was given) bounds what a page may carry.
    const std::int64_t latest = std::max(page.latest_server_seq, target_server_seq);
    // A page cut short may not have said the vault's latest: what lies past
    // the target then waits for a later run instead of failing this one.
    if (page.cut) {
      std::erase_if(page.events, [&](const SyncEvent& e) { return e.server_seq && *e.server_seq > latest; });
    }
    std::int64_t next = position;
    for (const auto& event : page.events) {
      if (!event.server_seq) continue;
      QV_CHECK(check_server_seq(*event.server_seq, fmt::format("pulled operation {}", event.client_op_id)));
      if (*event.server_seq > latest) {
        return Error(fmt::format("Cloud Sync refused pulled operation {}: server seq {} is above the vault's latest {}",
                                 event.client_op_id, *event.server_seq, latest));
      }
      next = std::max(next, *event.server_seq);
    }
    // What this device keeps of its own is settled before any download, so
    // no file it detached is fetched again.
    QV_CHECK(drop_assets_detached_here(store, page.events));
    core::SyncRefusals refused;
    std::vector<core::SyncLeftOutAttachment> left_out;
    for (auto& event : page.events) {
      QV_CHECK(fetch_pulled_assets(store, client, bootstrap, event, refused, left_out));
      if (visit) visit(event);
    }
    // The page the loop goes on to travels while this one is written. The
    // apply answers the larger of the cursor it stored and the page's
    // sequences, which starts the next page unless a visited pull follows
    // the page itself; an apply that answers other (a cursor another writer
    // moved) has that page asked again.
    const std::int64_t expected = visit ? next : std::max(next, stored);
    if (!page.events.empty() && expected < target_server_seq && expected > position) {
      log::debug(kTarget, "Cloud Sync pull request after_server_seq={} target_server_seq={}", expected,
                 target_server_seq);
      try {
        ahead.emplace(client, SyncPullRequest{bootstrap.vault_id, bootstrap.device_id, expected});
      } catch (const std::system_error& e) {
        log::debug(kTarget, "Cloud Sync pull ahead not started: {}", e.what());
      }
    }
    QV_TRY(stored, store.apply_sync_events(page.events, refused, stored));
    progress.applied = progress.applied || !page.events.empty();
    QV_CHECK(store.note_sync_left_out_attachments(left_out, true));
    log::debug(kTarget, "Cloud Sync applied remote events count={} ack_server_seq={}", page.events.size(), stored);
    if (!visit) next = stored;
    if (next >= target_server_seq || page.events.empty()) return stored;
    if (next <= position) {
      return Error(fmt::format("Cloud Sync pull made no progress toward server seq {}", target_server_seq));
    }
    position = next;
  }
}

}  // namespace

Result<std::int64_t> pull_remote_events(core::SyncStore& store, SyncBackendClient& client,
                                        const SyncBootstrapResponse& bootstrap, std::int64_t target_server_seq,
                                        const PulledEventVisitor& visit) {
  QV_TRY(auto state, store.sync_state());
  PullProgress progress{state.last_pulled_server_seq};
  auto pulled = pull_pages(store, client, bootstrap, target_server_seq, visit, state, progress);
  // Pages that changed nothing stored no cursor: it is stored once here, as
  // an empty page does, also when a later page failed. It writes nothing
  // when the last page stored it already.
  if (progress.applied && !progress.started_over) {
    auto kept = store.apply_sync_events({}, {}, progress.stored);
    if (!kept.ok() && pulled.ok()) return std::move(kept).error();
  }
  return pulled;
}

Status republish_unknown_records(core::SyncStore& store, const SyncBootstrapResponse& bootstrap,
                                 const std::set<std::string>& created_in_vault) {
  namespace entity = core::store_facade::entity_type;
  std::set<std::string> known = created_in_vault;
  if (bootstrap.latest_snapshot) {
    const auto& snapshot = *bootstrap.latest_snapshot;
    for (const auto& t : snapshot.space_types) known.insert(fmt::format("{}/{}", entity::kSpaceType, t.id));
    for (const auto& s : snapshot.spaces) known.insert(fmt::format("{}/{}", entity::kSpace, s.id));
    for (const auto& i : snapshot.items) known.insert(fmt::format("{}/{}", entity::kItem, i.id));
  }
  // Records with a pending create reach the vault with it anyway.
  QV_TRY(const auto pending, store.pending_sync_entities(true));
  QV_TRY(auto local, store.build_sync_snapshot());
  const auto unknown = [&](std::string_view type, const std::string& id, bool is_system) {
    const std::string key = fmt::format("{}/{}", type, id);
    return !is_system && !known.contains(key) && !pending.contains(key);
  };
  std::erase_if(local.space_types, [&](const auto& t) { return !unknown(entity::kSpaceType, t.id, t.is_system); });
  std::erase_if(local.spaces, [&](const auto& s) { return !unknown(entity::kSpace, s.id, s.is_system); });
  std::erase_if(local.items, [&](const auto& i) { return !unknown(entity::kItem, i.id, false); });
  log::info(kTarget, "Cloud Sync republishing records the vault lacks space_types={} spaces={} items={}",
            local.space_types.size(), local.spaces.size(), local.items.size());
  return store.republish_sync_records(local.space_types, local.spaces, local.items);
}

}  // namespace quenvale::sync::services::sync_runner
