import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useEffect } from "react";
import { describe, expect, it, vi } from "vitest";
import type { Api } from "../bridge/api";
import { SettingsView } from "./SettingsView";
import { useSettingsState, type SettingsState } from "./useSettingsState";

const status = (over: Partial<SyncStatus>): SyncStatus => ({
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
  ...over,
});

const afterImport = status({ message: "Cloud Sync was disconnected after backup import." });
const signedInOff = status({ signedIn: true, userId: "user_1", state: "disabled", message: "Cloud Sync is off" });
const syncing = status({ signedIn: true, userId: "user_1", state: "syncing", message: "Cloud Sync is syncing" });
const synced = status({ signedIn: true, enabled: true, userId: "user_1", state: "synced", message: "Synced" });
const paused = status({ ...synced, state: "paused", message: "Cloud Sync is paused" });

function Harness({ api, onState }: { api: Partial<Api>; onState: (settings: SettingsState) => void }) {
  const settings = useSettingsState({
    api: api as Api,
    setStatus: () => undefined,
    refreshView: async () => undefined,
    refreshSpaces: async () => undefined,
    resetAfterBackupImport: () => undefined,
    reloadAfterBackupImport: async () => undefined,
    runtime: { capabilities: { persistentLocalStorage: false }, storage: window.localStorage },
    desktopHost: true,
  });
  onState(settings);
  const { refreshSyncStatus } = settings;
  useEffect(() => void refreshSyncStatus(), [refreshSyncStatus]);
  return (
    <SettingsView
      settings={settings}
      feedbackPanelProps={{ result: null, onOpenFeedback: () => undefined }}
      onBack={() => undefined}
    />
  );
}

function mount(api: Partial<Api>) {
  let latest: SettingsState | null = null;
  render(<Harness api={api} onState={(settings) => (latest = settings)} />);
  // The status event the host sends, as the workbench passes it on.
  const announce = (next: SyncStatus) => act(() => latest!.setSyncStatus(next));
  return { announce };
}

const panel = () => screen.getByRole("region", { name: "Cloud Sync" });
const buttons = () => Array.from(panel().querySelectorAll("button")).map((button) => button.textContent?.trim() ?? "");

describe("Cloud Sync panel", () => {
  it("takes Cloud Sync back on after a backup import: sign in, then Enable sync alone", async () => {
    const api = {
      syncStatus: vi.fn(async () => afterImport),
      syncBeginBrowserAuth: vi.fn(async () => afterImport),
      syncEnable: vi.fn(async () => syncing),
      syncResume: vi.fn(async () => synced),
    };
    const { announce } = mount(api);
    expect(await screen.findByText("Cloud Sync was disconnected after backup import.")).toBeInTheDocument();
    expect(buttons()).toEqual(["Open browser to sign in"]);

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Open browser to sign in" })));
    expect(api.syncBeginBrowserAuth).toHaveBeenCalledTimes(1);
    announce(signedInOff);
    expect(panel()).toHaveTextContent("Signed in · off");
    expect(buttons()).toEqual(["Enable sync", "Sign out"]);

    // Enable also ends the pause the import left; no Resume is needed first.
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Enable sync" })));
    expect(api.syncEnable).toHaveBeenCalledTimes(1);
    expect(api.syncResume).not.toHaveBeenCalled();
    expect(panel()).toHaveTextContent("Syncing");
    announce(synced);
    expect(panel()).toHaveTextContent("Synced");
    expect(buttons()).toEqual(["Sync now", "Pause", "Sign out"]);
  });

  // A sign-in completed in the browser names its account at once: one the user did not make shows.
  it("shows the signed-in account as soon as the sign-in's status arrives", async () => {
    const api = { syncStatus: vi.fn(async () => afterImport) };
    const { announce } = mount(api);
    expect(await screen.findByText("Cloud Sync was disconnected after backup import.")).toBeInTheDocument();
    expect(panel()).not.toHaveTextContent("Signed in as");
    announce({ ...signedInOff, accountEmail: "intruder@example.net" });
    expect(panel()).toHaveTextContent("Signed in as intruder@example.net");
    announce(signedInOff);
    expect(panel()).toHaveTextContent("Signed in as user_1");
    announce(afterImport);
    expect(panel()).not.toHaveTextContent("Signed in as");
  });

  it("offers Resume while paused and shows the run's message once, as the status event carries it", async () => {
    const api = { syncStatus: vi.fn(async () => paused), syncResume: vi.fn(async () => synced) };
    const { announce } = mount(api);
    expect(await screen.findByText("Cloud Sync is paused")).toBeInTheDocument();
    expect(buttons()).toEqual(["Sync now", "Resume", "Sign out"]);
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Resume" })));
    expect(api.syncResume).toHaveBeenCalledTimes(1);

    const renamed = "Renamed 'Work' to 'Work (2)': another device has a Space with that name";
    announce({ ...synced, message: renamed });
    expect(panel()).toHaveTextContent(renamed);
    announce(synced);
    expect(panel()).not.toHaveTextContent(renamed);
  });

  // Every change refreshes the status: an answer that shows the same must not
  // render the workbench again, and one that differs must show.
  it("keeps the shown status while a refresh answers the same, and shows one that differs", async () => {
    const answers = [synced, { ...synced }, { ...synced, pendingCount: 2, state: "pending" as const }];
    const api = { syncStatus: vi.fn(async () => answers.shift() ?? synced) };
    let latest: SettingsState | null = null;
    const seen: Array<SyncStatus | null> = [];
    render(
      <Harness
        api={api}
        onState={(settings) => {
          latest = settings;
          seen.push(settings.syncStatus);
        }}
      />,
    );
    await waitFor(() => expect(latest!.syncStatus).toEqual(synced));
    const shown = latest!.syncStatus;
    const renders = seen.length;
    await act(async () => latest!.refreshSyncStatus());
    expect(latest!.syncStatus).toBe(shown);
    expect(seen.length).toBe(renders);
    await act(async () => latest!.refreshSyncStatus());
    expect(latest!.syncStatus).toMatchObject({ pendingCount: 2, state: "pending" });
  });
});

