// The item commands of the stand-in host: the views and their pages, counts,
// search, order, edits, captures and attachments.
import {
  ATTACHMENT_SIZE_LIMIT,
  ATTACHMENT_SIZE_LIMIT_TEXT,
  CAPTURE_ATTACHMENTS_MAX_BYTES,
  CAPTURE_ATTACHMENTS_MAX_BYTES_TEXT,
  CAPTURE_ATTACHMENTS_MAX_COUNT,
  ITEM_BODY_MAX_BYTES,
  ITEM_BODY_MAX_BYTES_TEXT,
  LIST_CURSOR_MAX_LENGTH,
  LIST_PAGE_MAX_LIMIT,
  SEARCH_DEFAULT_LIMIT,
  SEARCH_MAX_LIMIT,
  SEARCH_QUERY_MAX_LENGTH,
} from "../../src/bridge/limits.generated";
import { summarizeInsightItems } from "../../test/insightsSummary";
import { refusal } from "./refusals";
import { tinyPngBase64 } from "./seed";
import type { FakeState, HostSide } from "./state";

export function itemCommands(state: FakeState, host: HostSide) {
  const {
    stamp,
    nextId,
    byText,
    spaces,
    findSpace,
    activeSpace,
    findType,
    utf8Length,
    items,
    changed,
    byId,
    find,
    bySortKey,
    newestFirst,
    viewTime,
    queueOf,
    listTexts,
  } = state;
  const list = (view: unknown, spaceId: unknown) => {
    if (spaceId) findSpace(spaceId);
    const inSpace = items.filter((item) => !spaceId || item.spaceId === spaceId);
    switch (view) {
      case "inbox":
      case "questions":
        return inSpace.filter((item) => item.status !== "deleted" && item.queueId === view).sort(bySortKey);
      case "starred":
        return inSpace
          .filter((item) => item.status !== "deleted" && item.starredAt)
          .sort(newestFirst((item) => viewTime("starred", item)));
      case "trash":
        return inSpace.filter((item) => item.status === "deleted").sort(newestFirst((item) => viewTime("trash", item)));
      default:
        throw refusal("unknown_view", String(view));
    }
  };
  // A Space filter wins over a Space Type filter, which keeps the type's active Spaces.
  const scoped = (view: unknown, spaceId: unknown, spaceTypeId: unknown) => {
    if (spaceId) findSpace(spaceId);
    else if (spaceTypeId) findType(spaceTypeId);
    const all = list(view, spaceId);
    if (spaceId || !spaceTypeId) return all;
    const ids = new Set(
      spaces.filter((space) => space.status === "active" && space.spaceTypeId === spaceTypeId).map((space) => space.id),
    );
    return all.filter((item) => ids.has(item.spaceId));
  };
  // A cursor is "<time>|<sort key>" of a row; only Starred and Trash rows have a time.
  const cursorOf = (view: unknown, given: unknown): [string, string] | null => {
    if (given === null || given === undefined) return null;
    const text = String(given);
    const bar = text.indexOf("|");
    const timed = view === "starred" || view === "trash";
    if (
      text.length > LIST_CURSOR_MAX_LENGTH ||
      bar < 0 ||
      bar + 1 === text.length ||
      (bar !== 0 && !timed) ||
      (bar === 0 && view === "starred")
    )
      throw refusal("list_cursor");
    return [text.slice(0, bar), text.slice(bar + 1)];
  };
  const rowCursor = (view: unknown, item: ConsumableItem) => `${viewTime(view, item)}|${item.sortKey}`;
  // Forward: the rows after the cursor's; backward: the rows before it, the page ending at them.
  const readPage = (backward: boolean, { view, spaceId, spaceTypeId, limit, after, before }: Record<string, any>) => {
    if (!(limit >= 1 && limit <= LIST_PAGE_MAX_LIMIT)) throw refusal("list_page_limit");
    const cursor = cursorOf(view, backward ? before : after);
    const all = scoped(view, spaceId, spaceTypeId);
    const afterCursor = (item: ConsumableItem) => {
      const time = viewTime(view, item);
      return cursor !== null && (time < cursor[0] || (time === cursor[0] && item.sortKey > cursor[1]));
    };
    const beforeCursor = (item: ConsumableItem) => {
      const time = viewTime(view, item);
      return cursor !== null && (time > cursor[0] || (time === cursor[0] && item.sortKey < cursor[1]));
    };
    const rest = cursor === null ? all : all.filter(backward ? beforeCursor : afterCursor);
    const page = backward ? rest.slice(Math.max(0, rest.length - limit)) : rest.slice(0, limit);
    const edge = backward ? page[0] : page[page.length - 1];
    const next = rest.length > limit && edge ? rowCursor(view, edge) : null;
    return { items: structuredClone(page), total: all.length, next };
  };
  const listPage = (args: Record<string, any>) => readPage(false, args);
  const listPageBefore = (args: Record<string, any>) => readPage(true, args);
  const countItems = ({ spaceId, spaceTypeId }: Record<string, any>) =>
    Object.fromEntries(
      (["inbox", "questions", "starred", "trash"] as const).map((view) => [
        view,
        scoped(view, spaceId, spaceTypeId).length,
      ]),
    );
  const listText = (view: unknown, spaceId: unknown) => {
    const key = `${String(view)}\u0000${String(spaceId ?? "")}`;
    let text = listTexts.get(key);
    if (text === undefined) {
      text = JSON.stringify(list(view, spaceId));
      listTexts.set(key, text);
    }
    return text;
  };
  // Matches of every term, newest change first. The program ranks a search whose terms all
  // have three characters or more by relevance instead; the recorded answers hold such
  // searches only where one item matches.
  const search = ({ query, spaceId, spaceTypeId, limit }: Record<string, any>) => {
    const text = String(query);
    if ([...text].length > SEARCH_QUERY_MAX_LENGTH) throw refusal("search_query_too_long");
    const terms = [...new Set(text.split(/\s+/u).filter(Boolean))].map((term) => term.toLowerCase());
    if (terms.length === 0) return { items: [], cut: "none" };
    if (spaceId) findSpace(spaceId);
    else if (spaceTypeId) findType(spaceTypeId);
    const inScope = (item: ConsumableItem) =>
      spaceId
        ? item.spaceId === spaceId
        : !spaceTypeId || spaces.some((space) => space.id === item.spaceId && space.spaceTypeId === spaceTypeId);
    const found = items
      .filter((item) => item.status !== "deleted" && inScope(item))
      .filter((item) => terms.every((term) => item.body.toLowerCase().includes(term)))
      .sort((a, b) => byText(b.updatedAt, a.updatedAt) || bySortKey(a, b));
    return {
      items: structuredClone(found.slice(0, limit ? Math.min(limit, SEARCH_MAX_LIMIT) : SEARCH_DEFAULT_LIMIT)),
      cut: "none",
    };
  };
  const draftFromPath = (path: string): CaptureAssetDraft => {
    if (!path.slice(path.lastIndexOf("/") + 1).includes(".")) throw refusal("not_a_regular_file");
    const name = path.slice(path.lastIndexOf("/") + 1);
    return {
      mode: "file",
      kind: "file",
      mimeType: "application/octet-stream",
      originalFilename: name,
      bytesBase64: "aGVsbG8=",
      width: 0,
      height: 0,
    };
  };
  // The bounds of one capture's attachments, checked before anything is stored.
  const attachmentBase64Limit = Math.floor((ATTACHMENT_SIZE_LIMIT + 2) / 3) * 4;
  const decodedLength = (base64: string) =>
    Math.max(0, Math.floor(base64.length / 4) * 3 - (base64.endsWith("==") ? 2 : base64.endsWith("=") ? 1 : 0));
  const checkAttachments = (drafts: CaptureAssetDraft[]) => {
    if (drafts.length > CAPTURE_ATTACHMENTS_MAX_COUNT) throw refusal("capture_attachments_count");
    let total = 0;
    for (const draft of drafts) {
      if (draft.bytesBase64.length > attachmentBase64Limit) throw ATTACHMENT_SIZE_LIMIT_TEXT;
      total += decodedLength(draft.bytesBase64);
    }
    if (total > CAPTURE_ATTACHMENTS_MAX_BYTES) throw CAPTURE_ATTACHMENTS_MAX_BYTES_TEXT;
  };
  // Each attachment as the store takes it (the image's bytes are not read here).
  const checkAsset = (draft: CaptureAssetDraft) => {
    if (decodedLength(draft.bytesBase64) === 0) throw refusal("capture_asset_empty");
    if (draft.kind === "file") {
      const name = draft.originalFilename.trim();
      if (name === "") throw refusal("file_attachment_unnamed");
      if (name.includes("/")) throw refusal("file_attachment_path");
    } else {
      if (draft.width < 1 || draft.height < 1) throw refusal("capture_asset_dimensions");
      if (draft.mimeType !== "image/png" && draft.mimeType !== "image/jpeg")
        throw refusal("capture_asset_mime", draft.mimeType);
    }
  };
  const storeAssets = (item: ConsumableItem, drafts: CaptureAssetDraft[]) => {
    drafts.forEach(checkAsset);
    for (const draft of drafts) {
      const id = nextId("asset");
      item.assets.push({
        id,
        itemId: item.id,
        kind: draft.kind,
        captureMode: draft.mode,
        mimeType: draft.mimeType,
        filename: draft.originalFilename || "capture.png",
        relativePath: `assets/items/${item.id}/${id}`,
        sizeBytes: decodedLength(draft.bytesBase64),
        sha256: "",
        width: draft.width,
        height: draft.height,
        createdAt: stamp(),
      });
    }
  };
  const bodyLimit = ITEM_BODY_MAX_BYTES;
  const bodyTooLong = ITEM_BODY_MAX_BYTES_TEXT;
  const trashRetentionMs = 30 * 24 * 3600 * 1000;
  const commands: Record<string, (args: Record<string, any>) => unknown> = {
    list_items: ({ view, spaceId }) => JSON.parse(listText(view, spaceId)),
    list_items_page: listPage,
    list_items_page_before: listPageBefore,
    count_items: countItems,
    get_insights: ({ now }) =>
      summarizeInsightItems([...list("inbox", null), ...list("questions", null), ...list("trash", null)], Number(now)),
    search_items: search,
    // A whole queue gets fresh keys in the order given; one Space's items trade the keys they hold.
    reorder_items: ({ queueId, spaceId, itemIds }) => {
      if (spaceId) findSpace(spaceId);
      const visible = list(queueOf(queueId), spaceId);
      if (itemIds.length !== visible.length) throw refusal("order_mismatch");
      const seen = new Set<string>();
      for (const id of itemIds as string[]) {
        if (seen.has(id)) throw refusal("order_duplicates");
        seen.add(id);
        if (!visible.some((item) => item.id === id)) throw refusal("order_mismatch");
      }
      const at = stamp();
      const keys = (itemIds as string[]).map((id, index) =>
        spaceId ? visible[index].sortKey : `${at}:${String(index).padStart(6, "0")}:${id}`,
      );
      (itemIds as string[]).forEach((id, index) => {
        const item = find(id);
        item.sortKey = keys[index]!;
        item.updatedAt = at;
      });
      return changed(list(queueId, spaceId));
    },
    delete_item: ({ itemId }) => {
      const item = find(itemId);
      const at = stamp();
      item.status = "deleted";
      item.deletedAt = at;
      item.purgeAfter = new Date(Date.parse(at) + trashRetentionMs).toISOString();
      item.updatedAt = at;
      return changed(item);
    },
    restore_item: ({ itemId }) => {
      const item = find(itemId);
      item.status = "inbox";
      item.deletedAt = null;
      item.purgeAfter = null;
      item.updatedAt = stamp();
      return changed(item);
    },
    update_item_body: ({ itemId, body }) => {
      const trimmed = String(body).trim();
      if (trimmed === "") throw refusal("item_body_empty");
      if (utf8Length(trimmed) > bodyLimit) throw bodyTooLong;
      const item = find(itemId);
      item.body = trimmed;
      item.updatedAt = stamp();
      return changed(item);
    },
    update_item_space: ({ itemId, spaceId }) => {
      const item = find(itemId);
      const space = activeSpace(spaceId);
      item.spaceId = space.id;
      item.spaceName = space.name;
      item.updatedAt = stamp();
      return changed(item);
    },
    set_item_starred: ({ itemId, starred }) => {
      const item = find(itemId);
      if (Boolean(item.starredAt) !== Boolean(starred)) {
        const at = stamp();
        item.starredAt = starred ? at : null;
        item.updatedAt = at;
      }
      return changed(item);
    },
    capture_item: (args) => commands.capture_item_with_assets({ ...args, assets: [] }),
    // "? " in front makes a question; an empty body takes its title from the first attachment.
    capture_item_with_assets: ({ body, queueId, spaceId, source, assets }) => {
      const queue = queueId === null || queueId === undefined ? null : queueOf(queueId);
      checkAttachments(assets);
      let text = String(body).trim();
      let question = queue === "questions";
      if (text.startsWith("? ")) {
        while (text.startsWith("? ")) text = text.slice(2);
        text = text.trim();
        question = true;
      }
      if (text === "" && assets.length === 0) throw refusal("item_body_empty");
      if (utf8Length(text) > bodyLimit) throw bodyTooLong;
      if (text === "") {
        const first = assets[0] as CaptureAssetDraft;
        text =
          first.kind === "file"
            ? first.originalFilename.trim() || "Attachment"
            : first.mode === "paste"
              ? "Pasted image"
              : "Screenshot";
      }
      const space = activeSpace(spaceId ?? "space_general");
      const createdAt = stamp();
      const id = nextId("item");
      const item: ConsumableItem = {
        id,
        body: text,
        bodyFormat: "plain",
        status: "inbox",
        kind: question ? "question" : "plain",
        queueId: question ? "questions" : "inbox",
        spaceId: space.id,
        spaceName: space.name,
        sortKey: `${createdAt}:${id}`,
        source: String(source),
        createdAt,
        updatedAt: createdAt,
        deletedAt: null,
        purgeAfter: null,
        starredAt: null,
        assets: [],
      };
      storeAssets(item, assets);
      items.push(item);
      byId.set(item.id, item);
      return changed(item);
    },
    attach_assets_to_item: ({ itemId, assets }) => {
      if (assets.length === 0) throw refusal("no_attachments");
      checkAttachments(assets);
      const item = find(itemId);
      storeAssets(item, assets);
      return changed(item);
    },
    detach_item_asset: ({ itemId, assetId }) => {
      const item = find(itemId);
      if (!item.assets.some((asset) => asset.id === assetId)) throw refusal("asset_not_found");
      item.assets = item.assets.filter((asset) => asset.id !== assetId);
      return changed(item);
    },
    resolve_item_asset_path: ({ relativePath }) => `/fake/${relativePath}`,
    resolve_item_asset_thumbnail_path: ({ assetId }) => `/fake/thumb/${assetId}`,
    open_item_asset: () => null,
    prepare_capture_asset: ({ mode }) => {
      if (mode === "area") throw "area selection capture is not supported on this platform yet";
      if (mode === "window") throw "window selection capture is not supported on this platform yet";
      return {
        mode: "screen",
        kind: "image",
        mimeType: "image/png",
        originalFilename: "",
        bytesBase64: tinyPngBase64,
        width: 2,
        height: 2,
      };
    },
    prepare_capture_asset_from_paste: ({ bytesBase64, mimeType, width, height }) => ({
      mode: "paste",
      kind: "image",
      mimeType,
      originalFilename: "",
      bytesBase64,
      width,
      height,
    }),
    prepare_capture_asset_from_file: ({ path }) => draftFromPath(path),
    prepare_capture_asset_from_file_bytes: ({ bytesBase64, filename }) => ({
      mode: "file",
      kind: "file",
      mimeType: "application/octet-stream",
      originalFilename: String(filename).trim() || "pasted-file",
      bytesBase64,
      width: 0,
      height: 0,
    }),
    choose_attachment_paths: () => host.dialogPaths,
  };
  // The lists' texts are made ahead of the first page's work.
  for (const view of ["inbox", "questions", "starred", "trash"]) listText(view, null);
  return commands;
}
