/*
 * Pins down the JSON that the sync protocol writes and the rules its readers keep, comparing
 * written texts byte for byte and failures by their message. Requests and replies are built in
 * memory, so no service or store takes part. One sample operation is shared by the writing,
 * round-trip and paging tests. The whole-text and tree readers serve as the reference: a streamed
 * reader, fed the same text in small pieces, must give an equal value or fail on the same fault.
 */
#include "sync/services/protocol.hpp"

#include <gtest/gtest.h>

#include "support/json.hpp"

namespace quenvale::sync::services {
namespace {

namespace json = support::json;

// A text that does not parse marks the test as failed and yields a null tree, so the caller still
// gets a value. EXPECT is needed here because the ASSERT macros return without a value and work
// only in void functions.
nlohmann::json parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : nlohmann::json();
}

// Each call builds an equal event, so tests can use a second call as the expected value.
// server_seq stays unset, as for an operation the service has not numbered yet; tests that need a
// number set it themselves.
SyncEvent sample_event() {
  SyncEvent e;
  e.client_op_id = "op_1";
  e.entity_type = "item";
  e.entity_id = "item_1";
  e.op_type = "item.update_body";
  e.payload_version = 6;
  // Built out of byte order: the writer must sort at every level.
  e.payload = nlohmann::json::object();
  e.payload["updatedAt"] = "2026-01-01T00:00:00+00:00";
  e.payload["body"] = "hello";
  e.payload["nested"] = {{"z", 1}, {"a", 2}};
  e.client_created_at = "2026-01-01T00:00:00+00:00";
  return e;
}

// Two orders meet in one text: the record's own members keep their declared order (clientOpId
// first, serverSeq last), while the free-form payload is sorted. The sample sets updatedAt, body,
// nested{z, a} and must come out as body, nested{a, z}, updatedAt.
TEST(SyncProtocol, FixedRecordsWriteDeclaredOrderAndNullForAbsent) {
  const SyncEvent e = sample_event();
  EXPECT_EQ(serialize_push_request({"vault_1", "device_1", {e}}),
            R"({"vaultId":"vault_1","deviceId":"device_1","events":[{"clientOpId":"op_1","entityType":"item",)"
            R"("entityId":"item_1","opType":"item.update_body","payloadVersion":6,)"
            R"("payload":{"body":"hello","nested":{"a":2,"z":1},"updatedAt":"2026-01-01T00:00:00+00:00"},)"
            R"("clientCreatedAt":"2026-01-01T00:00:00+00:00","serverSeq":null}]})");
  // An absent device id is written as an explicit null; the member is not left out.
  EXPECT_EQ(serialize_bootstrap_request({"user_1", std::nullopt}), R"({"userId":"user_1","deviceId":null})");
  EXPECT_EQ(serialize_bootstrap_request({"user_1", "device_1"}), R"({"userId":"user_1","deviceId":"device_1"})");
  // The writer passes the cursor on as given and neither clamps nor refuses a negative one.
  EXPECT_EQ(serialize_pull_request({"vault_1", "device_1", -3}),
            R"({"vaultId":"vault_1","deviceId":"device_1","afterServerSeq":-3})");
  EXPECT_EQ(serialize_push_request({"v", "d", {}}), R"({"vaultId":"v","deviceId":"d","events":[]})");
}

TEST(SyncProtocol, FreeFormBodiesAreByteOrderedAtEveryLevel) {
  // The arguments come as vault, device, sequence, but the members must come out as deviceId,
  // serverSeq, vaultId: these bodies have no declared order, only the sorted one.
  EXPECT_EQ(json::dump(ack_body("vault_1", "device_1", 42)),
            R"({"deviceId":"device_1","serverSeq":42,"vaultId":"vault_1"})");
  EXPECT_EQ(json::dump(snapshot_get_body("v", "d")), R"({"deviceId":"d","vaultId":"v"})");

  core::ItemAsset a;
  a.id = "asset_1";
  a.item_id = "item_1";
  a.kind = "file";
  a.capture_mode = core::CaptureMode::file;
  a.mime_type = "text/plain";
  a.filename = "a.txt";
  a.relative_path = "assets/items/item_1/asset_1.txt";
  a.size_bytes = 3;
  a.sha256 = "ab";
  // Zero width and height must still be written as 0, so the expected text below has both members.
  a.width = 0;
  a.height = 0;
  a.created_at = "t";
  // Three bytes fill exactly one base64 group: 0x61 0x62 0x63 becomes YWJj, with no padding. The
  // record's sha256 "ab" is no digest of them, yet it must appear unchanged, so the body builder
  // copies the record and does not compute or check the digest.
  const std::uint8_t bytes[] = {'a', 'b', 'c'};
  EXPECT_EQ(json::dump(asset_put_body("v", "d", a, bytes)),
            R"({"asset":{"captureMode":"file","createdAt":"t","filename":"a.txt","height":0,"id":"asset_1",)"
            R"("itemId":"item_1","kind":"file","mimeType":"text/plain",)"
            R"("relativePath":"assets/items/item_1/asset_1.txt","sha256":"ab","sizeBytes":3,"width":0},)"
            R"("bytesBase64":"YWJj","deviceId":"d","vaultId":"v"})");

  // Only created_at is set. The expected payloadVersion 6 therefore comes without the caller's
  // help, and the empty lists are written as [] and not dropped.
  core::SyncSnapshot s;
  s.created_at = "t";
  EXPECT_EQ(json::dump(snapshot_put_body("v", "d", s)),
            R"({"deviceId":"d","snapshot":{"createdAt":"t","items":[],"payloadVersion":6,"spaceTypes":[],)"
            R"("spaces":[]},"vaultId":"v"})");
}

TEST(SyncProtocol, RecordsRoundTrip) {
  SyncEvent pulled = sample_event();
  pulled.server_seq = -7;  // read unchanged, even negative
  // One event has a sequence and the other has none, so both forms of serverSeq make the trip. The
  // latest sequence 12 matches neither event, which shows that the reader takes it from its own
  // member and does not derive it from the page.
  SyncPullResponse pull{{pulled, sample_event()}, 12};
  auto back = deserialize_pull_response(serialize_pull_response(pull));
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(back.value(), pull);

  SyncBootstrapResponse boot{"vault_1", "device_1", 5, core::SyncSnapshot{6, "t", {}, {}, {}}, {}};
  auto boot_back = deserialize_bootstrap_response(serialize_bootstrap_response(boot));
  ASSERT_TRUE(boot_back.ok()) << boot_back.error().full();
  EXPECT_EQ(boot_back.value(), boot);

  SyncPushResponse acks{{{"op_1", 7}, {"op_2", 9}}};
  auto acks_back = deserialize_push_response(serialize_push_response(acks));
  ASSERT_TRUE(acks_back.ok());
  EXPECT_EQ(acks_back.value(), acks);

  // This reader takes a parsed tree, so the request goes through text first. The null that the
  // writer puts for the missing serverSeq must read back as absent, or the event would differ from
  // a fresh sample.
  auto req = push_request_from_value(parsed(serialize_push_request({"v", "d", {sample_event()}})));
  ASSERT_TRUE(req.ok()) << req.error().full();
  EXPECT_EQ(req->events.at(0), sample_event());
}

// A text handed over a few bytes at a time, as a reply arrives.
json::ByteSource source_of(std::string text) {
  // The lambda owns the text, so the source stays usable after the caller's string is gone. It is
  // mutable because the position must advance from one call to the next.
  return [text = std::move(text), at = std::size_t{0}](std::span<std::uint8_t> out) mutable -> Result<std::size_t> {
    // The smallest of three limits wins: the room in the buffer, the bytes left and 7. With a
    // large buffer a text of 20 bytes arrives as 7, 7, 6 and then 0. A name such as
    // latestServerSeq, 15 bytes long, can never arrive in one piece, so the reader has to carry
    // tokens across reads.
    const std::size_t n = std::min({out.size(), text.size() - at, std::size_t{7}});
    std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    at += n;
    return n;
  };
}

TEST(SyncProtocol, ReplyReadersAreStrict) {
  // The closing brace is left off on purpose, so that a case can add members such as serverSeq
  // before it closes the event itself.
  const std::string ev = R"({"clientOpId":"op_1","entityType":"item","entityId":"i","opType":"item.delete",)"
                         R"("payloadVersion":6,"payload":{},"clientCreatedAt":"t")";
  // Cases that read show what is tolerated: unknown members, either member order, and arrays in
  // place of objects with the fields in declared order. The huge serverSeq, 9223372036854775808,
  // is 2^63, one more than a signed 64-bit integer can hold, so it must fail and not wrap.
  struct Case {
    const char* what;
    std::string body;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"event without serverSeq", R"({"events":[)" + ev + R"(}],"latestServerSeq":1})", nullptr},
      {"event with null serverSeq", R"({"events":[)" + ev + R"(,"serverSeq":null}],"latestServerSeq":1})", nullptr},
      {"extra members ignored", R"({"events":[)" + ev + R"(,"color":1}],"latestServerSeq":1,"x":[]})", nullptr},
      {"fractional serverSeq", R"({"events":[)" + ev + R"(,"serverSeq":1.5}],"latestServerSeq":1})",
       "invalid type: floating point `1.5`, expected i64 for field `serverSeq`"},
      {"huge serverSeq", R"({"events":[)" + ev + R"(,"serverSeq":9223372036854775808}],"latestServerSeq":1})",
       "for field `serverSeq`"},
      {"missing latestServerSeq", R"({"events":[]})", "missing field `latestServerSeq`"},
      {"missing events", R"({"latestServerSeq":1})", "missing field `events`"},
      {"latestServerSeq first", R"({"latestServerSeq":1,"events":[)" + ev + R"(}]})", nullptr},
      {"events of wrong type", R"({"events":{},"latestServerSeq":1})", "expected a sequence for field `events`"},
      {"empty events", R"({"events":[{},{},{}],"latestServerSeq":1})", "missing field `clientOpId`"},
      {"positional form", "[[" + ev + "}],1]", nullptr},
      {"trailing text", R"({"events":[],"latestServerSeq":1} {})", "trailing characters"},
      {"missing payload",
       R"({"events":[{"clientOpId":"op_1","entityType":"item","entityId":"i",)"
       R"("opType":"item.delete","payloadVersion":6,"clientCreatedAt":"t"}],"latestServerSeq":1})",
       "missing field `payload`"},
      {"event of wrong type", R"({"events":["x"],"latestServerSeq":1})", "expected struct SyncEvent"},
      {"reply of wrong type", R"("events")", "expected struct SyncPullResponse"},
      {"duplicate member", R"({"events":[],"latestServerSeq":1,"latestServerSeq":2})",
       "duplicate field `latestServerSeq`"},
      {"opType of wrong type",
       R"({"events":[{"clientOpId":"op_1","entityType":"item","entityId":"i",)"
       R"("opType":5,"payloadVersion":6,"payload":{},"clientCreatedAt":"t"}],)"
       R"("latestServerSeq":1})",
       "expected a string for field `opType`"},
  };
  // The streamed reader keeps the rules of the whole-text one.
  for (const auto& c : cases) {
    for (bool streamed : {false, true}) {
      auto r = streamed ? read_pull_response(source_of(c.body)) : deserialize_pull_response(c.body);
      if (c.error == nullptr) {
        // The streamed message runs only when the check fails, so error() is not asked of a result
        // that holds a value.
        EXPECT_TRUE(r.ok()) << c.what << ": " << r.error().full();
        if (r.ok()) {
          EXPECT_EQ(r.value(), deserialize_pull_response(c.body).value()) << c.what;
        }
      } else {
        ASSERT_FALSE(r.ok()) << c.what;
        // The expected text is matched anywhere in the error chain, so a case needs to name only
        // the telling part and the context around it may differ between the two readers.
        EXPECT_NE(r.error().full().find(c.error), std::string::npos) << c.what << ": " << r.error().full();
      }
    }
  }

