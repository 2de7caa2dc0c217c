import { hostConvertFileSrc } from "../host";
import { encodeRgbaAsPngBase64, readClipboardImageRgba } from "./clipboardImage";
import { attachmentsRefusal, bodyRefusal, captureRefusal } from "./captureLimits";
import { commandBindings as c, type ItemView } from "./commands";
import { withStagedDrafts } from "./draftStaging";
import { runCommand } from "./runCommand";

export interface SearchItemsRequest {
  query: string;
  spaceId: string | null;
  spaceTypeId: string | null;
  limit: number;
}

// `after` is the `next` cursor of the page before, null for the first page.
export interface ListItemsPageRequest {
  view: ItemView;
  spaceId: string | null;
  spaceTypeId: string | null;
  limit: number;
  after: string | null;
}

// `before` is the `next` cursor of a backward page (its first row), null for
// the view's last page; the rows come in the view's order.
export interface ListItemsPageBeforeRequest {
  view: ItemView;
  spaceId: string | null;
  spaceTypeId: string | null;
  limit: number;
  before: string | null;
}

// A call the host would refuse is refused here with the host's text, before
// its arguments are sent.
function unlessRefused<T>(refusal: string | null, call: () => Promise<T>): Promise<T> {
  return refusal === null ? call() : Promise.reject(refusal);
}

