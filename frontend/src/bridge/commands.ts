import { hostInvoke } from "../host";
import { type CommandSignatures, commandNames } from "./commands.generated";

// The command table is generated from the native handlers (scripts/contracts.sh).
export { type CommandSignatures, commandNames };

export type ItemView = "inbox" | "questions" | "starred" | "trash";
export type RendererLogLevel = "debug" | "info" | "warn" | "error";

// The store refuses a longer search query; the search field stops there too.
export { SEARCH_QUERY_MAX_LENGTH } from "./limits.generated";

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

export type CommandName = keyof CommandSignatures;
export type CommandArgs<C extends CommandName> = CommandSignatures[C][0];
export type CommandResult<C extends CommandName> = CommandSignatures[C][1];

export type CommandBindings = {
  [C in CommandName]: (args: CommandArgs<C>) => Promise<CommandResult<C>>;
};

// Keys left undefined are not sent: the native side reads them as absent.
function definedEntries(args: object): Record<string, unknown> {
  const sent: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(args)) {
    if (value !== undefined) sent[key] = value;
  }
  return sent;
}

function bind<C extends CommandName>(name: C) {
  return (args: CommandArgs<C>) => hostInvoke(name, definedEntries(args ?? {})) as Promise<CommandResult<C>>;
}

export const commandBindings: CommandBindings = Object.freeze(
  Object.fromEntries(commandNames.map((name) => [name, bind(name)])) as unknown as CommandBindings,
);
