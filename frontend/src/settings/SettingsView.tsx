import { useEffect, type ReactNode } from "react";
import { Archive, ArrowLeft, Cloud, Download, Keyboard, MessageSquare, RefreshCw } from "lucide-react";
import {
  backupSummaryText,
  endpointPathTail,
  notConfiguredText,
  servicesOf,
  shortcutStatusView,
  syncPanelViewModel,
  unsentSignOutText,
  updatePanelViewModel,
} from "./settingsModels";
import type { SettingsState } from "./useSettingsState";
import "../styles/settings.css";

export interface FeedbackPanelProps {
  result: string | null;
  onOpenFeedback: () => void;
  // False in a build without a feedback service.
  configured?: boolean;
}

export interface SettingsViewProps {
  settings: SettingsState;
  feedbackPanelProps: FeedbackPanelProps;
  onBack: () => void;
  // A panel to bring into view and focus once (by its id, "backups"), then `onPanelShown`.
  focusPanel?: string | null;
  onPanelShown?: () => void;
}

function PanelHeading({ icon, label, value }: { icon: ReactNode; label: string; value: string }) {
  return (
    <div className="system-panel-heading">
      {icon}
      <div>
        <span className="system-panel-label">{label}</span>
        <strong className="system-panel-value">{value}</strong>
      </div>
    </div>
  );
}

function CloudSyncPanel({ settings }: { settings: SettingsState }) {
  const view = syncPanelViewModel(settings.syncStatus, settings.syncLoading);
  const run = settings.runSyncAction;
  // Signed out in a build without a sync service: nothing to sign in to.
  const unconfigured = !servicesOf(settings.appVersion).cloudSync && !view.signedIn;
  if (unconfigured) {
    return (
      <section className="system-status-panel cloud-sync-panel" aria-label="Cloud Sync">
        <PanelHeading icon={<Cloud size={18} aria-hidden="true" />} label="Cloud Sync" value="Not set up" />
        <p className="system-note" id="cloud-sync-unconfigured">
          {notConfiguredText.cloudSync}
        </p>
        <div className="sync-actions">
          <button type="button" className="primary-button" disabled aria-describedby="cloud-sync-unconfigured">
            Open browser to sign in
          </button>
        </div>
      </section>
    );
  }
  return (
    <section className="system-status-panel cloud-sync-panel" aria-label="Cloud Sync">
      <PanelHeading icon={<Cloud size={18} aria-hidden="true" />} label="Cloud Sync" value={view.statusLabel} />
      <p className={view.messageClass}>{view.statusText}</p>
      {view.accountText ? <p className="system-note sync-account">{view.accountText}</p> : null}
      {view.retryPendingText ? <p className="system-note">{view.retryPendingText}</p> : null}
      {settings.unsentAtSignOut !== null && view.signedIn ? (
        <>
          <p className="shortcut-warning">{unsentSignOutText(settings.unsentAtSignOut)}</p>
          <div className="sync-actions">
            <button
              type="button"
              className="danger-button"
              disabled={view.syncing}
              onClick={() => void settings.confirmSignOut()}
            >
              Sign out
            </button>
            <button type="button" className="secondary-button" onClick={settings.cancelSignOut}>
              Cancel
            </button>
          </div>
        </>
      ) : (
        <div className="sync-actions">
          {!view.signedIn ? (
            <button type="button" className="primary-button" disabled={view.syncing} onClick={() => void run("signIn")}>
              Open browser to sign in
            </button>
          ) : view.enabled ? (
            <>
              <button
                type="button"
                className="secondary-button"
                disabled={view.syncing}
                onClick={() => void run("syncNow")}
              >
                <RefreshCw size={15} aria-hidden="true" className={view.syncing ? "spinning" : undefined} />
                Sync now
              </button>
              {view.paused ? (
                <button
                  type="button"
                  className="secondary-button"
                  disabled={view.syncing}
                  onClick={() => void run("resume")}
                >
                  Resume
                </button>
              ) : (
                <button
                  type="button"
                  className="secondary-button"
                  disabled={view.syncing}
                  onClick={() => void run("pause")}
                >
                  Pause
                </button>
              )}
              <button
                type="button"
                className="secondary-button"
                disabled={view.syncing}
                onClick={() => void settings.requestSignOut()}
              >
                Sign out
              </button>
            </>
          ) : (
            <>
              <button
                type="button"
                className="primary-button"
                disabled={view.syncing}
                onClick={() => void run("enable")}
              >
                Enable sync
              </button>
              <button
                type="button"
                className="secondary-button"
                disabled={view.syncing}
                onClick={() => void settings.requestSignOut()}
              >
                Sign out
              </button>
            </>
          )}
        </div>
      )}
    </section>
  );
}

