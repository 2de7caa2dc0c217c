import { useCallback, useEffect, useRef, useState } from "react";
import type { Api } from "../bridge/api";
import { errorText } from "../bridge/errors";
import { failure, type SetStatus } from "../app/messages";
import type { Runtime } from "../bridge/runtime";
import { useLatest } from "../lib/useLatest";
import {
  backupSummaryText,
  isBackupSummary,
  isSyncStatus,
  sameSyncStatus,
  servicesOf,
  shortcutConfiguredText,
  unavailableSyncStatus,
  updateCheckFailure,
  type PendingBackupImport,
  type UpdateStatus,
} from "./settingsModels";

export const updateCheckKeyPrefix = "quenvale:update-check:";
const dayMs = 86_400_000;

export interface SettingsInput {
  api: Api;
  setStatus: SetStatus;
  // The current view reloaded keeping the current item, and the Space catalog.
  refreshView: () => Promise<void>;
  refreshSpaces: () => Promise<void>;
  // The workbench back to the Inbox without filters, any edit ended.
  resetAfterBackupImport: () => void;
  reloadAfterBackupImport: () => Promise<void>;
  runtime: Pick<Runtime, "capabilities" | "storage">;
  desktopHost: boolean;
}

export type SyncAction = "signIn" | "enable" | "syncNow" | "pause" | "resume" | "signOut";

// `confirmedUnsent`: how many unsent changes the user agreed to leave behind a sign-out.
const syncActions: Record<
  SyncAction,
  { success: string; call: (api: Api, confirmedUnsent: number) => Promise<SyncStatus> }
> = {
  signIn: { success: "Cloud Sync browser sign-in opened", call: (api) => api.syncBeginBrowserAuth() },
  enable: { success: "Cloud Sync started", call: (api) => api.syncEnable() },
  syncNow: { success: "Cloud Sync started", call: (api) => api.syncRunOnce() },
  pause: { success: "Cloud Sync paused", call: (api) => api.syncPause() },
  resume: { success: "Cloud Sync resumed", call: (api) => api.syncResume() },
  signOut: {
    success: "Signed out of Cloud Sync",
    call: (api, confirmedUnsent) => api.syncSignOut(confirmedUnsent),
  },
};

// A malformed answer fails the step with its fallback text.
function checked<T>(value: T, valid: (value: T) => boolean): T {
  if (!valid(value)) throw new Error("");
  return value;
}

