/*
 * Turns the sync messages into JSON text and back. Requests and replies are written member by
 * member in a fixed order, while the free-form bodies at the end are built as JSON trees. Reading
 * comes in two forms: the functions ending in _from_value take a parsed tree, and the read_
 * functions pull a reply from a byte source through a visitor that handles each piece as it
 * arrives. A visitor serves one read: json::read_members drives it first, and its missing() or
 * finish(), where it has one, runs afterwards, because an absent member shows only once the input
 * has ended.
 */
#include "sync/services/protocol.hpp"

#include <fmt/format.h>

#include <array>

#include "support/base64.hpp"
#include "support/ids.hpp"
#include "support/json.hpp"
#include "support/text.hpp"

namespace quenvale::sync::services {

namespace json = support::json;
using json::RecordReader;
using Presence = RecordReader::Presence;
using support::Error;

namespace {

// Shared by the single-event text and the push and pull lists, so an event has the same form in
// each of them. An event without a server sequence still carries the member, as "serverSeq":null.
void write_event(json::Writer& w, const SyncEvent& e) {
  w.begin_object();
  w.key("clientOpId").string(e.client_op_id);
  w.key("entityType").string(e.entity_type);
  w.key("entityId").string(e.entity_id);
  w.key("opType").string(e.op_type);
  w.key("payloadVersion").integer(e.payload_version);
  // nlohmann::json keeps members in byte order, so the dump is canonical.
  w.key("payload").raw(json::dump(e.payload));
  w.key("clientCreatedAt").string(e.client_created_at);
  w.key("serverSeq");
  if (e.server_seq) {
    w.integer(*e.server_seq);
  } else {
    w.null();
  }
  w.end_object();
}

void write_ack(json::Writer& w, const SyncPushAck& a) {
  w.begin_object();
  w.key("clientOpId").string(a.client_op_id);
  w.key("serverSeq").integer(a.server_seq);
  w.end_object();
}

// The element writer is passed in, so events and acks share the array framing; an empty list gives
// [].
template <class T, class Write>
void write_list(json::Writer& w, const std::vector<T>& list, Write write) {
  w.begin_array();
  for (const auto& e : list) write(w, e);
  w.end_array();
}

// A list member read element by element with `read`.
template <class T>
void list_field(RecordReader& r, std::string_view key, std::vector<T>& out, Result<T> (*read)(const nlohmann::json&)) {
  // The list is stored only after each of its elements has read, so one bad element fails the
  // whole member. The lambda holds out by reference, so the record being filled must outlive the
  // reader.
  r.custom(
      key,
      [&out, read](const nlohmann::json& v) -> Status {
        QV_TRY(out, json::read_list<T>(v, read));
        return {};
      },
      Presence::required);
}

// Null means no number. Anything else must read as a 64-bit integer, or its error is passed on.
Result<std::optional<std::int64_t>> read_optional_i64(const nlohmann::json& v) {
  if (v.is_null()) return std::optional<std::int64_t>();
  QV_TRY(auto n, json::read_i64(v));
  return std::optional<std::int64_t>(n);
}

}  // namespace

// ---------------------------------------------------------------- writers

std::string serialize_sync_event(const SyncEvent& event) {
  json::Writer w;
  write_event(w, event);
  return std::move(w).take();
}

std::string serialize_bootstrap_request(const SyncBootstrapRequest& request) {
  json::Writer w;
  w.begin_object();
  w.key("userId").string(request.user_id);
  w.key("deviceId").optional_string(request.device_id);
  w.end_object();
  return std::move(w).take();
}

std::string serialize_bootstrap_response(const SyncBootstrapResponse& response) {
  json::Writer w;
  w.begin_object();
  w.key("vaultId").string(response.vault_id);
  w.key("deviceId").string(response.device_id);
  w.key("latestServerSeq").integer(response.latest_server_seq);
  w.key("latestSnapshot");
  if (response.latest_snapshot) {
    // The snapshot serializer returns finished JSON, so it goes in raw; writing it as a string
    // would quote and escape it.
    w.raw(core::serialize_sync_snapshot(*response.latest_snapshot));
  } else {
    w.null();
  }
  w.end_object();
  return std::move(w).take();
}

std::string serialize_push_request(const SyncPushRequest& request) {
  json::Writer w;
  // Most of a push body is payload text; reserve roughly to avoid regrowth.
  w.reserve(64 + request.events.size() * 256);
  w.begin_object();
  w.key("vaultId").string(request.vault_id);
  w.key("deviceId").string(request.device_id);
  w.key("events");
  write_list(w, request.events, &write_event);
  w.end_object();
  return std::move(w).take();
}

std::string serialize_push_response(const SyncPushResponse& response) {
  json::Writer w;
  w.begin_object();
  w.key("acks");
  write_list(w, response.acks, &write_ack);
  w.end_object();
  return std::move(w).take();
}

std::string serialize_pull_request(const SyncPullRequest& request) {
  json::Writer w;
  w.begin_object();
  w.key("vaultId").string(request.vault_id);
  w.key("deviceId").string(request.device_id);
  w.key("afterServerSeq").integer(request.after_server_seq);
  w.end_object();
  return std::move(w).take();
}

std::string serialize_pull_response(const SyncPullResponse& response) {
  json::Writer w;
  // Only a size estimate, the same as for a push request: 100 events reserve 64 + 25600 = 25664
  // bytes. A wrong guess costs a regrowth or some memory and never changes the text.
  w.reserve(64 + response.events.size() * 256);
  w.begin_object();
  w.key("events");
  write_list(w, response.events, &write_event);
  w.key("latestServerSeq").integer(response.latest_server_seq);
  w.end_object();
  return std::move(w).take();
}

// ---------------------------------------------------------------- readers

Result<SyncEvent> sync_event_from_value(const nlohmann::json& v) {
  // The readers below share this shape: each field is bound to its member, no single call is
  // checked, and finish() is the one place where a failure comes out. The record is returned only
  // after it passes.
  SyncEvent e;
  RecordReader r(v, "struct SyncEvent");
  r.field("clientOpId", e.client_op_id);
  r.field("entityType", e.entity_type);
  r.field("entityId", e.entity_id);
  r.field("opType", e.op_type);
  r.field("payloadVersion", e.payload_version);
  r.custom(
      "payload",
      [&e](const nlohmann::json& value) -> Status {
        // The payload is taken as it stands, whatever its JSON type; its shape is not checked
        // here.
        e.payload = value;
        return {};
      },
      Presence::required);
  r.field("clientCreatedAt", e.client_created_at);
  r.custom(
      "serverSeq",
      [&e](const nlohmann::json& value) -> Status {
        // With Presence::optional an absent member leaves server_seq empty, and an explicit null
        // does the same, so both forms read alike.
        QV_TRY(e.server_seq, read_optional_i64(value));
        return {};
      },
      Presence::optional);
  QV_CHECK(r.finish());
  return e;
}

Result<SyncPushAck> sync_push_ack_from_value(const nlohmann::json& v) {
  SyncPushAck a;
  RecordReader r(v, "struct SyncPushAck");
  r.field("clientOpId", a.client_op_id);
  r.field("serverSeq", a.server_seq);
  QV_CHECK(r.finish());
  return a;
}

Result<SyncBootstrapRequest> bootstrap_request_from_value(const nlohmann::json& v) {
  SyncBootstrapRequest q;
  RecordReader r(v, "struct SyncBootstrapRequest");
  r.field("userId", q.user_id);
  r.field("deviceId", q.device_id, Presence::optional);
  QV_CHECK(r.finish());
  return q;
}

Result<SyncBootstrapResponse> bootstrap_response_from_value(const nlohmann::json& v) {
  SyncBootstrapResponse b;
  RecordReader r(v, "struct SyncBootstrapResponse");
  r.field("vaultId", b.vault_id);
  r.field("deviceId", b.device_id);
  r.field("latestServerSeq", b.latest_server_seq);
  r.custom(
      "latestSnapshot",
      [&b](const nlohmann::json& value) -> Status {
        // Null is a valid answer meaning that there is no snapshot. A snapshot that does not read
        // fails the whole response here, whereas the streamed reader can leave out single records.
        if (value.is_null()) return {};
        QV_TRY(b.latest_snapshot, core::sync_snapshot_from_value(value));
        return {};
      },
      Presence::optional);
  QV_CHECK(r.finish());
  return b;
}

Result<SyncPushRequest> push_request_from_value(const nlohmann::json& v) {
  SyncPushRequest q;
  RecordReader r(v, "struct SyncPushRequest");
  r.field("vaultId", q.vault_id);
  r.field("deviceId", q.device_id);
  list_field(r, "events", q.events, &sync_event_from_value);
  QV_CHECK(r.finish());
  return q;
}

Result<SyncPushResponse> push_response_from_value(const nlohmann::json& v) {
  SyncPushResponse p;
  RecordReader r(v, "struct SyncPushResponse");
  list_field(r, "acks", p.acks, &sync_push_ack_from_value);
  QV_CHECK(r.finish());
  return p;
}

Result<SyncPullRequest> pull_request_from_value(const nlohmann::json& v) {
  SyncPullRequest q;
  RecordReader r(v, "struct SyncPullRequest");
  r.field("vaultId", q.vault_id);
  r.field("deviceId", q.device_id);
  r.field("afterServerSeq", q.after_server_seq);
  QV_CHECK(r.finish());
  return q;
}

Result<SyncPullResponse> pull_response_from_value(const nlohmann::json& v) {
  SyncPullResponse p;
  RecordReader r(v, "struct SyncPullResponse");
  list_field(r, "events", p.events, &sync_event_from_value);
  r.field("latestServerSeq", p.latest_server_seq);
  QV_CHECK(r.finish());
  return p;
}

// Parses the complete text into a tree first, so syntax errors and shape errors reach the caller
// through the same result. The streamed counterpart is read_bootstrap_response.
Result<SyncBootstrapResponse> deserialize_bootstrap_response(std::string_view text) {
  QV_TRY(auto v, json::parse(text));
  return bootstrap_response_from_value(v);
}

Result<SyncPushResponse> deserialize_push_response(std::string_view text) {
  QV_TRY(auto v, json::parse(text));
  return push_response_from_value(v);
}

Result<SyncPullResponse> deserialize_pull_response(std::string_view text) {
  QV_TRY(auto v, json::parse(text));
  return pull_response_from_value(v);
}

// ---------------------------------------------------------------- streamed pull replies

namespace {

// Fills a pull page event by event and stops once the events kept pass a byte limit. A full page
// is ended by returning an error, since that is how a visitor stops the read; page_.cut tells this
// planned stop from a real failure.
class PullPageVisitor final : public json::MemberVisitor {
 public:
  PullPageVisitor(SyncPullResponse& page, std::size_t max_page_bytes) : page_(page), max_page_bytes_(max_page_bytes) {}