  // In an acknowledgement serverSeq is required, whereas a pulled event may lack it.
  auto ack_missing = deserialize_push_response(R"({"acks":[{"clientOpId":"op_1"}]})");
  ASSERT_FALSE(ack_missing.ok());
  EXPECT_NE(ack_missing.error().full().find("missing field `serverSeq`"), std::string::npos);
  auto ack_type = deserialize_push_response(R"({"acks":[7]})");
  ASSERT_FALSE(ack_type.ok());
  EXPECT_NE(ack_type.error().full().find("struct SyncPushAck"), std::string::npos);

  // A missing latestSnapshot and a null one mean the same: the vault has no snapshot to offer.
  for (const char* body : {R"({"vaultId":"v","deviceId":"d","latestServerSeq":0})",
                           R"({"vaultId":"v","deviceId":"d","latestServerSeq":0,"latestSnapshot":null})"}) {
    auto b = deserialize_bootstrap_response(body);
    ASSERT_TRUE(b.ok()) << body;
    EXPECT_FALSE(b->latest_snapshot.has_value());
  }
  auto no_seq = deserialize_bootstrap_response(R"({"vaultId":"v","deviceId":"d"})");
  ASSERT_FALSE(no_seq.ok());
  EXPECT_NE(no_seq.error().full().find("missing field `latestServerSeq`"), std::string::npos);
  // This snapshot lacks spaceTypes as well as items, but only items may be reported, since
  // spaceTypes is optional.
  auto snap_without_items =
      deserialize_bootstrap_response(R"({"vaultId":"v","deviceId":"d","latestServerSeq":0,)"
                                     R"("latestSnapshot":{"payloadVersion":6,"createdAt":"t","spaces":[]}})");
  ASSERT_FALSE(snap_without_items.ok());
  EXPECT_NE(snap_without_items.error().full().find("missing field `items`"), std::string::npos);
}

