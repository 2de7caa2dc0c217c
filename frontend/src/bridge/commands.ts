import { hostInvoke } from "../host";

export type ItemView = "inbox" | "questions" | "starred" | "trash";
export type RendererLogLevel = "debug" | "info" | "warn" | "error";

// The store refuses a longer search query; the search field stops there too.
export const SEARCH_QUERY_MAX_LENGTH = 500;

type NoArgs = Record<string, never>;

// One page of a list view: `next` is the cursor of the following page (null
// on the last), `total` the number of items in the whole view.
export interface ItemPageAnswer {
  items: ConsumableItem[];
  total: number;
  next: string | null;
}

// How many items each list view holds under one filter.
export interface ViewCountsAnswer {
  inbox: number;
  questions: number;
  starred: number;
  trash: number;
}

// The Insights aggregate: items counted per UTC creation day, Space, queue
// and state (`day` null when the creation time is unreadable), and over the
// open items of the last 30 days and of all time their health, repeated
// keywords and newest captures.
export interface InsightsGroup {
  day: string | null;
  spaceId: string;
  spaceName: string;
  queueId: QueueId;
  deleted: boolean;
  count: number;
  earliestCreatedAt: string;
}

export interface InsightsSignals {
  health: {
    freshActive: number;
    agingActive: number;
    staleActive: number;
    oldQuestions: number;
    oldestActiveAgeDays: number | null;
  };
  keywordChips: Array<{ term: string; count: number }>;
  sampleCaptures: Array<Pick<ConsumableItem, "id" | "body" | "createdAt" | "queueId" | "spaceName">>;
}

export interface InsightsSummaryAnswer {
  groups: InsightsGroup[];
  recent: InsightsSignals;
  all: InsightsSignals;
}

// Argument object and answer of every native command, keyed by command name.
export interface CommandSignatures {
  capture_item: [{ body: string; queueId: QueueId | null; spaceId: string; source: string }, ConsumableItem];
  capture_item_with_assets: [
    { body: string; queueId: QueueId | null; spaceId: string; source: string; assets: CaptureAssetDraft[] },
    ConsumableItem,
  ];
  prepare_capture_asset: [{ mode: CaptureMode }, CaptureAssetDraft];
  prepare_capture_asset_from_paste: [
    { bytesBase64: string; mimeType: string; width: number; height: number },
    CaptureAssetDraft,
  ];
  prepare_capture_asset_from_file: [{ path: string }, CaptureAssetDraft];
  prepare_capture_asset_from_file_bytes: [{ bytesBase64: string; filename: string }, CaptureAssetDraft];
  choose_attachment_paths: [NoArgs, string[] | null];
  attach_assets_to_item: [{ itemId: string; assets: CaptureAssetDraft[] }, ConsumableItem];
  detach_item_asset: [{ itemId: string; assetId: string }, ConsumableItem];
  get_capture_preferences: [NoArgs, CapturePreferences];
  set_capture_preferences: [{ preferences: CapturePreferences }, CapturePreferences];
  resolve_item_asset_path: [{ relativePath: string }, string];
  resolve_item_asset_thumbnail_path: [{ assetId: string }, string];
  open_item_asset: [{ relativePath: string }, null];
  list_items: [{ view: ItemView; spaceId: string | null }, ConsumableItem[]];
  list_items_page: [
    { view: ItemView; spaceId: string | null; spaceTypeId: string | null; limit: number; after: string | null },
    ItemPageAnswer,
  ];
  count_items: [{ spaceId: string | null; spaceTypeId: string | null }, ViewCountsAnswer];
  get_insights: [{ now: number }, InsightsSummaryAnswer];
  search_items: [
    { query: string; spaceId: string | null; spaceTypeId: string | null; limit: number },
    SearchItemsAnswer,
  ];
  get_next_item: [{ queueId: QueueId; afterItemId: string | null; spaceId: string | null }, ConsumableItem | null];
  reorder_items: [{ queueId: QueueId; spaceId: string | null; itemIds: string[] }, ConsumableItem[]];
  delete_item: [{ itemId: string }, ConsumableItem];
  restore_item: [{ itemId: string }, ConsumableItem];
  update_item_body: [{ itemId: string; body: string }, ConsumableItem];
  update_item_space: [{ itemId: string; spaceId: string }, ConsumableItem];
  set_item_starred: [{ itemId: string; starred: boolean }, ConsumableItem];
  list_spaces: [{ includeArchived: boolean }, Space[]];
  create_space: [{ name: string; spaceTypeId?: string }, Space];
  rename_space: [{ spaceId: string; name: string }, Space];
  update_space_type: [{ spaceId: string; spaceTypeId: string }, Space];
  archive_space: [{ spaceId: string }, Space];
  restore_space: [{ spaceId: string }, Space];
  list_space_types: [{ includeArchived: boolean }, SpaceType[]];
  create_space_type: [{ name: string }, SpaceType];
  rename_space_type: [{ spaceTypeId: string; name: string }, SpaceType];
  archive_space_type: [{ spaceTypeId: string; replacementSpaceTypeId?: string | null }, SpaceType];
  restore_space_type: [{ spaceTypeId: string }, SpaceType];
  choose_backup_export_path: [NoArgs, string | null];
  choose_backup_import_path: [NoArgs, string | null];
  export_backup: [{ outputPath: string }, BackupExportResult];
  inspect_backup: [{ inputPath: string }, BackupArchiveSummary];
  import_backup: [{ inputPath: string; confirmReplace: boolean }, BackupImportResult];
  sync_status: [NoArgs, SyncStatus];
  sync_begin_browser_auth: [NoArgs, SyncStatus];
  sync_complete_browser_auth: [{ authState: string; code: string }, SyncStatus];
  sync_sign_out: [NoArgs, SyncStatus];
  sync_enable: [NoArgs, SyncStatus];
  sync_run_once: [NoArgs, SyncStatus];
  sync_pause: [NoArgs, SyncStatus];
  sync_resume: [NoArgs, SyncStatus];
  get_quick_capture_shortcut_status: [NoArgs, ShortcutStatus];
  configure_quick_capture_shortcut: [NoArgs, ShortcutStatus];
  get_app_version: [NoArgs, AppVersionInfo];
  check_for_update: [NoArgs, AppUpdateCheckResult];
  install_update: [NoArgs, null];
  open_update_download: [{ version: string; url: string }, null];
  submit_feedback: [{ request: FeedbackSubmissionRequest }, FeedbackSubmissionResult];
  show_quick_capture: [NoArgs, null];
  hide_quick_capture: [NoArgs, null];
  set_quick_capture_expanded: [{ expanded: boolean }, null];
  record_renderer_log: [{ level: RendererLogLevel; message: string; context?: string }, null];
}

