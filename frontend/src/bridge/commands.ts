import { hostInvoke } from "../host";
import { type CommandSignatures, commandNames } from "./commands.generated";

// The command table is generated from the native handlers (scripts/contracts.sh).
export { type CommandSignatures, commandNames };

export type ItemView = "inbox" | "questions" | "starred" | "trash";
export type RendererLogLevel = "debug" | "info" | "warn" | "error";

// The store refuses a longer search query; the search field stops there too.
export { SEARCH_QUERY_MAX_LENGTH } from "./limits.generated";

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