// A page stops after the operation that fills it; what follows is not read.
TEST(SyncProtocol, AStreamedPullPageEndsOnceItsOperationsFillIt) {
  std::vector<SyncEvent> events;
  for (int i = 1; i <= 10; ++i) {
    auto e = sample_event();
    e.client_op_id = "op_" + std::to_string(i);
    e.server_seq = i;
    events.push_back(e);
  }
  const std::string whole = serialize_pull_response({events, 10});
  // The size is that of the parsed tree, not of the text, because the page limit is counted in the
  // same measure. The first four events differ only in one digit of their id and in their
  // sequence, so one size stands for each of them.
  const std::size_t one = json::tree_bytes(parsed(serialize_sync_event(events[0])));
  // Three operations fill the page; the fourth passes it and ends the read.
  const std::string spoiled = whole.substr(0, whole.rfind(']')) + R"(,"not an operation"],"latestServerSeq":10})";
  // What the page says of the latest sequence depends on where the member stands. After the events
  // it is never reached and stays 0; before them it is read as 10. The second text drops the
  // opening brace with substr(1) and names latestServerSeq twice, but the repeat lies past the
  // stop and causes no duplicate error.
  for (const auto& [text, latest] : {std::pair{spoiled, std::int64_t{0}},
                                     std::pair{R"({"latestServerSeq":10,)" + spoiled.substr(1), std::int64_t{10}}}) {
    // The extra 1 puts the limit strictly between three and four operations, so the outcome does
    // not depend on how an exact fit is treated.
    auto page = read_pull_response(source_of(text), 3 * one + 1);
    ASSERT_TRUE(page.ok()) << page.error().full();
    EXPECT_TRUE(page->cut);
    // The operation that passes the limit is kept, so the page has four events and not three.
    EXPECT_EQ(page->events, std::vector<SyncEvent>(events.begin(), events.begin() + 4));
    EXPECT_EQ(page->latest_server_seq, latest);
  }
  // Without a limit argument the default applies, which these ten small events do not reach; the
  // page is complete and not marked as cut.
  auto full = read_pull_response(source_of(whole));
  ASSERT_TRUE(full.ok()) << full.error().full();
  EXPECT_FALSE(full->cut);
  EXPECT_EQ(full->events, events);
}