export type CommandName = keyof CommandSignatures;
export type CommandArgs<C extends CommandName> = CommandSignatures[C][0];
export type CommandResult<C extends CommandName> = CommandSignatures[C][1];

export type CommandBindings = {
  [C in CommandName]: (args: CommandArgs<C>) => Promise<CommandResult<C>>;
};

export const commandNames: readonly CommandName[] = [
  "capture_item",
  "capture_item_with_assets",
  "prepare_capture_asset",
  "prepare_capture_asset_from_paste",
  "prepare_capture_asset_from_file",
  "prepare_capture_asset_from_file_bytes",
  "choose_attachment_paths",
  "attach_assets_to_item",
  "detach_item_asset",
  "get_capture_preferences",
  "set_capture_preferences",
  "resolve_item_asset_path",
  "resolve_item_asset_thumbnail_path",
  "open_item_asset",
  "list_items",
  "list_items_page",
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
  "update_space_type",
  "archive_space",
  "restore_space",
  "list_space_types",
  "create_space_type",
  "rename_space_type",
  "archive_space_type",
  "restore_space_type",
  "choose_backup_export_path",
  "choose_backup_import_path",
  "export_backup",
  "inspect_backup",
  "import_backup",
  "sync_status",
  "sync_begin_browser_auth",
  "sync_complete_browser_auth",
  "sync_sign_out",
  "sync_enable",
  "sync_run_once",
  "sync_pause",
  "sync_resume",
  "get_quick_capture_shortcut_status",
  "configure_quick_capture_shortcut",
  "get_app_version",
  "check_for_update",
  "install_update",
  "open_update_download",
  "submit_feedback",
  "show_quick_capture",
  "hide_quick_capture",
  "set_quick_capture_expanded",
  "record_renderer_log",
];

// Keys left undefined are not sent: the native side reads them as absent.
function definedEntries(args: object): Record<string, unknown> {
  const sent: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) sent[key] = value;
  }
  return sent;
}

function bind<C extends CommandName>(name: C) {
  return (args: CommandArgs<C>) => hostInvoke(name, definedEntries(args ?? {})) as Promise<CommandResult<C>>;
}

export const commandBindings: CommandBindings = Object.freeze(
  Object.fromEntries(commandNames.map((name) => [name, bind(name)])) as unknown as CommandBindings,
);
