// Command answers the page declares itself rather than taking from the
// native records, which the generated command table imports from here.

// One page of a list view: `next` is the cursor of the following page (null
// on the last), `total` the number of items in the whole view.
export interface ItemPageAnswer {
  items: ConsumableItem[];
  total: number;
  next: string | null;
}

// How many items each list view holds under one filter.
export interface ViewCountsAnswer {
  inbox: number;
  questions: number;
  starred: number;
  trash: number;
}

// The Insights aggregate: items counted per UTC creation day, Space, queue
// and state (`day` null when the creation time is unreadable), and over the
// open items of the last 30 days and of all time their health, repeated
// keywords and newest captures.
export interface InsightsGroup {
  day: string | null;
  spaceId: string;
  spaceName: string;
  queueId: QueueId;
  deleted: boolean;
  count: number;
  earliestCreatedAt: string;
}

export interface InsightsSignals {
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

export interface InsightsSummaryAnswer {
  groups: InsightsGroup[];
  recent: InsightsSignals;
  all: InsightsSignals;
}
