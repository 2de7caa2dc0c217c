import { render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { installFakeHost } from "../../test/fakeHost";
import { api } from "../bridge/api";
import type { RuntimeStorage } from "../bridge/runtime";
import { QuickCaptureSurface, quickCaptureDraftKey } from "./QuickCaptureSurface";
import { holdEarlyKeys, takeKeysWhenFocused } from "./earlyKeys";
import { fakeWindowApi } from "../../test/windowApi";

function storage(draft: string): RuntimeStorage {
  const values = new Map(draft ? [[quickCaptureDraftKey, draft]] : []);
  return {
    getItem: (key) => values.get(key) ?? null,
    removeItem: (key) => void values.delete(key),
    setItem: (key, value) => void values.set(key, value),
  };
}

type Key = string | KeyboardEventInit;
// Keys pressed on the page before the surface exists, as the window's first show meets them.
const press = (keys: Key[]) => {
  for (const key of keys) {
    document.dispatchEvent(
      new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...(typeof key === "string" ? { key } : key) }),
    );
  }
};

const field = () => screen.getByRole<HTMLTextAreaElement>("textbox", { name: "Quick capture" });

describe("keys typed before the quick-capture surface is ready", () => {
  it.each<[string, string, Key[], string]>([
    ["characters", "", [..."note 1"], "note 1"],
    ["after the kept draft, a typo mended", "draft ", [..."ax", "Backspace", "b"], "draft ab"],
    ["Backspace reaching into the draft", "ab", ["Backspace", "Backspace", "ü"], "ü"],
    ["Shift+Enter as a line break", "", ["a", { key: "Enter", shiftKey: true }, "b"], "a\nb"],
    ["shortcuts and named keys are not text", "", [{ key: "a", ctrlKey: true }, "Tab", "ArrowLeft", "z"], "z"],
  ])("go into the text box in order: %s", async (_, draft, keys, expected) => {
    installFakeHost("quick-capture").answer = (cmd) => (cmd.startsWith("list_") ? [] : null);
    const earlyKeys = holdEarlyKeys(document);
    press(keys);
    render(
      <QuickCaptureSurface api={api} windowApi={fakeWindowApi()} draftStorage={storage(draft)} earlyKeys={earlyKeys} />,
    );
    expect(field().value).toBe(expected);
    expect(document.activeElement).toBe(field());
    expect(field().selectionStart).toBe(expected.length);
    // Held no longer: a later key reaches the page unchanged.
    const later = new KeyboardEvent("keydown", { key: "q", bubbles: true, cancelable: true });
    document.dispatchEvent(later);
    expect(later.defaultPrevented).toBe(false);
  });

  // The host holds what the page never saw until then; they must land after the early keys.
  it("tells the host it takes keys only once the text box holds the early keys and has the focus", () => {
    installFakeHost("quick-capture").answer = (cmd) => (cmd.startsWith("list_") ? [] : null);
    const earlyKeys = holdEarlyKeys(document);
    press([..."ab"]);
    const seen: Array<[string, boolean]> = [];
    const takeKeys = vi.fn(() => seen.push([field().value, document.activeElement === field()]));
    render(
      <QuickCaptureSurface
        api={api}
        windowApi={fakeWindowApi()}
        draftStorage={storage("")}
        earlyKeys={earlyKeys}
        takeKeys={takeKeys}
      />,
    );
    expect(seen[0]).toEqual(["ab", true]);
    window.dispatchEvent(new Event("focus"));
    expect(takeKeys).toHaveBeenCalledTimes(2);
  });

  it("asks the host for its held keys only while the page has the focus", async () => {
    const host = installFakeHost("quick-capture");
    const keysReady = vi.fn(() => Promise.resolve(null));
    Object.assign(host, { keysReady });
    for (const [focused, calls] of [
      [false, 0],
      [true, 1],
    ] as const) {
      const hasFocus = vi.spyOn(document, "hasFocus").mockReturnValue(focused);
      takeKeysWhenFocused();
      hasFocus.mockRestore();
      expect(keysReady).toHaveBeenCalledTimes(calls);
    }
  });

  it("an Enter held with them saves the text typed before it", async () => {
    const host = installFakeHost("quick-capture");
    host.answer = (cmd) => (cmd.startsWith("list_") ? [] : cmd === "capture_item" ? { id: "item_1" } : null);
    const earlyKeys = holdEarlyKeys(document);
    const windows = fakeWindowApi();
    press([..."call Ana", "Enter"]);
    render(<QuickCaptureSurface api={api} windowApi={windows} draftStorage={storage("")} earlyKeys={earlyKeys} />);
    await waitFor(() => expect(windows.hideQuickCapture).toHaveBeenCalled());
    expect(host.calls.filter((call) => call.cmd === "capture_item").map((call) => call.args.body)).toEqual([
      "call Ana",
    ]);
  });
});
