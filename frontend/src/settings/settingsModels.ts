// Pure view models of the Settings panels, the system menu and the rail alert.
import { groupDigits } from "../lib/numbers";

export type UpdateStatus =
  | "idle"
  | "checking"
  | "available"
  | "upToDate"
  | "unreachable"
  | "error"
  | "installing"
  | "installFailed"
  | "restarting";

// The build's hosted services: an answer without the fields (an older host)
// counts as having them, so nothing that works is refused.
export function servicesOf(version: AppVersionInfo | null) {
  return {
    cloudSync: version?.cloudSyncConfigured !== false,
    feedback: version?.feedbackConfigured !== false,
    updates: version?.updatesConfigured !== false,
  };
}

export const notConfiguredText = {
  cloudSync: "Cloud Sync is not set up in this build: it has no sync service to sign in to.",
  feedback: "Feedback cannot be sent from this build: it has no feedback service.",
  updates: "Updates are not set up in this build: it has no update signing key, so download new versions by hand.",
};

// A check that never reached the host (no network, no such host, a refused
// or timed-out connection) is no fault of the build: it is said quietly.
const unreachableCheck = /fetch the update manifest: (dns error|error trying to connect|operation timed out)/i;

export function updateCheckFailure(text: string): { status: UpdateStatus; message: string } {
  const cause = text.replace(/^.*fetch the update manifest: /i, "");
  if (unreachableCheck.test(text))
    return { status: "unreachable", message: `Could not reach the update server: ${cause}` };
  return { status: "error", message: text.trim() === "" ? "Update check failed." : `Update check failed: ${cause}` };
}

export interface PendingBackupImport {
  inputPath: string;
  summary: BackupArchiveSummary;
}

export const unavailableSyncStatus: SyncStatus = {
  enabled: false,
  signedIn: false,
  region: "global",
  userId: null,
  accountEmail: null,
  vaultId: null,
  deviceId: null,
  lastSyncAt: null,
  pendingCount: 0,
  lastPulledServerSeq: 0,
  state: "error",
  message: "Cloud Sync status unavailable",
  errorKind: "other",
};

const syncStates: readonly string[] = [
  "signed_out",
  "disabled",
  "paused",
  "syncing",
  "pending",
  "synced",
  "offline",
  "error",
];

// A status answer the page can rely on, or none: a malformed answer counts as a failed read.
export function isSyncStatus(value: unknown): value is SyncStatus {
  const status = value as SyncStatus | null;
  return (
    typeof status === "object" &&
    status !== null &&
    typeof status.signedIn === "boolean" &&
    typeof status.enabled === "boolean" &&
    typeof status.message === "string" &&
    typeof status.pendingCount === "number" &&
    syncStates.includes(status.state)
  );
}

// Two answers that show the same: statuses are flat records of plain values.
export function sameSyncStatus(a: SyncStatus, b: SyncStatus): boolean {
  const keys = Object.keys(a) as Array<keyof SyncStatus>;
  return keys.length === Object.keys(b).length && keys.every((key) => Object.is(a[key], b[key]));
}

export function syncStatusLabel(status: SyncStatus): string {
  if (status.state === "syncing") return "Syncing";
  if (status.state === "offline") return "Offline";
  if (status.state === "error") return "Sync failed";
  if (!status.signedIn) return "Signed out";
  if (!status.enabled) return "Signed in \u00b7 off";
  if (status.state === "paused") return "Paused";
  if (status.pendingCount > 0) return `${groupDigits(status.pendingCount)} pending`;
  return "Synced";
}

export function syncPanelViewModel(status: SyncStatus | null, loading: boolean) {
  const troubled = status?.state === "error" || status?.state === "offline";
  return {
    signedIn: status?.signedIn === true,
    enabled: status?.enabled === true,
    paused: status?.state === "paused",
    syncing: loading || status?.state === "syncing",
    retryPendingText:
      status && troubled && status.pendingCount > 0 ? `${groupDigits(status.pendingCount)} pending` : null,
    messageClass: troubled ? "shortcut-warning" : "system-note",
    statusLabel: status ? syncStatusLabel(status) : "Checking status",
    statusText: status ? status.message : "Checking Cloud Sync",
    // Which account the program signed in to, so a sign-in the user did not make shows.
    accountText:
      status?.signedIn === true ? `Signed in as ${status.accountEmail ?? status.userId ?? "an unnamed account"}` : null,
  };
}