  // The flags record that a member appeared. A member that appears but does not read ends the read
  // with its own error, so missing() needs to know no more than this.
  Mode mode_of(std::string_view key) override {
    if (key == "events") {
      seen_events_ = true;
      return Mode::elements;
    }
    if (key == "latestServerSeq") {
      seen_latest_ = true;
      return Mode::value;
    }
    return Mode::skip;
  }

  Status value(std::string_view key, nlohmann::json v) override {
    // A member asked for in elements arrives here when it is not a list.
    if (key == "events") return json::name_member(json::invalid_type(v, "a sequence"), key);
    auto latest = json::read_i64(v);
    if (!latest.ok()) return json::name_member(std::move(latest).error(), key);
    page_.latest_server_seq = *latest;
    return {};
  }

  Status element(std::string_view key, nlohmann::json v) override {
    // Counts the size of the parsed tree, not of the text on the wire.
    kept_ += json::tree_bytes(v);
    auto event = sync_event_from_value(v);
    if (!event.ok()) return json::name_member(std::move(event).error(), key);
    page_.events.push_back(std::move(event).value());
    // The limit is tested after the event is stored, so the one that crosses it is kept and a cut
    // page holds at least one event. With a limit of 100 and events of 60, the first gives 60 and
    // goes on, the second gives 120 and ends the page with two.
    if (kept_ <= max_page_bytes_) return {};
    page_.cut = true;
    // Ends the read; the caller knows it from `cut`.
    return Error("pulled page is full");
  }

