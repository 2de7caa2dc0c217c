import { beforeEach, describe, expect, it, vi } from "vitest";
import { callsOf, flushPromises, installFakeHost, type FakeHost } from "../../test/fakeHost";
import { windowApi } from "../app/windowApi";
import { api } from "./api";
import { commandNames } from "./commands";
import { errorText } from "./errors";
import {
  ATTACHMENT_SIZE_LIMIT_TEXT,
  CAPTURE_ATTACHMENTS_MAX_COUNT_TEXT,
  ITEM_BODY_MAX_BYTES_TEXT,
} from "./limits.generated";
import { clearRendererDiagnostics, logRenderer, recentRendererDiagnostics } from "./rendererLog";

const asset = { id: "asset_1", relativePath: "assets/items/a/b.png" } as ItemAsset;
const draft = { mode: "file", kind: "file", bytesBase64: "aGk=" } as CaptureAssetDraft;
const prefs: CapturePreferences = { defaultMode: "area", lastSpaceId: "space_general", pinnedSpaceIds: [] };
const feedback = { category: "idea" } as FeedbackSubmissionRequest;

const table: Array<[string, () => Promise<unknown>, Record<string, unknown>]> = [
  [
    "capture_item",
    () => api.captureItem("b", null, "s", "desktop_hotkey"),
    { body: "b", queueId: null, spaceId: "s", source: "desktop_hotkey" },
  ],
  [
    "capture_item_with_assets",
    () => api.captureItemWithAssets("b", "inbox", "s", "src", [draft]),
    { body: "b", queueId: "inbox", spaceId: "s", source: "src", assets: [draft] },
  ],
  ["prepare_capture_asset", () => api.prepareCaptureAsset("screen"), { mode: "screen" }],
  [
    "prepare_capture_asset_from_paste",
    () => api.prepareCaptureAssetFromPaste("QUJD", "image/png", 2, 3),
    { bytesBase64: "QUJD", mimeType: "image/png", width: 2, height: 3 },
  ],
  ["prepare_capture_asset_from_file", () => api.prepareCaptureAssetFromFile("/x/y"), { path: "/x/y" }],
  [
    "prepare_capture_asset_from_file_bytes",
    () => api.prepareCaptureAssetFromFileBytes("QQ==", "a.txt"),
    { bytesBase64: "QQ==", filename: "a.txt" },
  ],
  ["choose_attachment_paths", () => api.chooseCaptureFiles(), {}],
  ["attach_assets_to_item", () => api.attachAssetsToItem("i", [draft]), { itemId: "i", assets: [draft] }],
  ["detach_item_asset", () => api.detachItemAsset("i", "a"), { itemId: "i", assetId: "a" }],
  ["get_capture_preferences", () => api.getCapturePreferences(), {}],
  ["set_capture_preferences", () => api.setCapturePreferences(prefs), { preferences: prefs }],
  ["resolve_item_asset_path", () => api.itemAssetUrl(asset), { relativePath: asset.relativePath }],
  ["resolve_item_asset_thumbnail_path", () => api.itemAssetThumbnailUrl(asset), { assetId: "asset_1" }],
  ["open_item_asset", () => api.openItemAsset(asset), { relativePath: asset.relativePath }],
  ["list_items", () => api.listItems("starred", null), { view: "starred", spaceId: null }],
  [
    "list_items_page",
    () => api.listItemsPage({ view: "trash", spaceId: null, spaceTypeId: "t", limit: 200, after: "x|k" }),
    { view: "trash", spaceId: null, spaceTypeId: "t", limit: 200, after: "x|k" },
  ],
  [
    "list_items_page_before",
    () => api.listItemsPageBefore({ view: "starred", spaceId: "s", spaceTypeId: null, limit: 9, before: "x|k" }),
    { view: "starred", spaceId: "s", spaceTypeId: null, limit: 9, before: "x|k" },
  ],
  ["count_items", () => api.countItems("s", null), { spaceId: "s", spaceTypeId: null }],
  ["get_insights", () => api.getInsights(5), { now: 5 }],
  [
    "search_items",
    () => api.searchItems({ query: "q", spaceId: null, spaceTypeId: "t", limit: 50 }),
    { query: "q", spaceId: null, spaceTypeId: "t", limit: 50 },
  ],
  [
    "get_next_item",
    () => api.getNextItem("questions", "i", null),
    { queueId: "questions", afterItemId: "i", spaceId: null },
  ],
  [
    "reorder_items",
    () => api.reorderItems("inbox", "s", ["b", "a"]),
    { queueId: "inbox", spaceId: "s", itemIds: ["b", "a"] },
  ],
  ["delete_item", () => api.deleteItem("i"), { itemId: "i" }],
  ["restore_item", () => api.restoreItem("i"), { itemId: "i" }],
  ["update_item_body", () => api.updateItemBody("i", "new"), { itemId: "i", body: "new" }],
  ["update_item_space", () => api.updateItemSpace("i", "s"), { itemId: "i", spaceId: "s" }],
  ["set_item_starred", () => api.setItemStarred("i", true), { itemId: "i", starred: true }],
  ["list_spaces", () => api.listSpaces(), { includeArchived: false }],
  ["create_space", () => api.createSpace("Alpha", "t"), { name: "Alpha", spaceTypeId: "t" }],
  ["rename_space", () => api.renameSpace("s", "Beta"), { spaceId: "s", name: "Beta" }],
  ["update_space_type", () => api.updateSpaceType("s", "t"), { spaceId: "s", spaceTypeId: "t" }],
  ["archive_space", () => api.archiveSpace("s"), { spaceId: "s" }],
  ["restore_space", () => api.restoreSpace("s"), { spaceId: "s" }],
  ["list_space_types", () => api.listSpaceTypes(true), { includeArchived: true }],
  ["create_space_type", () => api.createSpaceType("Work"), { name: "Work" }],
  ["rename_space_type", () => api.renameSpaceType("t", "Home"), { spaceTypeId: "t", name: "Home" }],
  ["archive_space_type", () => api.archiveSpaceType("t", null), { spaceTypeId: "t", replacementSpaceTypeId: null }],
  ["restore_space_type", () => api.restoreSpaceType("t"), { spaceTypeId: "t" }],
  ["choose_backup_export_path", () => api.chooseBackupExportPath(), {}],
  ["choose_backup_import_path", () => api.chooseBackupImportPath(), {}],
  ["export_backup", () => api.exportBackup("/o.zip"), { outputPath: "/o.zip" }],
  ["inspect_backup", () => api.inspectBackup("/i.zip"), { inputPath: "/i.zip" }],
  ["import_backup", () => api.importBackup("/i.zip", true), { inputPath: "/i.zip", confirmReplace: true }],
  ["sync_status", () => api.syncStatus(), {}],
  ["sync_begin_browser_auth", () => api.syncBeginBrowserAuth(), {}],
  ["sync_complete_browser_auth", () => api.syncCompleteBrowserAuth("st", "cd"), { authState: "st", code: "cd" }],
  ["sync_sign_out", () => api.syncSignOut(2), { confirmedUnsent: 2 }],
  ["sync_enable", () => api.syncEnable(), {}],
  ["sync_run_once", () => api.syncRunOnce(), {}],
  ["sync_pause", () => api.syncPause(), {}],
  ["sync_resume", () => api.syncResume(), {}],
  ["get_quick_capture_shortcut_status", () => api.getQuickCaptureShortcutStatus(), {}],
  ["get_capture_support", () => api.getCaptureSupport(), {}],
  ["configure_quick_capture_shortcut", () => api.configureQuickCaptureShortcut(), {}],
  ["get_app_version", () => api.getAppVersion(), {}],
  ["check_for_update", () => api.checkForUpdate(), {}],
  ["install_update", () => api.installUpdate(), {}],
  [
    "open_update_download",
    () => api.openUpdateDownload("1.2.3", "https://x/y"),
    { version: "1.2.3", url: "https://x/y" },
  ],
  ["submit_feedback", () => api.submitFeedback(feedback), { request: feedback }],
  ["show_quick_capture", () => windowApi.showQuickCapture(), {}],
  ["hide_quick_capture", () => windowApi.hideQuickCapture(), {}],
  ["set_quick_capture_expanded", () => windowApi.setQuickCaptureExpanded(true), { expanded: true }],
  ["record_renderer_log", () => logRenderer("warn", "m", { a: 1 }), { level: "warn", message: "m", context: "a=1" }],
];

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost();
  clearRendererDiagnostics();
});

