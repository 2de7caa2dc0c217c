import {
  backupSummaryText,
  endpointPathTail,
  railSystemAlert,
  servicesOf,
  shortcutConfiguredText,
  shortcutStatusView,
  syncStatusLabel,
  systemAttentionList,
  systemMenuLabel,
  unavailableSyncStatus,
  updateCheckFailure,
  type AttentionInput,
} from "./settingsModels";

const sync = (fields: Partial<SyncStatus>): SyncStatus => ({
  ...unavailableSyncStatus,
  state: "synced",
  message: "Synced",
  ...fields,
});
const summary = (itemCount: number, spaceCount: number, deletedItemCount: number): BackupArchiveSummary => ({
  formatVersion: 1,
  schemaVersion: 1,
  exportedAt: "",
  appVersion: "0.3.0",
  spaceCount,
  archivedSpaceCount: 0,
  itemCount,
  deletedItemCount,
  hasSqliteSnapshot: true,
  plaintext: true,
});
const shortcut = (fields: Partial<ShortcutStatus>): ShortcutStatus => ({
  preferredTrigger: "CTRL+SHIFT+SPACE",
  activeTriggerDescription: null,
  provider: "unsupported",
  configureSupported: true,
  conflicts: [],
  appPrivateScanSupported: false,
  ...fields,
});
const conflict = (scope: ShortcutConflictScope): ShortcutConflict => ({
  scope,
  trigger: "Ctrl+Shift+Space",
  owner: "Shell",
  source: "",
  action: "switch",
});

it.each([
  ["syncing wins over everything", { state: "syncing", signedIn: false }, "Syncing"],
  ["offline", { state: "offline", signedIn: true, enabled: true, pendingCount: 3 }, "Offline"],
  ["error", { state: "error" }, "Sync failed"],
  ["signed out", { state: "signed_out", signedIn: false }, "Signed out"],
  ["signed in, off", { state: "disabled", signedIn: true, enabled: false }, "Signed in \u00b7 off"],
  ["paused", { state: "paused", signedIn: true, enabled: true, pendingCount: 2 }, "Paused"],
  ["pending", { state: "pending", signedIn: true, enabled: true, pendingCount: 2 }, "2 pending"],
  ["synced", { state: "synced", signedIn: true, enabled: true }, "Synced"],
] as const)("sync label: %s", (_name, fields, label) => {
  expect(syncStatusLabel(sync(fields))).toBe(label);
});

it.each([
  [summary(1, 1, 0), "1 capture, 1 Space"],
  [summary(0, 2, 5), "0 captures, 2 Spaces, 5 deleted"],
  [summary(12, 1, 1), "12 captures, 1 Space, 1 deleted"],
])("backup summary %#", (given, text) => {
  expect(backupSummaryText(given)).toBe(text);
});

it.each([
  ["https://updates.example/quenvale/stable/latest.json", "stable/latest.json"],
  ["https://updates.example//beta//latest.json?x=1", "beta/latest.json"],
  ["not a url", "not a url"],
])("endpoint tail of %s", (url, tail) => {
  expect(endpointPathTail(url)).toBe(tail);
});

it.each([
  [
    "bound",
    shortcut({ activeTriggerDescription: "Ctrl+Shift+Space", provider: "macos-global-shortcut" }),
    false,
    "Bound by macOS global shortcut as: Ctrl+Shift+Space",
    "No system-level conflict found; individual apps may still use this key internally.",
  ],
  [
    "not registered",
    shortcut({}),
    false,
    "Preferred shortcut: CTRL+SHIFT+SPACE",
    "No system-level conflict found; individual apps may still use this key internally.",
  ],
  [
    "loading, no status",
    null,
    true,
    "Checking shortcut status",
    "No system-level conflict found; individual apps may still use this key internally.",
  ],
  [
    "a gnome conflict",
    shortcut({ conflicts: [conflict("quenvale-app"), conflict("gnome-custom")] }),
    false,
    "Preferred shortcut: CTRL+SHIFT+SPACE",
    "System-level conflict detected: Shell uses Ctrl+Shift+Space for switch.",
  ],
  [
    "a Wayland session",
    shortcut({ configureSupported: false }),
    false,
    "Not available in this session",
    "A Wayland session lets no program take a global shortcut. Bind the command quenvale-desktop --quick-capture " +
      "to a key in your desktop's keyboard settings (GNOME: Settings, Keyboard, View and Customize Shortcuts, " +
      "Custom Shortcuts); it opens Quick Capture.",
  ],
] as const)("shortcut panel: %s", (_name, status, loading, binding, conflictText) => {
  const view = shortcutStatusView(status, loading);
  expect([view.bindingText, view.conflictText]).toEqual([binding, conflictText]);
  // Configure is disabled only with its reason beside it.
  expect(view.configureDisabled).toBe(view.configureReason !== null);
});

