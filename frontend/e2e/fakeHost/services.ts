// The service commands of the stand-in host: Cloud Sync, backups, updates,
// feedback, the shortcut, the program's version and its windows.
import { FEEDBACK_MESSAGE_MAX_BYTES, FEEDBACK_MESSAGE_MIN_CHARACTERS } from "../../src/bridge/limits.generated";
import { refusal } from "./refusals";
import type { FakeState, HostSide } from "./state";

export function serviceCommands(state: FakeState, host: HostSide) {
  const { seed, stamp, spaces, items, emit, changed } = state;
  let sync: SyncStatus = {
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
    state: "signed_out",
    message: "Sign in to enable Cloud Sync",
    errorKind: "none",
    ...seed.sync,
  };
  const backupSummary = (): BackupArchiveSummary => ({
    formatVersion: 1,
    schemaVersion: 1,
    exportedAt: "2026-03-02T09:00:00Z",
    appVersion: "0.3.0",
    spaceCount: spaces.length,
    archivedSpaceCount: spaces.filter((space) => space.status !== "active").length,
    itemCount: items.length,
    deletedItemCount: items.filter((item) => item.status === "deleted").length,
    hasSqliteSnapshot: true,
    plaintext: true,
  });
  const commands: Record<string, (args: Record<string, any>) => unknown> = {
    sync_status: () => structuredClone(sync),
    // The browser sign-in completes outside the page, when the test says so
    // (completeBrowserSignIn), and is announced by the status event.
    sync_begin_browser_auth: () => structuredClone(sync),
    sync_sign_out: () =>
      (sync = {
        ...sync,
        signedIn: false,
        enabled: false,
        userId: null,
        accountEmail: null,
        state: "signed_out",
        message: "Sign in to enable Cloud Sync",
      }),
    sync_enable: () => {
      if (!sync.signedIn) throw refusal("sync_signed_out");
      sync = { ...sync, enabled: true, state: "syncing", message: "Cloud Sync is syncing" };
      setTimeout(() => {
        sync = { ...sync, state: "synced", message: "Synced", lastSyncAt: stamp() };
        emit("quenvale://sync-status-changed", structuredClone(sync));
      }, 50);
      return structuredClone(sync);
    },
    sync_run_once: () => commands.sync_enable({}),
    sync_pause: () => (sync = { ...sync, state: "paused", message: "Cloud Sync is paused" }),
    sync_resume: () => (sync = { ...sync, state: "synced", message: "Synced" }),
    choose_backup_export_path: () => host.dialogPaths?.[0] ?? null,
    choose_backup_import_path: () => host.dialogPaths?.[0] ?? null,
    export_backup: ({ outputPath }) => ({ outputPath, summary: backupSummary() }),
    inspect_backup: ({ inputPath }) => {
      if (!String(inputPath).endsWith(".zip")) throw refusal("not_a_backup_archive");
      return backupSummary();
    },
    import_backup: ({ inputPath, confirmReplace }) => {
      if (!confirmReplace) throw refusal("import_unconfirmed");
      // Only a device that was signed in is told that the import signed it out.
      sync = {
        ...sync,
        signedIn: false,
        enabled: false,
        userId: null,
        accountEmail: null,
        state: "signed_out",
        message: sync.signedIn ? "Cloud Sync was disconnected after backup import." : "Sign in to enable Cloud Sync",
      };
      const result = { inputPath, rollbackPath: "/fake/quenvale.rollback.sqlite", summary: backupSummary() };
      changed(result);
      emit("quenvale://sync-status-changed", structuredClone(sync));
      // The program emits both events before it answers.
      return new Promise((resolve) => setTimeout(() => resolve(result), 0));
    },
    check_for_update: () => structuredClone(seed.update ?? { available: false, currentVersion: "0.3.0" }),
    install_update: () => {
      throw refusal("no_pending_update");
    },
    open_update_download: ({ version }) => {
      if (!/^[A-Za-z0-9+.-]+$/.test(String(version))) throw refusal("invalid_version");
      return null;
    },
    submit_feedback: ({ request }) => {
      const message = String(request.message).trim();
      if ([...message].length < FEEDBACK_MESSAGE_MIN_CHARACTERS) throw refusal("feedback_message_missing");
      if (new TextEncoder().encode(message).length > FEEDBACK_MESSAGE_MAX_BYTES)
        throw refusal("feedback_message_too_large");
      return { receiptId: "FB-0001", message: "" };
    },
    configure_quick_capture_shortcut: () => commands.get_quick_capture_shortcut_status({}),
    get_quick_capture_shortcut_status: () => ({
      preferredTrigger: "CTRL+SHIFT+SPACE",
      activeTriggerDescription: null,
      provider: "unsupported",
      configureSupported: false,
      conflicts: seed.shortcutConflicts ?? [],
      appPrivateScanSupported: false,
    }),
    get_app_version: () => ({
      version: "0.3.0",
      channel: "stable",
      appName: "Quenvale",
      appIdentifier: "com.quenvale.desktop",
      appSlug: "quenvale",
      updaterEndpoint: "https://example.invalid/stable/latest.json",
      cloudSyncConfigured: true,
      feedbackConfigured: true,
      updatesConfigured: true,
      ...seed.services,
    }),
    show_quick_capture: () => null,
    hide_quick_capture: () => {
      if (host.windowLabel !== "quick-capture") throw refusal("hide_from_other_window");
      return null;
    },
    set_quick_capture_expanded: () => null,
    record_renderer_log: () => null,
  };
  // The browser sign-in that sync_begin_browser_auth opened succeeds.
  const completeBrowserSignIn = () => {
    sync = {
      ...sync,
      signedIn: true,
      enabled: false,
      userId: "user_1",
      accountEmail: seed.accountEmail ?? "sailor@example.com",
      state: "disabled",
      message: "Cloud Sync is off",
    };
    emit("quenvale://sync-status-changed", structuredClone(sync));
  };
  return { commands, completeBrowserSignIn };
}