describe("api facade", () => {
  it("covers every command exactly once", () => {
    expect(table.map(([cmd]) => cmd).sort()).toEqual([...commandNames].sort());
    expect(new Set(table.map(([cmd]) => cmd)).size).toBe(table.length);
  });

  it.each(table)("%s receives its argument object", async (cmd, call, args) => {
    host.answer = (name) => (name.startsWith("resolve_item_asset") ? "/data/file.png" : null);
    await call();
    expect(host.calls).toEqual([{ cmd, args }]);
  });

  it("leaves out keys that are undefined", async () => {
    await api.createSpace("Alpha");
    await api.archiveSpaceType("t");
    expect(host.calls.map((call) => call.args)).toEqual([{ name: "Alpha" }, { spaceTypeId: "t" }]);
  });

  it("turns resolved asset paths into asset addresses", async () => {
    host.answer = () => "/home/me/.local/share/quenvale/assets/items/a b.png";
    await expect(api.itemAssetUrl(asset)).resolves.toBe(
      "asset://localhost/%2Fhome%2Fme%2F.local%2Fshare%2Fquenvale%2Fassets%2Fitems%2Fa%20b.png",
    );
  });

  it("treats a cancelled file picker as no paths", async () => {
    host.answer = () => null;
    await expect(api.chooseCaptureFiles()).resolves.toEqual([]);
  });
});

