import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { callsOf, flushPromises, installFakeHost, type FakeHost } from "../../test/fakeHost";
import {
  boundForwardedText,
  clearRendererDiagnostics,
  flattenLogContext,
  installRendererErrorCapture,
  logRenderer,
  maxForwardedLength,
  recentRendererDiagnostics,
  redactDiagnosticText,
  refusedByNativeCheck,
} from "./rendererLog";

let host: FakeHost;
beforeEach(() => {
  host = installFakeHost();
  clearRendererDiagnostics();
});

describe("renderer log ring", () => {
  it("keeps the last 20 entries and hands out the newest 8, oldest first", async () => {
    for (let n = 1; n <= 21; n += 1) void logRenderer("warn", `entry ${n}`);
    expect(recentRendererDiagnostics(20).map((entry) => entry.message)[0]).toBe("entry 2");
    expect(recentRendererDiagnostics().map((entry) => entry.message)).toEqual(
      Array.from({ length: 8 }, (_, i) => `entry ${14 + i}`),
    );
    expect(recentRendererDiagnostics(50)).toHaveLength(20);
  });

  it("hands out copies, with an ISO time in UTC", () => {
    void logRenderer("error", "boom");
    const [entry] = recentRendererDiagnostics(1);
    entry.message = "changed";
    expect(recentRendererDiagnostics(1)[0].message).toBe("boom");
    expect(entry.createdAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  });

  it("leaves context out when none or an empty one is given", () => {
    void logRenderer("warn", "a", {});
    void logRenderer("warn", "b", { operation: "listItems", error: undefined });
    expect(recentRendererDiagnostics(2)).toEqual([
      { level: "warn", message: "a", createdAt: expect.any(String) },
      { level: "warn", message: "b", context: "operation=listItems", createdAt: expect.any(String) },
    ]);
  });

  it("redacts the ring but forwards the call's own text", async () => {
    const long = "x".repeat(1001);
    void logRenderer("warn", long, { user: "ann@example.com" });
    await flushPromises();
    expect(recentRendererDiagnostics(1)[0]).toMatchObject({
      message: "x".repeat(1000) + "...",
      context: "user=[redacted-email]",
    });
    expect(callsOf(host, "record_renderer_log")).toEqual([
      { level: "warn", message: long, context: "user=ann@example.com" },
    ]);
  });

  it("forwards at most 16 KiB of a message or context, cut between characters with a marker", async () => {
    const huge = "x".repeat(50 * 1024 * 1024);
    const pair = "a".repeat(maxForwardedLength - 31) + "\u{1F600}".repeat(20);
    void logRenderer("error", huge, { detail: "short" });
    void logRenderer("info", "short", pair);
    void logRenderer("warn", "y".repeat(maxForwardedLength));
    await flushPromises();
    const [first, second, third] = callsOf(host, "record_renderer_log") as { message: string; context?: string }[];
    expect(first.message).toBe("x".repeat(maxForwardedLength - 29) + " [cut: 52428800 bytes in all]");
    expect(first.message.length).toBeLessThanOrEqual(maxForwardedLength);
    expect(first.context).toBe("detail=short");
    // The marker's room ends inside a surrogate pair: the pair is left out
    // whole. The marker names bytes, as the native log counts them.
    expect(second.context).toBe(
      "a".repeat(maxForwardedLength - 31) + "\u{1F600}".repeat(2) + " [cut: 16433 bytes in all]",
    );
    expect(third.message).toBe("y".repeat(maxForwardedLength));
    const wide = "é".repeat(maxForwardedLength) + "\ud800";
    expect(boundForwardedText(wide)).toBe("é".repeat(maxForwardedLength - 26) + " [cut: 32771 bytes in all]");
    expect(recentRendererDiagnostics(3)[0].message).toBe("x".repeat(1000) + "...");
  });

  it("never rejects when forwarding fails, and keeps the entry", async () => {
    host.answer = () => {
      throw "unsupported renderer log level: warn";
    };
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => undefined);
    await expect(logRenderer("warn", "kept")).resolves.toBeUndefined();
    expect(consoleError).toHaveBeenCalledWith(
      "Quenvale renderer logging failed",
      "unsupported renderer log level: warn",
    );
    expect(callsOf(host, "record_renderer_log")).toHaveLength(1);
    expect(recentRendererDiagnostics(1)[0].message).toBe("kept");
    consoleError.mockRestore();
  });
});