describe("signing out", () => {
  const withUnsent = (pendingCount: number) => ({ ...synced, pendingCount, state: "pending" as const });
  const signedOut = status({});

  it("signs out at once with nothing unsent", async () => {
    const api = { syncStatus: vi.fn(async () => synced), syncSignOut: vi.fn(async () => signedOut) };
    mount(api);
    await waitFor(() => expect(buttons()).toContain("Sign out"));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Sign out" })));
    expect(api.syncSignOut).toHaveBeenCalledWith(0);
    expect(buttons()).toEqual(["Open browser to sign in"]);
  });

  // The count is read afresh at the press, not taken from the shown status.
  it("names the unsent changes, says where they go, and signs out only when confirmed", async () => {
    const answers = [synced, withUnsent(3)];
    const api = {
      syncStatus: vi.fn(async () => answers.shift() ?? withUnsent(3)),
      syncSignOut: vi.fn(async () => signedOut),
    };
    mount(api);
    await waitFor(() => expect(buttons()).toContain("Sign out"));
    const asked =
      "3 changes on this device are not sent yet. Signing out keeps them here, and the next account signed in on this device gets them, with everything else this device holds.";
    for (const answer of ["Cancel", "Sign out"]) {
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Sign out" })));
      expect(panel()).toHaveTextContent(asked);
      expect(buttons()).toEqual(["Sign out", "Cancel"]);
      expect(api.syncSignOut).not.toHaveBeenCalled();
      await act(async () => fireEvent.click(screen.getByRole("button", { name: answer })));
    }
    expect(api.syncSignOut).toHaveBeenCalledTimes(1);
    expect(api.syncSignOut).toHaveBeenCalledWith(3);
    expect(panel()).not.toHaveTextContent(asked);
    expect(buttons()).toEqual(["Open browser to sign in"]);
  });

  // A session that ends while the question is open (an expired sign-in)
  // leaves nothing to ask: a later sign-in does not find it still open.
  it("drops the question when the session ends otherwise", async () => {
    const api = { syncStatus: vi.fn(async () => withUnsent(2)), syncSignOut: vi.fn(async () => signedOut) };
    const { announce } = mount(api);
    await waitFor(() => expect(buttons()).toContain("Sign out"));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Sign out" })));
    expect(buttons()).toEqual(["Sign out", "Cancel"]);
    announce(status({ state: "error", message: "Sign in again: the sign-in has expired" }));
    announce(withUnsent(2));
    expect(buttons()).toEqual(["Sync now", "Pause", "Sign out"]);
    expect(api.syncSignOut).not.toHaveBeenCalled();
  });

  it("says one change in the singular", async () => {
    const api = { syncStatus: vi.fn(async () => withUnsent(1)), syncSignOut: vi.fn(async () => signedOut) };
    mount(api);
    await waitFor(() => expect(buttons()).toContain("Sign out"));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Sign out" })));
    expect(panel()).toHaveTextContent(
      "1 change on this device is not sent yet. Signing out keeps it here, and the next account signed in on this device gets it,",
    );
  });
});

describe("a panel asked for", () => {
  it("focuses the Backups panel once and says so", async () => {
    const onPanelShown = vi.fn();
    function Focused() {
      const settings = useSettingsState({
        api: { syncStatus: vi.fn(async () => afterImport) } as unknown as Api,
        setStatus: () => undefined,
        refreshView: async () => undefined,
        refreshSpaces: async () => undefined,
        resetAfterBackupImport: () => undefined,
        reloadAfterBackupImport: async () => undefined,
        runtime: { capabilities: { persistentLocalStorage: false }, storage: window.localStorage },
        desktopHost: true,
      });
      return (
        <SettingsView
          settings={settings}
          feedbackPanelProps={{ result: null, onOpenFeedback: () => undefined }}
          onBack={() => undefined}
          focusPanel="backups"
          onPanelShown={onPanelShown}
        />
      );
    }
    render(<Focused />);
    await waitFor(() => expect(onPanelShown).toHaveBeenCalledTimes(1));
    expect(document.activeElement).toBe(screen.getByRole("region", { name: "Backups" }));
  });
});