  // Here the reply comes as one tree. The tree reader has already checked the required members, so
  // missing() has nothing left to do.
  Status whole(nlohmann::json v) override {
    QV_TRY(page_, pull_response_from_value(v));
    whole_ = true;
    return {};
  }

  [[nodiscard]] Status missing() const {
    // A cut read never reaches the members behind the events, so their absence proves nothing. If
    // latestServerSeq follows the events, as serialize_pull_response writes it, latest_server_seq
    // still has its initial value in a cut page.
    if (whole_ || page_.cut) return {};
    if (!seen_events_) return json::missing_field("events");
    if (!seen_latest_) return json::missing_field("latestServerSeq");
    return {};
  }

 private:
  SyncPullResponse& page_;
  std::size_t max_page_bytes_;
  std::size_t kept_ = 0;
  bool seen_events_ = false;
  bool seen_latest_ = false;
  bool whole_ = false;
};

// A snapshot read member by member with the rules of sync_snapshot_from_value,
// its Space Types, Spaces and items one record at a time: a record that does
// not read ends the read there.
class SnapshotVisitor final : public json::MemberVisitor {
 public:
  Mode mode_of(std::string_view key) override {
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (kFields[i] != key) continue;
      seen_[i] = true;
      // Depends on the order of kFields: the first two names are single values and the rest are
      // lists. "createdAt" has index 1 and is read whole, "spaces" has index 3 and is read by
      // element. A new single value must go in front and raise the 2.
      return i < 2 ? Mode::value : Mode::elements;
    }
    return Mode::skip;
  }