it.each([
  ["registered now", shortcut({}), "Ctrl+Shift+Space", "Shortcut registered: Ctrl+Shift+Space"],
  ["unknown before", null, "Ctrl+Shift+Space", "Shortcut registered: Ctrl+Shift+Space"],
  [
    "registered before",
    shortcut({ activeTriggerDescription: "Ctrl+Shift+Space" }),
    "Ctrl+Shift+Space",
    "Shortcut already registered: Ctrl+Shift+Space",
  ],
  ["nothing registered", shortcut({}), null, "The shortcut is not registered"],
] as const)("what Configure did: %s", (_name, before, trigger, text) => {
  expect(shortcutConfiguredText(before, shortcut({ activeTriggerDescription: trigger }))).toBe(text);
});

describe("attention", () => {
  const base: AttentionInput = {
    pendingBackupImport: null,
    shortcutLoading: false,
    shortcutStatus: null,
    syncStatus: null,
    updateStatus: "idle",
    updateCheckResult: null,
  };
  const pending = { inputPath: "/a.zip", summary: summary(1, 1, 0) };
  it.each([
    ["nothing", {}, [], null, "System menu, no alerts"],
    [
      "an import and offline sync",
      { pendingBackupImport: pending, syncStatus: sync({ state: "offline", pendingCount: 3 }) },
      ["sync", "backup"],
      { title: "Sync attention", message: "Offline \u00b7 3 pending", severity: "warning" },
      "System 2 alerts",
    ],
    [
      "an app-scope conflict counts",
      { shortcutStatus: shortcut({ conflicts: [conflict("quenvale-app")] }) },
      ["shortcut"],
      {
        title: "Shortcut conflict",
        message: "Shortcut conflict detected. Review the binding before relying on Quick Capture.",
        severity: "danger",
      },
      "System 1 alert",
    ],
    [
      "not while the shortcut loads",
      { shortcutLoading: true, shortcutStatus: shortcut({ conflicts: [conflict("gnome-system")] }) },
      [],
      null,
      "System menu, no alerts",
    ],
    [
      "a failed version read",
      { updateStatus: "error" },
      ["updates"],
      { title: "Update attention", message: "Check failed", severity: "danger" },
      "System 1 alert",
    ],
    ["an unreachable update server is no alert", { updateStatus: "unreachable" }, [], null, "System menu, no alerts"],
    [
      "a failed status read",
      { syncStatus: unavailableSyncStatus },
      ["sync"],
      { title: "Sync attention", message: "Sync failed", severity: "danger" },
      "System 1 alert",
    ],
    [
      "offline with nothing pending",
      { syncStatus: sync({ state: "offline" }) },
      ["sync"],
      { title: "Sync attention", message: "Offline", severity: "warning" },
      "System 1 alert",
    ],
    [
      "an update",
      {
        updateStatus: "available",
        updateCheckResult: {
          available: true,
          currentVersion: "0.3.0",
          version: "0.4.0",
          notes: "",
          canInstallInApp: true,
          downloads: [],
        },
      },
      ["updates"],
      { title: "Update attention", message: "Update 0.4.0 available", severity: "warning" },
      "System 1 alert",
    ],
  ] as const)("%s", (_name, fields, kinds, alert, label) => {
    const input = { ...base, ...fields } as AttentionInput;
    expect(systemAttentionList(input)).toEqual(kinds);
    expect(railSystemAlert(input)).toEqual(alert);
    expect(systemMenuLabel(kinds.length)).toBe(label);
  });
});

describe("update check failures", () => {
  it.each([
    [
      "a refused connection",
      "fetch the update manifest: error trying to connect: connection refused",
      "unreachable",
      "Could not reach the update server: error trying to connect: connection refused",
    ],
    [
      "no such host",
      "fetch the update manifest: dns error: failed to lookup address information: Name or service not known",
      "unreachable",
      "Could not reach the update server: dns error: failed to lookup address information: Name or service not known",
    ],
    [
      "a slow host",
      "fetch the update manifest: operation timed out",
      "unreachable",
      "Could not reach the update server: operation timed out",
    ],
    [
      "a host that answers badly is a fault",
      "fetch the update manifest: 404 Not Found",
      "error",
      "Update check failed: 404 Not Found",
    ],
    [
      "a bad manifest",
      "invalid update manifest: missing field `version`",
      "error",
      "Update check failed: invalid update manifest: missing field `version`",
    ],
    ["no text", "", "error", "Update check failed."],
  ])("%s", (_name, text, status, message) => {
    expect(updateCheckFailure(text)).toEqual({ status, message });
  });
});

describe("hosted services of the build", () => {
  const version = (fields: Partial<AppVersionInfo>) =>
    ({ version: "0.3.0", channel: "stable", updaterEndpoint: "", ...fields }) as AppVersionInfo;
  it.each([
    ["an answer without the fields has them all", version({}), { cloudSync: true, feedback: true, updates: true }],
    [
      "a default build has none",
      version({ cloudSyncConfigured: false, feedbackConfigured: false, updatesConfigured: false }),
      { cloudSync: false, feedback: false, updates: false },
    ],
    [
      "a feedback host alone",
      version({ cloudSyncConfigured: false, feedbackConfigured: true, updatesConfigured: false }),
      { cloudSync: false, feedback: true, updates: false },
    ],
    ["no answer yet", null, { cloudSync: true, feedback: true, updates: true }],
  ])("%s", (_name, info, expected) => expect(servicesOf(info)).toEqual(expected));
});
