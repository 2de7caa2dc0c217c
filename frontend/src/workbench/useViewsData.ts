import { useCallback, useRef, useState } from "react";
import { flushSync } from "react-dom";
import type { Api } from "../bridge/api";
import type { ItemView } from "../bridge/commands";
import { filterItemsBySpaceType } from "../spaces/spaceHelpers";
import { applyItemChange, type ListScope, type ShownLists } from "./localChanges";
import { queueViews, zeroCounts, type QueueCounts } from "./workbenchState";

// Resolved when the load starts, so a load queued behind another keeps the
// item that is current by then.
export const keepLatestItem = Symbol("keepLatestItem");
export type KeepItem = string | null | typeof keepLatestItem;

interface Waiter {
  resolve: () => void;
  reject: (error: unknown) => void;
}

interface Job {
  view: ItemView;
  keep: KeepItem;
  // A view switch under the same filter lists only the new view; anything
  // else (a change, an event, a new filter) lists every queue for the counts.
  viewOnly: boolean;
  waiters: Waiter[];
}

function isQueue(view: ItemView): view is keyof QueueCounts {
  return queueViews.includes(view);
}

function filterKey(view: ItemView | null, spaceId: string | null, typeId: string | null): string {
  return JSON.stringify([view, spaceId, typeId]);
}

export interface ViewsDataInput {
  api: Pick<Api, "listItems">;
  filters: {
    readonly current: { selectedView: ItemView; selectedSpaceId: string | null; selectedSpaceTypeId: string | null };
  };
  spaces: { readonly current: readonly Space[] };
  latestItemToKeep: () => string | null;
  setCurrentItem: (item: ConsumableItem | null) => void;
}

export interface ViewsData {
  items: ConsumableItem[];
  setItems: (update: (items: ConsumableItem[]) => ConsumableItem[]) => void;
  counts: QueueCounts;
  insightsCounts: QueueCounts;
  loading: boolean;
  requestLoad: (view: ItemView | undefined, keep: KeepItem, viewOnly?: boolean) => Promise<void>;
  // Shows an action's answer in place; false when only a reload can tell.
  applyItemChange: (before: ConsumableItem, after: ConsumableItem, keep: string | null) => boolean;
}