  Status value(std::string_view key, nlohmann::json v) override {
    Status st;
    if (key == "payloadVersion") {
      if (auto n = json::read_i64(v); n.ok()) {
        snapshot_.payload_version = *n;
      } else {
        st = std::move(n).error();
      }
    } else if (key == "createdAt") {
      if (auto text = json::read_string(v); text.ok()) {
        snapshot_.created_at = std::move(text).value();
      } else {
        st = std::move(text).error();
      }
    } else {
      // Only the three list names are left at this point, so the value is a list member that did
      // not come as a list.
      st = json::invalid_type(v, "a sequence");
    }
    return refuse(std::move(st), key);
  }

  Status element(std::string_view key, nlohmann::json v) override {
    // The record is parsed from v without consuming it, because keep() looks in v for the id when
    // the parse has failed.
    if (key == "spaceTypes") return keep(snapshot_.space_types, core::space_type_from_value(v), key, v);
    if (key == "spaces") return keep(snapshot_.spaces, core::space_from_value(v), key, v);
    // mode_of asks for elements for three names only, so what remains is "items".
    return keep(snapshot_.items, core::consumable_item_from_value(v), key, v);
  }

  Status whole(nlohmann::json v) override {
    auto read = core::sync_snapshot_from_value(v);
    // The empty key leaves the error without a member name, since it concerns the snapshot as a
    // whole.
    if (!read.ok()) return refuse(std::move(read).error(), {});
    snapshot_ = std::move(read).value();
    whole_ = true;
    return {};
  }

  // After the read: the snapshot, unless a required member is missing.
  Result<SyncSnapshot> finish() {
    for (std::size_t i = 0; i < kFields.size() && !whole_; ++i) {
      // Space Types may be absent.
      if (!seen_[i] && kFields[i] != "spaceTypes") return json::missing_field(kFields[i]);
    }
    // Moves the snapshot out of the visitor, so finish() can be called only once for a useful
    // result.
    return std::move(snapshot_);
  }

  // Whether the read ended at a member of the snapshot that does not read.
  [[nodiscard]] bool refused() const { return refused_; }
  // The records left out because they do not read.
  std::vector<core::SyncSkippedRecord> take_skipped() { return std::move(skipped_); }

 private:
  // The position in this list is also the index into seen_, and mode_of relies on the order.
  static constexpr std::array<std::string_view, 5> kFields = {"payloadVersion", "createdAt", "spaceTypes", "spaces",
                                                              "items"};

  // Every rejection of snapshot content goes through here, so that refused() can tell bad content
  // from a source that failed or text that is not JSON. A status that is ok passes through and
  // leaves the flag alone.
  Status refuse(Status st, std::string_view key) {
    if (st.ok()) return st;
    refused_ = true;
    return key.empty() ? std::move(st).error() : json::name_member(std::move(st).error(), key);
  }
  // The text the skipped records may keep, so a reply of nothing but bad
  // records costs about what good ones would.
  static constexpr std::size_t kMaxSkippedBytes = std::size_t{1} << 20;

