import { errorText } from "../bridge/errors";

// What a failed action tells the user: what could not be done in plain words,
// then the cause. The store's whole chain stays in the log (every rejected
// command is logged where it is called); the page only rewords the failure
// kinds it knows and passes any other cause on as the chain's innermost part.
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

interface Rule {
  pattern: RegExp;
  // The whole text, or the cause after the action's words.
  words: (action: string, subject: FailureSubject | undefined, cause: string) => string;
}

const rules: Rule[] = [
  {
    pattern: /attempt to write a readonly database|read-only file system|readonly database/i,
    words: () => "Quenvale cannot write to its data folder: it is read-only",
  },
  {
    pattern: /database or disk is full|no space left on device|disk quota exceeded/i,
    words: (action) => `${action}: the disk is full`,
  },
  {
    pattern: /not a zip archive/i,
    words: () => "This file is not a Quenvale backup: it is not a ZIP archive",
  },
  {
    pattern: /backup archive missing required entry/i,
    words: (_action, _subject, cause) => `This file is not a Quenvale backup: it has no ${cause}`,
  },
  {
    pattern: /backup archive has unsupported format/i,
    words: (_action, _subject, cause) => `This file is not a Quenvale backup: its format is ${cause}`,
  },
  {
    pattern: /requires a newer Quenvale client/i,
    words: () => "This backup was made by a newer Quenvale: update Quenvale to import it",
  },
  {
    pattern: /no such file or directory|file not found|does not exist/i,
    words: (action, subject) =>
      subject === "attachment"
        ? `${action}: the file is missing from the data folder`
        : `${action}: the file is missing`,
  },
  {
    pattern: /permission denied|operation not permitted/i,
    words: (action) => `${action}: permission was denied`,
  },
  {
    pattern: /database disk image is malformed|file is not a database/i,
    words: (action) => `${action}: the data file is damaged`,
  },
];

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
  const rule = rules.find((entry) => entry.pattern.test(raw));
  return rule ? rule.words(action, subject, cause) : `${action}: ${cause}`;
}

export function failure(action: string, error: unknown, subject?: FailureSubject): FailureNotice {
  return { kind: "failure", text: failureText(action, error, subject) };
}