// The streamed readers of the bootstrap and snapshot-get replies keep the
// rules of the whole-text ones: the same answer, or the same error.
TEST(SyncProtocol, StreamedSnapshotRepliesReadAsTheWholeText) {
  core::SyncSnapshot full;
  full.created_at = "t";
  // Only ids are set, so the records otherwise carry their default values, and those have to
  // survive writing and reading too.
  full.space_types.emplace_back().id = "type_1";
  full.spaces.emplace_back().id = "space_1";
  full.items.emplace_back().id = "item_1";
  full.items.emplace_back().id = "item_2";
  const std::string snap = core::serialize_sync_snapshot(full);
  const std::string minimal = R"({"payloadVersion":6,"createdAt":"t","spaces":[],"items":[]})";
  // Each text is a snapshot, read as the bootstrap's latestSnapshot and the
  // snapshot-get's snapshot.
  struct Case {
    const char* what;
    std::string snapshot;
    const char* error;  // nullptr: accepted
  };
  const std::vector<Case> cases = {
      {"records", snap, nullptr},
      {"unknown members", R"({"extra":{"a":[1]},"payloadVersion":6,"createdAt":"t","spaces":[],"items":[],"z":0})",
       nullptr},
      {"positional form", R"([6,"t",[],[],[]])", nullptr},
      {"without Space Types", minimal, nullptr},
      {"without items", R"({"payloadVersion":6,"createdAt":"t","spaces":[]})", "missing field `items`"},
      {"without createdAt", R"({"payloadVersion":6,"spaces":[],"items":[]})", "missing field `createdAt`"},
      {"an empty item", R"({"payloadVersion":6,"createdAt":"t","spaces":[],"items":[{},{}]})", "missing field `id`"},
      {"an empty Space Type", R"({"payloadVersion":6,"createdAt":"t","spaceTypes":[{}],"spaces":[],"items":[]})",
       "missing field `id`"},
      {"items not a list", R"({"payloadVersion":6,"createdAt":"t","spaces":[],"items":{}})", "a sequence"},
      {"payloadVersion a text", R"({"payloadVersion":"6","createdAt":"t","spaces":[],"items":[]})",
       "for field `payloadVersion`"},
      {"a member twice", R"({"payloadVersion":6,"createdAt":"t","spaces":[],"items":[],"items":[]})",
       "duplicate field `items`"},
      {"a number", "5", "expected struct SyncSnapshot"},
      {"cut short", R"({"payloadVersion":6,"createdAt":"t","spaces":[)", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The "cut short" case gets no closing brace, because a brace inside the open list would be a
    // wrong character and not the end of input. The name is compared as a string_view, since
    // comparing two char pointers would compare addresses.
    const std::string boot = R"({"vaultId":"v","deviceId":"d","latestServerSeq":3,"latestSnapshot":)" + c.snapshot +
                             (std::string_view(c.what) == "cut short" ? "" : "}");
    auto whole = deserialize_bootstrap_response(boot);
    auto streamed = read_bootstrap_response(source_of(boot));
    // The whole-text reader is held to the table first, and the streamed one is then held to it.
    // The order lets a failure show which of the two strayed.
    ASSERT_EQ(whole.ok(), c.error == nullptr) << (whole.ok() ? "" : whole.error().full());
    ASSERT_EQ(streamed.ok(), whole.ok()) << (streamed.ok() ? "" : streamed.error().full());
    if (whole.ok()) {
      EXPECT_EQ(streamed.value(), whole.value());
      EXPECT_TRUE(whole->latest_snapshot.has_value());
    } else {
      // Here the full error chains must be equal, a stricter demand than the substring match used
      // for pull replies.
      EXPECT_EQ(streamed.error().full(), whole.error().full());
      EXPECT_NE(whole.error().full().find(c.error), std::string::npos) << whole.error().full();
    }

    const std::string get = R"({"snapshot":)" + c.snapshot + (std::string_view(c.what) == "cut short" ? "" : "}");
    // The result is nested: the outer one fails when the reply is not readable JSON, the inner one
    // when the JSON is fine but its snapshot does not decode.
    auto text = read_snapshot_get_reply(source_of(get));
    auto tree = json::parse(get);
    ASSERT_EQ(text.ok(), tree.ok()) << (text.ok() ? "" : text.error().full());
    if (!tree.ok()) {
      EXPECT_EQ(text.error().full(), tree.error().full());
      // Without a tree there is nothing to give the tree reader, so the case ends once both parse
      // errors agree.
      continue;
    }
    auto strict = snapshot_from_get_reply(*tree);
    ASSERT_EQ(text->ok(), strict.ok()) << (text->ok() ? strict.error().full() : text->error().full());
    if (strict.ok()) {
      EXPECT_EQ(text->value(), strict.value());
    } else {
      EXPECT_EQ(text->error().full(), strict.error().full());
      EXPECT_EQ(text->error().outermost(), "decode snapshot");
    }
  }

  // A reply without a snapshot, as the whole-text readers have it.
  for (const char* body : {R"({"vaultId":"v","deviceId":"d","latestServerSeq":0})",
                           R"({"vaultId":"v","deviceId":"d","latestServerSeq":0,"latestSnapshot":null})"}) {
    auto b = read_bootstrap_response(source_of(body));
    ASSERT_TRUE(b.ok()) << body;
    EXPECT_EQ(b.value(), deserialize_bootstrap_response(body).value());
  }
  // In order: a required member missing, a number for a text, an array too short for its fields,
  // and a member given twice.
  for (const char* body : {R"({"vaultId":"v","deviceId":"d"})", R"({"vaultId":5,"deviceId":"d","latestServerSeq":0})",
                           R"([])", R"({"vaultId":"v","deviceId":"d","latestServerSeq":0,"latestServerSeq":1})"}) {
    auto b = read_bootstrap_response(source_of(body));
    ASSERT_FALSE(b.ok()) << body;
    EXPECT_EQ(b.error().full(), deserialize_bootstrap_response(body).error().full()) << body;
  }
  // Only a top-level member named snapshot counts. Replies of another shape, or with the name
  // deeper down, read as "no snapshot" and not as an error.
  for (const char* none : {"{}", "null", "[]", R"("text")", R"({"other":{"snapshot":5}})"}) {
    auto r = read_snapshot_get_reply(source_of(none));
    ASSERT_TRUE(r.ok() && r->ok()) << none;
    EXPECT_FALSE(r->value().has_value()) << none;
  }
  // A snapshot that is present but null is an error here, unlike the bootstrap's latestSnapshot.
  // It is an inner failure, as the reply itself is valid JSON.
  for (const char* bad : {R"({"snapshot":null})", R"({"snapshot":"x"})"}) {
    auto r = read_snapshot_get_reply(source_of(bad));
    ASSERT_TRUE(r.ok()) << bad;
    ASSERT_FALSE(r->ok()) << bad;
    EXPECT_EQ(r->error().full(), snapshot_from_get_reply(parsed(bad)).error().full());
  }
  // These fail at the outer level: no text, text after the end of the object, and a repeated
  // member. In the last two, {} would not decode as a snapshot either, but the broken reply is
  // reported first.
  for (const char* not_json : {"", R"({"snapshot":{}} x)", R"({"snapshot":{},"snapshot":{}})"}) {
    auto r = read_snapshot_get_reply(source_of(not_json));
    ASSERT_FALSE(r.ok()) << not_json;
  }
}

TEST(SyncProtocol, SnapshotAndAssetReplies) {
  for (const char* none : {"{}", "null", "[]", R"("text")"}) {
    auto r = snapshot_from_get_reply(parsed(none));
    ASSERT_TRUE(r.ok()) << none;
    EXPECT_FALSE(r->has_value()) << none;
  }
  for (const char* bad : {R"({"snapshot":null})", R"({"snapshot":5})"}) {
    auto r = snapshot_from_get_reply(parsed(bad));
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().outermost(), "decode snapshot");
  }
  // spaceTypes is left out and must read as an empty list.
  auto snap =
      snapshot_from_get_reply(parsed(R"({"snapshot":{"payloadVersion":6,"createdAt":"t","spaces":[],"items":[]}})"));
  ASSERT_TRUE(snap.ok());
  ASSERT_TRUE(snap->has_value());
  EXPECT_TRUE((*snap)->space_types.empty());

  // A null bytesBase64 counts as absent, whereas a null snapshot above is refused.
  for (const char* none : {"{}", R"({"bytesBase64":null})", "[]", R"("text")"}) {
    auto r = asset_bytes_from_get_reply(parsed(none));
    ASSERT_TRUE(r.ok()) << none;
    EXPECT_FALSE(r->has_value()) << none;
  }
  // Base64 comes in groups of four characters, so three without padding cannot be decoded.
  auto bad = asset_bytes_from_get_reply(parsed(R"({"bytesBase64":"AAA"})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().outermost(), "decode sync asset response");
  auto empty = asset_bytes_from_get_reply(parsed(R"({"bytesBase64":""})"));
  ASSERT_TRUE(empty.ok());
  // The optional tells whether the reply carried a file at all; a file of no bytes is still a file
  // and must not be taken for a missing one.
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  auto good = asset_bytes_from_get_reply(parsed(R"({"bytesBase64":"YWJj"})"));
  ASSERT_TRUE(good.ok());
  // The first dereference opens the result, the second the optional inside it.
  EXPECT_EQ(**good, (std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

}  // namespace
}  // namespace quenvale::sync::services
