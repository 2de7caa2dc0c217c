#pragma once
// Capture over the store and the preparation of attachment drafts: the
// checks of the drafts and their decoding before the store takes them. A
// draft's Base64 text may instead name a draft the page staged ahead
// (host/staged_drafts.hpp), which the call takes, and removes, whatever it answers. The
// capture and attach calls answer the store's whole error chain, so the
// answer can end in its cause; the others answer one error text.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/assets/asset_files.hpp"
#include "core/assets/decoded_capture_asset.hpp"
#include "core/store_handle.hpp"
#include "host/staged_drafts.hpp"

namespace quenvale::commands::application::capture_service {

using core::CaptureAssetDraftInput;
using core::ConsumableItem;
using core::DecodedCaptureAsset;
using core::ItemStore;
using support::Result;

// The store's 25 MiB, and the length of its padded Base64 text. The page
// refuses a larger file with the same text before sending it (its copy is
// generated).
inline constexpr std::uint64_t kMaxAttachmentBytes = core::assets::kMaxAssetBytes;
inline constexpr std::uint64_t kMaxAttachmentBase64Length = (kMaxAttachmentBytes + 2) / 3 * 4;
inline constexpr std::string_view kAttachmentTooLarge = "attachment exceeds 25 MiB limit";
// One capture or attach call: at most 20 attachments of 100 MiB together,
// refused before anything is decoded, so its memory stays near the bytes it keeps.
inline constexpr std::size_t kMaxAttachmentsPerCapture = 20;
inline constexpr std::uint64_t kMaxCaptureAttachmentBytes = 104'857'600;
inline constexpr std::string_view kTooManyAttachments = "a capture holds at most 20 attachments";
inline constexpr std::string_view kCaptureTooLarge = "the attachments of one capture exceed 100 MiB together";

Result<std::optional<core::QueueId>> parse_optional_queue_id(const std::optional<std::string>& queue_id);
// Moves the Base64 text out of the draft while decoding it.
Result<DecodedCaptureAsset> decode_capture_asset_bytes(CaptureAssetDraftInput draft);
CaptureAssetDraftInput draft_from_decoded(const DecodedCaptureAsset& asset);

Result<ConsumableItem> capture_item_command(ItemStore& store, const std::string& body,
                                            const std::optional<std::string>& queue_id,
                                            std::optional<std::string> space_id, const std::string& source);
Result<ConsumableItem> capture_item_with_assets_command(ItemStore& store, const std::string& body,
                                                        const std::optional<std::string>& queue_id,
                                                        std::optional<std::string> space_id, const std::string& source,
                                                        std::vector<CaptureAssetDraftInput> assets,
                                                        host::StagedDrafts* staging = nullptr);
// An empty list is refused before anything is decoded.
Result<ConsumableItem> attach_assets_to_item_command(ItemStore& store, const std::string& item_id,
                                                     std::vector<CaptureAssetDraftInput> assets,
                                                     host::StagedDrafts* staging = nullptr);

Result<CaptureAssetDraftInput> prepare_capture_asset_from_paste_command(std::string bytes_base64, std::string mime_type,
                                                                        std::int64_t width, std::int64_t height);
// Blocking: reads the file.
Result<CaptureAssetDraftInput> prepare_capture_asset_from_file_command(const std::string& path);
// Blocking: decodes up to 25 MiB.
Result<CaptureAssetDraftInput> prepare_capture_asset_from_file_bytes_command(std::string bytes_base64,
                                                                             const std::string& filename);

// Path texts of a registered attachment file and of its (possibly just made) thumbnail.
Result<std::string> resolve_item_asset_path_command(ItemStore& store, const std::string& relative_path);
Result<std::string> resolve_item_asset_thumbnail_path_command(ItemStore& store, const std::string& asset_id);

// From the last extension of the text's last component; never fails.
std::string guess_attachment_mime_type(std::string_view file_name_or_path);

// True when opening the file could run it as a program (Windows and macOS
// executables as well as Linux scripts, packages and launchers).
bool has_blocked_extension(const std::filesystem::path& path);

}  // namespace quenvale::commands::application::capture_service
