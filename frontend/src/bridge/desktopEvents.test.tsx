import { act, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { flushPromises, installFakeHost } from "../../test/fakeHost";
import {
  desktopEvents,
  itemsChangedEvent,
  openSettingsEvent,
  syncStatusChangedEvent,
  useDesktopEventRefresh,
  useDesktopEvents,
  useOpenSettingsEvent,
  type DesktopEventRefreshProps,
  type DesktopEvents,
} from "./desktopEvents";
import { clearRendererDiagnostics, recentRendererDiagnostics } from "./rendererLog";

const offline: SyncStatus = {
  enabled: true,
  signedIn: true,
  region: "global",
  userId: "user_1",
  accountEmail: null,
  vaultId: "vault_1",
  deviceId: "device_1",
  lastSyncAt: null,
  pendingCount: 3,
  lastPulledServerSeq: 0,
  state: "offline",
  message: "Offline · 3 pending",
  errorKind: "none",
};

function deferredSource() {
  const pending: Array<{ name: string; resolve: (stop: () => void) => void; reject: (e: unknown) => void }> = [];
  const source: DesktopEvents = {
    listen: (name) => new Promise((resolve, reject) => pending.push({ name, resolve, reject })),
  };
  return { source, pending };
}

function Subscriber(props: Parameters<typeof useDesktopEvents>[0]) {
  useDesktopEvents(props);
  return null;
}

describe("useDesktopEvents", () => {
  it("ends subscriptions that complete after unmount and reports nothing", async () => {
    const { source, pending } = deferredSource();
    const onListenerUnavailable = vi.fn();
    const view = render(
      <Subscriber
        desktopEvents={source}
        onItemsChanged={() => {}}
        onSyncStatusChanged={() => {}}
        onListenerUnavailable={onListenerUnavailable}
      />,
    );
    expect(pending.map((p) => p.name)).toEqual([syncStatusChangedEvent, itemsChangedEvent]);
    view.unmount();
    const stop = vi.fn();
    pending[0].resolve(stop);
    pending[1].reject("listen failed");
    await flushPromises();
    expect(stop).toHaveBeenCalledTimes(1);
    expect(onListenerUnavailable).not.toHaveBeenCalled();
  });

  it("reports a failing subscription while mounted", async () => {
    const { source, pending } = deferredSource();
    const onListenerUnavailable = vi.fn();
    render(
      <Subscriber desktopEvents={source} onItemsChanged={() => {}} onListenerUnavailable={onListenerUnavailable} />,
    );
    pending[0].reject("listen failed");
    await flushPromises();
    expect(onListenerUnavailable).toHaveBeenCalledTimes(1);
  });

  it("subscribes through the host and hands the payload in the event object", async () => {
    const host = installFakeHost();
    const onSync = vi.fn();
    const onItems = vi.fn();
    const view = render(
      <Subscriber desktopEvents={desktopEvents} onItemsChanged={onItems} onSyncStatusChanged={onSync} />,
    );
    await act(flushPromises);
    host.emit(syncStatusChangedEvent, { message: "Synced" });
    host.emit(itemsChangedEvent, { id: "item_1" });
    expect(onSync).toHaveBeenCalledWith({ event: syncStatusChangedEvent, payload: { message: "Synced" } });
    expect(onItems).toHaveBeenCalledWith({ event: itemsChangedEvent, payload: { id: "item_1" } });
    view.unmount();
    expect(host.listenerCount(itemsChangedEvent) + host.listenerCount(syncStatusChangedEvent)).toBe(0);
  });
});

function Refresher(props: DesktopEventRefreshProps) {
  useDesktopEventRefresh(props);
  return null;
}

function refreshProps(log: string[], overrides: Partial<DesktopEventRefreshProps> = {}): DesktopEventRefreshProps {
  const step =
    (name: string) =>
    async (...args: unknown[]) => {
      log.push(args.length ? `${name}(${args.map((a) => JSON.stringify(a)).join(",")})` : name);
    };
  return {
    activeDesktopEvents: desktopEvents,
    activeDestination: "inbox",
    currentItem: { id: "item_current" },
    editingItemId: null,
    refresh: step("refresh"),
    refreshInsights: step("refreshInsights"),
    refreshSearchResults: step("refreshSearchResults"),
    refreshSpaces: step("refreshSpaces"),
    refreshSyncStatus: step("refreshSyncStatus"),
    searchQuery: "",
    selectedSpaceId: null,
    selectedSpaceTypeId: null,
    selectedView: "inbox",
    setStatus: (text) => log.push(`setStatus(${text})`),
    setSyncStatus: () => log.push("setSyncStatus"),
    ...overrides,
  };
}

describe("useDesktopEventRefresh", () => {
  it("on items-changed refreshes the search after the view, insights and sync status at once", async () => {
    const host = installFakeHost();
    const log: string[] = [];
    render(
      <Refresher
        {...refreshProps(log, {
          activeDestination: "insights",
          searchQuery: "ab",
          selectedSpaceTypeId: "t",
          editingItemId: "item_edit",
        })}
      />,
    );
    await act(flushPromises);
    host.emit(itemsChangedEvent, null);
    await act(flushPromises);
    expect(log).toEqual([
      "refreshSpaces",
      "refreshInsights",
      "refreshSyncStatus",
      'refresh("inbox","item_edit")',
      'refreshSearchResults("ab",null,"t")',
    ]);
  });

  it("hands each items-changed payload to the gate: an echo refreshes only the search, a reload everything", async () => {
    const host = installFakeHost();
    const log: string[] = [];
    const gate = (payload: unknown, reload: () => void, echo: () => void) =>
      (payload as { id?: string } | null)?.id === "mine" ? echo() : reload();
    render(<Refresher {...refreshProps(log, { searchQuery: "ab", gateItemsChanged: gate })} />);
    await act(flushPromises);
    host.emit(itemsChangedEvent, { id: "mine" });
    await act(flushPromises);
    expect(log).toEqual(['refreshSearchResults("ab",null,null)']);
    log.length = 0;
    host.emit(itemsChangedEvent, { id: "theirs" });
    await act(flushPromises);
    expect(log).toEqual([
      "refreshSpaces",
      "refreshSyncStatus",
      'refresh("inbox","item_current")',
      'refreshSearchResults("ab",null,null)',
    ]);
  });

  it("on sync-status-changed shows the message, then reloads with the values of that moment", async () => {
    const host = installFakeHost();
    const log: string[] = [];
    let release!: () => void;
    const props = refreshProps(log, {
      refreshSpaces: () =>
        new Promise<void>((resolve) => {
          release = () => {
            log.push("refreshSpaces");
            resolve();
          };
        }),
    });
    const view = render(<Refresher {...props} />);
    await act(flushPromises);
    host.emit(syncStatusChangedEvent, offline);
    view.rerender(<Refresher {...props} selectedView="trash" currentItem={null} />);
    await act(async () => {
      release();
      await flushPromises();
    });
    expect(log).toEqual(["setSyncStatus", "setStatus(Offline · 3 pending)", "refreshSpaces", 'refresh("trash",null)']);
  });

  it.each([
    ["no payload", null],
    ["a text", "Synced"],
    ["a message only", { message: "Offline · 3 pending" }],
    ["a message that is not text", { ...offline, message: 3 }],
    ["an unknown state", { ...offline, state: "asleep" }],
  ])("drops a sync-status-changed event with %s and logs it", async (_, payload) => {
    const host = installFakeHost();
    clearRendererDiagnostics();
    const log: string[] = [];
    render(<Refresher {...refreshProps(log)} />);
    await act(flushPromises);
    host.emit(syncStatusChangedEvent, payload);
    await act(flushPromises);
    expect(log).toEqual([]);
    expect(recentRendererDiagnostics()).toMatchObject([
      { level: "warn", message: "malformed sync status event dropped", context: `event=${syncStatusChangedEvent}` },
    ]);
  });

  it("shows the listener failure in the status line; with no source subscribes nothing", async () => {
    const log: string[] = [];
    const failing: DesktopEvents = { listen: () => Promise.reject("no events") };
    const view = render(<Refresher {...refreshProps(log, { activeDesktopEvents: failing })} />);
    await act(flushPromises);
    // one report per failed subscription
    expect(log).toEqual(Array(2).fill("setStatus(Desktop event listener unavailable)"));
    view.unmount();
    const quiet: string[] = [];
    render(<Refresher {...refreshProps(quiet, { activeDesktopEvents: null })} />);
    await act(flushPromises);
    expect(quiet).toEqual([]);
  });
});

function SettingsOpener({ onOpen }: { onOpen: (panel: string) => void }) {
  useOpenSettingsEvent(desktopEvents, onOpen);
  return null;
}

describe("open-settings event", () => {
  it("opens the panel the host names and drops a malformed ask", async () => {
    const host = installFakeHost();
    clearRendererDiagnostics();
    const onOpen = vi.fn();
    const view = render(<SettingsOpener onOpen={onOpen} />);
    await act(flushPromises);
    for (const malformed of [null, "backups", { panel: 3 }, { panel: "" }]) host.emit(openSettingsEvent, malformed);
    expect(onOpen).not.toHaveBeenCalled();
    expect(
      recentRendererDiagnostics().filter((d) => d.message === "malformed open-settings event dropped"),
    ).toHaveLength(4);
    host.emit(openSettingsEvent, { panel: "backups" });
    expect(onOpen).toHaveBeenCalledWith("backups");
    view.unmount();
    expect(host.listenerCount(openSettingsEvent)).toBe(0);
  });
});