function ShortcutPanel({ settings }: { settings: SettingsState }) {
  const view = shortcutStatusView(settings.shortcutStatus, settings.shortcutLoading);
  return (
    <section className="system-status-panel shortcut-status-panel" aria-label="Quick Capture shortcut">
      <PanelHeading icon={<Keyboard size={18} aria-hidden="true" />} label="Shortcut" value={view.bindingText} />
      {settings.shortcutStatus ? (
        <p className={view.conflict || view.unavailable ? "shortcut-warning" : "shortcut-note"}>{view.conflictText}</p>
      ) : null}
      <div className="sync-actions">
        <button
          type="button"
          className="secondary-button"
          disabled={view.configureDisabled}
          aria-describedby={view.configureReason ? "shortcut-configure-reason" : undefined}
          onClick={() => void settings.handleConfigureShortcut()}
        >
          Configure
        </button>
      </div>
      {view.configureReason ? (
        <p id="shortcut-configure-reason" className="system-note">
          {view.configureReason}
        </p>
      ) : null}
    </section>
  );
}

function BackupPanel({ settings }: { settings: SettingsState }) {
  const pending = settings.pendingBackupImport;
  const busy = settings.backupLoading;
  const value = pending ? "Ready to import" : busy ? "Working" : "Local archive";
  return (
    <section className="system-status-panel backup-panel" aria-label="Backups" id="settings-backups" tabIndex={-1}>
      <PanelHeading icon={<Archive size={18} aria-hidden="true" />} label="Backups" value={value} />
      {pending ? (
        <>
          <p className="system-note">{backupSummaryText(pending.summary)}</p>
          <p className="shortcut-warning">
            {settings.syncStatus?.signedIn === true
              ? "Replaces local data and disconnects Cloud Sync."
              : "Replaces local data."}
          </p>
          <div className="sync-actions">
            <button
              type="button"
              className="danger-button"
              disabled={busy}
              onClick={() => void settings.handleConfirmBackupImport()}
            >
              Replace local data
            </button>
            <button
              type="button"
              className="secondary-button"
              disabled={busy}
              onClick={settings.handleCancelBackupImport}
            >
              Cancel
            </button>
          </div>
        </>
      ) : (
        <>
          <p className="system-note">Plaintext .quenvale.zip. Store it somewhere trusted.</p>
          <div className="sync-actions">
            <button
              type="button"
              className="secondary-button"
              disabled={busy}
              onClick={() => void settings.handleExportBackup()}
            >
              Export backup
            </button>
            <button
              type="button"
              className="secondary-button"
              disabled={busy}
              onClick={() => void settings.handleChooseBackupImport()}
            >
              Import backup
            </button>
          </div>
        </>
      )}
    </section>
  );
}

