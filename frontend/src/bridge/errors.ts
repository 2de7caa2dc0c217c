import type { FailureKind } from "./failureKinds.generated";

export type { FailureKind };

// A failed command rejects with an Error whose message is the command's one
// error text and whose `kind` names what its cause was (the host sends it
// beside the text); the page words known kinds by it, never by the text.
export interface CommandFailure extends Error {
  kind: FailureKind;
}

export function failureKindOf(error: unknown): FailureKind | undefined {
  if (!(error instanceof Error) || !("kind" in error)) return undefined;
  const { kind } = error as { kind: unknown };
  return typeof kind === "string" ? (kind as FailureKind) : undefined;
}

// A failing command rejects with its one error text, so pages show that text
// verbatim and fall back to their own wording only for rejections without one.
// An empty text counts as none: a failure must never read as a blank status.
export function errorText(error: unknown, fallback: string): string {
  const text = typeof error === "string" ? error : error instanceof Error ? error.message : "";
  return text.trim() === "" ? fallback : text;
}

export function describeError(value: unknown): string {
  if (value instanceof Error) return value.message;
  if (typeof value === "string") return value;
  if (value === null) return "null";
  if (value === undefined) return "undefined";
  try {
    const json = JSON.stringify(value);
    if (json !== undefined) return json;
  } catch {
    // cyclic or otherwise unserialisable: fall through to the plain conversion
  }
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}