  // A record that does not read but names a plain id is left out, so one bad
  // record costs only itself; one without even that refuses the reply.
  template <class T>
  Status keep(std::vector<T>& list, Result<T> record, std::string_view key, const nlohmann::json& v) {
    if (record.ok()) {
      list.push_back(std::move(record).value());
      return {};
    }
    // Looks for the id only in an object. For any other type the end iterator stands for "no id",
    // which the next test handles together with an id that is not a string or not plain.
    const auto id = v.is_object() ? v.find("id") : v.end();
    if (id == v.end() || !id->is_string() || !support::is_plain_id(id->get_ref<const std::string&>())) {
      return refuse(std::move(record).error(), key);
    }
    // The kind is the singular form of the list name. The detail can carry text from the reply, so
    // it is made printable before it is kept.
    core::SyncSkippedRecord skipped{key == "spaceTypes" ? "space_type"
                                    : key == "spaces"   ? "space"
                                                        : "item",
                                    id->get<std::string>(),
                                    support::text::printable(json::name_member(std::move(record).error(), key).full())};
    // Adds the size of the struct itself, so that many records with short ids and short details
    // count towards the limit too.
    skipped_bytes_ += skipped.entity_id.size() + skipped.detail.size() + sizeof(skipped);
    if (skipped_bytes_ > kMaxSkippedBytes) {
      // Past 1048576 bytes the whole snapshot is refused. The message already holds the member
      // name from the detail, hence the empty key.
      return refuse(Error(fmt::format("too many records of the snapshot do not read; the last: {}", skipped.detail)),
                    {});
    }
    skipped_.push_back(std::move(skipped));
    return {};
  }

  SyncSnapshot snapshot_;
  std::vector<core::SyncSkippedRecord> skipped_;
  std::size_t skipped_bytes_ = 0;
  std::array<bool, kFields.size()> seen_{};
  bool whole_ = false;
  bool refused_ = false;
};

// Reads a bootstrap reply in which the snapshot may be far larger than the rest. The three small
// members come as values, and the snapshot object is handed to a SnapshotVisitor of its own whose
// result is joined in by finish().
class BootstrapVisitor final : public json::MemberVisitor {
 public:
  explicit BootstrapVisitor(SyncBootstrapResponse& reply) : reply_(reply) {}

  Mode mode_of(std::string_view key) override {
    if (key == "vaultId") {
      seen_vault_ = true;
    } else if (key == "deviceId") {
      seen_device_ = true;
    } else if (key == "latestServerSeq") {
      seen_latest_ = true;
    } else if (key == "latestSnapshot") {
      // No flag is set for the snapshot, because a reply without one is complete.
      return Mode::object;
    } else {
      return Mode::skip;
    }
    return Mode::value;
  }

  // Starts a fresh visitor for the object. Should the member occur again, the earlier visitor and
  // what it collected are replaced.
  MemberVisitor& nested(std::string_view /*key*/) override { return snapshot_.emplace(); }

  Status value(std::string_view key, nlohmann::json v) override {
    Status st;
    if (key == "latestServerSeq") {
      if (auto n = json::read_i64(v); n.ok()) {
        reply_.latest_server_seq = *n;
      } else {
        st = std::move(n).error();
      }
    } else if (key == "latestSnapshot") {
      // A snapshot that is not an object comes here instead of nested(). Null leaves the reply
      // without a snapshot; other types go to the tree reader, whose error is then given the
      // member name.
      if (v.is_null()) return {};
      if (auto read = core::sync_snapshot_from_value(v); read.ok()) {
        reply_.latest_snapshot = std::move(read).value();
      } else {
        st = std::move(read).error();
      }
    } else if (auto text = json::read_string(v); text.ok()) {
      (key == "vaultId" ? reply_.vault_id : reply_.device_id) = std::move(text).value();
    } else {
      st = std::move(text).error();
    }
    return st.ok() ? st : json::name_member(std::move(st).error(), key);
  }

  // Required by the interface only: mode_of never asks for elements, and those inside the snapshot
  // go to the nested visitor.
  Status element(std::string_view /*key*/, nlohmann::json /*v*/) override { return {}; }

  Status whole(nlohmann::json v) override {
    QV_TRY(reply_, bootstrap_response_from_value(v));
    whole_ = true;
    return {};
  }

  Status finish() {
    // The tree reader has checked the members and stored the snapshot itself, and the seen flags
    // were never set.
    if (whole_) return {};
    if (!seen_vault_) return json::missing_field("vaultId");
    if (!seen_device_) return json::missing_field("deviceId");
    if (!seen_latest_) return json::missing_field("latestServerSeq");
    if (snapshot_) {
      // A snapshot that lacks a required member fails the bootstrap reply. Records that were left
      // out do not; they are moved into the reply, so the caller can tell that the snapshot is
      // incomplete.
      QV_TRY(reply_.latest_snapshot, snapshot_->finish());
      reply_.skipped_snapshot_records = snapshot_->take_skipped();
    }
    return {};
  }

