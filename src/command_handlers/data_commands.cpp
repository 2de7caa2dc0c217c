// Handlers of the data commands. Each reads nothing itself: the dispatcher
// hands over the arguments in declared order. Changing commands announce the
// change with the items-changed event before they answer.

#include "command_handlers/data_commands.hpp"

#include <memory>
#include <utility>

#include "commands/application/capture_service.hpp"
#include "core/item_store.hpp"
#include "core/space_store.hpp"
#include "support/channel.hpp"
#include "support/log.hpp"
#include "support/paths.hpp"

namespace quenvale::command_handlers::data_commands {

namespace capture = commands::application::capture_service;
namespace log = support::log;
using core::ConsumableItem;
using support::Result;

namespace {

// These writers run only on a successful value: reply_with and reply_with_cause return before
// calling them on a failure.
std::string write_item(const ConsumableItem& item) { return core::serialize_consumable_item(item); }
std::string write_items(const std::vector<ConsumableItem>& list) { return core::serialize_consumable_items(list); }
std::string write_search_page(const core::SearchPage& page) { return core::serialize_search_page(page); }
std::string write_item_page(const core::ItemPage& page) { return core::serialize_item_page(page); }
std::string write_view_counts(const core::ViewCounts& c) { return core::serialize_view_counts(c); }
std::string write_space(const core::Space& space) { return core::serialize_space(space); }
std::string write_space_type(const core::SpaceType& type) { return core::serialize_space_type(type); }
std::string write_draft(const core::CaptureAssetDraftInput& draft) {
  return core::serialize_capture_asset_draft(draft);
}
std::string write_preferences(const core::CapturePreferences& p) { return core::serialize_capture_preferences(p); }

// A failure answered as one line ending in its cause (the log keeps the chain).
template <class T, class Write>
Answer<T> answer(const Result<T>& result, Write&& write) {
  // The log target is fixed to storage, so a failure answered through here always leaves its full
  // chain in the log.
  return reply_with_cause(result, log::target::kStorage, std::forward<Write>(write));
}

// Emits the changed record, then answers it; a failure emits nothing.
template <class T, class Write>
Answer<T> emit_and_reply(AppHandle app, const Result<T>& result, Write&& write) {
  // The overload is picked by T, which covers ConsumableItem, Space and SpaceType; another record
  // type needs an emit_items_changed of its own.
  if (result.ok()) emit_items_changed(app, result.value());
  return answer(result, std::forward<Write>(write));
}

// The queue a text names, then the store call on it; a text that names none is refused.
template <class Call>
auto with_queue(const std::string& queue_id, Call&& call) -> decltype(call(core::QueueId{})) {
  // A parse failure leaves the function here, before the call runs. The return type is that of the
  // call itself, so this failure and the store's own outcome reach the caller as the same Result
  // type.
  QV_TRY(const auto queue, core::queue_id_from_text(queue_id));
  // The call runs at most once, which lets callers move their arguments out inside the lambda they
  // pass.
  return std::forward<Call>(call)(queue);
}

// emit_and_reply for a step run through run_blocking_step. There are two layers of failure: the
// step threw and left no Result at all, or it returned a Result that holds an error. Neither emits
// an event.
template <class T, class Write>
Answer<T> emit_and_reply_step(AppHandle app, BlockingOutcome<Result<T>> outcome, Write&& write) {
  // This check must come first, since dereferencing the empty value below would be undefined
  // behaviour.
  if (!outcome.completed()) return CommandReply::error(outcome.failure);
  return emit_and_reply(app, *outcome.value, std::forward<Write>(write));
}

}  // namespace

// ---- items ----

[[quenvale::command]] Answer<std::vector<core::ConsumableItem>> list_items(std::string view,
                                                                           std::optional<std::string> space_id,
                                                                           const AppState& state) {
  return answer(state.items->list_items(view, std::move(space_id)), write_items);
}

// Limit and cursor go to the store as they came: no default or bound is applied here, so a limit
// of 0 is the store's to interpret.
[[quenvale::command]] Answer<core::ItemPage> list_items_page(std::string view, std::optional<std::string> space_id,
                                                             std::optional<std::string> space_type_id,
                                                             std::uint64_t limit, std::optional<std::string> after,
                                                             const AppState& state) {
  // Unlike list_items, a failure here shows only its step, and only a damaged database is logged.
  return reply_with(
      state.items->list_items_page(view, std::move(space_id), std::move(space_type_id), limit, std::move(after)),
      write_item_page);
}

// The page that ends before `before`, or the view's last page: End reaches the last row in one read.
[[quenvale::command]] Answer<core::ItemPage> list_items_page_before(
    std::string view, std::optional<std::string> space_id, std::optional<std::string> space_type_id,
    std::uint64_t limit, std::optional<std::string> before, const AppState& state) {
  return reply_with(state.items->list_items_page_before(view, std::move(space_id), std::move(space_type_id), limit,
                                                        std::move(before)),
                    write_item_page);
}

[[quenvale::command]] Answer<core::ViewCounts> count_items(std::optional<std::string> space_id,
                                                           std::optional<std::string> space_type_id,
                                                           const AppState& state) {
  return reply_with(state.items->count_items(space_id, space_type_id), write_view_counts);
}

[[quenvale::command]] Answer<core::InsightsSummary> get_insights(std::int64_t now, const AppState& state) {
  return reply_with(state.items->insights_summary(now), core::serialize_insights_summary);
}

[[quenvale::command]] Answer<core::SearchPage> search_items(std::string query, std::optional<std::string> space_id,
                                                            std::optional<std::string> space_type_id,
                                                            std::optional<std::uint64_t> limit, const AppState& state) {
  // The lambda owns what it uses: a copy of the store handle and the arguments moved in. It is
  // mutable so that the two optional ids can be moved on into the store call instead of copied.
  auto outcome = run_blocking_step([store = state.items, query = std::move(query), space_id = std::move(space_id),
                                    space_type_id = std::move(space_type_id), limit]() mutable {
    // No limit means the store's default.
    return store->search_items_page(query, std::move(space_id), std::move(space_type_id), limit.value_or(0));
  });
  // The prefix applies only when the step threw. An exception saying "out of memory" becomes
  // "Search failed: blocking task failed: out of memory", whereas an error returned by the store
  // shows its step and cause without the prefix.
  return reply_from_step(std::move(outcome), "Search failed: ", log::target::kStorage, write_search_page);
}

// Finding no next item is a success: the store's empty optional is written as JSON null. A text
// that names no queue is an error, and the store is not asked.
[[quenvale::command]] Answer<std::optional<core::ConsumableItem>> get_next_item(
    std::string queue_id, std::optional<std::string> after_item_id, std::optional<std::string> space_id,
    const AppState& state) {
  return answer(
      with_queue(queue_id,
                 [&](core::QueueId queue) {
                   return state.items->get_next_item(queue, std::move(after_item_id), std::move(space_id));
                 }),
      [](const std::optional<ConsumableItem>& item) { return item ? write_item(*item) : std::string("null"); });
}

[[quenvale::command]] Answer<std::vector<core::ConsumableItem>> reorder_items(std::string queue_id,
                                                                              std::optional<std::string> space_id,
                                                                              std::vector<std::string> item_ids,
                                                                              const AppState& state, AppHandle app) {
  // Written before the queue id is parsed, so refused requests leave a trace too.
  log::debug(log::target::kItems, "item reorder requested queue_id={} space_id={} item_count={}", queue_id,
             space_id ? *space_id : std::string("all"), item_ids.size());
  // The log line has to stay above this call, because space_id is moved from inside it.
  auto result = with_queue(
      queue_id, [&](core::QueueId queue) { return state.items->reorder_items(queue, std::move(space_id), item_ids); });
  // One event carries the whole returned list as a JSON array, instead of one event per item.
  // emit_and_reply does not fit, as no emit_items_changed overload takes a list.
  if (result.ok()) emit_items_changed_json(app, write_items(result.value()));
  return answer(result, write_items);
}

// The record the store returns is both the event payload and the answer. The event name is the
// same for a delete, a restore or an edit, so it does not tell a listener which of them happened.
[[quenvale::command]] Answer<core::ConsumableItem> delete_item(std::string item_id, const AppState& state,
                                                               AppHandle app) {
  return emit_and_reply(app, state.items->delete_item(item_id), write_item);
}

[[quenvale::command]] Answer<core::ConsumableItem> restore_item(std::string item_id, const AppState& state,
                                                                AppHandle app) {
  return emit_and_reply(app, state.items->restore_item(item_id), write_item);
}

[[quenvale::command]] Answer<core::ConsumableItem> update_item_body(std::string item_id, std::string body,
                                                                    const AppState& state, AppHandle app) {
  return emit_and_reply(app, state.items->update_item_body(item_id, body), write_item);
}

// Both ids are plain text and the store takes the item first, then the Space; swapping them would
// still compile.
[[quenvale::command]] Answer<core::ConsumableItem> update_item_space(std::string item_id, std::string space_id,
                                                                     const AppState& state, AppHandle app) {
  return emit_and_reply(app, state.items->update_item_space(item_id, space_id), write_item);
}

// Passes on the wanted value instead of flipping the current one, so a repeated call asks for the
// same state. Each successful repeat emits again.
[[quenvale::command]] Answer<core::ConsumableItem> set_item_starred(std::string item_id, bool starred,
                                                                    const AppState& state, AppHandle app) {
  return emit_and_reply(app, state.items->set_item_starred(item_id, starred), write_item);
}

// ---- Spaces and Space Types ----

[[quenvale::command]] Answer<std::vector<core::Space>> list_spaces(std::optional<bool> include_archived,
                                                                   const AppState& state) {
  return answer(state.spaces->list_spaces(include_archived.value_or(false)),
                [](const std::vector<core::Space>& list) { return core::serialize_spaces(list); });
}

// An id that is present but empty counts as given: it goes to the store as empty text and does not
// turn into Other.
[[quenvale::command]] Answer<core::Space> create_space(std::string name, std::optional<std::string> space_type_id,
                                                       const AppState& state, AppHandle app) {
  // No Space Type means the system type Other.
  const std::string_view type = space_type_id ? std::string_view(*space_type_id) : core::kOtherSpaceTypeId;
  // type only views the text held by space_type_id, so that parameter has to stay alive and
  // unmoved until this call returns.
  return emit_and_reply(app, state.spaces->create_space_with_type(name, type), write_space);
}

[[quenvale::command]] Answer<core::Space> rename_space(std::string space_id, std::string name, const AppState& state,
                                                       AppHandle app) {
  return emit_and_reply(app, state.spaces->rename_space(space_id, name), write_space);
}

[[quenvale::command]] Answer<core::Space> archive_space(std::string space_id, const AppState& state, AppHandle app) {
  return emit_and_reply(app, state.spaces->archive_space(space_id), write_space);
}

[[quenvale::command]] Answer<core::Space> restore_space(std::string space_id, const AppState& state, AppHandle app) {
  return emit_and_reply(app, state.spaces->restore_space(space_id), write_space);
}

[[quenvale::command]] Answer<core::Space> update_space_type(std::string space_id, std::string space_type_id,
                                                            const AppState& state, AppHandle app) {
  return emit_and_reply(app, state.spaces->update_space_type(space_id, space_type_id), write_space);
}

[[quenvale::command]] Answer<std::vector<core::SpaceType>> list_space_types(std::optional<bool> include_archived,
                                                                            const AppState& state) {
  return answer(state.spaces->list_space_types(include_archived.value_or(false)),
                [](const std::vector<core::SpaceType>& list) { return core::serialize_space_types(list); });
}

// The SpaceType record travels under the same event name as items and Spaces, so a listener can
// receive any of these shapes, as well as the list sent by reorder_items.
[[quenvale::command]] Answer<core::SpaceType> create_space_type(std::string name, const AppState& state,
                                                                AppHandle app) {
  return emit_and_reply(app, state.spaces->create_space_type(name), write_space_type);
}

[[quenvale::command]] Answer<core::SpaceType> rename_space_type(std::string space_type_id, std::string name,
                                                                const AppState& state, AppHandle app) {
  return emit_and_reply(app, state.spaces->rename_space_type(space_type_id, name), write_space_type);
}

[[quenvale::command]] Answer<core::SpaceType> archive_space_type(std::string space_type_id,
                                                                 std::optional<std::string> replacement_space_type_id,
                                                                 const AppState& state, AppHandle app) {
  // The store call needs a replacement in every case. Only a missing value falls back to Other; an
  // empty text is passed on.
  const std::string replacement = replacement_space_type_id.value_or(std::string(core::kOtherSpaceTypeId));
  return emit_and_reply(app, state.spaces->archive_space_type(space_type_id, replacement), write_space_type);
}

// Takes only the type's own id: the replacement named when it was archived plays no part in this
// call.
[[quenvale::command]] Answer<core::SpaceType> restore_space_type(std::string space_type_id, const AppState& state,
                                                                 AppHandle app) {
  return emit_and_reply(app, state.spaces->restore_space_type(space_type_id), write_space_type);
}

// ---- capture ----

[[quenvale::command]] Answer<core::ConsumableItem> capture_item(std::string body, std::optional<std::string> queue_id,
                                                                std::optional<std::string> space_id, std::string source,
                                                                const AppState& state, AppHandle app) {
  // Runs straight on the calling thread, without run_blocking_step, so only failures returned in
  // the Result become a reply here. The queue id stays optional text: unlike get_next_item,
  // nothing parses it at this level.
  return emit_and_reply(app, capture::capture_item_command(*state.items, body, queue_id, std::move(space_id), source),
                        write_item);
}

// Takes the fields of capture_item plus the attachment drafts, and does the work as a blocking
// step, so an exception thrown on the way is answered as an error too.
[[quenvale::command]] Answer<core::ConsumableItem> capture_item_with_assets(
    std::string body, std::optional<std::string> queue_id, std::optional<std::string> space_id, std::string source,
    std::vector<core::CaptureAssetDraftInput> assets, const AppState& state, AppHandle app) {
  auto outcome = run_blocking_step([store = state.items, staged = state.staged_drafts, body = std::move(body),
                                    queue_id = std::move(queue_id), space_id = std::move(space_id),
                                    source = std::move(source), assets = std::move(assets)]() mutable {
    return capture::capture_item_with_assets_command(*store, body, queue_id, std::move(space_id), source,
                                                     std::move(assets), staged.get());
  });
  return emit_and_reply_step(app, std::move(outcome), write_item);
}

// Answers the item, not the attachments. An empty list is not cut short here: it still reaches the
// capture service.
[[quenvale::command]] Answer<core::ConsumableItem> attach_assets_to_item(
    std::string item_id, std::vector<core::CaptureAssetDraftInput> assets, const AppState& state, AppHandle app) {
  auto outcome = run_blocking_step([store = state.items, staged = state.staged_drafts, item_id = std::move(item_id),
                                    assets = std::move(assets)]() mutable {
    return capture::attach_assets_to_item_command(*store, item_id, std::move(assets), staged.get());
  });
  return emit_and_reply_step(app, std::move(outcome), write_item);
}

[[quenvale::command]] Answer<core::ConsumableItem> detach_item_asset(std::string item_id, std::string asset_id,
                                                                     const AppState& state, AppHandle app) {
  auto outcome = run_blocking_step([store = state.items, item_id = std::move(item_id), asset_id = std::move(asset_id)] {
    return store->detach_asset_from_item(item_id, asset_id);
  });
  return emit_and_reply_step(app, std::move(outcome), write_item);
}

[[quenvale::command]] Answer<core::CapturePreferences> get_capture_preferences(const AppState& state) {
  return answer(state.items->get_capture_preferences(), write_preferences);
}

// Answers the preferences as the store returns them, not as the page sent them. No items-changed
// event goes out, since no item, Space or Space Type is touched.
[[quenvale::command]] Answer<core::CapturePreferences> set_capture_preferences(core::CapturePreferences preferences,
                                                                               const AppState& state) {
  return answer(state.items->set_capture_preferences(preferences), write_preferences);
}

// ---- attachment drafts ----

[[quenvale::command]] Answer<core::CaptureAssetDraftInput> prepare_capture_asset_from_paste(std::string bytes_base64,
                                                                                            std::string mime_type,
                                                                                            std::int64_t width,
                                                                                            std::int64_t height) {
  // Only a draft is made, so the handler takes neither the state nor the application handle and
  // emits nothing. The base64 text is moved along to spare a second copy of the pasted data.
  return answer(
      capture::prepare_capture_asset_from_paste_command(std::move(bytes_base64), std::move(mime_type), width, height),
      write_draft);
}

[[quenvale::command]] Answer<core::CaptureAssetDraftInput> prepare_capture_asset_from_file(std::string path) {
  auto outcome =
      run_blocking_step([path = std::move(path)] { return capture::prepare_capture_asset_from_file_command(path); });
  // With an empty prefix, a step that threw shows just its description, such as "blocking task
  // failed: permission denied".
  return reply_from_step(std::move(outcome), "", log::target::kStorage, write_draft);
}

// For content the page already holds: it sends base64 text and a file name, no path. The lambda is
// mutable because the base64 text is moved out of it, while the name is only read.
[[quenvale::command]] Answer<core::CaptureAssetDraftInput> prepare_capture_asset_from_file_bytes(
    std::string bytes_base64, std::string filename) {
  auto outcome = run_blocking_step([bytes_base64 = std::move(bytes_base64), filename = std::move(filename)]() mutable {
    return capture::prepare_capture_asset_from_file_bytes_command(std::move(bytes_base64), filename);
  });
  return reply_from_step(std::move(outcome), "", log::target::kStorage, write_draft);
}

// ---- attachment files ----

[[quenvale::command]] Answer<std::vector<std::string>> choose_attachment_paths(AppHandle app) {
  using Chosen = std::vector<std::filesystem::path>;
  // The dialog's callback sends the chosen paths and this handler waits for them below. Both ends
  // exist before the dialog is shown, so the callback has somewhere to send even if it runs at
  // once.
  auto [sender, receiver] = support::make_channel<Chosen>();
  host::FileDialogRequest request;
  request.kind = host::FileDialogKind::open_files;
  // The callback owns the only sender: a dialog that never answers closes the channel.
  app.show_file_dialog(std::move(request), [sender = std::move(sender)](Chosen chosen) {
    static_cast<void>(sender.send(std::move(chosen)));
  });
  // Blocks this thread until a value arrives or the channel closes. The callback must be able to
  // run elsewhere: if it needed this same thread, the wait would never end.
  auto outcome = run_blocking_step([receiver = std::move(receiver)]() mutable { return receiver.recv(); });
  // Two layers are checked in order: whether the step completed, then whether the channel
  // delivered a value. The double dereference below is valid only after both.
  if (!outcome.completed()) return CommandReply::error("wait for attachment dialog: " + outcome.failure);
  if (!*outcome.value) return CommandReply::error("receive attachment dialog: receiving on a closed channel");
  std::vector<std::string> texts;
  // An empty choice skips the loop and is answered as an empty JSON array, not as an error.
  for (const auto& path : **outcome.value) texts.push_back(support::paths::display(path));
  return CommandReply::value(path_texts_json(texts));
}

// Three stages, each able to stop the next: resolve the relative path through the store, refuse
// blocked extensions, then hand the file to the host to open.
[[quenvale::command]] Answer<void> open_item_asset(std::string relative_path, const AppState& state, AppHandle app) {
  auto outcome = run_blocking_step([store = state.items, relative_path = std::move(relative_path)] {
    return capture::resolve_item_asset_path_command(*store, relative_path);
  });
  if (!outcome.completed()) return CommandReply::error(outcome.failure);
  if (!outcome.value->ok())
    return CommandReply::error(text_ending_in_cause(outcome.value->error(), log::target::kStorage),
                               outcome.value->error().kind());
  const std::filesystem::path path(outcome.value->value());
  // The test looks at the resolved path, the very one opened below, not at the text the page sent.
  // It has to come before open_path, since a file once handed over cannot be taken back.
  if (capture::has_blocked_extension(path)) {
    return CommandReply::error("opening executable attachments is blocked for security reasons");
  }
  auto opened = app.open_path(path);
  if (!opened.ok()) return CommandReply::error("open attachment: " + opened.error().full(), opened.error().kind());
  // An answer without a value is JSON null, so the page still receives valid JSON text.
  return CommandReply::value("null");
}

[[quenvale::command]] Answer<std::string> resolve_item_asset_path(std::string relative_path, const AppState& state) {
  return answer(capture::resolve_item_asset_path_command(*state.items, relative_path), path_text_json);
}

[[quenvale::command]] Answer<std::string> resolve_item_asset_thumbnail_path(std::string asset_id,
                                                                            const AppState& state) {
  // Runs as a blocking step, unlike resolve_item_asset_path, so an exception from the lookup
  // becomes an error reply.
  auto outcome = run_blocking_step([store = state.items, asset_id = std::move(asset_id)] {
    return capture::resolve_item_asset_thumbnail_path_command(*store, asset_id);
  });
  return reply_from_step(std::move(outcome), "", log::target::kStorage, path_text_json);
}

}  // namespace quenvale::command_handlers::data_commands
