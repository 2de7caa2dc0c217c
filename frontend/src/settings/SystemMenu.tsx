import { useRef, type KeyboardEvent } from "react";
import { Archive, Cloud, Download, Keyboard, MonitorCog } from "lucide-react";
import {
  servicesOf,
  shortcutStatusView,
  syncStatusLabel,
  systemMenuLabel,
  updateStatusLabel,
  type RailSystemAlert as RailAlert,
  type UpdateStatus,
} from "./settingsModels";

export interface SystemMenuButtonProps {
  // Which hosted services the build has; null until the program says.
  appVersion: AppVersionInfo | null;
  attentionCount: number;
  backupPending: boolean;
  menuOpen: boolean;
  onOpenSettings: () => void;
  onToggleMenu: () => void;
  shortcutLoading: boolean;
  shortcutStatus: ShortcutStatus | null;
  syncStatus: SyncStatus | null;
  updateCheckResult: AppUpdateCheckResult | null;
  updateStatus: UpdateStatus;
}

// The System button in the window chrome with its summary menu. A click
// elsewhere leaves the menu open; Escape inside closes it.
export function SystemMenuButton(props: SystemMenuButtonProps) {
  const buttonRef = useRef<HTMLButtonElement>(null);
  const attention = props.attentionCount > 0;
  const services = servicesOf(props.appVersion);
  // A service the build lacks is said to be so, as its Settings card says.
  const syncValue =
    !services.cloudSync && props.syncStatus?.signedIn !== true
      ? "Not set up"
      : props.syncStatus
        ? syncStatusLabel(props.syncStatus)
        : "Checking";
  const rows = [
    { name: "Cloud Sync", icon: <Cloud size={16} aria-hidden="true" />, value: syncValue },
    {
      name: "Updates",
      icon: <Download size={16} aria-hidden="true" />,
      value: services.updates ? updateStatusLabel(props.updateStatus, props.updateCheckResult) : "Not set up",
    },
    { name: "Backups", icon: <Archive size={16} aria-hidden="true" />, value: props.backupPending ? "Ready" : "Local" },
    {
      name: "Shortcut",
      icon: <Keyboard size={16} aria-hidden="true" />,
      value: shortcutStatusView(props.shortcutStatus, props.shortcutLoading).bindingText,
    },
  ];
  const handleKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key !== "Escape" || !props.menuOpen) return;
    event.preventDefault();
    props.onToggleMenu();
    buttonRef.current?.focus();
  };
  return (
    <div className="system-chrome-actions" onKeyDown={handleKeyDown}>
      <button
        ref={buttonRef}
        type="button"
        className={attention ? "system-chrome-button attention" : "system-chrome-button"}
        aria-label={systemMenuLabel(props.attentionCount)}
        aria-expanded={props.menuOpen}
        onClick={props.onToggleMenu}
      >
        <MonitorCog size={15} aria-hidden="true" />
        <span className="system-chrome-word">System</span>
        {attention ? <span className="system-chrome-badge">{props.attentionCount}</span> : null}
      </button>
      {props.menuOpen ? (
        <section className="system-menu" aria-label="System summary">
          {rows.map((row) => (
            <div key={row.name} className="system-menu-row">
              {row.icon}
              <span className="system-menu-name">{row.name}</span>
              <span className="system-menu-value">{row.value}</span>
            </div>
          ))}
          <button type="button" className="primary-button" onClick={props.onOpenSettings}>
            Open Settings
          </button>
        </section>
      ) : null}
    </div>
  );
}

export function RailSystemAlert({ alert, onOpenSettings }: { alert: RailAlert; onOpenSettings: () => void }) {
  return (
    <section className={`rail-system-alert ${alert.severity}`} aria-label="System alert">
      <strong>{alert.title}</strong>
      <p>{alert.message}</p>
      <button type="button" className="secondary-button" onClick={onOpenSettings}>
        Open Settings
      </button>
    </section>
  );
}
