import { act, fireEvent, render, renderHook, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import type { Api } from "../src/bridge/api";
import type { WindowApi } from "../src/app/windowApi";
import { QuickCaptureSurface, type DomRuntime } from "../src/quick-capture/QuickCaptureSurface";
import { buildPendingAttachment } from "../src/quick-capture/pendingAttachments";
import { maxItemBodyBytes } from "../src/lib/itemBody";
import { floatingPlacement } from "../src/spaces/floatingPlacement";
import { groupSpaces, normalizeCapturePreferences, normalizePinnedSlots } from "../src/spaces/spaceHelpers";
import { neighbourSpace, slotKeyIndex } from "../src/spaces/shortcutKeys";
import { formatFileSize } from "../src/workbench/format";
import { useItemSearch } from "../src/workbench/useItemSearch";
import { initialWorkbenchState, workbenchReducer, type WorkbenchAction } from "../src/workbench/workbenchState";

const space = (
  id: string,
  name: string,
  spaceTypeId = "space_type_other",
  status: "active" | "archived" = "active",
): Space => ({
  id,
  name,
  spaceTypeId,
  status,
  isSystem: false,
  createdAt: "",
  updatedAt: "",
  archivedAt: null,
});

describe("workbenchReducer", () => {
  const run = (...actions: WorkbenchAction[]) => actions.reduce(workbenchReducer, initialWorkbenchState("inbox"));
  it.each<[string, WorkbenchAction[], Partial<ReturnType<typeof run>>]>([
    [
      "Back from Settings opened in Insights",
      [
        { type: "selectQueue", queueId: "questions" },
        { type: "selectInsights" },
        { type: "openSettings" },
        { type: "closeSettings" },
      ],
      { activeDestination: "insights", selectedView: "questions" },
    ],
    [
      "Settings opened twice returns to the first origin",
      [
        { type: "selectQueue", queueId: "trash" },
        { type: "openSettings" },
        { type: "openSettings" },
        { type: "closeSettings" },
      ],
      { activeDestination: "trash" },
    ],
    [
      "closeSettings after a backup import",
      [
        { type: "selectInsights" },
        { type: "openSettings" },
        { type: "resetAfterBackupImport" },
        { type: "closeSettings" },
      ],
      { activeDestination: "inbox" },
    ],
    [
      "a Space clears the Space Type filter",
      [
        { type: "selectSpaceTypeFilter", spaceTypeId: "work" },
        { type: "selectSpaceFilter", spaceId: "alpha" },
        { type: "selectSpaceFilter", spaceId: null },
      ],
      { selectedSpaceId: null, selectedSpaceTypeId: null },
    ],
    [
      "all Spaces keeps a type filter",
      [
        { type: "selectSpaceTypeFilter", spaceTypeId: "work" },
        { type: "selectSpaceFilter", spaceId: null },
      ],
      { selectedSpaceTypeId: "work" },
    ],
    [
      "unavailable filters fall back to none",
      [
        { type: "selectSpaceShortcut", spaceId: "alpha" },
        { type: "clearUnavailableFilters", activeSpaceIds: [], activeSpaceTypeIds: [] },
      ],
      { selectedSpaceId: null, selectedSpaceTypeId: null },
    ],
    [
      "an unavailable Space Type falls back to none",
      [
        { type: "selectSpaceTypeFilter", spaceTypeId: "work" },
        { type: "clearUnavailableFilters", activeSpaceIds: [], activeSpaceTypeIds: [] },
      ],
      { selectedSpaceId: null, selectedSpaceTypeId: null },
    ],
    [
      "filter actions keep the menu open",
      [{ type: "toggleSystemMenu" }, { type: "selectSpaceShortcut", spaceId: "alpha" }],
      { systemMenuOpen: true },
    ],
    [
      "navigation closes the menu",
      [{ type: "toggleSystemMenu" }, { type: "selectQueue", queueId: "starred" }],
      { systemMenuOpen: false },
    ],
  ])("%s", (_name, actions, expected) => {
    expect(run(...actions)).toMatchObject(expected);
  });
});

describe("Space helpers", () => {
  it("normalises to nine slots", () => {
    expect(normalizePinnedSlots(["a", "", ...Array<string>(9).fill("x")])).toEqual([
      "a",
      null,
      "x",
      "x",
      "x",
      "x",
      "x",
      "x",
      "x",
    ]);
    expect(normalizeCapturePreferences({ defaultMode: "screen", pinnedSpaceIds: ["a"] })).toEqual({
      defaultMode: "screen",
      lastSpaceId: "space_general",
      pinnedSpaceIds: ["a", null, null, null, null, null, null, null, null],
    });
  });

  it("orders exact, prefix, then the rest, pins only after the match rank", () => {
    const spaces = [space("bp", "Backplane"), space("pb", "Plan B"), space("p", "plan")];
    const byQuery = groupSpaces({ spaces, spaceTypes: [], query: " Plan ", pinnedSpaceIds: ["bp"] });
    expect(byQuery[0].spaces.map((entry) => entry.name)).toEqual(["plan", "Plan B", "Backplane"]);
    const noQuery = groupSpaces({ spaces, spaceTypes: [], pinnedSpaceIds: [null, "pb"] });
    expect(noQuery[0].spaces.map((entry) => entry.name)).toEqual(["Plan B", "Backplane", "plan"]);
  });

  it("lists Spaces of an unknown type under a substitute Other, last", () => {
    const work: SpaceType = {
      id: "work",
      name: "Work",
      sortOrder: 10,
      status: "active",
      isSystem: true,
      createdAt: "",
      updatedAt: "",
      archivedAt: null,
    };
    const groups = groupSpaces({
      spaces: [space("a", "Alpha", "gone"), space("w", "Wide", "work")],
      spaceTypes: [work],
    });
    expect(groups.map((group) => [group.spaceType.name, group.spaces.map((entry) => entry.id)])).toEqual([
      ["Work", ["w"]],
      ["Other", ["a"]],
    ]);
  });

  it.each([
    [{ left: 100, right: 140, top: 400, bottom: 432 }, 1000, 532, { top: 12, maxHeight: 382 }],
    [{ left: 100, right: 140, top: 400, bottom: 432 }, 1000, 732, { top: 438, maxHeight: 282 }],
    [{ left: 100, right: 140, top: 40, bottom: 72 }, 300, 800, { left: 12 }],
  ])("places %j in %ix%i", (anchor, width, height, expected) => {
    expect(floatingPlacement(anchor, width, height)).toMatchObject(expected);
  });

  it("matches slot and neighbour keys", () => {
    const key = (k: string, mods: Partial<KeyboardEvent> = {}) => ({
      key: k,
      altKey: false,
      shiftKey: false,
      ctrlKey: true,
      metaKey: false,
      ...mods,
    });
    expect(slotKeyIndex(key("3"), false)).toBe(2);
    expect(slotKeyIndex(key("3", { shiftKey: true }), false)).toBeNull();
    expect(slotKeyIndex(key("3", { altKey: true }), false)).toBeNull();
    expect(slotKeyIndex(key("3"), true)).toBeNull();
    const list = [space("g", "General"), space("a", "Alpha"), space("b", "Beta")];
    expect(neighbourSpace(list, null, 1)?.id).toBe("a");
    expect(neighbourSpace(list, null, -1)?.id).toBe("b");
  });
});

it.each([
  [0, "0 B"],
  [1023, "1023 B"],
  [1536, "1.5 KB"],
  [26_214_400, "25 MB"],
  [Number.NaN, "0 B"],
])("formatFileSize(%d)", (bytes, text) => {
  expect(formatFileSize(bytes)).toBe(text);
});

it("pending attachment ids stay unique within one millisecond after a removal", () => {
  const draft: CaptureAssetDraft = {
    mode: "paste",
    kind: "image",
    mimeType: "image/png",
    originalFilename: "",
    bytesBase64: "AAAA",
    width: 1,
    height: 1,
  };
  const first = buildPendingAttachment(draft, [], 5);
  const second = buildPendingAttachment(draft, [first], 5);
  const afterRemoval = buildPendingAttachment(draft, [second], 5);
  expect(new Set([second.id, afterRemoval.id]).size).toBe(2);
  expect(first).toMatchObject({ filename: "capture-1", sizeBytes: 3, previewUrl: "data:image/png;base64,AAAA" });
});

describe("item search", () => {
  it("debounces typing into one search, ignores a trailing blank, and drops superseded answers", async () => {
    vi.useFakeTimers();
    const answers: Array<(answer: SearchItemsAnswer) => void> = [];
    const searchItems = vi.fn(() => new Promise<SearchItemsAnswer>((resolve) => answers.push(resolve)));
    const { result, rerender } = renderHook(({ spaceId }) => useItemSearch({ searchItems }, spaceId, "work", vi.fn()), {
      initialProps: { spaceId: null as string | null },
    });
    act(() => result.current.setSearchInput("a"));
    act(() => {
      vi.advanceTimersByTime(100);
    });
    act(() => result.current.setSearchInput("ab"));
    act(() => {
      vi.advanceTimersByTime(200);
    });
    expect(searchItems.mock.calls).toEqual([[{ query: "ab", spaceId: null, spaceTypeId: "work", limit: 50 }]]);
    act(() => result.current.setSearchInput("ab "));
    act(() => {
      vi.advanceTimersByTime(200);
    });
    expect(searchItems).toHaveBeenCalledTimes(1);
    // A new filter searches again at once; the answer of the search it
    // supersedes is dropped.
    rerender({ spaceId: "alpha" });
    expect(searchItems).toHaveBeenCalledTimes(2);
    expect(searchItems).toHaveBeenLastCalledWith({ query: "ab", spaceId: "alpha", spaceTypeId: null, limit: 50 });
    const stale = { id: "stale" } as ConsumableItem;
    const fresh = { id: "fresh" } as ConsumableItem;
    await act(async () => answers[0]({ items: [stale], cut: "none" }));
    expect(result.current.searchResults).toEqual([]);
    expect(result.current.searchLoading).toBe(true);
    await act(async () => answers[1]({ items: [fresh], cut: "stopped" }));
    expect(result.current.searchResults).toEqual([fresh]);
    expect(result.current.searchCut).toBe("stopped");
    expect(result.current.searchLoading).toBe(false);
    vi.useRealTimers();
  });

  it("asks for each query as its debounce runs, shows only the newest answer, settles refreshes with it, none after a clear", async () => {
    vi.useFakeTimers();
    const answers: Array<(answer: SearchItemsAnswer) => void> = [];
    const searchItems = vi.fn<(request: { query: string }) => Promise<SearchItemsAnswer>>(
      () => new Promise((resolve) => answers.push(resolve)),
    );
    const { result } = renderHook(() => useItemSearch({ searchItems }, null, null, vi.fn()));
    const pause = (text: string) => {
      act(() => result.current.setSearchInput(text));
      act(() => {
        vi.advanceTimersByTime(200);
      });
    };
    const queries = () => searchItems.mock.calls.map(([request]) => request.query);
    const found = (id: string) => ({ items: [{ id } as ConsumableItem], cut: "none" as const });
    // The store stops a search once a newer one starts: each prefix is asked
    // for at once, and the stopped answers are not shown.
    pause("num");
    pause("numb");
    pause("number");
    expect(queries()).toEqual(["num", "numb", "number"]);
    await act(async () => answers[0]({ items: [], cut: "stopped" }));
    await act(async () => answers[1](found("numb")));
    expect(result.current.searchResults).toEqual([]);
    expect(result.current.searchPending).toBe(true);

    // A refresh settles when the newest search has answered, not its own.
    let settled = false;
    act(() => {
      void result.current.refreshSearchResults("number", null, null).then(() => (settled = true));
    });
    pause("number 5");
    expect(queries()).toEqual(["num", "numb", "number", "number", "number 5"]);
    await act(async () => answers[2](found("number")));
    await act(async () => answers[3](found("number")));
    expect(settled).toBe(false);
    expect(result.current.searchResults).toEqual([]);
    await act(async () => answers[4](found("number 5")));
    expect(settled).toBe(true);
    expect(result.current.searchResults).toEqual(found("number 5").items);
    expect(result.current.searchLoading).toBe(false);
    expect(result.current.searchPending).toBe(false);

    // A clear settles what is under way and shows nothing of it.
    pause("digits");
    let cleared = false;
    act(() => {
      void result.current.refreshSearchResults("digits", null, null).then(() => (cleared = true));
    });
    await act(async () => result.current.clearSearch());
    expect(cleared).toBe(true);
    await act(async () => answers[5](found("digits")));
    await act(async () => answers[6](found("digits")));
    expect(queries()).toEqual(["num", "numb", "number", "number", "number 5", "digits", "digits"]);
    expect(result.current.searchResults).toEqual([]);
    expect(result.current.searchLoading).toBe(false);
    vi.useRealTimers();
  });
});

describe("quick capture", () => {
  const domRuntime: DomRuntime = {
    activeElement: () => document.activeElement,
    isDocumentRoot: () => true,
    isEventTargetInside: (event, element) => !!element && element.contains(event.target as Node),
    listenDocumentKeyDown: () => () => undefined,
    listenDocumentPointerDown: () => () => undefined,
    listenWindowFocus: () => () => undefined,
    requestFrame: (callback) => callback(),
  };
  const setup = () => {
    const api = {
      getCapturePreferences: vi.fn(async () => ({ defaultMode: "area", lastSpaceId: "gone", pinnedSpaceIds: [] })),
      getCaptureSupport: vi.fn(async () => ({ screenUnavailable: null })),
      listSpaces: vi.fn(async () => [space("space_general", "General")]),
      listSpaceTypes: vi.fn(async () => []),
      setCapturePreferences: vi.fn(async (preferences: CapturePreferences) => preferences),
      captureItem: vi.fn(async () => ({})),
      prepareCaptureAsset: vi.fn(async (mode: CaptureMode) => ({
        mode,
        kind: "image",
        mimeType: "image/png",
        originalFilename: "",
        bytesBase64: "iVBORw==",
        width: 2,
        height: 2,
      })),
    } as unknown as Api;
    const windowApi = {
      hideQuickCapture: vi.fn(async () => null),
      showQuickCapture: vi.fn(async () => null),
      setQuickCaptureExpanded: vi.fn(async () => null),
    } as unknown as WindowApi;
    render(<QuickCaptureSurface api={api} windowApi={windowApi} domRuntime={domRuntime} />);
    return { api, windowApi, body: screen.getByLabelText("Quick capture") };
  };

  it("never saves on Enter during composition, saves and hides otherwise", async () => {
    const { api, windowApi, body } = setup();
    await screen.findByLabelText("Space: General");
    fireEvent.change(body, { target: { value: "? why" } });
    fireEvent.keyDown(body, { key: "Enter", isComposing: true });
    fireEvent.keyDown(body, { key: "Enter", keyCode: 229 });
    expect(api.captureItem).not.toHaveBeenCalled();
    await act(async () => {
      fireEvent.keyDown(body, { key: "Enter" });
    });
    expect(api.captureItem).toHaveBeenCalledWith("? why", null, "space_general", "desktop_hotkey");
    expect(api.setCapturePreferences).toHaveBeenCalledWith(expect.objectContaining({ lastSpaceId: "space_general" }));
    expect(windowApi.hideQuickCapture).toHaveBeenCalledTimes(1);
    expect(windowApi.setQuickCaptureExpanded).toHaveBeenCalledWith(false);
  });

  it("a blank body cannot be saved", async () => {
    const { api, body } = setup();
    fireEvent.change(body, { target: { value: "   " } });
    fireEvent.keyDown(body, { key: "Enter" });
    expect(screen.getByRole("button", { name: "Save" })).toBeDisabled();
    expect(api.captureItem).not.toHaveBeenCalled();
  });

  it("a stored Area preference captures the screen, and Area and Window show why they are disabled", async () => {
    const { api } = setup();
    const modeButton = await screen.findByRole("button", { name: "Capture mode: Screen" });
    fireEvent.click(modeButton);
    expect(screen.getByRole("menuitemradio", { name: /^Screen/ })).toHaveAttribute("aria-checked", "true");
    for (const [label, reason] of [
      ["Area", "Choosing an area is not available yet"],
      ["Window", "Choosing a window is not available yet"],
    ]) {
      const entry = screen.getByRole("menuitemradio", { name: new RegExp(`^${label}`) });
      expect(entry).toBeDisabled();
      expect(entry).toHaveAccessibleDescription(reason);
    }
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Attach screenshot" }));
    });
    expect(api.prepareCaptureAsset).toHaveBeenCalledWith("screen");
    expect(await screen.findByRole("button", { name: "Open image 1" })).toBeInTheDocument();
  });

  it("a body over the store's limit says so and is never sent", async () => {
    const { api, body } = setup();
    await screen.findByLabelText("Space: General");
    fireEvent.change(body, { target: { value: "a".repeat(maxItemBodyBytes) + "€" } });
    expect(screen.getByRole("alert")).toHaveTextContent(
      "Text is 1,048,579 bytes: an item holds at most 1 MiB (1,048,576 bytes)",
    );
    expect(body).toHaveAccessibleDescription(/at most 1 MiB/);
    expect(screen.getByRole("button", { name: "Save" })).toBeDisabled();
    fireEvent.keyDown(body, { key: "Enter" });
    expect(api.captureItem).not.toHaveBeenCalled();
    fireEvent.change(body, { target: { value: "a".repeat(maxItemBodyBytes) } });
    expect(screen.queryByRole("alert")).toBeNull();
    expect(screen.getByRole("button", { name: "Save" })).toBeEnabled();
  });
});