// View loads run one at a time. Requests made while one runs merge into a
// single follow-up: the newest view wins, and a named item to keep is never
// replaced by "whatever is current", so the outcome of the user's own action
// (say the item noted by Delete and next) stands.
export function useViewsData({ api, filters, spaces, latestItemToKeep, setCurrentItem }: ViewsDataInput): ViewsData {
  const [items, setItemsState] = useState<ConsumableItem[]>([]);
  const [counts, setCounts] = useState<QueueCounts>(zeroCounts);
  const [insightsCounts, setInsightsCounts] = useState<QueueCounts>(zeroCounts);
  const [loading, setLoading] = useState(true);
  const queue = useRef<{ running: boolean; pending: Job | null }>({ running: false, pending: null });
  // What the last load showed and under which filter, for in-place changes.
  const shown = useRef<{ lists: ShownLists; scope: ListScope; filter: string; sameFilter: string } | null>(null);
  const deps = useRef({ api, filters, spaces, latestItemToKeep, setCurrentItem });
  deps.current = { api, filters, spaces, latestItemToKeep, setCurrentItem };

  const load = useCallback(async (view: ItemView, keep: KeepItem, viewOnly: boolean) => {
    const { api: commands, filters: latest, spaces: catalog } = deps.current;
    const { selectedSpaceId: spaceId, selectedSpaceTypeId } = latest.current;
    const typeId = spaceId ? null : selectedSpaceTypeId;
    const last = shown.current;
    if (viewOnly && last && last.sameFilter === filterKey(null, spaceId, typeId)) {
      const list = filterItemsBySpaceType(await commands.listItems(view, spaceId), typeId, catalog.current);
      const keepId = keep === keepLatestItem ? deps.current.latestItemToKeep() : keep;
      const counts = isQueue(view) ? { ...last.lists.counts, [view]: list.length } : last.lists.counts;
      shown.current = {
        ...last,
        lists: { ...last.lists, view, items: list, counts },
        filter: filterKey(view, spaceId, typeId),
      };
      flushSync(() => {
        setCounts(counts);
        setItemsState(list as ConsumableItem[]);
        deps.current.setCurrentItem((keepId ? list.find((item) => item.id === keepId) : undefined) ?? list[0] ?? null);
      });
      return;
    }
    // The shown view is usually one of the four queues: its list is asked for
    // once, as a long Inbox is megabytes over the bridge.
    const queueCalls = queueViews.map((name) => commands.listItems(name, spaceId));
    const shownQueue = queueViews.indexOf(view);
    const viewCalls = [...queueCalls, shownQueue >= 0 ? queueCalls[shownQueue] : commands.listItems(view, spaceId)];
    const insightCalls = spaceId
      ? (["inbox", "questions", "trash"] as const).map((name) => commands.listItems(name, null))
      : [];
    const [lists, insightLists] = await Promise.all([Promise.all(viewCalls), Promise.all(insightCalls)]);
    const filtered = lists.map((list) => filterItemsBySpaceType(list, typeId, catalog.current));
    const [inbox, questions, starred, trash, viewList] = filtered as [
      ConsumableItem[],
      ConsumableItem[],
      ConsumableItem[],
      ConsumableItem[],
      ConsumableItem[],
    ];
    const [insInbox, insQuestions, insTrash] = spaceId
      ? (insightLists as [ConsumableItem[], ConsumableItem[], ConsumableItem[]])
      : [lists[0], lists[1], lists[3]];
    const keepId = keep === keepLatestItem ? deps.current.latestItemToKeep() : keep;
    const kept = keepId ? viewList.find((item) => item.id === keepId) : undefined;
    const nextCounts = {
      inbox: inbox.length,
      questions: questions.length,
      starred: starred.length,
      trash: trash.length,
    };
    const nextInsights = { inbox: insInbox.length, questions: insQuestions.length, starred: 0, trash: insTrash.length };
    const spaceIds = typeId
      ? new Set(
          catalog.current
            .filter((space) => space.status === "active" && space.spaceTypeId === typeId)
            .map((space) => space.id),
        )
      : null;
    shown.current = {
      lists: { view, items: viewList, counts: nextCounts, insightsCounts: nextInsights },
      scope: { spaceId, spaceIds },
      filter: filterKey(view, spaceId, typeId),
      sameFilter: filterKey(null, spaceId, typeId),
    };
    // Rendered at once rather than in a later task: a frame painted in
    // between would only show the lists being replaced, and at start-up that
    // frame (the page's first layout) alone costs tens of milliseconds.
    flushSync(() => {
      setCounts(nextCounts);
      setInsightsCounts(nextInsights);
      setItemsState(viewList);
      deps.current.setCurrentItem(kept ?? viewList[0] ?? null);
    });
  }, []);

  const run = useCallback(
    (job: Job) => {
      const state = queue.current;
      state.running = true;
      setLoading(true);
      load(job.view, job.keep, job.viewOnly)
        .then(
          () => job.waiters.forEach((waiter) => waiter.resolve()),
          (error: unknown) => job.waiters.forEach((waiter) => waiter.reject(error)),
        )
        .finally(() => {
          const next = state.pending;
          state.pending = null;
          if (next) run(next);
          else {
            state.running = false;
            setLoading(false);
          }
        });
    },
    [load],
  );

  const requestLoad = useCallback(
    (view: ItemView | undefined, keep: KeepItem, viewOnly = false) =>
      new Promise<void>((resolve, reject) => {
        const target = view ?? deps.current.filters.current.selectedView;
        const state = queue.current;
        const waiter = { resolve, reject };
        if (!state.running) {
          run({ view: target, keep, viewOnly, waiters: [waiter] });
        } else if (!state.pending) {
          state.pending = { view: target, keep, viewOnly, waiters: [waiter] };
        } else {
          state.pending.view = target;
          if (keep !== keepLatestItem) state.pending.keep = keep;
          state.pending.viewOnly &&= viewOnly;
          state.pending.waiters.push(waiter);
        }
      }),
    [run],
  );

  // Edits in place (a saved body, a new order) keep the shown record current.
  const setItems = useCallback((update: (list: ConsumableItem[]) => ConsumableItem[]) => {
    const last = shown.current;
    if (!last) return setItemsState(update);
    const list = update(last.lists.items as ConsumableItem[]);
    shown.current = { ...last, lists: { ...last.lists, items: list } };
    setItemsState(list);
  }, []);

  const applyChange = useCallback((before: ConsumableItem, after: ConsumableItem, keep: string | null) => {
    const state = queue.current;
    const last = shown.current;
    const { selectedView, selectedSpaceId, selectedSpaceTypeId } = deps.current.filters.current;
    const typeId = selectedSpaceId ? null : selectedSpaceTypeId;
    // A load under way may answer from before the change; it, or a changed
    // filter, leaves the answer to a reload.
    if (state.running || state.pending || !last || last.filter !== filterKey(selectedView, selectedSpaceId, typeId))
      return false;
    const next = applyItemChange(last.lists, before, after, last.scope);
    if (!next) return false;
    shown.current = { ...last, lists: next };
    const list = next.items as ConsumableItem[];
    flushSync(() => {
      setCounts(next.counts);
      setInsightsCounts(next.insightsCounts);
      setItemsState(list);
      deps.current.setCurrentItem((keep ? list.find((item) => item.id === keep) : undefined) ?? list[0] ?? null);
    });
    return true;
  }, []);

  return { items, setItems, counts, insightsCounts, loading, requestLoad, applyItemChange: applyChange };
}
