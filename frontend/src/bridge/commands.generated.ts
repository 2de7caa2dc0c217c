// Written by `quenvale-contracts export-command-table` from the command handlers' signatures
// (scripts/contracts.sh); a test fails while it differs from the tool's output.

// Argument object and answer of every native command, keyed by command name.
export interface CommandSignatures {
  get_app_version: [Record<string, never>, AppVersionInfo];
  check_for_update: [Record<string, never>, AppUpdateCheckResult];
  install_update: [Record<string, never>, null];
  open_update_download: [{ version: string; url: string }, null];
  record_renderer_log: [{ level: string; message: string; context?: string | null }, null];
  choose_backup_export_path: [Record<string, never>, string | null];
  choose_backup_import_path: [Record<string, never>, string | null];
  export_backup: [{ outputPath: string }, BackupExportResult];
  inspect_backup: [{ inputPath: string }, BackupArchiveSummary];
  import_backup: [{ inputPath: string; confirmReplace: boolean }, BackupImportResult];
  list_items: [{ view: string; spaceId?: string | null }, Array<ConsumableItem>];
  list_items_page: [{ view: string; spaceId?: string | null; spaceTypeId?: string | null; limit: number; after?: string | null }, ItemPageAnswer];
  list_items_page_before: [{ view: string; spaceId?: string | null; spaceTypeId?: string | null; limit: number; before?: string | null }, ItemPageAnswer];
  count_items: [{ spaceId?: string | null; spaceTypeId?: string | null }, ViewCountsAnswer];
  get_insights: [{ now: number }, InsightsSummaryAnswer];
  search_items: [{ query: string; spaceId?: string | null; spaceTypeId?: string | null; limit?: number | null }, SearchItemsAnswer];
  get_next_item: [{ queueId: string; afterItemId?: string | null; spaceId?: string | null }, ConsumableItem | null];
  reorder_items: [{ queueId: string; spaceId?: string | null; itemIds: Array<string> }, Array<ConsumableItem>];
  delete_item: [{ itemId: string }, ConsumableItem];
  restore_item: [{ itemId: string }, ConsumableItem];
  update_item_body: [{ itemId: string; body: string }, ConsumableItem];
  update_item_space: [{ itemId: string; spaceId: string }, ConsumableItem];
  set_item_starred: [{ itemId: string; starred: boolean }, ConsumableItem];
  list_spaces: [{ includeArchived?: boolean | null }, Array<Space>];
  create_space: [{ name: string; spaceTypeId?: string | null }, Space];
  rename_space: [{ spaceId: string; name: string }, Space];
  archive_space: [{ spaceId: string }, Space];
  restore_space: [{ spaceId: string }, Space];
  update_space_type: [{ spaceId: string; spaceTypeId: string }, Space];
  list_space_types: [{ includeArchived?: boolean | null }, Array<SpaceType>];
  create_space_type: [{ name: string }, SpaceType];
  rename_space_type: [{ spaceTypeId: string; name: string }, SpaceType];
  archive_space_type: [{ spaceTypeId: string; replacementSpaceTypeId?: string | null }, SpaceType];
  restore_space_type: [{ spaceTypeId: string }, SpaceType];
  capture_item: [{ body: string; queueId?: string | null; spaceId?: string | null; source: string }, ConsumableItem];
  capture_item_with_assets: [{ body: string; queueId?: string | null; spaceId?: string | null; source: string; assets: Array<CaptureAssetDraft> }, ConsumableItem];
  attach_assets_to_item: [{ itemId: string; assets: Array<CaptureAssetDraft> }, ConsumableItem];
  detach_item_asset: [{ itemId: string; assetId: string }, ConsumableItem];
  get_capture_preferences: [Record<string, never>, CapturePreferences];
  set_capture_preferences: [{ preferences: CapturePreferences }, CapturePreferences];
  prepare_capture_asset_from_paste: [{ bytesBase64: string; mimeType: string; width: number; height: number }, CaptureAssetDraft];
  prepare_capture_asset_from_file: [{ path: string }, CaptureAssetDraft];
  prepare_capture_asset_from_file_bytes: [{ bytesBase64: string; filename: string }, CaptureAssetDraft];
  choose_attachment_paths: [Record<string, never>, Array<string>];
  open_item_asset: [{ relativePath: string }, null];
  resolve_item_asset_path: [{ relativePath: string }, string];
  resolve_item_asset_thumbnail_path: [{ assetId: string }, string];
  show_quick_capture: [Record<string, never>, null];
  hide_quick_capture: [Record<string, never>, null];
  set_quick_capture_expanded: [{ expanded: boolean }, null];
  get_quick_capture_shortcut_status: [Record<string, never>, ShortcutStatus];
  configure_quick_capture_shortcut: [Record<string, never>, ShortcutStatus];
  get_capture_support: [Record<string, never>, CaptureSupport];
  prepare_capture_asset: [{ mode: string }, CaptureAssetDraft];
  sync_begin_browser_auth: [Record<string, never>, SyncStatus];
  sync_complete_browser_auth: [{ authState: string; code: string }, SyncStatus];
  sync_status: [Record<string, never>, SyncStatus];
  sync_enable: [Record<string, never>, SyncStatus];
  sync_run_once: [Record<string, never>, SyncStatus];
  sync_pause: [Record<string, never>, SyncStatus];
  sync_resume: [Record<string, never>, SyncStatus];
  sync_sign_out: [{ confirmedUnsent?: number | null }, SyncStatus];
  submit_feedback: [{ request: FeedbackSubmissionRequest }, FeedbackSubmissionResult];
}

export const commandNames = [
  "get_app_version",
  "check_for_update",
  "install_update",
  "open_update_download",
  "record_renderer_log",
  "choose_backup_export_path",
  "choose_backup_import_path",
  "export_backup",
  "inspect_backup",
  "import_backup",
  "list_items",
  "list_items_page",
  "list_items_page_before",
  "count_items",
  "get_insights",
  "search_items",
  "get_next_item",
  "reorder_items",
  "delete_item",
  "restore_item",
  "update_item_body",
  "update_item_space",
  "set_item_starred",
  "list_spaces",
  "create_space",
  "rename_space",
  "archive_space",
  "restore_space",
  "update_space_type",
  "list_space_types",
  "create_space_type",
  "rename_space_type",
  "archive_space_type",
  "restore_space_type",
  "capture_item",
  "capture_item_with_assets",
  "attach_assets_to_item",
  "detach_item_asset",
  "get_capture_preferences",
  "set_capture_preferences",
  "prepare_capture_asset_from_paste",
  "prepare_capture_asset_from_file",
  "prepare_capture_asset_from_file_bytes",
  "choose_attachment_paths",
  "open_item_asset",
  "resolve_item_asset_path",
  "resolve_item_asset_thumbnail_path",
  "show_quick_capture",
  "hide_quick_capture",
  "set_quick_capture_expanded",
  "get_quick_capture_shortcut_status",
  "configure_quick_capture_shortcut",
  "get_capture_support",
  "prepare_capture_asset",
  "sync_begin_browser_auth",
  "sync_complete_browser_auth",
  "sync_status",
  "sync_enable",
  "sync_run_once",
  "sync_pause",
  "sync_resume",
  "sync_sign_out",
  "submit_feedback",
] as const;
