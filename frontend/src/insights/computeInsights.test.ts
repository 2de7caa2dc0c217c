import { summarizeInsightItems, type InsightItem } from "../../test/insightsSummary";
import { space } from "../../test/items";
import { computeInsights, dayMs, type InsightsRange } from "./computeInsights";

// The page's view of what the store answers for these items.
const compute = (items: readonly InsightItem[], at: number, range: InsightsRange, spaces: readonly Space[]) =>
  computeInsights(summarizeInsightItems(items, at), at, range, spaces);

// A fixed "now": Sunday 15 March 2026, 12:00 UTC; its UTC midnight is `today`.
const now = Date.parse("2026-03-15T12:00:00Z");
const today = Date.parse("2026-03-15T00:00:00Z");
const iso = (ms: number) => new Date(ms).toISOString();
let counter = 0;
const item = (fields: Partial<InsightItem> & { at: number }): InsightItem => ({
  id: `item_${++counter}`,
  body: fields.body ?? "plain note",
  status: fields.status ?? "inbox",
  queueId: fields.queueId ?? "inbox",
  spaceId: fields.spaceId ?? "space_general",
  spaceName: fields.spaceName ?? "General",
  createdAt: iso(fields.at),
});
describe("rhythm", () => {
  it.each([
    // span in days from the earliest item's UTC midnight to today's, both counted
    ["no items, 30 days", [], "30d", "day", 30, "Feb 14", "Mar 15"],
    ["no items, all time", [], "all", "day", 30, "Feb 14", "Mar 15"],
    ["a span of 90 days is daily", [item({ at: today - 89 * dayMs + 5000 })], "all", "day", 90, "Dec 16", "Mar 15"],
    ["a span of 91 days is weekly", [item({ at: today - 90 * dayMs })], "all", "week", 13, "Dec 2025", "Mar 2026"],
    ["a span of 558 days is weekly", [item({ at: today - 557 * dayMs })], "all", "week", 80, "Sep 2024", "Mar 2026"],
    ["a span of 559 days is monthly", [item({ at: today - 558 * dayMs })], "all", "month", 19, "Sep 2024", "Mar 2026"],
    ["30 days ignores the span", [item({ at: today - 700 * dayMs })], "30d", "day", 30, "Feb 14", "Mar 15"],
  ] as const)("%s", (_name, items, range, granularity, buckets, start, end) => {
    const insights = compute(items, now, range, []);
    expect(insights.rhythmGranularity).toBe(granularity);
    expect(insights.dailyRhythm).toHaveLength(buckets);
    expect([insights.rhythmStartLabel, insights.rhythmEndLabel]).toEqual([start, end]);
    expect(insights.dailyRhythm.reduce((sum, bucket) => sum + bucket.count, 0)).toBe(
      range === "all" ? items.length : 0,
    );
  });

  it("labels weeks by their Monday and months by name", () => {
    const weekly = compute([item({ at: today - 100 * dayMs })], now, "all", []);
    expect(weekly.dailyRhythm.at(-1)).toEqual({ day: "2026-03-09", count: 0, label: "Week of Mar 9, 2026" });
    expect(weekly.rhythmLabel).toBe("Weekly");
    const monthly = compute([item({ at: Date.parse("2024-02-29T23:59:59Z") })], now, "all", []);
    expect(monthly.dailyRhythm[0]).toEqual({ day: "2024-02-01", count: 1, label: "Feb 2024" });
    expect(monthly.dailyRhythm).toHaveLength(26);
    const daily = compute([item({ at: now })], now, "30d", []);
    expect(daily.dailyRhythm.at(-1)).toEqual({ day: "2026-03-15", count: 1, label: "Mar 15, 2026" });
  });
});

describe("range and totals", () => {
  it("keeps an item made at UTC midnight 29 days back, not one a second earlier", () => {
    const edge = today - 29 * dayMs;
    const insights = compute([item({ at: edge }), item({ at: edge - 1000 })], now, "30d", []);
    expect(insights.totals.captured).toBe(1);
    expect(insights.dailyRhythm[0]).toMatchObject({ day: "2026-02-14", count: 1 });
  });

  it("counts items dated after now in the totals and Spaces but in no bucket", () => {
    const items = [
      item({ at: now + 3 * dayMs, queueId: "questions" }),
      item({ at: now - 1000 }),
      item({ at: now - 2000, status: "deleted" }),
    ];
    for (const range of ["30d", "all"] as const) {
      const insights = compute(items, now, range, []);
      expect(insights.totals).toEqual({ captured: 3, active: 2, questions: 1, trash: 1, questionRatio: 33 });
      expect(insights.spaceRows[0]).toMatchObject({ total: 3, active: 2, questions: 1, trash: 1 });
      expect(insights.dailyRhythm.reduce((sum, bucket) => sum + bucket.count, 0)).toBe(2);
    }
  });

  it("rounds the question ratio half up", () => {
    const items = [item({ at: now, queueId: "questions" }), ...Array.from({ length: 7 }, () => item({ at: now }))];
    expect(compute(items, now, "30d", []).totals.questionRatio).toBe(13); // 12.5
  });
});