// Asked before a sign-out that leaves changes unsent: they stay on this
// device and go, with the rest of it, to the next account signed in here.
export function unsentSignOutText(count: number): string {
  const changes = count === 1 ? "1 change on this device is" : `${groupDigits(count)} changes on this device are`;
  return `${changes} not sent yet. Signing out keeps ${count === 1 ? "it" : "them"} here, and the next account signed in on this device gets ${count === 1 ? "it" : "them"}, with everything else this device holds.`;
}

export function shortcutProviderName(provider: ShortcutProvider): string {
  switch (provider) {
    case "xdg-desktop-portal":
      return "XDG Desktop Portal";
    case "windows-global-shortcut":
      return "Windows global shortcut";
    case "macos-global-shortcut":
      return "macOS global shortcut";
    default:
      return "desktop shortcut service";
  }
}

// The command a desktop's own keyboard settings bind where the session lets no
// program take a key.
export const quickCaptureCommand = "quenvale-desktop --quick-capture";

export function shortcutStatusView(status: ShortcutStatus | null, loading: boolean) {
  const conflicts = Array.isArray(status?.conflicts) ? status.conflicts : [];
  const conflict = conflicts.find((entry) => entry.scope === "gnome-system" || entry.scope === "gnome-custom") ?? null;
  // Only a Wayland session refuses the registration on Linux.
  const unavailable = status !== null && status.configureSupported === false;
  let bindingText: string;
  if (loading && !status) bindingText = "Checking shortcut status";
  else if (unavailable) bindingText = "Not available in this session";
  else if (status?.activeTriggerDescription) {
    bindingText = `Bound by ${shortcutProviderName(status.provider)} as: ${status.activeTriggerDescription}`;
  } else bindingText = `Preferred shortcut: ${status?.preferredTrigger ?? "CTRL+SHIFT+SPACE"}`;
  return {
    conflict,
    unavailable,
    bindingText,
    conflictText: unavailable
      ? `A Wayland session lets no program take a global shortcut. Bind the command ${quickCaptureCommand} ` +
        "to a key in your desktop's keyboard settings (GNOME: Settings, Keyboard, View and Customize Shortcuts, " +
        "Custom Shortcuts); it opens Quick Capture."
      : conflict
        ? `System-level conflict detected: ${conflict.owner} uses ${conflict.trigger} for ${conflict.action}.`
        : "No system-level conflict found; individual apps may still use this key internally.",
    configureDisabled: unavailable,
    configureReason: unavailable
      ? "Configure needs an X11 session: this session does not let Quenvale register Ctrl+Shift+Space."
      : null,
  };
}

// What Configure did, from the shortcut's status before and after it.
export function shortcutConfiguredText(before: ShortcutStatus | null, after: ShortcutStatus): string {
  const trigger = after.activeTriggerDescription;
  if (!trigger) return "The shortcut is not registered";
  return before?.activeTriggerDescription
    ? `Shortcut already registered: ${trigger}`
    : `Shortcut registered: ${trigger}`;
}

export function updatePanelViewModel(checkResult: AppUpdateCheckResult | null, updateStatus: UpdateStatus) {
  const available = checkResult?.available === true ? checkResult : null;
  const downloads = available && Array.isArray(available.downloads) ? available.downloads : [];
  return {
    updateAvailable: available !== null,
    canInstallInApp: available !== null && available.canInstallInApp === true,
    downloads,
    manualDownloadAvailable:
      available !== null && downloads.length > 0 && (!available.canInstallInApp || updateStatus === "installFailed"),
    messageClass:
      updateStatus === "error" || updateStatus === "installFailed"
        ? "shortcut-warning"
        : available
          ? "system-update-available"
          : "system-note",
  };
}