 private:
  SyncBootstrapResponse& reply_;
  std::optional<SnapshotVisitor> snapshot_;
  bool seen_vault_ = false;
  bool seen_device_ = false;
  bool seen_latest_ = false;
  bool whole_ = false;
};

// None unless the reply is an object with a member "snapshot", as in
// snapshot_from_get_reply.
class SnapshotGetVisitor final : public json::MemberVisitor {
 public:
  Mode mode_of(std::string_view key) override {
    if (key != "snapshot") return Mode::skip;
    seen_ = true;
    return Mode::object;
  }
  MemberVisitor& nested(std::string_view /*key*/) override { return snapshot_.emplace(); }
  Status value(std::string_view /*key*/, nlohmann::json v) override {
    // Null gets no special treatment here, unlike in a bootstrap reply: it goes to the snapshot
    // reader like any other value, just as snapshot_from_get_reply does it.
    auto read = core::sync_snapshot_from_value(v);
    if (!read.ok()) {
      refused_ = true;
      return std::move(read).error();
    }
    reply_ = std::optional<SyncSnapshot>(std::move(read).value());
    return {};
  }
  Status element(std::string_view /*key*/, nlohmann::json /*v*/) override { return {}; }
  Status whole(nlohmann::json v) override {
    // A decode error is stored in reply_ and the read itself still succeeds, so the error comes
    // out of finish() as the answer's fault and not as a failed read.
    reply_ = snapshot_from_get_reply(v);
    whole_ = true;
    return {};
  }

  // True when the content of the snapshot was at fault, whether it came as a plain value or
  // through the nested visitor.
  [[nodiscard]] bool refused() const { return refused_ || (snapshot_ && snapshot_->refused()); }

  Result<std::optional<SyncSnapshot>> finish() {
    // reply_ is already the answer in three cases: the reply came as one tree, it had no
    // "snapshot" member and the initial none stands, or the member came as a value. Only an object
    // read by the nested visitor still needs its members checked.
    if (whole_ || !seen_ || !snapshot_) return std::move(reply_);
    QV_TRY_CTX(auto snapshot, snapshot_->finish(), "decode snapshot");
    return std::optional<SyncSnapshot>(std::move(snapshot));
  }

 private:
  Result<std::optional<SyncSnapshot>> reply_ = std::optional<SyncSnapshot>();
  std::optional<SnapshotVisitor> snapshot_;
  bool seen_ = false;
  bool whole_ = false;
  bool refused_ = false;
};

// Collects the acks of a push under a byte limit. Unlike a pull page, an ack list over the limit
// is an error and not a shortened answer.
class PushReplyVisitor final : public json::MemberVisitor {
 public:
  PushReplyVisitor(SyncPushResponse& reply, std::size_t max_ack_bytes) : reply_(reply), max_ack_bytes_(max_ack_bytes) {}

  Mode mode_of(std::string_view key) override {
    if (key != "acks") return Mode::skip;
    seen_ = true;
    return Mode::elements;
  }
  Status value(std::string_view key, nlohmann::json v) override {
    return json::name_member(json::invalid_type(v, "a sequence"), key);
  }
  Status element(std::string_view key, nlohmann::json v) override {
    kept_ += json::tree_bytes(v);
    // Tested before the ack is parsed and stored. A total equal to the limit still passes.
    if (kept_ > max_ack_bytes_) {
      return Error(fmt::format("the acknowledgements take more than {} bytes", max_ack_bytes_),
                   support::ErrorKind::invalid_data);
    }
    auto ack = sync_push_ack_from_value(v);
    if (!ack.ok()) return json::name_member(std::move(ack).error(), key);
    reply_.acks.push_back(std::move(ack).value());
    return {};
  }
  Status whole(nlohmann::json v) override {
    QV_TRY(reply_, push_response_from_value(v));
    whole_ = true;
    return {};
  }
  [[nodiscard]] Status missing() const {
    if (whole_ || seen_) return {};
    return json::missing_field("acks");
  }