// The state holders behind the Settings panels, the system menu and the
// feedback diagnostics. Loading flags keep every action from running twice.
export function useSettingsState(input: SettingsInput) {
  const latest = useLatest(input);
  const [syncStatus, setSyncStatusState] = useState<SyncStatus | null>(null);
  const [syncLoading, setSyncLoading] = useState(false);
  const [shortcutStatus, setShortcutStatus] = useState<ShortcutStatus | null>(null);
  const [shortcutLoading, setShortcutLoading] = useState(true);
  const latestShortcut = useLatest(shortcutStatus);
  const [backupLoading, setBackupLoading] = useState(false);
  const [pendingBackupImport, setPendingBackupImport] = useState<PendingBackupImport | null>(null);
  const [appVersion, setAppVersion] = useState<AppVersionInfo | null>(null);
  const [updateCheckResult, setUpdateCheckResult] = useState<AppUpdateCheckResult | null>(null);
  const [updateStatus, setUpdateStatus] = useState<UpdateStatus>("idle");
  const [updateMessage, setUpdateMessage] = useState("Update status not checked");
  const [updateLoading, setUpdateLoading] = useState(false);
  const [updateInstalling, setUpdateInstalling] = useState(false);
  // Re-entry guards that hold between a press and the next render.
  const busy = useRef({ sync: false, backup: false, update: false, install: false });
  const pendingRef = useLatest(pendingBackupImport);
  const syncStatusRef = useLatest(syncStatus);
  const checkRef = useLatest(updateCheckResult);

  // Every change refreshes the status. An answer equal to the one shown is
  // dropped before the state is set, so it does not even call the
  // workbench's render.
  const shownSyncStatus = useRef<SyncStatus | null>(null);
  const showSyncStatus = useCallback((status: SyncStatus) => {
    const shown = shownSyncStatus.current;
    if (shown !== null && sameSyncStatus(shown, status)) return;
    shownSyncStatus.current = status;
    setSyncStatusState(status);
  }, []);

  const setSyncStatus = useCallback(
    (status: SyncStatus) => showSyncStatus(isSyncStatus(status) ? status : unavailableSyncStatus),
    [showSyncStatus],
  );

  const refreshSyncStatus = useCallback(async () => {
    try {
      showSyncStatus(checked(await latest.current.api.syncStatus(), isSyncStatus));
    } catch {
      showSyncStatus(unavailableSyncStatus);
    }
  }, [latest, showSyncStatus]);

  const runSyncAction = useCallback(
    async (action: SyncAction, confirmedUnsent = 0) => {
      if (busy.current.sync) return;
      busy.current.sync = true;
      setSyncLoading(true);
      const now = latest.current;
      try {
        showSyncStatus(checked(await syncActions[action].call(now.api, confirmedUnsent), isSyncStatus));
        latest.current.setStatus(syncActions[action].success);
        await latest.current.refreshView();
        await latest.current.refreshSpaces();
      } catch (error) {
        latest.current.setStatus(errorText(error, "Cloud Sync unavailable"));
        await refreshSyncStatus();
      } finally {
        busy.current.sync = false;
        setSyncLoading(false);
      }
    },
    [latest, refreshSyncStatus, showSyncStatus],
  );

  // Sign-out reads the count afresh: with changes unsent it asks first, and
  // the host refuses it if more are waiting than the user was shown.
  const [unsentAtSignOut, setUnsentAtSignOut] = useState<number | null>(null);
  const requestSignOut = useCallback(async () => {
    if (busy.current.sync) return;
    let fresh: SyncStatus;
    try {
      fresh = checked(await latest.current.api.syncStatus(), isSyncStatus);
    } catch (error) {
      latest.current.setStatus(errorText(error, "Cloud Sync unavailable"));
      return;
    }
    showSyncStatus(fresh);
    if (fresh.pendingCount > 0) setUnsentAtSignOut(fresh.pendingCount);
    else await runSyncAction("signOut");
  }, [latest, runSyncAction, showSyncStatus]);
  const confirmSignOut = useCallback(async () => {
    const confirmed = unsentAtSignOut ?? 0;
    setUnsentAtSignOut(null);
    await runSyncAction("signOut", confirmed);
  }, [runSyncAction, unsentAtSignOut]);
  const cancelSignOut = useCallback(() => setUnsentAtSignOut(null), []);
  // A session that ended otherwise leaves nothing to ask about.
  const signedIn = syncStatus?.signedIn === true;
  useEffect(() => {
    if (!signedIn) setUnsentAtSignOut(null);
  }, [signedIn]);

  const refreshShortcutStatus = useCallback(async () => {
    setShortcutLoading(true);
    try {
      setShortcutStatus(await latest.current.api.getQuickCaptureShortcutStatus());
    } catch {
      latest.current.setStatus("Shortcut status unavailable");
    } finally {
      setShortcutLoading(false);
    }
  }, [latest]);

  const handleConfigureShortcut = useCallback(async () => {
    setShortcutLoading(true);
    try {
      const configured = await latest.current.api.configureQuickCaptureShortcut();
      latest.current.setStatus(shortcutConfiguredText(latestShortcut.current, configured));
      setShortcutStatus(configured);
    } catch (error) {
      latest.current.setStatus(failure("Could not register the shortcut", error));
    } finally {
      setShortcutLoading(false);
    }
  }, [latest, latestShortcut]);

  // Runs one backup step unless one is running already.
  const backupStep = useCallback(async (step: () => Promise<void>) => {
    if (busy.current.backup) return;
    busy.current.backup = true;
    setBackupLoading(true);
    try {
      await step();
    } finally {
      busy.current.backup = false;
      setBackupLoading(false);
    }
  }, []);

  const handleExportBackup = useCallback(
    () =>
      backupStep(async () => {
        const { api } = latest.current;
        setPendingBackupImport(null);
        try {
          const path = await api.chooseBackupExportPath();
          if (!path) {
            latest.current.setStatus("Backup export canceled");
            return;
          }
          const result = await api.exportBackup(path);
          const summary = checked(result?.summary, isBackupSummary);
          // Where the file went, as the program wrote it.
          const written = typeof result?.outputPath === "string" && result.outputPath !== "" ? result.outputPath : path;
          latest.current.setStatus(`Exported backup (${backupSummaryText(summary)}) to ${written}`);
        } catch (error) {
          latest.current.setStatus(failure("Could not export the backup", error, "backup"));
        }
      }),
    [backupStep, latest],
  );

  const handleChooseBackupImport = useCallback(
    () =>
      backupStep(async () => {
        const { api } = latest.current;
        try {
          const path = await api.chooseBackupImportPath();
          if (!path) {
            latest.current.setStatus("Backup import canceled");
            return;
          }
          const summary = checked(await api.inspectBackup(path), isBackupSummary);
          setPendingBackupImport({ inputPath: path, summary });
          latest.current.setStatus(`Backup ready (${backupSummaryText(summary)})`);
        } catch (error) {
          setPendingBackupImport(null);
          latest.current.setStatus(failure("Could not read the backup", error, "backup"));
        }
      }),
    [backupStep, latest],
  );

  const handleConfirmBackupImport = useCallback(async () => {
    const pending = pendingRef.current;
    if (!pending) return;
    await backupStep(async () => {
      // An import signs Cloud Sync out; only a device that was signed in has anything to lose.
      const wasSignedIn = syncStatusRef.current?.signedIn === true;
      try {
        await latest.current.api.importBackup(pending.inputPath, true);
      } catch (error) {
        // A refused import stays pending, so the user can retry or cancel.
        latest.current.setStatus(failure("Could not import the backup", error, "backup"));
        return;
      }
      setPendingBackupImport(null);
      latest.current.resetAfterBackupImport();
      try {
        await latest.current.reloadAfterBackupImport();
        await refreshSyncStatus();
        latest.current.setStatus(wasSignedIn ? "Imported backup; Cloud Sync disconnected" : "Imported backup");
      } catch (error) {
        latest.current.setStatus(failure("Could not import the backup", error, "backup"));
      }
    });
  }, [backupStep, latest, pendingRef, syncStatusRef, refreshSyncStatus]);

  const handleCancelBackupImport = useCallback(() => {
    setPendingBackupImport(null);
    latest.current.setStatus("Backup import canceled");
  }, [latest]);

  const loadAppVersion = useCallback(async () => {
    try {
      const info = await latest.current.api.getAppVersion();
      if (!info || typeof info.version !== "string" || typeof info.channel !== "string")
        throw new Error("malformed version");
      setAppVersion(info);
    } catch {
      setUpdateStatus("error");
      setUpdateMessage("Version unavailable");
    }
  }, [latest]);

  const handleCheckForUpdate = useCallback(async () => {
    if (busy.current.update || busy.current.install) return;
    busy.current.update = true;
    setUpdateStatus("checking");
    setUpdateLoading(true);
    setUpdateMessage("Checking for updates...");
    try {
      const result = checked(
        await latest.current.api.checkForUpdate(),
        (value) => typeof value?.available === "boolean",
      );
      setUpdateCheckResult(result);
      if (result.available) {
        setUpdateStatus("available");
        setUpdateMessage(`Update ${result.version} available`);
      } else {
        setUpdateStatus("upToDate");
        setUpdateMessage("Quenvale is up to date.");
      }
    } catch (error) {
      const failed = updateCheckFailure(errorText(error, ""));
      setUpdateStatus(failed.status);
      setUpdateMessage(failed.message);
    } finally {
      busy.current.update = false;
      setUpdateLoading(false);
    }
  }, [latest]);

  const handleInstallUpdate = useCallback(async () => {
    const result = checkRef.current;
    if (!result?.available || busy.current.install) return;
    busy.current.install = true;
    setUpdateStatus("installing");
    setUpdateInstalling(true);
    setUpdateMessage(`Installing update ${result.version}...`);
    try {
      await latest.current.api.installUpdate();
      setUpdateStatus("restarting");
      setUpdateMessage("Update installed. Restarting Quenvale.");
      latest.current.setStatus("Restarting after update");
    } catch {
      setUpdateStatus("installFailed");
      setUpdateMessage("Update install failed. Manual download is available.");
    } finally {
      busy.current.install = false;
      setUpdateInstalling(false);
    }
  }, [latest, checkRef]);

  const handleManualUpdateDownload = useCallback(
    async (download: UpdateDownload) => {
      const result = checkRef.current;
      if (!result?.available) return;
      try {
        await latest.current.api.openUpdateDownload(result.version, download.url);
        latest.current.setStatus(`Opening ${download.label} download`);
        setUpdateMessage(`Manual download opened for ${result.version}.`);
      } catch (error) {
        setUpdateStatus("installFailed");
        setUpdateMessage(errorText(error, "Manual download unavailable."));
      }
    },
    [latest, checkRef],
  );

  // Once per page load, at most once a day per update channel.
  const autoChecked = useRef(false);
  useEffect(() => {
    const { runtime, desktopHost, api } = latest.current;
    if (!appVersion || autoChecked.current || !desktopHost || !runtime.capabilities.persistentLocalStorage) return;
    // A build without an update service has nothing to check.
    if (!servicesOf(appVersion).updates) return;
    autoChecked.current = true;
    const key = updateCheckKeyPrefix + appVersion.channel;
    const storage = runtime.storage;
    const last = Number(storage.getItem(key) ?? "0");
    const now = Date.now();
    if (Number.isFinite(last) && now - last < dayMs) return;
    storage.setItem(key, String(now));
    api
      .checkForUpdate()
      .then((result) => {
        if (typeof result?.available !== "boolean") throw new Error("malformed update check");
        setUpdateCheckResult(result);
        if (result.available) {
          setUpdateStatus("available");
          setUpdateMessage(`Update ${result.version} available`);
        }
      })
      .catch(() => storage.removeItem(key));
  }, [appVersion, latest]);

  return {
    syncStatus,
    setSyncStatus,
    syncLoading,
    refreshSyncStatus,
    runSyncAction,
    unsentAtSignOut,
    requestSignOut,
    confirmSignOut,
    cancelSignOut,
    shortcutStatus,
    shortcutLoading,
    refreshShortcutStatus,
    handleConfigureShortcut,
    backupLoading,
    pendingBackupImport,
    handleExportBackup,
    handleChooseBackupImport,
    handleConfirmBackupImport,
    handleCancelBackupImport,
    appVersion,
    loadAppVersion,
    updateCheckResult,
    updateStatus,
    updateMessage,
    updateLoading,
    updateInstalling,
    handleCheckForUpdate,
    handleInstallUpdate,
    handleManualUpdateDownload,
  };
}

export type SettingsState = ReturnType<typeof useSettingsState>;