export function updateStatusLabel(updateStatus: UpdateStatus, checkResult: AppUpdateCheckResult | null): string {
  switch (updateStatus) {
    case "available":
      return checkResult?.available === true ? `Update ${checkResult.version} available` : "Update available";
    case "installFailed":
      return "Install failed";
    case "error":
      return "Check failed";
    case "unreachable":
      return "Update server unreachable";
    case "checking":
      return "Checking";
    case "installing":
      return "Installing";
    case "restarting":
      return "Restarting";
    case "upToDate":
      return "Up to date";
    default:
      return "Not checked";
  }
}

function plural(count: number, one: string, many: string): string {
  return `${groupDigits(count)} ${count === 1 ? one : many}`;
}

export function backupSummaryText(summary: BackupArchiveSummary): string {
  const deleted = summary.deletedItemCount > 0 ? `, ${groupDigits(summary.deletedItemCount)} deleted` : "";
  return `${plural(summary.itemCount, "capture", "captures")}, ${plural(summary.spaceCount, "Space", "Spaces")}${deleted}`;
}

export function isBackupSummary(value: unknown): value is BackupArchiveSummary {
  const summary = value as BackupArchiveSummary | null;
  return (
    typeof summary === "object" &&
    summary !== null &&
    Number.isInteger(summary.itemCount) &&
    Number.isInteger(summary.spaceCount) &&
    Number.isInteger(summary.deletedItemCount)
  );
}

export function endpointPathTail(url: string): string {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return url;
  }
  return parsed.pathname.split("/").filter(Boolean).slice(-2).join("/");
}

export type AttentionKind = "shortcut" | "sync" | "updates" | "backup";

export interface AttentionInput {
  pendingBackupImport: PendingBackupImport | null;
  shortcutLoading: boolean;
  shortcutStatus: ShortcutStatus | null;
  syncStatus: SyncStatus | null;
  updateStatus: UpdateStatus;
  updateCheckResult: AppUpdateCheckResult | null;
}

export function systemAttentionList(input: AttentionInput): AttentionKind[] {
  const kinds: AttentionKind[] = [];
  const conflicts = input.shortcutStatus?.conflicts;
  if (!input.shortcutLoading && Array.isArray(conflicts) && conflicts.length > 0) kinds.push("shortcut");
  if (input.syncStatus?.state === "offline" || input.syncStatus?.state === "error") kinds.push("sync");
  if (["available", "installFailed", "error"].includes(input.updateStatus)) kinds.push("updates");
  if (input.pendingBackupImport) kinds.push("backup");
  return kinds;
}

export interface RailSystemAlert {
  title: string;
  message: string;
  severity: "warning" | "danger";
}

export function railSystemAlert(input: AttentionInput): RailSystemAlert | null {
  const [first] = systemAttentionList(input);
  switch (first) {
    case "shortcut":
      return {
        title: "Shortcut conflict",
        message: "Shortcut conflict detected. Review the binding before relying on Quick Capture.",
        severity: "danger",
      };
    case "sync": {
      const status = input.syncStatus!;
      const pending = status.pendingCount > 0 ? ` \u00b7 ${groupDigits(status.pendingCount)} pending` : "";
      return {
        title: "Sync attention",
        message: syncStatusLabel(status) + pending,
        severity: status.state === "error" ? "danger" : "warning",
      };
    }
    case "updates":
      return {
        title: "Update attention",
        message: updateStatusLabel(input.updateStatus, input.updateCheckResult),
        severity: input.updateStatus === "available" ? "warning" : "danger",
      };
    case "backup":
      return {
        title: "Backup ready",
        message: "Backup import is ready and waiting for confirmation.",
        severity: "warning",
      };
    default:
      return null;
  }
}

export function systemMenuLabel(count: number): string {
  if (count === 0) return "System menu, no alerts";
  return count === 1 ? "System 1 alert" : `System ${count} alerts`;
}