describe("captures the host would refuse", () => {
  const over = { ...draft, bytesBase64: "A".repeat(34_952_540) };
  const many = Array<CaptureAssetDraft>(21).fill(draft);
  const longBody = "a".repeat(1_048_577);
  const cases: Array<[string, () => Promise<unknown>, string]> = [
    [
      "capture with an oversized attachment",
      () => api.captureItemWithAssets("b", null, "s", "src", [over]),
      ATTACHMENT_SIZE_LIMIT_TEXT,
    ],
    [
      "capture with too many",
      () => api.captureItemWithAssets("b", null, "s", "src", many),
      CAPTURE_ATTACHMENTS_MAX_COUNT_TEXT,
    ],
    [
      "capture with a long body",
      () => api.captureItemWithAssets(longBody, null, "s", "src", [draft]),
      ITEM_BODY_MAX_BYTES_TEXT,
    ],
    ["text capture with a long body", () => api.captureItem(longBody, null, "s", "src"), ITEM_BODY_MAX_BYTES_TEXT],
    ["attach of an oversized one", () => api.attachAssetsToItem("i", [draft, over]), ATTACHMENT_SIZE_LIMIT_TEXT],
    ["attach of too many", () => api.attachAssetsToItem("i", many), CAPTURE_ATTACHMENTS_MAX_COUNT_TEXT],
  ];
  it.each(cases)("%s are refused with the host's text and never sent", async (_name, call, text) => {
    await expect(call()).rejects.toBe(text);
    await flushPromises();
    expect(host.calls.map((sent) => sent.cmd)).toEqual(["record_renderer_log"]);
  });
});

