// Insights are computed in the page from the store's aggregate (groups of
// items per UTC day, Space, queue and state, and the open items' signals of
// each range), all dates in UTC.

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
  health: InsightsSignals["health"];
  keywordChips: InsightsSignals["keywordChips"];
  sampleCaptures: InsightsSignals["sampleCaptures"];
}

export const emptyInsightsSummary: InsightsSummaryAnswer = {
  groups: [],
  recent: { health: emptyHealth(), keywordChips: [], sampleCaptures: [] },
  all: { health: emptyHealth(), keywordChips: [], sampleCaptures: [] },
};

function emptyHealth(): CaptureInsights["health"] {
  return { freshActive: 0, agingActive: 0, staleActive: 0, oldQuestions: 0, oldestActiveAgeDays: null };
}

export const dayMs = 86_400_000;
export const otherSpacesRowId = "__other_spaces";
const monthNames = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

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

// The group holding the first of the smallest creation texts.
function earliestGroup(groups: readonly InsightsGroup[]): InsightsGroup | null {
  let earliest: InsightsGroup | null = null;
  for (const group of groups)
    if (earliest === null || group.earliestCreatedAt < earliest.earliestCreatedAt) earliest = group;
  return earliest;
}

function chooseRhythmGranularity(range: InsightsRange, earliestMs: number, now: number): RhythmGranularity {
  if (range === "30d" || Number.isNaN(earliestMs)) return "day";
  const span = (utcMidnight(now) - utcMidnight(earliestMs)) / dayMs + 1;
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

function rhythm(range: InsightsRange, captured: readonly InsightsGroup[], now: number) {
  const earliest = range === "all" ? earliestGroup(captured) : null;
  const earliestMs = earliest ? Date.parse(earliest.earliestCreatedAt) : Number.NaN;
  const granularity = chooseRhythmGranularity(range, earliestMs, now);
  const tally = new Map<number, number>();
  for (const { day, count } of captured) {
    if (day === null) continue;
    const key = rhythmBucketStart(Date.parse(`${day}T00:00:00Z`), granularity);
    tally.set(key, (tally.get(key) ?? 0) + count);
  }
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

function spaceRows(captured: readonly InsightsGroup[], total: number, activeSpaces: readonly Space[], now: number) {
  const names = new Map(activeSpaces.map((space) => [space.id, space.name]));
  const rows = new Map<string, SpaceInsightRow>();
  for (const group of captured) {
    let row = rows.get(group.spaceId);
    if (!row) {
      row = {
        spaceId: group.spaceId,
        spaceName: names.get(group.spaceId) ?? group.spaceName,
        total: 0,
        active: 0,
        questions: 0,
        trash: 0,
        oldestActiveAgeDays: null,
        share: 0,
      };
      rows.set(group.spaceId, row);
    }
    row.total += group.count;
    if (group.deleted) {
      row.trash += group.count;
    } else {
      row.active += group.count;
      const age = ageDays(Date.parse(group.earliestCreatedAt), now);
      if (row.oldestActiveAgeDays === null || age > row.oldestActiveAgeDays) row.oldestActiveAgeDays = age;
      if (group.queueId === "questions") row.questions += group.count;
    }
  }
  const ordered = [...rows.values()]
    .map((row) => ({ ...row, share: percent(row.total, total) }))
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
    other.share = percent(other.total, total);
  }
  return { spaceRows: ordered, visibleSpaceRows: visible, otherSpaceRow: other, hiddenSpaceCount: hidden.length };
}

// The lengths of the Inbox, Questions and Trash lists of every Space.
export function insightsListCounts(summary: InsightsSummaryAnswer): {
  inbox: number;
  questions: number;
  trash: number;
} {
  const counts = { inbox: 0, questions: 0, trash: 0 };
  for (const group of summary.groups) {
    if (group.deleted) counts.trash += group.count;
    else if (group.queueId === "questions") counts.questions += group.count;
    else counts.inbox += group.count;
  }
  return counts;
}

// `now` is the time the summary was read at: its health counts ages from it.
export function computeInsights(
  summary: InsightsSummaryAnswer,
  now: number,
  range: InsightsRange,
  activeSpaces: readonly Space[],
): CaptureInsights {
  const start = isoDate(utcMidnight(now) - 29 * dayMs);
  const captured = range === "all" ? summary.groups : summary.groups.filter(({ day }) => day !== null && day >= start);
  let total = 0;
  let open = 0;
  let questions = 0;
  for (const group of captured) {
    total += group.count;
    if (group.deleted) continue;
    open += group.count;
    if (group.queueId === "questions") questions += group.count;
  }
  const signals = range === "all" ? summary.all : summary.recent;
  // The store breaks ties by the root collation; the page's locale decides.
  const keywordChips = [...signals.keywordChips].sort((a, b) => b.count - a.count || collator.compare(a.term, b.term));
  return {
    range,
    totals: { captured: total, active: open, questions, trash: total - open, questionRatio: percent(questions, total) },
    ...rhythm(range, captured, now),
    ...spaceRows(captured, total, activeSpaces, now),
    health: { ...signals.health },
    keywordChips,
    sampleCaptures: signals.sampleCaptures,
  };
}
