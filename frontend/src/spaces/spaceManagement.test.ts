import { nextNewSpaceTypeId, spaceManagementView, withSpaceInSlot } from "./spaceManagement";

const type = (id: string, status: SpaceStatus = "active", sortOrder = 10, isSystem = true): SpaceType => ({
  id,
  name: id.replace("space_type_", ""),
  sortOrder,
  status,
  isSystem,
  createdAt: "",
  updatedAt: "",
  archivedAt: null,
});
const space = (id: string, status: SpaceStatus = "active", isSystem = false): Space => ({
  id,
  name: id,
  spaceTypeId: "space_type_other",
  status,
  isSystem,
  createdAt: "",
  updatedAt: "",
  archivedAt: null,
});
const prefs = (slots: Array<string | null>): CapturePreferences => ({
  defaultMode: "area",
  lastSpaceId: "space_general",
  pinnedSpaceIds: slots,
});

describe("shortcut slots", () => {
  it.each([
    ["pins into an empty slot", [null], 2, "a", [null, null, "a"]],
    ["moves a Space out of its old slot", ["a", "b"], 2, "a", [null, "b", "a"]],
    ["replaces the slot's Space", ["a", "b"], 1, "c", ["a", "c"]],
    ["clears a slot", ["a", "b"], 0, null, [null, "b"]],
    [
      "drops duplicates of the pinned Space",
      ["a", "a", "a"],
      8,
      "a",
      [null, null, null, null, null, null, null, null, "a"],
    ],
  ])("%s", (_name, slots, index, id, expected) => {
    const padded = [...expected, ...Array<string | null>(9).fill(null)].slice(0, 9);
    expect(withSpaceInSlot(prefs(slots), index, id).pinnedSpaceIds).toEqual(padded);
  });
});

describe("new Space type", () => {
  it.each([
    ["keeps an active type", "space_type_work", [type("space_type_work"), type("space_type_other")], "space_type_work"],
    ["falls back to Other", "space_type_gone", [type("space_type_work"), type("space_type_other")], "space_type_other"],
    [
      "then the first active type",
      "space_type_work",
      [type("space_type_work", "archived"), type("space_type_read")],
      "space_type_read",
    ],
    ["and Other when none is active", "space_type_work", [type("space_type_work", "archived")], "space_type_other"],
  ])("%s", (_name, current, types, expected) => {
    expect(nextNewSpaceTypeId(current, types)).toBe(expected);
  });
});

describe("managed rows", () => {
  const types = [
    type("space_type_other", "active", 70),
    type("space_type_custom", "active", 80, false),
    type("space_type_work", "active", 10),
  ];
  it.each([
    ["the selected Space", "b", null, "b"],
    ["the first active non-system Space", null, null, "a"],
    ["a named Space over the selection", "b", "c", "c"],
    ["the default when the named Space is gone", null, "gone", "a"],
  ])("%s", (_name, selected, managed, expected) => {
    const view = spaceManagementView({
      spaces: [space("space_general", "active", true), space("c", "archived"), space("a"), space("b")],
      spaceTypes: types,
      activeSpaceTypes: types,
      capturePreferences: prefs([]),
      selectedSpaceId: selected,
      managedSpaceId: managed,
      managedSpaceTypeId: null,
    });
    expect(view.managedSpace?.id).toBe(expected);
    expect(view.orderedSpaceTypes.map((entry) => entry.id)).toEqual([
      "space_type_work",
      "space_type_other",
      "space_type_custom",
    ]);
    expect(view.managedSpaceType?.id).toBe("space_type_custom");
  });
});