describe("rejections", () => {
  it("reach the caller as the plain error text and are logged under the operation", async () => {
    host.answer = (cmd) => {
      if (cmd === "record_renderer_log") return null;
      throw "space not found";
    };
    const failure = await api.listItems("inbox", "space_x").catch((error: unknown) => error);
    expect(failure).toBe("space not found");
    expect(errorText(failure, "Could not load captures")).toBe("space not found");
    await flushPromises();
    expect(callsOf(host, "record_renderer_log")).toEqual([
      {
        level: "error",
        message: "Quenvale host command failed: listItems",
        context: "operation=listItems error=space not found",
      },
    ]);
  });

  it("log asset address failures under the resolve operation names", async () => {
    host.answer = (cmd) => {
      if (cmd === "record_renderer_log") return null;
      throw "item asset path is not registered";
    };
    await expect(api.itemAssetUrl(asset)).rejects.toBe("item asset path is not registered");
    await expect(api.itemAssetThumbnailUrl(asset)).rejects.toBe("item asset path is not registered");
    expect(recentRendererDiagnostics().map((entry) => entry.message)).toEqual([
      "Quenvale host command failed: resolveItemAssetPath",
      "Quenvale host command failed: resolveItemAssetThumbnailPath",
    ]);
  });

  it("use the caller's fallback only for rejections without text", () => {
    expect(errorText(new Error("boom"), "fallback")).toBe("boom");
    expect(errorText({ code: 1 }, "fallback")).toBe("fallback");
    expect(errorText(undefined, "fallback")).toBe("fallback");
    expect(errorText("", "fallback")).toBe("fallback");
    expect(errorText(new Error("  "), "fallback")).toBe("fallback");
  });

  it("outside the desktop host reject every command and log it", async () => {
    delete window.__QUENVALE_HOST__;
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await expect(api.getAppVersion()).rejects.toThrow("Quenvale desktop host is not available");
    await flushPromises();
    expect(recentRendererDiagnostics()[0]?.message).toBe("Quenvale host command failed: getAppVersion");
    expect(error).toHaveBeenCalledWith("Quenvale renderer logging failed", "Quenvale desktop host is not available");
    error.mockRestore();
  });
});

describe("clipboard image draft", () => {
  it.each([
    ["a text naming an empty clipboard, in any case", () => Promise.reject("Clipboard Is Empty")],
    ["an error naming content not available", () => Promise.reject(new Error("content not available"))],
    ["a zero-width image", () => Promise.resolve({ width: 0, height: 4, rgbaBase64: "AAAA" })],
    ["an image without pixel bytes", () => Promise.resolve({ width: 1, height: 1, rgbaBase64: "" })],
  ])("yields null for %s", async (_case, read) => {
    host.clipboard = read;
    await expect(api.prepareCaptureAssetFromClipboardImage()).resolves.toBeNull();
    expect(host.calls).toEqual([]);
  });

  it("rejects other read failures without logging them", async () => {
    host.clipboard = () => Promise.reject("clipboard read failed");
    await expect(api.prepareCaptureAssetFromClipboardImage()).rejects.toBe("clipboard read failed");
    expect(recentRendererDiagnostics()).toEqual([]);
  });

  it("encodes the pixels as PNG and prepares a paste draft", async () => {
    host.clipboard = () => Promise.resolve({ width: 1, height: 1, rgbaBase64: btoa("\x10\x20\x30\xff") });
    const context = {
      createImageData: (width: number, height: number) => ({ data: new Uint8ClampedArray(width * height * 4) }),
      putImageData: vi.fn(),
    };
    const getContext = vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(context as never);
    const toDataURL = vi.spyOn(HTMLCanvasElement.prototype, "toDataURL").mockReturnValue("data:image/png;base64,UE5H");
    host.answer = () => draft;
    await expect(api.prepareCaptureAssetFromClipboardImage()).resolves.toBe(draft);
    expect(Array.from(context.putImageData.mock.calls[0][0].data)).toEqual([16, 32, 48, 255]);
    expect(callsOf(host, "prepare_capture_asset_from_paste")).toEqual([
      { bytesBase64: "UE5H", mimeType: "image/png", width: 1, height: 1 },
    ]);
    getContext.mockRestore();
    toDataURL.mockRestore();
  });

  it("fails when no canvas context is available", async () => {
    host.clipboard = () => Promise.resolve({ width: 1, height: 1, rgbaBase64: btoa("\x00\x00\x00\x00") });
    const getContext = vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockReturnValue(null);
    await expect(api.prepareCaptureAssetFromClipboardImage()).rejects.toThrow("Canvas image encoding is unavailable");
    getContext.mockRestore();
  });
});