 private:
  SyncPushResponse& reply_;
  std::size_t max_ack_bytes_;
  std::size_t kept_ = 0;
  bool seen_ = false;
  bool whole_ = false;
};

// Every member and list element is read and dropped, one at a time.
class IgnoredReplyVisitor final : public json::MemberVisitor {
 public:
  // Asking for elements keeps a long list from being built as one tree; members of other types
  // arrive through value().
  Mode mode_of(std::string_view /*key*/) override { return Mode::elements; }
  Status value(std::string_view /*key*/, nlohmann::json /*v*/) override { return {}; }
  Status element(std::string_view /*key*/, nlohmann::json /*v*/) override { return {}; }
  Status whole(nlohmann::json /*v*/) override { return {}; }
};

// Streams the base64 text of an asset through a strict decoder to a sink, so the whole text is
// never held here. It keeps the faults of the text apart from other failures, because
// read_asset_get_reply reports the two at different levels.
class AssetGetVisitor final : public json::MemberVisitor {
 public:
  // The text limit is the padded base64 length of the recorded size: 10 bytes give (10 + 2) / 3 *
  // 4 = 16 characters, and 0 bytes give 0. A negative size counts as 0. The decoder's callback
  // holds this visitor and the sink by reference, so the visitor must stay where it was built and
  // the sink must outlive it.
  AssetGetVisitor(std::int64_t size_bytes, const std::function<Status(std::span<const std::uint8_t>)>& sink)
      : max_text_bytes_(size_bytes < 0 ? 0 : (static_cast<std::uint64_t>(size_bytes) + 2) / 3 * 4),
        decoder_([this, &sink](std::span<const std::uint8_t> bytes) {
          auto taken = sink(bytes);
          // The decoder returns the sink's error in the same way as its own, so this flag is what
          // tells them apart in text().
          sink_failed_ = !taken.ok();
          return taken;
        }) {}

  Mode mode_of(std::string_view key) override { return key == "bytesBase64" ? Mode::text : Mode::skip; }
  // Not a text: no bytes.
  Status value(std::string_view /*key*/, nlohmann::json /*v*/) override { return {}; }
  Status element(std::string_view /*key*/, nlohmann::json /*v*/) override { return {}; }
  Status whole(nlohmann::json /*v*/) override { return {}; }

  Status text(std::string_view /*key*/, std::string_view piece) override {
    // Checked before the piece is decoded, so bytes beyond the recorded size do not reach the
    // sink. It is an upper bound only: a shorter text is not refused here.
    if (decoder_.text_bytes() + piece.size() > max_text_bytes_) {
      return fault(Error(fmt::format("the text is longer than the {} characters of its record's size", max_text_bytes_),
                         support::ErrorKind::invalid_data));
    }
    auto fed = decoder_.feed(piece);
    // The sink's failure is not the text's: it ends the read unchanged.
    if (!fed.ok() && !sink_failed_) return fault(std::move(fed).error());
    return fed;
  }
  // The end is where an incomplete last group can be noticed, since a piece may stop anywhere in
  // the text.
  Status text_end(std::string_view /*key*/) override {
    present_ = true;
    if (auto ended = decoder_.finish(); !ended.ok()) return fault(std::move(ended).error());
    return {};
  }

  [[nodiscard]] bool present() const { return present_; }
  [[nodiscard]] const std::optional<Error>& text_fault() const { return fault_; }

 private:
  // Keeps a copy of the error for text_fault() and returns it as well, which ends the read.
  Status fault(Error e) {
    fault_ = std::move(e).context("decode sync asset response");
    return *fault_;
  }

  std::uint64_t max_text_bytes_;
  bool sink_failed_ = false;
  support::Base64StrictDecoder decoder_;
  std::optional<Error> fault_;
  bool present_ = false;
};

}  // namespace

// The read must succeed before missing() is asked; after a broken read, an absent member would
// hide the real cause.
Result<SyncPushResponse> read_push_response(const json::ByteSource& source, std::size_t max_ack_bytes) {
  SyncPushResponse reply;
  PushReplyVisitor visitor(reply, max_ack_bytes);
  QV_CHECK(json::read_members(source, visitor));
  QV_CHECK(visitor.missing());
  return reply;
}

// The content is dropped, but a failure while reading it is still returned.
Status read_ignored_reply(const json::ByteSource& source) {
  IgnoredReplyVisitor visitor;
  return json::read_members(source, visitor);
}

// The outer result fails when the read or the sink fails. The inner one fails when the base64 text
// is bad, and otherwise says whether a text was present. The sink may already have received bytes
// when either fails, so the caller must not treat them as a complete asset before both results are
// ok.
Result<Result<bool>> read_asset_get_reply(const json::ByteSource& source, std::int64_t size_bytes,
                                          const std::function<Status(std::span<const std::uint8_t>)>& sink) {
  AssetGetVisitor visitor(size_bytes, sink);
  if (auto read = json::read_members(source, visitor); !read.ok()) {
    if (visitor.text_fault()) return Result<bool>(*visitor.text_fault());
    return std::move(read).error();
  }
  return Result<bool>(visitor.present());
}

