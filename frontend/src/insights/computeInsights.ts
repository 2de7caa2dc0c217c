// Insights are computed in the page from the loaded lists, all dates in UTC.

export type InsightsRange = "30d" | "all";
export type RhythmGranularity = "day" | "week" | "month";

export interface RhythmBucket {
  day: string;
  count: number;
  label: string;
}

export interface SpaceInsightRow {
  spaceId: string;
  spaceName: string;
  total: number;
  active: number;
  questions: number;
  trash: number;
  oldestActiveAgeDays: number | null;
  share: number;
}

export interface CaptureInsights {
  range: InsightsRange;
  totals: { captured: number; active: number; questions: number; trash: number; questionRatio: number };
  dailyRhythm: RhythmBucket[];
  rhythmGranularity: RhythmGranularity;
  rhythmLabel: string;
  rhythmStartLabel: string;
  rhythmEndLabel: string;
  spaceRows: SpaceInsightRow[];
  visibleSpaceRows: SpaceInsightRow[];
  otherSpaceRow: SpaceInsightRow | null;
  hiddenSpaceCount: number;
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

export type InsightItem = Pick<
  ConsumableItem,
  "id" | "body" | "status" | "queueId" | "spaceId" | "spaceName" | "createdAt"
>;

// An item with its creation time read once (NaN when unreadable).
interface Timed {
  item: InsightItem;
  at: number;
}

export const dayMs = 86_400_000;
export const otherSpacesRowId = "__other_spaces";
const monthNames = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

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

// UTC days have no daylight saving, so plain arithmetic gives midnight.
function utcMidnight(ms: number): number {
  return Math.floor(ms / dayMs) * dayMs;
}

export function rhythmBucketStart(ms: number, granularity: RhythmGranularity): number {
  if (granularity === "month") {
    const date = new Date(ms);
    return Date.UTC(date.getUTCFullYear(), date.getUTCMonth(), 1);
  }
  const midnight = utcMidnight(ms);
  if (granularity === "day") return midnight;
  // Day 0 of the epoch was a Thursday: three days after a Monday.
  const sinceMonday = (((midnight / dayMs + 3) % 7) + 7) % 7;
  return midnight - sinceMonday * dayMs;
}

function nextBucket(ms: number, granularity: RhythmGranularity): number {
  if (granularity === "day") return ms + dayMs;
  if (granularity === "week") return ms + 7 * dayMs;
  const date = new Date(ms);
  return Date.UTC(date.getUTCFullYear(), date.getUTCMonth() + 1, 1);
}

function isoDate(ms: number): string {
  return new Date(ms).toISOString().slice(0, 10);
}

function dayText(ms: number): string {
  const date = new Date(ms);
  return `${monthNames[date.getUTCMonth()]} ${date.getUTCDate()}`;
}

function monthText(ms: number): string {
  const date = new Date(ms);
  return `${monthNames[date.getUTCMonth()]} ${date.getUTCFullYear()}`;
}

function bucketLabel(ms: number, granularity: RhythmGranularity): string {
  if (granularity === "month") return monthText(ms);
  const text = `${dayText(ms)}, ${new Date(ms).getUTCFullYear()}`;
  return granularity === "week" ? `Week of ${text}` : text;
}

function axisLabel(ms: number, granularity: RhythmGranularity): string {
  return granularity === "day" ? dayText(ms) : monthText(ms);
}

// The first of the smallest creation texts.
function earliestItem(items: readonly Timed[]): Timed | null {
  let earliest: Timed | null = null;
  for (const entry of items) if (earliest === null || entry.item.createdAt < earliest.item.createdAt) earliest = entry;
  return earliest;
}

function chooseRhythmGranularity(range: InsightsRange, captured: readonly Timed[], now: number): RhythmGranularity {
  if (range === "30d" || captured.length === 0) return "day";
  const earliest = earliestItem(captured)!.at;
  if (Number.isNaN(earliest)) return "day";
  const span = (utcMidnight(now) - utcMidnight(earliest)) / dayMs + 1;
  if (span <= 90) return "day";
  return span <= 558 ? "week" : "month";
}

function percent(part: number, whole: number): number {
  return whole === 0 ? 0 : Math.round((part / whole) * 100);
}

// Whole days since creation, never below 0; an unreadable time counts as new.
function ageDays(created: number, now: number): number {
  if (Number.isNaN(created)) return 0;
  return Math.max(0, Math.floor((now - created) / dayMs));
}

function rhythm(range: InsightsRange, captured: readonly Timed[], now: number) {
  const granularity = chooseRhythmGranularity(range, captured, now);
  const tally = new Map<number, number>();
  for (const { at } of captured) {
    if (Number.isNaN(at)) continue;
    const key = rhythmBucketStart(at, granularity);
    tally.set(key, (tally.get(key) ?? 0) + 1);
  }
  const earliest = range === "all" ? earliestItem(captured) : null;
  const earliestMs = earliest ? earliest.at : Number.NaN;
  const first = Number.isNaN(earliestMs) ? utcMidnight(now) - 29 * dayMs : rhythmBucketStart(earliestMs, granularity);
  const last = rhythmBucketStart(now, granularity);
  const buckets: RhythmBucket[] = [];
  for (let at = first; at <= last; at = nextBucket(at, granularity)) {
    const day = isoDate(at);
    buckets.push({ day, count: tally.get(at) ?? 0, label: bucketLabel(at, granularity) });
  }
  const labels = { day: "Daily", week: "Weekly", month: "Monthly" } as const;
  return {
    dailyRhythm: buckets,
    rhythmGranularity: granularity,
    rhythmLabel: labels[granularity],
    rhythmStartLabel: buckets.length > 0 ? axisLabel(first, granularity) : "",
    rhythmEndLabel: buckets.length > 0 ? axisLabel(last, granularity) : "",
  };
}

const collator = new Intl.Collator();

function spaceRows(captured: readonly Timed[], activeSpaces: readonly Space[], now: number) {
  const names = new Map(activeSpaces.map((space) => [space.id, space.name]));
  const rows = new Map<string, SpaceInsightRow>();
  for (const { item, at } of captured) {
    let row = rows.get(item.spaceId);
    if (!row) {
      row = {
        spaceId: item.spaceId,
        spaceName: names.get(item.spaceId) ?? item.spaceName,
        total: 0,
        active: 0,
        questions: 0,
        trash: 0,
        oldestActiveAgeDays: null,
        share: 0,
      };
      rows.set(item.spaceId, row);
    }
    row.total += 1;
    if (item.status === "deleted") {
      row.trash += 1;
    } else {
      row.active += 1;
      const age = ageDays(at, now);
      if (row.oldestActiveAgeDays === null || age > row.oldestActiveAgeDays) row.oldestActiveAgeDays = age;
      if (item.queueId === "questions") row.questions += 1;
    }
  }
  const ordered = [...rows.values()]
    .map((row) => ({ ...row, share: percent(row.total, captured.length) }))
    .sort((a, b) => b.total - a.total || b.active - a.active || collator.compare(a.spaceName, b.spaceName));
  const visible = ordered.slice(0, 5);
  const hidden = ordered.slice(5);
  let other: SpaceInsightRow | null = null;
  if (hidden.length > 0) {
    other = {
      spaceId: otherSpacesRowId,
      spaceName: "Other spaces",
      total: 0,
      active: 0,
      questions: 0,
      trash: 0,
      oldestActiveAgeDays: null,
      share: 0,
    };
    for (const row of hidden) {
      other.total += row.total;
      other.active += row.active;
      other.questions += row.questions;
      other.trash += row.trash;
      if (
        row.oldestActiveAgeDays !== null &&
        (other.oldestActiveAgeDays === null || row.oldestActiveAgeDays > other.oldestActiveAgeDays)
      ) {
        other.oldestActiveAgeDays = row.oldestActiveAgeDays;
      }
    }
    other.share = percent(other.total, captured.length);
  }
  return { spaceRows: ordered, visibleSpaceRows: visible, otherSpaceRow: other, hiddenSpaceCount: hidden.length };
}

function health(open: readonly Timed[], now: number): CaptureInsights["health"] {
  const result = {
    freshActive: 0,
    agingActive: 0,
    staleActive: 0,
    oldQuestions: 0,
    oldestActiveAgeDays: null as number | null,
  };
  for (const { item, at } of open) {
    const age = ageDays(at, now);
    if (age <= 2) result.freshActive += 1;
    else if (age <= 13) result.agingActive += 1;
    else result.staleActive += 1;
    if (age >= 14 && item.queueId === "questions") result.oldQuestions += 1;
    if (result.oldestActiveAgeDays === null || age > result.oldestActiveAgeDays) result.oldestActiveAgeDays = age;
  }
  return result;
}

// Blanking everything but letters, numbers and white space and splitting at
// white space leaves exactly the runs of letters and numbers.
const wordRuns = /[\p{L}\p{N}]+/gu;

function keywordChips(open: readonly Timed[]): Array<{ term: string; count: number }> {
  const counts = new Map<string, number>();
  for (const { item } of open) {
    const seen = new Set<string>();
    for (const [word] of String(item.body ?? "")
      .toLowerCase()
      .matchAll(wordRuns)) {
      if (word.length < 4 || seen.has(word) || insightsStopWords.has(word)) continue;
      seen.add(word);
      counts.set(word, (counts.get(word) ?? 0) + 1);
    }
  }
  return [...counts]
    .filter(([, count]) => count > 1)
    .sort(([a, countA], [b, countB]) => countB - countA || collator.compare(a, b))
    .slice(0, 8)
    .map(([term, count]) => ({ term, count }));
}

// The n largest creation texts, newest first, the earlier of equals first:
// what a stable descending sort would put in front, without sorting them all.
function newest(open: readonly Timed[], n: number): InsightItem[] {
  const top: InsightItem[] = [];
  for (const { item } of open) {
    let index = top.length;
    while (index > 0 && top[index - 1].createdAt < item.createdAt) index -= 1;
    if (index >= n) continue;
    top.splice(index, 0, item);
    if (top.length > n) top.pop();
  }
  return top;
}

export function computeInsights(
  items: readonly InsightItem[],
  now: number,
  range: InsightsRange,
  activeSpaces: readonly Space[],
): CaptureInsights {
  const start = utcMidnight(now) - 29 * dayMs;
  const timed = items.map((item) => ({ item, at: Date.parse(item.createdAt) }));
  const captured = range === "all" ? timed : timed.filter(({ at }) => utcMidnight(at) >= start);
  const open = captured.filter(({ item }) => item.status !== "deleted");
  const questions = open.filter(({ item }) => item.queueId === "questions").length;
  const trash = captured.length - open.length;
  const samples = newest(open, 4).map(({ id, body, createdAt, queueId, spaceName }) => ({
    id,
    body,
    createdAt,
    queueId,
    spaceName,
  }));
  return {
    range,
    totals: {
      captured: captured.length,
      active: open.length,
      questions,
      trash,
      questionRatio: percent(questions, captured.length),
    },
    ...rhythm(range, captured, now),
    ...spaceRows(captured, activeSpaces, now),
    health: health(open, now),
    keywordChips: keywordChips(open),
    sampleCaptures: samples,
  };
}
