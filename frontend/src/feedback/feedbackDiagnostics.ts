import { redactDiagnosticText } from "../bridge/rendererLog";

export interface DiagnosticsInput {
  appVersion: AppVersionInfo | null;
  syncStatus: SyncStatus | null;
  updateStatus: string;
  platformName: string;
  architectureName: string;
  locale: string;
  timezone: string;
  rendererDiagnostics: readonly FeedbackRendererDiagnostic[];
}

// The page's language tag, "unknown" when empty.
export function feedbackLocale(localeName: string): string {
  return localeName.trim() === "" ? "unknown" : localeName;
}

// The IANA zone the page's date formatting resolves to.
export function feedbackTimezone(): string {
  try {
    const zone = new Intl.DateTimeFormat().resolvedOptions().timeZone;
    return zone && zone.trim() !== "" ? zone : "unknown";
  } catch {
    return "unknown";
  }
}

// Every text is redacted here, before the preview shows it, the way the log
// entries were when they were kept: what the preview shows is what is sent,
// and nothing in it is what the program's own check refuses.
export function buildFeedbackDiagnostics(input: DiagnosticsInput): FeedbackDiagnostics {
  const state = input.syncStatus?.state;
  return {
    appVersion: redactDiagnosticText(input.appVersion?.version ?? "unknown"),
    channel: redactDiagnosticText(input.appVersion?.channel ?? "unknown"),
    profile: "unknown",
    platform: redactDiagnosticText(input.platformName),
    arch: redactDiagnosticText(input.architectureName),
    locale: redactDiagnosticText(input.locale),
    timezone: redactDiagnosticText(input.timezone),
    syncState: state == null ? null : redactDiagnosticText(state),
    updateState: redactDiagnosticText(input.updateStatus),
    rendererDiagnostics: input.rendererDiagnostics.map((entry) => {
      const copy = { ...entry, message: redactDiagnosticText(entry.message) };
      if (entry.context != null) copy.context = redactDiagnosticText(entry.context);
      return copy;
    }),
  };
}

export function formatFeedbackDiagnostics(diagnostics: FeedbackDiagnostics): string {
  const lines = [
    `appVersion: ${diagnostics.appVersion}`,
    `channel: ${diagnostics.channel}`,
    `profile: ${diagnostics.profile}`,
    `platform: ${diagnostics.platform}`,
    `arch: ${diagnostics.arch}`,
    `locale: ${diagnostics.locale ?? "unknown"}`,
    `timezone: ${diagnostics.timezone ?? "unknown"}`,
    `syncState: ${diagnostics.syncState ?? "unknown"}`,
    `updateState: ${diagnostics.updateState ?? "unknown"}`,
  ];
  if (diagnostics.rendererDiagnostics.length === 0) {
    lines.push("rendererDiagnostics: none");
  } else {
    lines.push("rendererDiagnostics:");
    for (const entry of diagnostics.rendererDiagnostics) {
      lines.push(`- ${entry.createdAt} ${entry.level} ${entry.message}${entry.context ? ` ${entry.context}` : ""}`);
    }
  }
  return lines.join("\n");
}

export function summarizeFeedbackDiagnostics(diagnostics: FeedbackDiagnostics): string {
  const n = diagnostics.rendererDiagnostics.length;
  return `${n} renderer ${n === 1 ? "event" : "events"} - ${diagnostics.platform}/${diagnostics.arch} - sync ${diagnostics.syncState ?? "unknown"}`;
}