Result<SyncPullResponse> read_pull_response(const json::ByteSource& source, std::size_t max_page_bytes) {
  SyncPullResponse page;
  PullPageVisitor visitor(page, max_page_bytes);
  // A full page also ends with an error, which is dropped here because page.cut is set. The events
  // gathered so far are then returned as a success.
  if (auto read = json::read_members(source, visitor); !read.ok() && !page.cut) return std::move(read).error();
  QV_CHECK(visitor.missing());
  return page;
}

Result<SyncBootstrapResponse> read_bootstrap_response(const json::ByteSource& source) {
  SyncBootstrapResponse reply;
  BootstrapVisitor visitor(reply);
  QV_CHECK(json::read_members(source, visitor));
  QV_CHECK(visitor.finish());
  return reply;
}

// Two levels again: the outer result fails when the reply could not be read, the inner one when
// its snapshot was refused. An inner none means that the reply holds no snapshot.
Result<Result<std::optional<SyncSnapshot>>> read_snapshot_get_reply(const json::ByteSource& source) {
  SnapshotGetVisitor visitor;
  if (auto read = json::read_members(source, visitor); !read.ok()) {
    // Without a refusal the error came from the source or the JSON text, so it belongs to the
    // outer result.
    if (!visitor.refused()) return std::move(read).error();
    return Result<std::optional<SyncSnapshot>>(std::move(read).error().context("decode snapshot"));
  }
  return visitor.finish();
}

// ---------------------------------------------------------------- free-form bodies

nlohmann::json ack_body(std::string_view vault_id, std::string_view device_id, std::int64_t server_seq) {
  // A braced list of pairs that each start with a string becomes a JSON object. Its members are
  // kept sorted by name, so this dumps as deviceId, serverSeq, vaultId whatever the order written
  // here.
  return nlohmann::json{{"vaultId", vault_id}, {"deviceId", device_id}, {"serverSeq", server_seq}};
}

nlohmann::json snapshot_get_body(std::string_view vault_id, std::string_view device_id) {
  return nlohmann::json{{"vaultId", vault_id}, {"deviceId", device_id}};
}

nlohmann::json snapshot_put_body(std::string_view vault_id, std::string_view device_id, const SyncSnapshot& snapshot) {
  return nlohmann::json{
      {"vaultId", vault_id}, {"deviceId", device_id}, {"snapshot", core::sync_snapshot_to_value(snapshot)}};
}

// Sends the asset's description without its content; the bytes come back in the reply.
nlohmann::json asset_get_body(std::string_view vault_id, std::string_view device_id, const ItemAsset& asset) {
  return nlohmann::json{{"vaultId", vault_id}, {"deviceId", device_id}, {"asset", core::item_asset_to_value(asset)}};
}

// The content travels inside the JSON as base64, four characters for every three bytes, so 3000
// bytes add 4000 characters. The input, its text and the later dump can all be in memory together.
nlohmann::json asset_put_body(std::string_view vault_id, std::string_view device_id, const ItemAsset& asset,
                              std::span<const std::uint8_t> bytes) {
  return nlohmann::json{{"vaultId", vault_id},
                        {"deviceId", device_id},
                        {"asset", core::item_asset_to_value(asset)},
                        {"bytesBase64", support::base64_encode(bytes)}};
}

// A reply that is not an object or has no "snapshot" counts as no snapshot, not as an error. Once
// the member is there it must read, null included.
Result<std::optional<SyncSnapshot>> snapshot_from_get_reply(const nlohmann::json& reply) {
  if (!reply.is_object()) return std::optional<SyncSnapshot>();
  const auto it = reply.find("snapshot");
  if (it == reply.end()) return std::optional<SyncSnapshot>();
  QV_TRY_CTX(auto snapshot, core::sync_snapshot_from_value(*it), "decode snapshot");
  return std::optional<SyncSnapshot>(std::move(snapshot));
}

Result<std::optional<std::vector<std::uint8_t>>> asset_bytes_from_get_reply(const nlohmann::json& reply) {
  using Bytes = std::optional<std::vector<std::uint8_t>>;
  if (!reply.is_object()) return Bytes();
  const auto it = reply.find("bytesBase64");
  // The type test must come first, as get_ref needs the value to be a string. A member of another
  // type is treated like an absent one, which matches AssetGetVisitor.
  if (it == reply.end() || !it->is_string()) return Bytes();
  QV_TRY_CTX(auto bytes, support::base64_decode_strict(it->get_ref<const std::string&>()),
             "decode sync asset response");
  return Bytes(std::move(bytes));
}

}  // namespace quenvale::sync::services