describe("flattenLogContext", () => {
  it.each([
    [undefined, ""],
    [{}, ""],
    ["already flat", "already flat"],
    [{ operation: "x", error: undefined, count: 3 }, "operation=x count=3"],
    [{ value: null, flag: false, list: [1, 2] }, "value=null flag=false list=1,2"],
  ])("%j gives %j", (context, expected) => {
    expect(flattenLogContext(context)).toBe(expected);
  });
});

describe("redactDiagnosticText", () => {
  const uuid = "3f2b8c1e-9a4d-4b7e-8c21-5d6e7f809a1b";
  it.each([
    ["mail ann.lee+q@mail.example.org now", "mail [redacted-email] now"],
    // The native check refuses "bearer " whatever follows it.
    ["Bearer abcdefghijk", "[redacted] abcdefghijk"],
    ["auth Bearer abcdefghijkl", "auth [redacted-secret]"],
    ["bearer a.b_c~d+e/f=gh", "[redacted-secret]"],
    ["token_abcdefgh", "[redacted-secret]"],
    ["token_abcdefg", "token_abcdefg"],
    ["key sk_live_1234567890 and github_pat_11ABCDEFG_xyz", "key [redacted-secret] and [redacted-secret]"],
    [`id ${uuid}`, "id [redacted-id]"],
    [`item item_${uuid}`, `item item_${uuid}`],
    ["saved to /Users/Ann Lee/My Notes/list.txt.", "saved to [redacted-path]."],
    ["open /home/ann/q/a.png, then", "open [redacted-path], then"],
    ["tmp /tmp/abc (x)", "tmp [redacted-path] (x)"],
    ["under /private/var/folders/xy/T/f", "under [redacted-path]"],
    ["lower /users/ann/x too", "lower [redacted-path] too"],
    ["at C:\\notes.txt only", "at C:\\notes.txt only"],
    ["at C:\\Users\\Ann\\notes.txt!", "at [redacted-path]!"],
    // Homes outside /home name the user too; the page cannot know the name, so every standalone path goes.
    ["open /var/home/ann/q.png now", "open [redacted-path] now"],
    ["open /export/home/ann/q.png now", "open [redacted-path] now"],
    ["mount /media/ann/USB stick/x", "mount [redacted-path] stick/x"],
    ['cwd "/srv/people/ann"', 'cwd "[redacted-path]"'],
    ["at quenvale://localhost/assets/index.js:1:2", "at quenvale://localhost/assets/index.js:1:2"],
    ["a lone / and 1/2 of a/b", "a lone / and 1/2 of a/b"],
  ])("%j becomes %j", (input, expected) => {
    expect(redactDiagnosticText(input)).toBe(expected);
  });

  // The same table the native check's suite refuses text by text and whose
  // redacted forms it takes: the page never sends what the check refuses.
  const table = JSON.parse(
    readFileSync(resolve(process.cwd(), "../tests/data/feedback/unsafe_diagnostics.json"), "utf8"),
  ) as { text: string; redacted: string }[];
  it.each(table)("$text is redacted as the check needs", ({ text, redacted }) => {
    expect(refusedByNativeCheck(text)).toBe(true);
    expect(redactDiagnosticText(text)).toBe(redacted);
    expect(refusedByNativeCheck(redacted)).toBe(false);
  });

  it("cuts after redaction at 1000 characters", () => {
    const text = "ann@example.com ".repeat(80);
    expect(redactDiagnosticText(text)).toBe("[redacted-email] ".repeat(80).slice(0, 1000) + "...");
    expect(redactDiagnosticText("y".repeat(1000))).toBe("y".repeat(1000));
  });
});

describe("installRendererErrorCapture", () => {
  it("logs uncaught errors and rejections until removed", async () => {
    const remove = installRendererErrorCapture(window);
    window.dispatchEvent(
      new ErrorEvent("error", { error: new Error("bad"), message: "ignored", filename: "app.js", lineno: 3, colno: 0 }),
    );
    window.dispatchEvent(new ErrorEvent("error", { message: "script error" }));
    const rejection = new Event("unhandledrejection") as PromiseRejectionEvent;
    Object.defineProperty(rejection, "reason", { value: { code: 7 } });
    window.dispatchEvent(rejection);
    remove();
    window.dispatchEvent(new ErrorEvent("error", { message: "after removal" }));
    expect(recentRendererDiagnostics().map(({ message, context }) => [message, context])).toEqual([
      ["Unhandled renderer error: bad", "source=window.error filename=app.js line=3"],
      ["Unhandled renderer error: script error", "source=window.error"],
      ['Unhandled renderer promise rejection: {"code":7}', "source=window.unhandledrejection"],
    ]);
  });
});
