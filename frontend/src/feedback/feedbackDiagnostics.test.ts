import {
  buildFeedbackDiagnostics,
  formatFeedbackDiagnostics,
  summarizeFeedbackDiagnostics,
} from "./feedbackDiagnostics";

const base = {
  appVersion: null,
  syncStatus: null,
  updateStatus: "idle",
  platformName: "linux",
  architectureName: "x86_64",
  locale: "en-US",
  timezone: "UTC",
  rendererDiagnostics: [],
};
const entry = (message: string, context?: string): FeedbackRendererDiagnostic => ({
  level: "warn",
  message,
  context,
  createdAt: "2026-03-01T08:00:00Z",
});

it.each([
  [
    "no version, status or entries",
    base,
    "appVersion: unknown\nchannel: unknown\nprofile: unknown\nplatform: linux\narch: x86_64\nlocale: en-US\ntimezone: UTC\nsyncState: unknown\nupdateState: idle\nrendererDiagnostics: none",
    "0 renderer events - linux/x86_64 - sync unknown",
  ],
  [
    "one entry with a context",
    {
      ...base,
      rendererDiagnostics: [entry("load failed", "operation=listItems")],
      syncStatus: { state: "offline" } as SyncStatus,
    },
    "syncState: offline\nupdateState: idle\nrendererDiagnostics:\n- 2026-03-01T08:00:00Z warn load failed operation=listItems",
    "1 renderer event - linux/x86_64 - sync offline",
  ],
  [
    "two entries",
    { ...base, rendererDiagnostics: [entry("a"), entry("b")] },
    "rendererDiagnostics:\n- 2026-03-01T08:00:00Z warn a\n- 2026-03-01T08:00:00Z warn b",
    "2 renderer events - linux/x86_64 - sync unknown",
  ],
])("%s", (_name, input, previewEnd, summary) => {
  const diagnostics = buildFeedbackDiagnostics(input);
  expect(diagnostics.profile).toBe("unknown");
  expect(formatFeedbackDiagnostics(diagnostics).endsWith(previewEnd)).toBe(true);
  expect(summarizeFeedbackDiagnostics(diagnostics)).toBe(summary);
});

it("redacts every text before the preview, entries included", () => {
  const diagnostics = buildFeedbackDiagnostics({
    ...base,
    updateStatus: "Update failed: cannot update /home/ann/bin/quenvale-desktop in place",
    rendererDiagnostics: [entry("callback refresh_token=abc123 failed", "file=%2Froot%2Fnotes")],
  });
  expect(diagnostics.updateState).toBe("Update failed: cannot update [redacted-path] in place");
  expect(diagnostics.rendererDiagnostics[0]).toMatchObject({
    message: "callback [redacted-secret] failed",
    context: "[redacted]",
  });
  expect(formatFeedbackDiagnostics(diagnostics)).not.toMatch(/home|root|refresh_token/);
});