describe("Spaces", () => {
  it("shows five rows and sums the rest into Other spaces", () => {
    const names = ["Gamma", "Beta", "Alpha", "Delta", "Eps", "Zeta", "Eta"];
    const totals = [5, 4, 4, 3, 2, 1, 1];
    const items = names.flatMap((name, index) =>
      Array.from({ length: totals[index] }, (_, n) =>
        item({
          at: now - (n + index) * dayMs,
          spaceId: `space_${name}`,
          spaceName: `old ${name}`,
          status: name === "Eta" ? "deleted" : "inbox",
        }),
      ),
    );
    const insights = compute(
      items,
      now,
      "all",
      names.slice(0, 6).map((name) => space(`space_${name}`, name)),
    );
    expect(insights.spaceRows).toHaveLength(7);
    // Equal totals and open counts go by name.
    expect(insights.visibleSpaceRows.map((row) => row.spaceName)).toEqual(["Gamma", "Alpha", "Beta", "Delta", "Eps"]);
    expect(insights.hiddenSpaceCount).toBe(2);
    expect(insights.otherSpaceRow).toEqual({
      spaceId: "__other_spaces",
      spaceName: "Other spaces",
      total: 2,
      active: 1,
      questions: 0,
      trash: 1,
      oldestActiveAgeDays: 5,
      share: 10,
    });
    // An archived Space keeps the name its items carry.
    expect(insights.spaceRows.find((row) => row.spaceId === "space_Eta")?.spaceName).toBe("old Eta");
    expect(insights.visibleSpaceRows[0]).toMatchObject({ share: 25, oldestActiveAgeDays: 4 });
  });
});

describe("health", () => {
  it.each([
    [2, "freshActive", 0],
    [3, "agingActive", 0],
    [13, "agingActive", 0],
    [14, "staleActive", 1],
  ] as const)("an open question %i days old", (age, bucket, old) => {
    const insights = compute([item({ at: now - age * dayMs - 1000, queueId: "questions" })], now, "all", []);
    expect(insights.health[bucket]).toBe(1);
    expect(insights.health.oldQuestions).toBe(old);
    expect(insights.health.oldestActiveAgeDays).toBe(age);
  });

  it("has no oldest age without open items", () => {
    expect(compute([item({ at: now, status: "deleted" })], now, "30d", []).health.oldestActiveAgeDays).toBeNull();
  });
});

describe("keywords", () => {
  it.each([
    ["a word in two captures counts", ["Harbour plans", "harbour crane"], [{ term: "harbour", count: 2 }]],
    ["thrice in one capture does not", ["budget budget budget", "other text"], []],
    [
      "stop words and the product name never count",
      ["Quenvale needs this from that", "QUENVALE needs this from that"],
      [],
    ],
    ["three letters are too short", ["cat dog", "cat dog"], []],
    ["punctuation splits words", ["re-check:deploy!", "deploy (later)"], [{ term: "deploy", count: 2 }]],
    [
      "letters of any script count",
      ["Straße café 東京タワー مرحبا", "straße CAFÉ 東京タワー مرحبا"],
      [
        { term: "café", count: 2 },
        { term: "straße", count: 2 },
        { term: "مرحبا", count: 2 },
        { term: "東京タワー", count: 2 },
      ],
    ],
    ["deleted captures are left out", ["ledger", "ledger"], []],
  ])("%s", (name, bodies, expected) => {
    const status = name.startsWith("deleted") ? "deleted" : "inbox";
    const insights = compute(
      bodies.map((body) => item({ at: now, body, status })),
      now,
      "30d",
      [],
    );
    expect(insights.keywordChips).toEqual(expected);
  });

  it("takes the eight most frequent", () => {
    const words = ["alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india"];
    const bodies = [words.join(" "), words.join(" "), "india india", "india"];
    const chips = compute(
      bodies.map((body) => item({ at: now, body })),
      now,
      "30d",
      [],
    ).keywordChips;
    expect(chips.map((chip) => chip.term)).toEqual([
      "india",
      "alpha",
      "bravo",
      "charlie",
      "delta",
      "echo",
      "foxtrot",
      "golf",
    ]);
  });
});

it("samples the four newest open captures", () => {
  const items = [1, 5, 3, 2, 4, 6].map((n) =>
    item({ at: now - n * 1000, body: `n${n}`, status: n === 1 ? "deleted" : "inbox" }),
  );
  expect(compute(items, now, "30d", []).sampleCaptures.map((sample) => sample.body)).toEqual(["n2", "n3", "n4", "n5"]);
});
