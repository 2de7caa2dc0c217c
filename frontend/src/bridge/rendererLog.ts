import { commandBindings, type RendererLogLevel } from "./commands";
import { describeError } from "./errors";

export type LogContext = Record<string, unknown> | string | undefined;

const ringCapacity = 20;
const maxTextLength = 1000;
// The longest message or context the native log is sent; the native side cuts
// again by bytes, but a huge text is not copied across the bridge first.
export const maxForwardedLength = 16 * 1024;
const ring: FeedbackRendererDiagnostic[] = [];

// Repeat counts are bounded (local part, domain and top-level label lengths of
// real addresses) so a long run of address characters cannot make the scan
// quadratic: redaction runs over the whole text before it is cut.
// Internationalised addresses hold non-ASCII letters ("bob@bücher.example").
const emailPattern =
  /(?<![A-Z0-9._%+\u0080-\uffff-])[A-Z0-9._%+\u0080-\uffff-]{1,64}@[A-Z0-9.\u0080-\uffff-]{1,253}\.[A-Z\u0080-\uffff]{2,63}(?![A-Z0-9_])/gi;
// Four dotted numbers, not part of a longer dotted run, with the port if any;
// the numbers are held to 255 where it is replaced.
const ipv4Pattern = /(?<![0-9]|[0-9]\.)(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})(?![0-9]|\.[0-9])(?::\d{1,5})?/g;
// A run of hex groups and colons outside a word, bracketed with a port or bare;
// whether it is an address is decided where it is replaced.
const ipv6Pattern = /(?<![0-9a-z_:])\[?([0-9a-f:]*:[0-9a-f:]*)\]?(?::\d{1,5})?(?![0-9a-z_:])/gi;
const bearerPattern = /\bBearer\s+[A-Z0-9._~+/=-]{12,}\b/gi;
const webTokenPattern = /\beyJ[A-Z0-9_-]{10,}\.[A-Z0-9_-]{10,}\.[A-Z0-9_-]*/gi;
const namedTokenPattern = /\b(?:access|refresh)_token\b["']?\s*[=:]\s*["']?[^\s"'&,;]*/gi;
const prefixedSecretPattern = /\b(?:token|secret|key|sk|sb|ghp|gho|github_pat)_[A-Z0-9_=-]{8,}\b/gi;
const uuidPattern = /\b[0-9a-f]{8}-[0-9a-f]{4}-[1-5][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\b/gi;
const drivePathPattern = /\b[A-Za-z]:\\(?:[^\\:*?"<>|\r\n]+\\)+(?:[^\\:*?"<>|\r\n\s)]+)?/g;
const homePathPattern =
  /(?<![\w.-])(?:~|\/Users|\/home|\/root|\/tmp|\/var\/folders|\/private\/var)\/(?:[^\s/)]+(?: [^\s/)]+)*\/)*(?:[^\s/)]+)?/gi;
