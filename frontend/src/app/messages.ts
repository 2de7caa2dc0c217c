import { errorText, failureKindOf, type FailureKind } from "../bridge/errors";

// What a failed action tells the user: what could not be done in plain words,
// then the cause. The store's whole chain stays in the log (every rejected
// command is logged where it is called); the page only rewords the failure
// kinds it knows, by the kind the host sends beside the text, and passes any
// other cause on as the chain's innermost part.
export interface FailureNotice {
  kind: "failure";
  text: string;
}

// A status line text, or a failure shown whole in the message bar.
export type StatusMessage = string | FailureNotice;
export type SetStatus = (message: StatusMessage) => void;

export function isFailureNotice(message: StatusMessage): message is FailureNotice {
  return typeof message !== "string";
}

// What the action was about, where it changes the words.
export type FailureSubject = "attachment" | "backup";

// The whole text, or the cause after the action's words; undefined leaves the
// failure to the general form.
type Words = (action: string, subject: FailureSubject | undefined, cause: string) => string | undefined;

const wordsByKind: Partial<Record<FailureKind, Words>> = {
  read_only: () => "Quenvale cannot write to its data folder: it is read-only",
  disk_full: (action) => `${action}: the disk is full`,
  not_a_zip_archive: () => "This file is not a Quenvale backup: it is not a ZIP archive",
  entry_missing: (_action, _subject, cause) => `This file is not a Quenvale backup: it has no ${cause}`,
  format_unsupported: (_action, _subject, cause) => `This file is not a Quenvale backup: its format is ${cause}`,
  // A newer sync payload is the sync status's to word, not a backup's.
  upgrade_required: (_action, subject) =>
    subject === "backup" ? "This backup was made by a newer Quenvale: update Quenvale to import it" : undefined,
  not_found: (action, subject) =>
    subject === "attachment" ? `${action}: the file is missing from the data folder` : `${action}: the file is missing`,
  permission_denied: (action) => `${action}: permission was denied`,
  damaged: (action) => `${action}: the data file is damaged`,
};

// " (os error 2)" and the like: a code that tells a user nothing.
export function withoutOsErrorCodes(text: string): string {
  return text.replace(/\s*\(os error -?\d+\)/gi, "");
}

// The innermost part of a "step: step: cause" chain; a quoted path with a
// colon in it does not split.
export function innermostCause(text: string): string {
  const unquoted = text.replace(/"[^"]*"/g, (quoted) => quoted.replace(/:/g, "\u0000"));
  const at = unquoted.lastIndexOf(": ");
  const cause = at < 0 ? text : text.slice(at + 2);
  return cause.trim().replace(/\.$/, "");
}

// "Could not open notes.txt" and the rejection become the text the user reads.
export function failureText(action: string, error: unknown, subject?: FailureSubject): string {
  const raw = withoutOsErrorCodes(errorText(error, ""));
  if (raw.trim() === "") return action;
  const cause = innermostCause(raw);
  const kind = failureKindOf(error);
  const worded = kind === undefined ? undefined : wordsByKind[kind]?.(action, subject, cause);
  return worded ?? `${action}: ${cause}`;
}

export function failure(action: string, error: unknown, subject?: FailureSubject): FailureNotice {
  return { kind: "failure", text: failureText(action, error, subject) };
}
