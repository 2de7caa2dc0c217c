// In-memory stand-in for the desktop host, injected into the built pages by
// the browser tests and the benchmark. Test code only. Its commands answer as
// the program does: test/fakeHostAnswers.test.ts holds them to the program's
// recorded answers (tests/data/commands/host_answers.json).
import type { DragDropEvent, QuenvaleHost } from "../src/host";
import type { FailureKind } from "../src/bridge/errors";
import {
  ATTACHMENT_SIZE_LIMIT,
  ATTACHMENT_SIZE_LIMIT_TEXT,
  CAPTURE_ATTACHMENTS_MAX_BYTES,
  CAPTURE_ATTACHMENTS_MAX_BYTES_TEXT,
  CAPTURE_ATTACHMENTS_MAX_COUNT,
  CAPTURE_ATTACHMENTS_MAX_COUNT_TEXT,
  ITEM_BODY_MAX_BYTES,
  ITEM_BODY_MAX_BYTES_TEXT,
  LIST_PAGE_LIMIT_TEXT,
  LIST_PAGE_MAX_LIMIT,
  NAME_MAX_CHARACTERS,
  SEARCH_QUERY_MAX_LENGTH,
} from "../src/bridge/limits.generated";
import { summarizeInsightItems } from "../test/insightsSummary";

interface Seed {
  items?: Partial<ConsumableItem>[];
  spaces?: Partial<Space>[];
  pinnedSpaceIds?: Array<string | null>;
  label?: string;
  sync?: Partial<SyncStatus>;
  accountEmail?: string;
  update?: AppUpdateCheckResult;
  shortcutConflicts?: ShortcutConflict[];
  // Which hosted services the build reaches; all of them unless set.
  services?: Partial<Pick<AppVersionInfo, "cloudSyncConfigured" | "feedbackConfigured" | "updatesConfigured">>;
}

const systemTypes: SpaceType[] = [
  ["space_type_engineering", "Engineering", 10],
  ["space_type_course", "Course", 20],
  ["space_type_travel", "Travel", 30],
  ["space_type_client", "Client", 40],
  ["space_type_writing", "Writing", 50],
  ["space_type_personal", "Personal", 60],
  ["space_type_other", "Other", 70],
].map(([id, name, sortOrder]) => ({
  id: id as string,
  name: name as string,
  sortOrder: sortOrder as number,
  status: "active",
  isSystem: true,
  createdAt: "2026-01-01T00:00:00Z",
  updatedAt: "2026-01-01T00:00:00Z",
  archivedAt: null,
}));

const tinyPngBase64 =
  "iVBORw0KGgoAAAANSUhEUgAAAAIAAAACCAYAAABytg0kAAAAFklEQVR4nGNkYPj/n4GBgYGJAQoAAEkAA/0VQ9q3AAAAAElFTkSuQmCC";

