import { commandBindings, type RendererLogLevel } from "./commands";
import { describeError } from "./errors";

export type LogContext = Record<string, unknown> | string | undefined;

const ringCapacity = 20;
const maxTextLength = 1000;
const ring: FeedbackRendererDiagnostic[] = [];

// Repeat counts are bounded (local part, domain and top-level label lengths of
// real addresses) so a long run of address characters cannot make the scan
// quadratic: redaction runs over the whole text before it is cut.
const emailPattern = /\b[A-Z0-9._%+-]{1,64}@[A-Z0-9.-]{1,253}\.[A-Z]{2,63}\b/gi;
const bearerPattern = /\bBearer\s+[A-Z0-9._~+/=-]{12,}\b/gi;
const prefixedSecretPattern = /\b(?:token|secret|key|sk|sb|ghp|gho|github_pat)_[A-Z0-9_=-]{8,}\b/gi;
const uuidPattern = /\b[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\b/gi;
const drivePathPattern = /\b[A-Za-z]:\\(?:[^\\:*?"<>|\r\n]+\\)+(?:[^\\:*?"<>|\r\n\s)]+)?/g;
const homePathPattern =
  /(?:\/Users|\/home|\/tmp|\/var\/folders|\/private\/var)\/(?:[^\s/)]+(?: [^\s/)]+)*\/)*(?:[^\s/)]+)?/g;
const trailingPunctuation = /[.,;:!?]+$/;

function redactPath(match: string): string {
  return "[redacted-path]" + (trailingPunctuation.exec(match)?.[0] ?? "");
}

export function redactDiagnosticText(text: string): string {
  const redacted = text
    .replace(emailPattern, "[redacted-email]")
    .replace(bearerPattern, "[redacted-secret]")
    .replace(prefixedSecretPattern, "[redacted-secret]")
    .replace(uuidPattern, "[redacted-id]")
    .replace(drivePathPattern, redactPath)
    .replace(homePathPattern, redactPath);
  return redacted.length > maxTextLength ? redacted.slice(0, maxTextLength) + "..." : redacted;
}

export function flattenLogContext(context: LogContext): string {
  if (context === undefined) return "";
  if (typeof context === "string") return context;
  return Object.entries(context)
    .filter(([, value]) => value !== undefined)
    .map(([key, value]) => `${key}=${String(value)}`)
    .join(" ");
}

function appendToRing(level: RendererLogLevel, message: string, flatContext: string): void {
  const entry: FeedbackRendererDiagnostic = {
    level,
    message: redactDiagnosticText(message),
    createdAt: new Date().toISOString(),
  };
  if (flatContext !== "") entry.context = redactDiagnosticText(flatContext);
  ring.push(entry);
  while (ring.length > ringCapacity) ring.shift();
}

// The ring keeps the redacted form for feedback diagnostics; the native log
// gets the call's own text. Forwarding never rejects and is never logged again.
export function logRenderer(level: RendererLogLevel, message: string, context?: LogContext): Promise<void> {
  const flatContext = flattenLogContext(context);
  appendToRing(level, message, flatContext);
  let forward: Promise<unknown>;
  try {
    forward = commandBindings.record_renderer_log({
      level,
      message,
      context: flatContext === "" ? undefined : flatContext,
    });
  } catch (error) {
    forward = Promise.reject(error);
  }
  return forward.then(
    () => undefined,
    (error: unknown) => {
      console.error("Quenvale renderer logging failed", describeError(error));
    },
  );
}

export function recentRendererDiagnostics(count = 8): FeedbackRendererDiagnostic[] {
  if (count <= 0) return [];
  return ring.slice(-count).map((entry) => ({ ...entry }));
}

// Test hook: each page load starts with an empty ring.
export function clearRendererDiagnostics(): void {
  ring.length = 0;
}

export function installRendererErrorCapture(target: Window = window): () => void {
  const onError = (event: ErrorEvent) => {
    const detail =
      event.error !== undefined && event.error !== null
        ? describeError(event.error)
        : event.message || "unknown renderer error";
    void logRenderer("error", "Unhandled renderer error: " + detail, {
      source: "window.error",
      filename: event.filename || undefined,
      line: event.lineno || undefined,
      column: event.colno || undefined,
    });
  };
  const onRejection = (event: PromiseRejectionEvent) => {
    void logRenderer("error", "Unhandled renderer promise rejection: " + describeError(event.reason), {
      source: "window.unhandledrejection",
    });
  };
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
  };
}
