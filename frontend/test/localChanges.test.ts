import { describe, expect, it } from "vitest";
import type { ItemView } from "../src/bridge/commands";
import {
  applyItemChange,
  createChangeGate,
  isSameItemVersion,
  type ListScope,
  type ShownLists,
} from "../src/workbench/localChanges";
import { consumableItem } from "./items";

const item = (id: string, patch: Partial<ConsumableItem> = {}) =>
  consumableItem(id, { spaceId: "space_a", spaceName: "A", ...patch });

const all: ListScope = { spaceId: null, spaceIds: null };
const onlyA: ListScope = { spaceId: "space_a", spaceIds: null };
const typeOfA: ListScope = { spaceId: null, spaceIds: new Set(["space_a"]) };
const counts = { inbox: 3, questions: 1, starred: 1, trash: 2 };
const starred = { starredAt: "2026-03-02T08:00:00Z" };
const deleted = { status: "deleted" as const, deletedAt: "2026-03-03T08:00:00Z" };

const shown = (view: ItemView, items: ConsumableItem[]): ShownLists => ({
  view,
  items,
  counts,
  insightsCounts: { ...counts, starred: 0 },
});

interface Case {
  name: string;
  view: ItemView;
  scope: ListScope;
  list: ConsumableItem[];
  before: ConsumableItem;
  after: ConsumableItem;
  // null: only a reload can tell.
  ids: string[] | null;
  counts?: Partial<typeof counts>;
  insights?: Partial<typeof counts>;
}

const cases: Case[] = [
  {
    name: "star in the Inbox stays in place",
    view: "inbox",
    scope: all,
    list: [item("a"), item("b"), item("c")],
    before: item("b"),
    after: item("b", starred),
    ids: ["a", "b", "c"],
    counts: { starred: 2 },
  },
  {
    name: "unstar in Starred leaves the list",
    view: "starred",
    scope: all,
    list: [item("b", starred)],
    before: item("b", starred),
    after: item("b"),
    ids: [],
    counts: { starred: 0 },
  },
  {
    name: "delete leaves the Inbox for the trash, and a starred item leaves Starred",
    view: "inbox",
    scope: all,
    list: [item("a"), item("b", starred)],
    before: item("b", starred),
    after: item("b", { ...starred, ...deleted }),
    ids: ["a"],
    counts: { inbox: 2, starred: 0, trash: 3 },
    insights: { inbox: 2, trash: 3 },
  },
  {
    name: "restore leaves the trash for the Questions",
    view: "trash",
    scope: all,
    list: [item("q", { queueId: "questions", ...deleted })],
    before: item("q", { queueId: "questions", ...deleted }),
    after: item("q", { queueId: "questions" }),
    ids: [],
    counts: { questions: 2, trash: 1 },
    insights: { questions: 2, trash: 1 },
  },
  {
    name: "a move out of the filtered Space leaves the list and its counts, not the Insights ones",
    view: "inbox",
    scope: onlyA,
    list: [item("a"), item("b")],
    before: item("b"),
    after: item("b", { spaceId: "space_b" }),
    ids: ["a"],
    counts: { inbox: 2 },
    insights: {},
  },
  {
    name: "a move out of the filtered Space Type leaves the list and the Insights counts of that type",
    view: "inbox",
    scope: typeOfA,
    list: [item("a"), item("b")],
    before: item("b"),
    after: item("b", { spaceId: "space_b" }),
    ids: ["a"],
    counts: { inbox: 2 },
    insights: { inbox: 2 },
  },
  {
    name: "a move into the filtered Space needs the store's order",
    view: "inbox",
    scope: onlyA,
    list: [item("a")],
    before: item("b", { spaceId: "space_b" }),
    after: item("b"),
    ids: null,
  },
  {
    name: "a shown list that does not hold the item reloads",
    view: "inbox",
    scope: all,
    list: [item("a")],
    before: item("b"),
    after: item("b", starred),
    ids: null,
  },
];

describe("changes shown in place", () => {
  it.each(cases)("$name", ({ view, scope, list, before, after, ids, counts: changed, insights }) => {
    const next = applyItemChange(shown(view, list), before, after, scope);
    if (ids === null) {
      expect(next).toBeNull();
      return;
    }
    expect(next?.items.map((entry) => entry.id)).toEqual(ids);
    expect(next?.counts).toEqual({ ...counts, ...changed });
    expect(next?.insightsCounts).toEqual({ ...counts, ...(insights ?? {}), starred: 0 });
    const kept = next?.items.find((entry) => entry.id === after.id);
    if (kept) expect(kept).toBe(after);
  });

  it("knows its own answer coming back and nothing else", () => {
    const answer = item("b", { ...starred, updatedAt: "2026-03-02T08:00:00Z" });
    expect(isSameItemVersion(JSON.parse(JSON.stringify(answer)), answer)).toBe(true);
    expect(isSameItemVersion({ ...answer, updatedAt: "2026-03-02T08:00:01Z" }, answer)).toBe(false);
    expect(isSameItemVersion({ ...answer, body: "changed elsewhere" }, answer)).toBe(false);
    expect(isSameItemVersion([answer], answer)).toBe(false);
    expect(isSameItemVersion(null, answer)).toBe(false);
  });
});

describe("the change gate", () => {
  const outcome = () => {
    const seen: string[] = [];
    return { seen, reload: () => seen.push("reload"), echo: () => seen.push("echo") };
  };

  it("holds events while a change runs, then tells its own answer once from anything else", async () => {
    const gate = createChangeGate();
    const answer = item("a", { updatedAt: "2026-03-04T08:00:00Z" });
    let finish: (value: ConsumableItem) => void = () => undefined;
    const running = gate.run(() => new Promise<ConsumableItem>((resolve) => (finish = resolve)));
    const own = outcome();
    const other = outcome();
    gate.itemsChanged(answer, own.reload, own.echo);
    gate.itemsChanged(item("b"), other.reload, other.echo);
    expect([own.seen, other.seen]).toEqual([[], []]);
    finish(answer);
    expect(await running).toBe(answer);
    expect([own.seen, other.seen]).toEqual([["echo"], ["reload"]]);
    const again = outcome();
    gate.itemsChanged(answer, again.reload, again.echo);
    expect(again.seen).toEqual(["reload"]);
  });

  it("a failed change releases the held events, and a later event passes at once", async () => {
    const gate = createChangeGate();
    const held = outcome();
    const failing = gate.run(() => Promise.reject(new Error("disk full")));
    gate.itemsChanged(null, held.reload, held.echo);
    await expect(failing).rejects.toThrow("disk full");
    expect(held.seen).toEqual(["reload"]);
    const later = outcome();
    gate.itemsChanged(null, later.reload, later.echo);
    expect(later.seen).toEqual(["reload"]);
  });
});