// The operations the pages call. Each packs its parameters into the command's
// argument object and runs through runCommand, which logs a rejection.
export const api = {
  captureItem: (body: string, queueId: QueueId | null, spaceId: string, source: string) =>
    runCommand("captureItem", () =>
      unlessRefused(bodyRefusal(body), () => c.capture_item({ body, queueId, spaceId, source })),
    ),
  captureItemWithAssets: (
    body: string,
    queueId: QueueId | null,
    spaceId: string,
    source: string,
    assets: CaptureAssetDraft[],
  ) =>
    runCommand("captureItemWithAssets", () =>
      unlessRefused(captureRefusal(body, assets), () =>
        withStagedDrafts(assets, (staged) =>
          c.capture_item_with_assets({ body, queueId, spaceId, source, assets: staged }),
        ),
      ),
    ),
  prepareCaptureAsset: (mode: CaptureMode) =>
    runCommand("prepareCaptureAsset", () => c.prepare_capture_asset({ mode })),
  prepareCaptureAssetFromPaste: (bytesBase64: string, mimeType: string, width: number, height: number) =>
    runCommand("prepareCaptureAssetFromPaste", () =>
      c.prepare_capture_asset_from_paste({ bytesBase64, mimeType, width, height }),
    ),
  prepareCaptureAssetFromFile: (path: string) =>
    runCommand("prepareCaptureAssetFromFile", () => c.prepare_capture_asset_from_file({ path })),
  prepareCaptureAssetFromFileBytes: (bytesBase64: string, filename: string) =>
    runCommand("prepareCaptureAssetFromFileBytes", () =>
      c.prepare_capture_asset_from_file_bytes({ bytesBase64, filename }),
    ),
  // Null when the clipboard holds no image; the read and encoding are not
  // commands, so only the final prepare call is logged on failure.
  prepareCaptureAssetFromClipboardImage: async (): Promise<CaptureAssetDraft | null> => {
    const image = await readClipboardImageRgba();
    if (!image) return null;
    const bytesBase64 = encodeRgbaAsPngBase64(image.rgba, image.width, image.height);
    return api.prepareCaptureAssetFromPaste(bytesBase64, "image/png", image.width, image.height);
  },
  chooseCaptureFiles: async (): Promise<string[]> =>
    (await runCommand("chooseCaptureFiles", () => c.choose_attachment_paths({}))) ?? [],
  attachAssetsToItem: (itemId: string, assets: CaptureAssetDraft[]) =>
    runCommand("attachAssetsToItem", () =>
      unlessRefused(attachmentsRefusal(assets), () =>
        withStagedDrafts(assets, (staged) => c.attach_assets_to_item({ itemId, assets: staged })),
      ),
    ),
  detachItemAsset: (itemId: string, assetId: string) =>
    runCommand("detachItemAsset", () => c.detach_item_asset({ itemId, assetId })),
  getCapturePreferences: () => runCommand("getCapturePreferences", () => c.get_capture_preferences({})),
  setCapturePreferences: (preferences: CapturePreferences) =>
    runCommand("setCapturePreferences", () => c.set_capture_preferences({ preferences })),
  itemAssetUrl: async (asset: ItemAsset): Promise<string> => {
    const path = await runCommand("resolveItemAssetPath", () =>
      c.resolve_item_asset_path({ relativePath: asset.relativePath }),
    );
    return hostConvertFileSrc(path);
  },
  itemAssetThumbnailUrl: async (asset: ItemAsset): Promise<string> => {
    const path = await runCommand("resolveItemAssetThumbnailPath", () =>
      c.resolve_item_asset_thumbnail_path({ assetId: asset.id }),
    );
    return hostConvertFileSrc(path);
  },
  openItemAsset: (asset: ItemAsset) =>
    runCommand("openItemAsset", () => c.open_item_asset({ relativePath: asset.relativePath })),
  listItems: (view: ItemView, spaceId: string | null) => runCommand("listItems", () => c.list_items({ view, spaceId })),
  listItemsPage: ({ view, spaceId, spaceTypeId, limit, after }: ListItemsPageRequest) =>
    runCommand("listItemsPage", () => c.list_items_page({ view, spaceId, spaceTypeId, limit, after })),
  listItemsPageBefore: ({ view, spaceId, spaceTypeId, limit, before }: ListItemsPageBeforeRequest) =>
    runCommand("listItemsPageBefore", () => c.list_items_page_before({ view, spaceId, spaceTypeId, limit, before })),
  countItems: (spaceId: string | null, spaceTypeId: string | null) =>
    runCommand("countItems", () => c.count_items({ spaceId, spaceTypeId })),
  getInsights: (now: number) => runCommand("getInsights", () => c.get_insights({ now })),
  searchItems: ({ query, spaceId, spaceTypeId, limit }: SearchItemsRequest) =>
    runCommand("searchItems", () => c.search_items({ query, spaceId, spaceTypeId, limit })),
  getNextItem: (queueId: QueueId, afterItemId: string | null, spaceId: string | null) =>
    runCommand("getNextItem", () => c.get_next_item({ queueId, afterItemId, spaceId })),
  reorderItems: (queueId: QueueId, spaceId: string | null, itemIds: string[]) =>
    runCommand("reorderItems", () => c.reorder_items({ queueId, spaceId, itemIds })),
  deleteItem: (itemId: string) => runCommand("deleteItem", () => c.delete_item({ itemId })),
  restoreItem: (itemId: string) => runCommand("restoreItem", () => c.restore_item({ itemId })),
  updateItemBody: (itemId: string, body: string) =>
    runCommand("updateItemBody", () => c.update_item_body({ itemId, body })),
  updateItemSpace: (itemId: string, spaceId: string) =>
    runCommand("updateItemSpace", () => c.update_item_space({ itemId, spaceId })),
  setItemStarred: (itemId: string, starred: boolean) =>
    runCommand("setItemStarred", () => c.set_item_starred({ itemId, starred })),
  listSpaces: (includeArchived = false) => runCommand("listSpaces", () => c.list_spaces({ includeArchived })),
  createSpace: (name: string, spaceTypeId?: string) =>
    runCommand("createSpace", () => c.create_space({ name, spaceTypeId })),
  renameSpace: (spaceId: string, name: string) => runCommand("renameSpace", () => c.rename_space({ spaceId, name })),
  updateSpaceType: (spaceId: string, spaceTypeId: string) =>
    runCommand("updateSpaceType", () => c.update_space_type({ spaceId, spaceTypeId })),
  archiveSpace: (spaceId: string) => runCommand("archiveSpace", () => c.archive_space({ spaceId })),
  restoreSpace: (spaceId: string) => runCommand("restoreSpace", () => c.restore_space({ spaceId })),
  listSpaceTypes: (includeArchived = false) =>
    runCommand("listSpaceTypes", () => c.list_space_types({ includeArchived })),
  createSpaceType: (name: string) => runCommand("createSpaceType", () => c.create_space_type({ name })),
  renameSpaceType: (spaceTypeId: string, name: string) =>
    runCommand("renameSpaceType", () => c.rename_space_type({ spaceTypeId, name })),
  archiveSpaceType: (spaceTypeId: string, replacementSpaceTypeId?: string | null) =>
    runCommand("archiveSpaceType", () => c.archive_space_type({ spaceTypeId, replacementSpaceTypeId })),
  restoreSpaceType: (spaceTypeId: string) =>
    runCommand("restoreSpaceType", () => c.restore_space_type({ spaceTypeId })),
  chooseBackupExportPath: () => runCommand("chooseBackupExportPath", () => c.choose_backup_export_path({})),
  chooseBackupImportPath: () => runCommand("chooseBackupImportPath", () => c.choose_backup_import_path({})),
  exportBackup: (outputPath: string) => runCommand("exportBackup", () => c.export_backup({ outputPath })),
  inspectBackup: (inputPath: string) => runCommand("inspectBackup", () => c.inspect_backup({ inputPath })),
  importBackup: (inputPath: string, confirmReplace: boolean) =>
    runCommand("importBackup", () => c.import_backup({ inputPath, confirmReplace })),
  syncStatus: () => runCommand("syncStatus", () => c.sync_status({})),
  syncBeginBrowserAuth: () => runCommand("syncBeginBrowserAuth", () => c.sync_begin_browser_auth({})),
  syncCompleteBrowserAuth: (authState: string, code: string) =>
    runCommand("syncCompleteBrowserAuth", () => c.sync_complete_browser_auth({ authState, code })),
  // `confirmedUnsent`: the unsent changes the user agreed to leave on this device.
  syncSignOut: (confirmedUnsent: number) => runCommand("syncSignOut", () => c.sync_sign_out({ confirmedUnsent })),
  syncEnable: () => runCommand("syncEnable", () => c.sync_enable({})),
  syncRunOnce: () => runCommand("syncRunOnce", () => c.sync_run_once({})),
  syncPause: () => runCommand("syncPause", () => c.sync_pause({})),
  syncResume: () => runCommand("syncResume", () => c.sync_resume({})),
  getQuickCaptureShortcutStatus: () =>
    runCommand("getQuickCaptureShortcutStatus", () => c.get_quick_capture_shortcut_status({})),
  configureQuickCaptureShortcut: () =>
    runCommand("configureQuickCaptureShortcut", () => c.configure_quick_capture_shortcut({})),
  getCaptureSupport: () => runCommand("getCaptureSupport", () => c.get_capture_support({})),
  getAppVersion: () => runCommand("getAppVersion", () => c.get_app_version({})),
  checkForUpdate: () => runCommand("checkForUpdate", () => c.check_for_update({})),
  installUpdate: () => runCommand("installUpdate", () => c.install_update({})),
  openUpdateDownload: (version: string, url: string) =>
    runCommand("openUpdateDownload", () => c.open_update_download({ version, url })),
  submitFeedback: (request: FeedbackSubmissionRequest) =>
    runCommand("submitFeedback", () => c.submit_feedback({ request })),
};

export type Api = typeof api;
