import { renderHook } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { space } from "../../test/items";
import { useSpaceShortcutKeys, type SpaceShortcutKeysInput } from "./useSpaceShortcutKeys";

const spaces = [space("a", "a"), space("b", "b"), space("c", "c")];

function press(init: KeyboardEventInit, target: EventTarget = window) {
  const event = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
  target.dispatchEvent(event);
  return event.defaultPrevented;
}

it.each([
  ["Ctrl+2 chooses the second pinned Space", { key: "2", ctrlKey: true }, "c"],
  ["Ctrl+1 on an archived or missing pin chooses nothing", { key: "1", ctrlKey: true }, null],
  ["Ctrl+Alt+Right chooses the next Space", { key: "ArrowRight", ctrlKey: true, altKey: true }, "c"],
  ["Ctrl+Alt+Left chooses the one before", { key: "ArrowLeft", ctrlKey: true, altKey: true }, "a"],
  ["a plain digit is typing", { key: "2" }, null],
] as const)("%s", (_name, init, chosen) => {
  const onChoose = vi.fn();
  const input: SpaceShortcutKeysInput = {
    activeSpaces: spaces,
    pinnedSpaceIds: ["gone", "c", null],
    selectedSpaceId: "b",
    blocked: false,
    isApplePlatform: false,
    onChoose,
  };
  const { unmount } = renderHook(() => useSpaceShortcutKeys(input));
  expect(press(init)).toBe(chosen !== null);
  expect(onChoose.mock.calls.map(([chosenSpace]) => chosenSpace.id)).toEqual(chosen ? [chosen] : []);
  unmount();
});

it("leaves the keys to an open picker or dialog and to text fields", () => {
  const onChoose = vi.fn();
  const input = {
    activeSpaces: spaces,
    pinnedSpaceIds: ["a"],
    selectedSpaceId: null,
    blocked: true,
    isApplePlatform: false,
    onChoose,
  };
  const { rerender, unmount } = renderHook((props: SpaceShortcutKeysInput) => useSpaceShortcutKeys(props), {
    initialProps: input,
  });
  press({ key: "1", ctrlKey: true });
  rerender({ ...input, blocked: false });
  const field = document.createElement("input");
  document.body.append(field);
  press({ key: "1", ctrlKey: true }, field);
  expect(onChoose).not.toHaveBeenCalled();
  press({ key: "1", ctrlKey: true });
  expect(onChoose).toHaveBeenCalledTimes(1);
  field.remove();
  unmount();
});
