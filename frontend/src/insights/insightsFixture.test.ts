// The store's aggregate for the shared fixture (tests/data/insights), as the
// store's own test reads it back, and what the page shows from it.
import fixture from "../../../tests/data/insights/fixture.json";
import { summarizeInsightItems, type InsightItem } from "../../test/insightsSummary";
import { computeInsights } from "./computeInsights";

interface FixtureItem {
  body: string;
  space: string;
  queue: QueueId;
  createdAt: string;
  deleted?: boolean;
}

const now = Date.parse(fixture.now);
const given = fixture.items as FixtureItem[];
const asItem = (entry: FixtureItem, index: number): InsightItem => ({
  id: `item_${index}`,
  body: entry.body,
  status: entry.deleted ? "deleted" : "inbox",
  queueId: entry.queue,
  spaceId: entry.space,
  spaceName: entry.space,
  createdAt: entry.createdAt,
});
// The lists' order: the Inbox and Questions in capture order, then the Trash.
const all = given.map(asItem);
const items = [
  ...all.filter((item) => item.status !== "deleted" && item.queueId === "inbox"),
  ...all.filter((item) => item.status !== "deleted" && item.queueId === "questions"),
  ...all.filter((item) => item.status === "deleted"),
];

// Space ids are the store's own: both sides name Spaces by their names and leave sample ids out.
function comparable(summary: InsightsSummaryAnswer) {
  const signals = (s: InsightsSummaryAnswer["all"]) => ({
    ...s,
    sampleCaptures: s.sampleCaptures.map(({ body, createdAt, queueId, spaceName }) => ({
      body,
      createdAt,
      queueId,
      spaceName,
    })),
  });
  const key = (g: InsightsSummaryAnswer["groups"][number]) =>
    JSON.stringify([g.day ?? "", g.spaceName, g.queueId, g.deleted]);
  const groups = summary.groups
    .map((group) => ({ ...group, spaceId: group.spaceName }))
    .sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0));
  return { groups, recent: signals(summary.recent), all: signals(summary.all) };
}

it("summarises the fixture as the store does", () => {
  expect(comparable(summarizeInsightItems(items, now))).toEqual(fixture.expected);
});

it("shows the fixture's figures from the store's answer", () => {
  const answer = fixture.expected as unknown as InsightsSummaryAnswer;
  const recent = computeInsights(answer, now, "30d", []);
  expect(recent.totals).toEqual({ captured: 11, active: 10, questions: 3, trash: 1, questionRatio: 27 });
  expect(recent.visibleSpaceRows.map((row) => [row.spaceName, row.total])).toEqual([
    ["General", 4],
    ["Work", 4],
    ["Harbour", 3],
  ]);
  const all = computeInsights(answer, now, "all", []);
  expect(all.totals).toEqual({ captured: 15, active: 13, questions: 3, trash: 2, questionRatio: 20 });
  expect(all.rhythmGranularity).toBe("month");
  expect(all.keywordChips.slice(0, 3)).toEqual([
    { term: "crane", count: 3 },
    { term: "ledger", count: 3 },
    { term: "café", count: 2 },
  ]);
  expect(all.sampleCaptures.map((sample) => sample.body)).toEqual([
    "Dated after now",
    "Same minute one",
    "Harbour crane inspection 東京タワー",
    "Same minute two",
  ]);
});
