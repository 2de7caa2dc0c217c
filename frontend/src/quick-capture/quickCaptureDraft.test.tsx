import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installFakeHost } from "../../test/fakeHost";
import { api } from "../bridge/api";
import type { RuntimeStorage } from "../bridge/runtime";
import { QuickCaptureSurface, quickCaptureDraftKey } from "./QuickCaptureSurface";
import { fakeWindowApi } from "../../test/windowApi";

function memoryStorage(): RuntimeStorage & { values: Map<string, string> } {
  const values = new Map<string, string>();
  return {
    values,
    getItem: (key) => values.get(key) ?? null,
    removeItem: (key) => void values.delete(key),
    setItem: (key, value) => void values.set(key, value),
  };
}

// Lists answer empty; a capture answers an item.
function host() {
  const fake = installFakeHost("quick-capture");
  fake.answer = (cmd) => {
    if (cmd === "list_spaces" || cmd === "list_space_types") return [];
    if (cmd === "capture_item") return { id: "item_1" };
    return null;
  };
  return fake;
}

const field = () => screen.getByRole<HTMLTextAreaElement>("textbox", { name: "Quick capture" });

// The page ends with the program when the main window closes without a tray;
// what was typed must be there at the next start.
describe("quick-capture draft", () => {
  it("survives the page and is shown again at the next start", () => {
    host();
    const storage = memoryStorage();
    const first = render(<QuickCaptureSurface api={api} windowApi={fakeWindowApi()} draftStorage={storage} />);
    fireEvent.change(field(), { target: { value: "half a thought" } });
    first.unmount();
    expect(storage.values.get(quickCaptureDraftKey)).toBe("half a thought");

    render(<QuickCaptureSurface api={api} windowApi={fakeWindowApi()} draftStorage={storage} />);
    expect(field().value).toBe("half a thought");
  });

  it.each([
    ["saved", (input: HTMLTextAreaElement) => fireEvent.keyDown(input, { key: "Enter" })],
    ["dismissed", (input: HTMLTextAreaElement) => fireEvent.keyDown(input, { key: "Escape" })],
  ])("is dropped once %s", async (_, finish) => {
    host();
    const storage = memoryStorage();
    render(<QuickCaptureSurface api={api} windowApi={fakeWindowApi()} draftStorage={storage} />);
    fireEvent.change(field(), { target: { value: "a whole thought" } });
    expect(storage.values.get(quickCaptureDraftKey)).toBe("a whole thought");
    finish(field());
    await waitFor(() => expect(storage.values.has(quickCaptureDraftKey)).toBe(false));
  });
});