export function createFakeHost(seed: Seed = {}) {
  let clock = Date.parse("2026-03-02T09:00:00Z");
  const stamp = () => new Date((clock += 1000)).toISOString();
  let counter = 0;
  // Ids of the store's own form: the prefix and 32 hexadecimal digits.
  const nextId = (prefix: string) => `${prefix}_${(++counter).toString(16).padStart(32, "0")}`;
  // The store's orders compare text byte for byte, not by locale.
  const byText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);
  const spaces: Space[] = [
    {
      id: "space_general",
      name: "General",
      spaceTypeId: "space_type_other",
      status: "active",
      isSystem: true,
      createdAt: "2026-01-01T00:00:00Z",
      updatedAt: "2026-01-01T00:00:00Z",
      archivedAt: null,
    },
    ...(seed.spaces ?? []).map((space) => ({
      id: space.id ?? nextId("space"),
      name: space.name ?? "Space",
      spaceTypeId: space.spaceTypeId ?? "space_type_other",
      status: space.status ?? "active",
      isSystem: false,
      createdAt: "2026-01-02T00:00:00Z",
      updatedAt: "2026-01-02T00:00:00Z",
      archivedAt: null,
    })),
  ] as Space[];
  const spaceTypes: SpaceType[] = structuredClone(systemTypes);
  const findSpace = (id: unknown) => {
    const space = spaces.find((entry) => entry.id === id);
    if (!space) throw "space not found";
    return space;
  };
  const activeSpace = (id: unknown) => {
    const space = findSpace(id);
    if (space.status !== "active") throw "space is archived";
    return space;
  };
  const findType = (id: unknown) => {
    const type = spaceTypes.find((entry) => entry.id === id);
    if (!type) throw "space type not found";
    return type;
  };
  const activeType = (id: unknown) => {
    const type = findType(id);
    if (type.status !== "active") throw "space type is archived";
    return type;
  };
  const utf8Length = (text: string) => new TextEncoder().encode(text).length;
  // A name is checked on its own first; whether it is taken, once the row it names is found.
  const validName = (name: unknown, noun: string) => {
    const text = String(name);
    if (utf8Length(text) > 1024) throw `${noun} name is too long`;
    const trimmed = text.trim();
    if (trimmed === "") throw `${noun} name cannot be empty`;
    if ([...trimmed].length > NAME_MAX_CHARACTERS)
      throw `${noun} name cannot be longer than ${NAME_MAX_CHARACTERS} characters`;
    return trimmed;
  };
  const nameFree = (name: string, noun: string, others: Array<{ name: string }>) => {
    if (others.some((entry) => entry.name.toLowerCase() === name.toLowerCase())) throw `${noun} name already exists`;
  };
  const spaceName = (id: string) => spaces.find((space) => space.id === id)?.name ?? "General";
  const items: ConsumableItem[] = (seed.items ?? []).map((partial, index) => {
    const createdAt = partial.createdAt ?? new Date(Date.parse("2026-03-01T08:00:00Z") + index * 60000).toISOString();
    const id = partial.id ?? nextId("item");
    const spaceId = partial.spaceId ?? "space_general";
    return {
      id,
      body: partial.body ?? `Item ${index + 1}`,
      bodyFormat: "plain",
      status: partial.status ?? "inbox",
      kind: partial.kind ?? (partial.queueId === "questions" ? "question" : "plain"),
      queueId: partial.queueId ?? "inbox",
      spaceId,
      spaceName: spaceName(spaceId),
      sortKey: `${createdAt}:${id}`,
      source: "desktop",
      createdAt,
      updatedAt: createdAt,
      deletedAt: partial.deletedAt ?? null,
      purgeAfter: null,
      starredAt: partial.starredAt ?? null,
      assets: partial.assets ?? [],
    };
  });
  const activeOrNull = (id: string | null | undefined) =>
    id && spaces.some((space) => space.id === id && space.status === "active") ? id : null;
  // Preferences name only active Spaces, on every read and write.
  const normalisedPreferences = (given: CapturePreferences): CapturePreferences => ({
    defaultMode: given.defaultMode,
    lastSpaceId: activeOrNull(given.lastSpaceId) ?? "space_general",
    pinnedSpaceIds: [...(given.pinnedSpaceIds ?? []), ...Array<string | null>(9).fill(null)]
      .slice(0, 9)
      .map(activeOrNull),
  });
  let preferences: CapturePreferences = {
    defaultMode: "screen",
    lastSpaceId: "space_general",
    pinnedSpaceIds: [...(seed.pinnedSpaceIds ?? []), ...Array<string | null>(9).fill(null)].slice(0, 9),
  };
  let sync: SyncStatus = {
    enabled: false,
    signedIn: false,
    region: "global",
    userId: null,
    accountEmail: null,
    vaultId: null,
    deviceId: null,
    lastSyncAt: null,
    pendingCount: 0,
    lastPulledServerSeq: 0,
    state: "signed_out",
    message: "Sign in to enable Cloud Sync",
    errorKind: "none",
    ...seed.sync,
  };
  const backupSummary = (): BackupArchiveSummary => ({
    formatVersion: 1,
    schemaVersion: 1,
    exportedAt: "2026-03-02T09:00:00Z",
    appVersion: "0.3.0",
    spaceCount: spaces.length,
    archivedSpaceCount: spaces.filter((space) => space.status !== "active").length,
    itemCount: items.length,
    deletedItemCount: items.filter((item) => item.status === "deleted").length,
    hasSqliteSnapshot: true,
    plaintext: true,
  });
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const dropHandlers = new Set<(event: DragDropEvent) => void>();
  const calls: Array<{ cmd: string; args: Record<string, unknown> }> = [];
  const windowOps: string[] = [];
  const emit = (event: string, payload: unknown) => {
    for (const handler of listeners.get(event) ?? []) setTimeout(() => handler(payload), 0);
  };
  // Lists answer as JSON text parsed on each call, as the desktop host's
  // answers arrive; the text is made outside the measured page work (ahead of
  // time, or once after a change), as the native side serialises off the page.
  const listTexts = new Map<string, string>();
  const changed = <T>(value: T): T => {
    listTexts.clear();
    emit("quenvale://items-changed", value);
    return structuredClone(value);
  };
  const byId = new Map(items.map((item) => [item.id, item]));
  const find = (id: unknown) => {
    const item = byId.get(String(id));
    if (!item) throw "item not found";
    return item;
  };
  const bySortKey = (a: ConsumableItem, b: ConsumableItem) => byText(a.sortKey, b.sortKey);
  // Starred and Trash order by their time, newest first (an item without a deletion time last), then as the queues.
  const newestFirst = (time: (item: ConsumableItem) => string) => (a: ConsumableItem, b: ConsumableItem) =>
    byText(time(b), time(a)) || bySortKey(a, b);
  const viewTime = (view: unknown, item: ConsumableItem) =>
    view === "starred" ? (item.starredAt ?? "") : view === "trash" ? (item.deletedAt ?? "") : "";
  const queueOf = (queueId: unknown) => {
    if (queueId !== "inbox" && queueId !== "questions") throw `unknown queue id: ${String(queueId)}`;
    return queueId;
  };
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
        throw `unknown queue id: ${String(view)}`;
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
  // A cursor is "<time>|<sort key>" of the page's last row; only Starred and Trash rows have a time.
  const listPage = ({ view, spaceId, spaceTypeId, limit, after }: Record<string, any>) => {
    if (!(limit >= 1 && limit <= LIST_PAGE_MAX_LIMIT)) throw LIST_PAGE_LIMIT_TEXT;
    const timed = view === "starred" || view === "trash";
    let cursor: [string, string] | null = null;
    if (after !== null && after !== undefined) {
      const text = String(after);
      const bar = text.indexOf("|");
      if (
        text.length > 1024 ||
        bar < 0 ||
        bar + 1 === text.length ||
        (bar !== 0 && !timed) ||
        (bar === 0 && view === "starred")
      )
        throw "invalid list cursor: not a cursor of this view";
      cursor = [text.slice(0, bar), text.slice(bar + 1)];
    }
    const all = scoped(view, spaceId, spaceTypeId);
    const rest = cursor
      ? all.filter((item) => {
          const time = viewTime(view, item);
          return time < cursor[0] || (time === cursor[0] && item.sortKey > cursor[1]);
        })
      : all;
    const page = rest.slice(0, limit);
    const last = page[page.length - 1];
    const next = rest.length > limit && last ? `${viewTime(view, last)}|${last.sortKey}` : null;
    return { items: structuredClone(page), total: all.length, next };
  };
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
    if ([...text].length > SEARCH_QUERY_MAX_LENGTH)
      throw `search query is too long: at most ${SEARCH_QUERY_MAX_LENGTH} characters`;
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
    return { items: structuredClone(found.slice(0, limit ? Math.min(limit, 100) : 50)), cut: "none" };
  };
  const draftFromPath = (path: string): CaptureAssetDraft => {
    if (!path.slice(path.lastIndexOf("/") + 1).includes(".")) throw "only regular files can be attached";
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
    if (drafts.length > CAPTURE_ATTACHMENTS_MAX_COUNT) throw CAPTURE_ATTACHMENTS_MAX_COUNT_TEXT;
    let total = 0;
    for (const draft of drafts) {
      if (draft.bytesBase64.length > attachmentBase64Limit) throw ATTACHMENT_SIZE_LIMIT_TEXT;
      total += decodedLength(draft.bytesBase64);
    }
    if (total > CAPTURE_ATTACHMENTS_MAX_BYTES) throw CAPTURE_ATTACHMENTS_MAX_BYTES_TEXT;
  };
  // Each attachment as the store takes it (the image's bytes are not read here).
  const checkAsset = (draft: CaptureAssetDraft) => {
    if (decodedLength(draft.bytesBase64) === 0) throw "capture asset cannot be empty";
    if (draft.kind === "file") {
      const name = draft.originalFilename.trim();
      if (name === "") throw "file attachment requires a filename";
      if (name.includes("/")) throw "file attachment filename must not contain path separators";
    } else {
      if (draft.width < 1 || draft.height < 1) throw "capture asset dimensions must be positive";
      if (draft.mimeType !== "image/png" && draft.mimeType !== "image/jpeg")
        throw `unsupported capture asset mime type: ${draft.mimeType}`;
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
    count_items: countItems,
    get_insights: ({ now }) =>
      summarizeInsightItems([...list("inbox", null), ...list("questions", null), ...list("trash", null)], Number(now)),
    search_items: search,
    // A whole queue gets fresh keys in the order given; one Space's items trade the keys they hold.
    reorder_items: ({ queueId, spaceId, itemIds }) => {
      if (spaceId) findSpace(spaceId);
      const visible = list(queueOf(queueId), spaceId);
      if (itemIds.length !== visible.length) throw "ordered items must match the visible queue";
      const seen = new Set<string>();
      for (const id of itemIds as string[]) {
        if (seen.has(id)) throw "ordered items must not contain duplicates";
        seen.add(id);
        if (!visible.some((item) => item.id === id)) throw "ordered items must match the visible queue";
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
      if (trimmed === "") throw "item body cannot be empty";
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
      if (text === "" && assets.length === 0) throw "item body cannot be empty";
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
      if (assets.length === 0) throw "no files were selected to attach";
      checkAttachments(assets);
      const item = find(itemId);
      storeAssets(item, assets);
      return changed(item);
    },
    detach_item_asset: ({ itemId, assetId }) => {
      const item = find(itemId);
      if (!item.assets.some((asset) => asset.id === assetId)) throw "asset not found on item";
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
    get_capture_preferences: () => (preferences = normalisedPreferences(preferences)),
    set_capture_preferences: ({ preferences: next }) => (preferences = normalisedPreferences(next)),
    // System rows first, then by name and age.
    list_spaces: ({ includeArchived }) =>
      structuredClone(
        spaces
          .filter((space) => includeArchived || space.status === "active")
          .sort(
            (a, b) =>
              Number(b.isSystem) - Number(a.isSystem) ||
              byText(a.name.toLowerCase(), b.name.toLowerCase()) ||
              byText(a.createdAt, b.createdAt),
          ),
      ),
    list_space_types: ({ includeArchived }) =>
      structuredClone(
        spaceTypes
          .filter((type) => includeArchived || type.status === "active")
          .sort((a, b) => a.sortOrder - b.sortOrder || byText(a.name, b.name)),
      ),
    create_space: ({ name, spaceTypeId }) => {
      const trimmed = validName(name, "space");
      const type = activeType(spaceTypeId ?? "space_type_other");
      nameFree(trimmed, "space", spaces);
      const at = stamp();
      const space: Space = {
        id: nextId("space"),
        name: trimmed,
        spaceTypeId: type.id,
        status: "active",
        isSystem: false,
        createdAt: at,
        updatedAt: at,
        archivedAt: null,
      };
      spaces.push(space);
      return changed(space);
    },
    rename_space: ({ spaceId, name }) => {
      const trimmed = validName(name, "space");
      const space = findSpace(spaceId);
      if (space.isSystem) throw "system space cannot be renamed";
      nameFree(
        trimmed,
        "space",
        spaces.filter((entry) => entry !== space),
      );
      space.name = trimmed;
      space.updatedAt = stamp();
      for (const item of items) if (item.spaceId === space.id) item.spaceName = space.name;
      return changed(space);
    },
    update_space_type: ({ spaceId, spaceTypeId }) => {
      const space = findSpace(spaceId);
      if (space.isSystem) throw "system space type cannot be changed";
      const type = activeType(spaceTypeId);
      space.spaceTypeId = type.id;
      space.updatedAt = stamp();
      return changed(space);
    },
    archive_space: ({ spaceId }) => {
      const space = findSpace(spaceId);
      if (space.isSystem) throw "system space cannot be archived";
      const at = stamp();
      space.status = "archived";
      space.archivedAt = at;
      space.updatedAt = at;
      return changed(space);
    },
    restore_space: ({ spaceId }) => {
      const space = findSpace(spaceId);
      space.status = "active";
      space.archivedAt = null;
      space.updatedAt = stamp();
      return changed(space);
    },
    create_space_type: ({ name }) => {
      const trimmed = validName(name, "space type");
      nameFree(trimmed, "space type", spaceTypes);
      const sortOrder = Math.max(...spaceTypes.map((type) => type.sortOrder)) + 10;
      const at = stamp();
      const type: SpaceType = {
        id: nextId("space_type"),
        name: trimmed,
        sortOrder,
        status: "active",
        isSystem: false,
        createdAt: at,
        updatedAt: at,
        archivedAt: null,
      };
      spaceTypes.push(type);
      return changed(type);
    },
    rename_space_type: ({ spaceTypeId, name }) => {
      const trimmed = validName(name, "space type");
      const type = findType(spaceTypeId);
      if (type.isSystem) throw "system space type cannot be renamed";
      nameFree(
        trimmed,
        "space type",
        spaceTypes.filter((entry) => entry !== type),
      );
      type.name = trimmed;
      type.updatedAt = stamp();
      return changed(type);
    },
    // Its Spaces move to the replacement (Other unless named); an archived type stays as it is.
    archive_space_type: ({ spaceTypeId, replacementSpaceTypeId }) => {
      const type = findType(spaceTypeId);
      if (type.isSystem) throw "system space type cannot be archived";
      if (type.status === "archived") return changed(type);
      const replacement = findType(replacementSpaceTypeId ?? "space_type_other");
      if (replacement.status !== "active" || replacement === type) throw "replacement space type must be active";
      const at = stamp();
      for (const space of spaces)
        if (space.spaceTypeId === type.id) {
          space.spaceTypeId = replacement.id;
          space.updatedAt = at;
        }
      type.status = "archived";
      type.archivedAt = at;
      type.updatedAt = at;
      return changed(type);
    },
    restore_space_type: ({ spaceTypeId }) => {
      const type = findType(spaceTypeId);
      if (type.isSystem) throw "system space type cannot be restored";
      type.status = "active";
      type.archivedAt = null;
      type.updatedAt = stamp();
      return changed(type);
    },
    sync_status: () => structuredClone(sync),
    // The browser sign-in completes outside the page, when the test says so
    // (completeBrowserSignIn), and is announced by the status event.
    sync_begin_browser_auth: () => structuredClone(sync),
    sync_sign_out: () =>
      (sync = {
        ...sync,
        signedIn: false,
        enabled: false,
        userId: null,
        accountEmail: null,
        state: "signed_out",
        message: "Sign in to enable Cloud Sync",
      }),
    sync_enable: () => {
      if (!sync.signedIn) throw "sign in before running Cloud Sync";
      sync = { ...sync, enabled: true, state: "syncing", message: "Cloud Sync is syncing" };
      setTimeout(() => {
        sync = { ...sync, state: "synced", message: "Synced", lastSyncAt: stamp() };
        emit("quenvale://sync-status-changed", structuredClone(sync));
      }, 50);
      return structuredClone(sync);
    },
    sync_run_once: () => commands.sync_enable({}),
    sync_pause: () => (sync = { ...sync, state: "paused", message: "Cloud Sync is paused" }),
    sync_resume: () => (sync = { ...sync, state: "synced", message: "Synced" }),
    choose_backup_export_path: () => host.dialogPaths?.[0] ?? null,
    choose_backup_import_path: () => host.dialogPaths?.[0] ?? null,
    export_backup: ({ outputPath }) => ({ outputPath, summary: backupSummary() }),
    inspect_backup: ({ inputPath }) => {
      if (!String(inputPath).endsWith(".zip")) throw "backup archive is missing manifest.json";
      return backupSummary();
    },
    import_backup: ({ inputPath, confirmReplace }) => {
      if (!confirmReplace) throw "backup import requires --confirm-replace";
      // Only a device that was signed in is told that the import signed it out.
      sync = {
        ...sync,
        signedIn: false,
        enabled: false,
        userId: null,
        accountEmail: null,
        state: "signed_out",
        message: sync.signedIn ? "Cloud Sync was disconnected after backup import." : "Sign in to enable Cloud Sync",
      };
      const result = { inputPath, rollbackPath: "/fake/quenvale.rollback.sqlite", summary: backupSummary() };
      changed(result);
      emit("quenvale://sync-status-changed", structuredClone(sync));
      // The program emits both events before it answers.
      return new Promise((resolve) => setTimeout(() => resolve(result), 0));
    },
    check_for_update: () => structuredClone(seed.update ?? { available: false, currentVersion: "0.3.0" }),
    install_update: () => {
      throw "there is no pending update";
    },
    open_update_download: ({ version }) => {
      if (!/^[A-Za-z0-9+.-]+$/.test(String(version))) throw "invalid version format";
      return null;
    },
    submit_feedback: ({ request }) => {
      if (String(request.message).trim().length < 3) throw "feedback message is required";
      if (new TextEncoder().encode(String(request.message)).length > 4000) throw "feedback message is too large";
      return { receiptId: "FB-0001", message: "" };
    },
    configure_quick_capture_shortcut: () => commands.get_quick_capture_shortcut_status({}),
    get_quick_capture_shortcut_status: () => ({
      preferredTrigger: "CTRL+SHIFT+SPACE",
      activeTriggerDescription: null,
      provider: "unsupported",
      configureSupported: false,
      conflicts: seed.shortcutConflicts ?? [],
      appPrivateScanSupported: false,
    }),
    get_app_version: () => ({
      version: "0.3.0",
      channel: "stable",
      appName: "Quenvale",
      appIdentifier: "com.quenvale.desktop",
      appSlug: "quenvale",
      updaterEndpoint: "https://example.invalid/stable/latest.json",
      cloudSyncConfigured: true,
      feedbackConfigured: true,
      updatesConfigured: true,
      ...seed.services,
    }),
    show_quick_capture: () => null,
    hide_quick_capture: () => {
      if (host.windowLabel !== "quick-capture")
        throw "hide_quick_capture can only be called from the quick-capture window";
      return null;
    },
    set_quick_capture_expanded: () => null,
    record_renderer_log: () => null,
  };
  for (const view of ["inbox", "questions", "starred", "trash"]) listText(view, null);
  const host: QuenvaleHost & {
    calls: typeof calls;
    windowOps: string[];
    dialogPaths: string[] | null;
    items: ConsumableItem[];
    // Scripted outcomes for a test: a command named here rejects with the
    // text (given a kind, as the host bridge rejects: an Error with the text
    // and the kind), or answers the given value (which may be malformed on purpose).
    failures: Record<string, string | { kind: FailureKind; text: string }>;
    answers: Record<string, unknown>;
    // Commands named here wait until the test calls release(name).
    held: Record<string, Array<() => void>>;
    hold(cmd: string): void;
    release(cmd: string): void;
    // The browser sign-in that sync_begin_browser_auth opened succeeds.
    completeBrowserSignIn(): void;
    emit(event: string, payload: unknown): void;
    drop(paths: string[]): void;
  } = {
    windowLabel: seed.label ?? "main",
    calls,
    windowOps,
    dialogPaths: null,
    items,
    failures: {},
    answers: {},
    held: {},
    hold(cmd) {
      host.held[cmd] ??= [];
    },
    release(cmd) {
      const waiting = host.held[cmd] ?? [];
      delete host.held[cmd];
      for (const resume of waiting) resume();
    },
    completeBrowserSignIn() {
      sync = {
        ...sync,
        signedIn: true,
        enabled: false,
        userId: "user_1",
        accountEmail: seed.accountEmail ?? "sailor@example.com",
        state: "disabled",
        message: "Cloud Sync is off",
      };
      emit("quenvale://sync-status-changed", structuredClone(sync));
    },
    emit,
    async invoke(cmd, args = {}) {
      calls.push({ cmd, args: structuredClone(args) });
      const run = commands[cmd];
      if (!run) throw `Command ${cmd} not found`;
      await Promise.resolve();
      const waiting = host.held[cmd];
      if (waiting) await new Promise<void>((resume) => waiting.push(resume));
      if (cmd in host.failures) {
        const failure = host.failures[cmd];
        throw typeof failure === "string" ? failure : Object.assign(new Error(failure.text), { kind: failure.kind });
      }
      if (cmd in host.answers) return structuredClone(host.answers[cmd]);
      return run(args);
    },
    listen(event, handler) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
    async window(op) {
      windowOps.push(op);
      return null;
    },
    readClipboardImage: () => Promise.reject("clipboard is empty"),
    readClipboardFiles: async () => [],
    convertFileSrc: (path) => (path.startsWith("/fake/") ? `data:image/png;base64,${tinyPngBase64}` : path),
    onDragDrop(handler) {
      dropHandlers.add(handler);
      return () => dropHandlers.delete(handler);
    },
    drop(paths) {
      for (const handler of dropHandlers) {
        handler({ type: "enter", paths: [], position: { x: 10, y: 10 } });
        handler({ type: "drop", paths, position: { x: 10, y: 10 } });
      }
    },
  };
  return host;
}

declare global {
  interface Window {
    __QUENVALE_FAKE_SEED__?: Seed;
  }
}

window.__QUENVALE_HOST__ = createFakeHost(window.__QUENVALE_FAKE_SEED__ ?? {});
