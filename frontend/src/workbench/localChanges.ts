import type { ItemView } from "../bridge/commands";
import type { QueueCounts } from "./workbenchState";

// An action's own answer tells how the shown lists change, so the page can
// update them in place instead of listing every queue again: at 10,000 items
// a reload is megabytes over the bridge. Only what the answer cannot tell (an
// item entering the shown list, whose place is the store's order) reloads.

// The filter a load applied: one Space, the Spaces of one Space Type, or all.
export interface ListScope {
  spaceId: string | null;
  spaceIds: ReadonlySet<string> | null;
}

export interface ShownLists {
  view: ItemView;
  items: readonly ConsumableItem[];
  counts: QueueCounts;
  insightsCounts: QueueCounts;
}

function inScope(item: ConsumableItem, scope: ListScope): boolean {
  if (scope.spaceId !== null) return item.spaceId === scope.spaceId;
  if (scope.spaceIds !== null) return scope.spaceIds.has(item.spaceId);
  return true;
}

// The queue views an item is listed in, as the store's view conditions read.
export function viewsOf(item: ConsumableItem): ItemView[] {
  if (item.status === "deleted") return ["trash"];
  const views: ItemView[] = [item.queueId === "questions" ? "questions" : "inbox"];
  if (item.starredAt !== null) views.push("starred");
  return views;
}

function listedIn(item: ConsumableItem, view: ItemView, scope: ListScope): boolean {
  return inScope(item, scope) && viewsOf(item).includes(view);
}

function adjusted(counts: QueueCounts, before: ConsumableItem, after: ConsumableItem, scope: ListScope): QueueCounts {
  const next = { ...counts };
  if (inScope(before, scope)) for (const view of viewsOf(before)) next[view] = Math.max(0, next[view] - 1);
  if (inScope(after, scope)) for (const view of viewsOf(after)) next[view] += 1;
  return next;
}

const everything: ListScope = { spaceId: null, spaceIds: null };

// The lists after `before` became `after`, or null when only a reload can tell.
// The Insights counts of a Space filter come from unfiltered lists.
export function applyItemChange(
  shown: ShownLists,
  before: ConsumableItem,
  after: ConsumableItem,
  scope: ListScope,
): ShownLists | null {
  if (before.id !== after.id) return null;
  const wasListed = listedIn(before, shown.view, scope);
  const isListed = listedIn(after, shown.view, scope);
  const index = shown.items.findIndex((entry) => entry.id === before.id);
  // The shown list disagrees with what the action started from: reload.
  if (wasListed !== index >= 0) return null;
  if (!wasListed && isListed) return null;
  let items = shown.items;
  if (wasListed && isListed) items = items.map((entry) => (entry.id === after.id ? after : entry));
  else if (wasListed) items = items.filter((entry) => entry.id !== before.id);
  const insightsScope = scope.spaceId !== null ? everything : scope;
  const insights = adjusted(shown.insightsCounts, before, after, insightsScope);
  return {
    view: shown.view,
    items,
    counts: adjusted(shown.counts, before, after, scope),
    insightsCounts: { ...insights, starred: 0 },
  };
}

export function isConsumableItem(value: unknown): value is ConsumableItem {
  if (typeof value !== "object" || value === null) return false;
  const record = value as Partial<ConsumableItem>;
  return typeof record.id === "string" && typeof record.updatedAt === "string" && typeof record.status === "string";
}

// Whether an items-changed payload is this very answer coming back.
export function isSameItemVersion(payload: unknown, item: ConsumableItem): boolean {
  if (typeof payload !== "object" || payload === null) return false;
  const record = payload as Partial<ConsumableItem>;
  return (
    record.id === item.id &&
    record.updatedAt === item.updatedAt &&
    record.status === item.status &&
    record.starredAt === item.starredAt &&
    record.spaceId === item.spaceId &&
    record.body === item.body
  );
}

// The page's own changes come back as items-changed events. One that arrives
// while a change is under way waits for its answer; one that is exactly an
// answer the page already showed calls `echo` (nothing to reload).
export interface ChangeGate {
  run: <T>(call: () => Promise<T>) => Promise<T>;
  itemsChanged: (payload: unknown, reload: () => void, echo: () => void) => void;
}

// Answers whose event never came are only a few recent ones.
const keptAnswers = 16;

export function createChangeGate(): ChangeGate {
  let inFlight = 0;
  const held: Array<() => void> = [];
  const answers: ConsumableItem[] = [];
  const consumeEcho = (payload: unknown) => {
    const index = answers.findIndex((answer) => isSameItemVersion(payload, answer));
    if (index < 0) return false;
    answers.splice(index, 1);
    return true;
  };
  return {
    run: async (call) => {
      inFlight += 1;
      try {
        const answer = await call();
        if (isConsumableItem(answer)) {
          answers.push(answer);
          if (answers.length > keptAnswers) answers.shift();
        }
        return answer;
      } finally {
        inFlight -= 1;
        if (inFlight === 0) held.splice(0).forEach((decide) => decide());
      }
    },
    itemsChanged: (payload, reload, echo) => {
      const decide = () => (consumeEcho(payload) ? echo() : reload());
      if (inFlight > 0) held.push(decide);
      else decide();
    },
  };
}