function UpdatePanel({ settings }: { settings: SettingsState }) {
  const version = settings.appVersion;
  const view = updatePanelViewModel(settings.updateCheckResult, settings.updateStatus);
  const result = settings.updateCheckResult;
  const failing = settings.updateStatus === "error" || settings.updateStatus === "installFailed";
  const configured = servicesOf(version).updates;
  return (
    <section className="system-status-panel" aria-label="Quenvale updates">
      <PanelHeading
        icon={<Download size={18} aria-hidden="true" />}
        label="Updates"
        value={version ? `Version ${version.version} \u00b7 ${version.channel}` : "Checking installed version"}
      />
      {configured ? (
        <>
          <p className="system-note">
            {version
              ? `Updates check ${endpointPathTail(version.updaterEndpoint)}`
              : "Updates are unavailable until the desktop runtime responds."}
          </p>
          <p
            className={view.messageClass}
            role={failing ? "alert" : "status"}
            aria-live={failing ? "assertive" : "polite"}
          >
            {settings.updateMessage}
          </p>
        </>
      ) : (
        <p className="system-note" id="updates-unconfigured">
          {notConfiguredText.updates}
        </p>
      )}
      {result?.available ? (
        <p className="system-note update-notes">{result.notes || "No release notes provided."}</p>
      ) : null}
      <div className="sync-actions">
        <button
          type="button"
          className="secondary-button"
          disabled={!configured || settings.updateLoading || settings.updateInstalling}
          aria-describedby={configured ? undefined : "updates-unconfigured"}
          onClick={() => void settings.handleCheckForUpdate()}
        >
          <RefreshCw size={15} aria-hidden="true" className={settings.updateLoading ? "spinning" : undefined} />
          Check for updates
        </button>
        {view.canInstallInApp ? (
          <button
            type="button"
            className="primary-button"
            disabled={settings.updateInstalling}
            onClick={() => void settings.handleInstallUpdate()}
          >
            Install update
          </button>
        ) : null}
        {view.manualDownloadAvailable
          ? view.downloads.map((download) => (
              <button
                key={download.url}
                type="button"
                className="secondary-button"
                disabled={settings.updateLoading}
                onClick={() => void settings.handleManualUpdateDownload(download)}
              >
                Download {download.label}
              </button>
            ))
          : null}
      </div>
    </section>
  );
}

function FeedbackPanel({ result, onOpenFeedback, configured = true }: FeedbackPanelProps) {
  return (
    <section className="system-status-panel feedback-panel" aria-label="Feedback">
      <PanelHeading
        icon={<MessageSquare size={18} aria-hidden="true" />}
        label="Feedback"
        value="Suggestions and problems"
      />
      {configured ? (
        <p className="system-note">
          Anonymous feedback cannot be individually notified; fixes are announced in release notes.
        </p>
      ) : (
        <p className="system-note" id="feedback-unconfigured">
          {notConfiguredText.feedback}
        </p>
      )}
      {result ? <p className="system-update-available">{result}</p> : null}
      <div className="sync-actions">
        <button
          type="button"
          className="secondary-button"
          disabled={!configured}
          aria-describedby={configured ? undefined : "feedback-unconfigured"}
          onClick={onOpenFeedback}
        >
          Send feedback
        </button>
      </div>
    </section>
  );
}

export function SettingsView({ settings, feedbackPanelProps, onBack, focusPanel, onPanelShown }: SettingsViewProps) {
  useEffect(() => {
    if (!focusPanel) return;
    const panel = document.getElementById(`settings-${focusPanel}`);
    panel?.scrollIntoView?.({ block: "start" });
    panel?.focus();
    onPanelShown?.();
  }, [focusPanel, onPanelShown]);
  return (
    <section className="settings-panel" aria-label="System settings">
      <div className="settings-content">
        <header className="settings-heading">
          <div>
            <p className="panel-eyebrow">System</p>
            <h2>Settings</h2>
          </div>
          <button type="button" className="secondary-button" onClick={onBack}>
            <ArrowLeft size={15} aria-hidden="true" />
            Back
          </button>
        </header>
        <div className="settings-grid">
          <CloudSyncPanel settings={settings} />
          <ShortcutPanel settings={settings} />
          <BackupPanel settings={settings} />
          <UpdatePanel settings={settings} />
          <FeedbackPanel {...feedbackPanelProps} configured={servicesOf(settings.appVersion).feedback} />
        </div>
      </div>
    </section>
  );
}