// Any other absolute path of two segments or more, standing on its own (not
// a URL's path): the native check refuses one that names the user, and the
// page does not know the user's login name or home folder.
const absolutePathPattern = /(?<![\w.:/~\\-])\/(?![/\s])[^\s/)"'`]+\/(?:[^\s/)"'`]+\/)*[^\s/)"'`]*/g;
const trailingPunctuation = /[.,;:!?]+$/;

function redactPath(match: string): string {
  return "[redacted-path]" + (trailingPunctuation.exec(match)?.[0] ?? "");
}

// What the native feedback check refuses, searched the way it searches (see
// feedback_request_is_safe): ASCII letters lower-cased, in the text as it
// stands and with URL escapes undone (three times over) and "\/" read as "/".
const unsafeNeedles = [
  "bearer ",
  "access_token",
  "refresh_token",
  "service_role",
  "r2_secret",
  "r2_access_key",
  ".env",
  "quenvale.sqlite",
  ".log",
  ":\\users\\",
  "\\appdata\\",
  "/users/",
  "/home/",
  "/root/",
  "/private/var/",
  "/var/folders/",
  "~/",
  "sb_secret_",
];
// The native check reads bytes: a non-ASCII character counts as two letters.
const unsafeAddress = /[a-z0-9._%+\u0080-\uffff-]@[a-z0-9.\u0080-\uffff-]*\.(?:[a-z\u0080-\uffff]{2}|[\u0080-\uffff])/;
const unsafeWebToken = /eyj[a-z0-9_-]{10,}\.[a-z0-9_-]{10,}\./;
const standaloneAbsolutePath = new RegExp(absolutePathPattern.source);

const lowerAscii = (text: string) => text.replace(/[A-Z]+/g, (letters) => letters.toLowerCase());
const urlDecoded = (text: string) =>
  text.replace(/\+/g, " ").replace(/%([0-9A-Fa-f]{2})/g, (_, hex: string) => String.fromCharCode(parseInt(hex, 16)));
// JavaScript's and C's "\u002f", "\u{2f}", "\x2f" and "\057", the old
// "%u002f", and HTML's "&#47;", "&#x2f;" (the semicolon may be left out) and
// named references read as the ASCII they stand for, in lower-cased text.
const namedReferences: Record<string, string> = {
  sol: "/",
  bsol: "\\",
  commat: "@",
  period: ".",
  colon: ":",
  lowbar: "_",
  equals: "=",
  percnt: "%",
  quot: '"',
  amp: "&",
};
const asciiBelow = (code: number, whole: string) => (code < 0x80 ? String.fromCharCode(code) : whole);
const markupDecoded = (text: string) =>
  text.replace(
    /\\u\{([0-9a-f]{1,6})\}|\\u([0-9a-f]{4})|%u([0-9a-f]{4})|\\x([0-9a-f]{2})|\\([01][0-7]{2})|&#x([0-9a-f]+);?|&#([0-9]+);?|&(sol|bsol|commat|period|colon|lowbar|equals|percnt|quot|amp);/g,
    (whole, ...groups: (string | undefined)[]) => {
      const [braced, js, percent, cHex, octal, hex, dec, named] = groups;
      const code = braced ?? js ?? percent ?? cHex ?? hex;
      if (code !== undefined) return asciiBelow(parseInt(code, 16), whole);
      if (octal !== undefined) return asciiBelow(parseInt(octal, 8), whole);
      if (dec !== undefined) return asciiBelow(parseInt(dec, 10), whole);
      return named !== undefined ? namedReferences[named] : whole;
    },
  );

const isIpv4 = (parts: string[]) => parts.every((part) => Number(part) <= 255);
// Groups of at most four hex digits with "::" and two groups or more, or eight groups.
function isIpv6(run: string): boolean {
  const groups = run.split(":");
  const filled = groups.filter((group) => group !== "").length;
  if (!groups.every((group) => group.length <= 4)) return false;
  return run.includes("::") ? filled >= 2 : filled === 8;
}
function holdsIpAddress(form: string): boolean {
  for (const match of form.matchAll(ipv4Pattern)) if (isIpv4(match.slice(1, 5))) return true;
  for (const match of form.matchAll(/(?<![0-9a-z_:])[0-9a-f:]+(?![0-9a-z_:])/g)) if (isIpv6(match[0])) return true;
  return false;
}

function formIsUnsafe(form: string): boolean {
  return (
    unsafeNeedles.some((needle) => form.includes(needle)) ||
    unsafeAddress.test(form) ||
    unsafeWebToken.test(form) ||
    holdsIpAddress(form) ||
    standaloneAbsolutePath.test(form)
  );
}

export function refusedByNativeCheck(text: string): boolean {
  let form = lowerAscii(text);
  if (formIsUnsafe(form)) return true;
  for (let round = 0; round < 3; round += 1) {
    const decoded = lowerAscii(markupDecoded(urlDecoded(form)));
    if (decoded === form) break;
    form = decoded;
  }
  return formIsUnsafe(form.replace(/\\+\//g, "/"));
}

// Whatever the patterns above left that the check would still refuse goes
// whole, a space-separated word at a time. Only "bearer " holds a space: a
// word is also refused with the space that follows it.
function redactRefusedWords(text: string): string {
  const parts = text.split(/( +)/);
  return parts
    .map((part, i) => {
      if (i % 2 === 1) return part;
      const spaced = i + 1 < parts.length;
      return refusedByNativeCheck(spaced ? part + " " : part) ? "[redacted]" : part;
    })
    .join("");
}

export function redactDiagnosticText(text: string): string {
  const redacted = redactRefusedWords(
    text
      .replace(emailPattern, "[redacted-email]")
      .replace(ipv4Pattern, (whole, ...parts: string[]) => (isIpv4(parts.slice(0, 4)) ? "[redacted-ip]" : whole))
      .replace(ipv6Pattern, (whole, run: string) => (isIpv6(run.toLowerCase()) ? "[redacted-ip]" : whole))
      .replace(bearerPattern, "[redacted-secret]")
      .replace(webTokenPattern, "[redacted-secret]")
      .replace(namedTokenPattern, "[redacted-secret]")
      .replace(prefixedSecretPattern, "[redacted-secret]")
      .replace(uuidPattern, "[redacted-id]")
      .replace(drivePathPattern, redactPath)
      .replace(homePathPattern, redactPath)
      .replace(absolutePathPattern, redactPath),
  );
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

// The ring keeps far less than the forwarded bound, so redaction need not scan past it.
function ringText(text: string): string {
  return redactDiagnosticText(text.slice(0, maxForwardedLength));
}

function appendToRing(level: RendererLogLevel, message: string, flatContext: string): void {
  const entry: FeedbackRendererDiagnostic = {
    level,
    message: ringText(message),
    createdAt: new Date().toISOString(),
  };
  if (flatContext !== "") entry.context = ringText(flatContext);
  ring.push(entry);
  while (ring.length > ringCapacity) ring.shift();
}

// Bytes of the text in UTF-8, a lone surrogate counted as the replacement
// character it is sent as.
function utf8Length(text: string): number {
  let bytes = 0;
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit < 0x80) bytes += 1;
    else if (unit < 0x800) bytes += 2;
    else if (unit >= 0xd800 && unit <= 0xdbff && i + 1 < text.length) {
      const next = text.charCodeAt(i + 1);
      if (next >= 0xdc00 && next <= 0xdfff) {
        bytes += 4;
        i += 1;
      } else bytes += 3;
    } else bytes += 3;
  }
  return bytes;
}

// Cut between characters (never inside a surrogate pair), with a marker that
// names the whole text's size in bytes: the native log knows the marker, cuts
// its line once and names the sizes the page's texts had.
export function boundForwardedText(text: string): string {
  if (text.length <= maxForwardedLength) return text;
  const marker = ` [cut: ${utf8Length(text)} bytes in all]`;
  let end = maxForwardedLength - marker.length;
  const last = text.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end -= 1;
  return text.slice(0, end) + marker;
}

// The ring keeps the redacted form for feedback diagnostics; the native log
// gets the call's own text, bounded. Forwarding never rejects and is never logged again.
export function logRenderer(level: RendererLogLevel, message: string, context?: LogContext): Promise<void> {
  const flatContext = flattenLogContext(context);
  appendToRing(level, message, flatContext);
  let forward: Promise<unknown>;
  try {
    forward = commandBindings.record_renderer_log({
      level,
      message: boundForwardedText(message),
      context: flatContext === "" ? undefined : boundForwardedText(flatContext),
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
