import { RailSystemAlert, SystemMenuButton } from "../settings/SystemMenu";
import { railSystemAlert, systemAttentionList } from "../settings/settingsModels";
import type { SettingsState } from "../settings/useSettingsState";

type AttentionSource = Pick<
  SettingsState,
  | "appVersion"
  | "pendingBackupImport"
  | "shortcutLoading"
  | "shortcutStatus"
  | "syncStatus"
  | "updateStatus"
  | "updateCheckResult"
>;

function attentionInput(settings: AttentionSource) {
  return {
    pendingBackupImport: settings.pendingBackupImport,
    shortcutLoading: settings.shortcutLoading,
    shortcutStatus: settings.shortcutStatus,
    syncStatus: settings.syncStatus,
    updateStatus: settings.updateStatus,
    updateCheckResult: settings.updateCheckResult,
  };
}

export interface WorkbenchSystemMenuProps {
  settings: AttentionSource;
  menuOpen: boolean;
  onOpenSettings: () => void;
  onToggleMenu: () => void;
}

// The window chrome's system menu with the count of what needs attention.
export function WorkbenchSystemMenu({ settings, menuOpen, onOpenSettings, onToggleMenu }: WorkbenchSystemMenuProps) {
  return (
    <SystemMenuButton
      appVersion={settings.appVersion}
      attentionCount={systemAttentionList(attentionInput(settings)).length}
      backupPending={settings.pendingBackupImport !== null}
      menuOpen={menuOpen}
      onOpenSettings={onOpenSettings}
      onToggleMenu={onToggleMenu}
      shortcutLoading={settings.shortcutLoading}
      shortcutStatus={settings.shortcutStatus}
      syncStatus={settings.syncStatus}
      updateCheckResult={settings.updateCheckResult}
      updateStatus={settings.updateStatus}
    />
  );
}

// The rail's alert for the most pressing of those, or nothing.
export function WorkbenchRailAlert({
  settings,
  onOpenSettings,
}: Pick<WorkbenchSystemMenuProps, "settings" | "onOpenSettings">) {
  const alert = railSystemAlert(attentionInput(settings));
  return alert ? <RailSystemAlert alert={alert} onOpenSettings={onOpenSettings} /> : null;
}
