// The stand-in host's store: the seeded Spaces, Space Types and items, the
// lookups and checks every command group shares, and the change events.
import { NAME_MAX_BYTES, NAME_MAX_CHARACTERS } from "../../src/bridge/limits.generated";
import { refusal } from "./refusals";
import { systemTypes, type Seed } from "./seed";

export function createFakeState(seed: Seed) {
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
    if (!space) throw refusal("space_not_found");
    return space;
  };
  const activeSpace = (id: unknown) => {
    const space = findSpace(id);
    if (space.status !== "active") throw refusal("space_archived");
    return space;
  };
  const findType = (id: unknown) => {
    const type = spaceTypes.find((entry) => entry.id === id);
    if (!type) throw refusal("space_type_not_found");
    return type;
  };
  const activeType = (id: unknown) => {
    const type = findType(id);
    if (type.status !== "active") throw refusal("space_type_archived");
    return type;
  };
  const utf8Length = (text: string) => new TextEncoder().encode(text).length;
  // A name is checked on its own first; whether it is taken, once the row it names is found.
  const validName = (name: unknown, noun: "space" | "space_type") => {
    const text = String(name);
    if (utf8Length(text) > NAME_MAX_BYTES) throw refusal(`${noun}_name_too_long`);
    const trimmed = text.trim();
    if (trimmed === "") throw refusal(`${noun}_name_empty`);
    if ([...trimmed].length > NAME_MAX_CHARACTERS) throw refusal(`${noun}_name_too_many_characters`);
    return trimmed;
  };
  const nameFree = (name: string, noun: "space" | "space_type", others: Array<{ name: string }>) => {
    if (others.some((entry) => entry.name.toLowerCase() === name.toLowerCase())) throw refusal(`${noun}_name_taken`);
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
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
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
    if (!item) throw refusal("item_not_found");
    return item;
  };
  const bySortKey = (a: ConsumableItem, b: ConsumableItem) => byText(a.sortKey, b.sortKey);
  // Starred and Trash order by their time, newest first (an item without a deletion time last), then as the queues.
  const newestFirst = (time: (item: ConsumableItem) => string) => (a: ConsumableItem, b: ConsumableItem) =>
    byText(time(b), time(a)) || bySortKey(a, b);
  const viewTime = (view: unknown, item: ConsumableItem) =>
    view === "starred" ? (item.starredAt ?? "") : view === "trash" ? (item.deletedAt ?? "") : "";
  const queueOf = (queueId: unknown) => {
    if (queueId !== "inbox" && queueId !== "questions") throw refusal("unknown_queue", String(queueId));
    return queueId;
  };
  return {
    seed,
    stamp,
    nextId,
    byText,
    spaces,
    spaceTypes,
    findSpace,
    activeSpace,
    findType,
    activeType,
    utf8Length,
    validName,
    nameFree,
    spaceName,
    items,
    listeners,
    emit,
    listTexts,
    changed,
    byId,
    find,
    bySortKey,
    newestFirst,
    viewTime,
    queueOf,
  };
}

export type FakeState = ReturnType<typeof createFakeState>;

// The host's own fields a command reads when it runs.
export interface HostSide {
  dialogPaths: string[] | null;
  windowLabel: string;
}
