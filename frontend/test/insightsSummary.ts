// What the store's get_insights answers, computed from whole items: the
// fake host answers with it and the unit tests check the page against it.
// Test code only; the store computes the same in SQL and C++.

export type InsightItem = Pick<
  ConsumableItem,
  "id" | "body" | "status" | "queueId" | "spaceId" | "spaceName" | "createdAt"
>;

const dayMs = 86_400_000;

export const insightsStopWords: ReadonlySet<string> = new Set([
  "about",
  "after",
  "again",
  "also",
  "and",
  "quenvale",
  "does",
  "from",
  "have",
  "into",
  "need",
  "needs",
  "next",
  "that",
  "the",
  "this",
  "with",
  "will",
  "what",
  "when",
  "where",
  "which",
  "your",
]);

const wordRuns = /[\p{L}\p{N}]+/gu;

function keywordsOf(body: string): string[] {
  const words = new Set<string>();
  for (const [word] of body.toLowerCase().matchAll(wordRuns)) {
    if (word.length >= 4 && !insightsStopWords.has(word)) words.add(word);
  }
  return [...words];
}

const isoDay = (ms: number) => (Number.isNaN(ms) ? null : new Date(ms).toISOString().slice(0, 10));
// Unicode code point order, as the store's root collation orders these test words.
const collator = new Intl.Collator("und");

function signals(open: readonly InsightItem[], now: number): InsightsSignals {
  const health: InsightsSignals["health"] = {
    freshActive: 0,
    agingActive: 0,
    staleActive: 0,
    oldQuestions: 0,
    oldestActiveAgeDays: null,
  };
  const counts = new Map<string, number>();
  const top: InsightItem[] = [];
  for (const item of open) {
    const at = Date.parse(item.createdAt);
    const age = Number.isNaN(at) ? 0 : Math.max(0, Math.floor((now - at) / dayMs));
    if (age <= 2) health.freshActive += 1;
    else if (age <= 13) health.agingActive += 1;
    else health.staleActive += 1;
    if (age >= 14 && item.queueId === "questions") health.oldQuestions += 1;
    health.oldestActiveAgeDays = Math.max(health.oldestActiveAgeDays ?? age, age);
    for (const word of keywordsOf(String(item.body ?? ""))) counts.set(word, (counts.get(word) ?? 0) + 1);
    let index = top.length;
    while (index > 0 && top[index - 1].createdAt < item.createdAt) index -= 1;
    if (index < 4) {
      top.splice(index, 0, item);
      if (top.length > 4) top.pop();
    }
  }
  return {
    health,
    keywordChips: [...counts]
      .filter(([, count]) => count > 1)
      .sort(([a, countA], [b, countB]) => countB - countA || collator.compare(a, b))
      .slice(0, 8)
      .map(([term, count]) => ({ term, count })),
    sampleCaptures: top.map(({ id, body, createdAt, queueId, spaceName }) => ({
      id,
      body,
      createdAt,
      queueId,
      spaceName,
    })),
  };
}

// `items` in the lists' order: the Inbox, then Questions, then the Trash.
export function summarizeInsightItems(items: readonly InsightItem[], now: number): InsightsSummaryAnswer {
  const groups = new Map<string, InsightsGroup>();
  for (const item of items) {
    const day = isoDay(Date.parse(item.createdAt));
    const deleted = item.status === "deleted";
    const key = JSON.stringify([day, item.spaceId, item.queueId, deleted]);
    const group = groups.get(key);
    if (!group) {
      groups.set(key, {
        day,
        spaceId: item.spaceId,
        spaceName: item.spaceName,
        queueId: item.queueId,
        deleted,
        count: 1,
        earliestCreatedAt: item.createdAt,
      });
    } else {
      group.count += 1;
      if (item.createdAt < group.earliestCreatedAt) group.earliestCreatedAt = item.createdAt;
    }
  }
  const since = isoDay(Math.floor(now / dayMs) * dayMs - 29 * dayMs)!;
  const open = items.filter((item) => item.status !== "deleted");
  const recent = open.filter((item) => {
    const day = isoDay(Date.parse(item.createdAt));
    return day !== null && day >= since;
  });
  // The store orders its groups by day (none first), Space, queue and state.
  const order = (group: InsightsGroup) =>
    JSON.stringify([group.day ?? "", group.spaceId, group.queueId, group.deleted]);
  return {
    groups: [...groups.values()].sort((a, b) => (order(a) < order(b) ? -1 : order(a) > order(b) ? 1 : 0)),
    recent: signals(recent, now),
    all: signals(open, now),
  };
}
