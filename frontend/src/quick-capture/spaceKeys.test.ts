import { describe, expect, it } from "vitest";
import type { ShortcutKeyEvent } from "../spaces/shortcutKeys";
import { spaceForKey } from "./spaceKeys";

const context = {
  isApplePlatform: false,
  pinnedSpaceIds: ["space_b", null, "space_gone"],
  activeSpaces: [{ id: "space_a" }, { id: "space_b" }, { id: "space_c" }],
  selectedSpaceId: "space_b",
};
const key = (k: string, extra: Partial<ShortcutKeyEvent> = {}): ShortcutKeyEvent => ({
  key: k,
  ctrlKey: true,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...extra,
});

describe("the Space a key outside the text box picks", () => {
  it.each<
    [
      string,
      ReturnType<typeof key> | { key: string; ctrlKey: boolean; metaKey: boolean; altKey: boolean; shiftKey: boolean },
      { spaceId: string | null } | null,
    ]
  >([
    ["a pinned slot", key("1"), { spaceId: "space_b" }],
    ["an empty slot, still a Space key", key("2"), { spaceId: null }],
    ["a slot whose Space is gone", key("3"), { spaceId: null }],
    ["the next Space", key("ArrowRight", { altKey: true }), { spaceId: "space_c" }],
    ["the one before", key("ArrowLeft", { altKey: true }), { spaceId: "space_a" }],
    ["no Space key", { key: "a", ctrlKey: false, metaKey: false, altKey: false, shiftKey: false }, null],
  ])("%s", (_, event, expected) => {
    expect(spaceForKey(event, context)).toEqual(expected);
  });
});
