import { fireEvent, render, screen } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { space, spaceType } from "../../test/items";
import { ItemSpaceFloating, spaceFilterLabel } from "./ItemSpaceFloating";

const type = spaceType("space_type_work", "Work");
const spaces = [
  space("space_a", "Alpha", { spaceTypeId: type.id }),
  space("space_b", "Beta", { spaceTypeId: type.id }),
];

it("moves the item to the Space chosen, and Escape closes", () => {
  const anchor = document.createElement("button");
  document.body.append(anchor);
  const onMove = vi.fn();
  const onClose = vi.fn();
  const item = { id: "item_1", spaceId: "space_a" } as ConsumableItem;
  const { unmount } = render(
    <ItemSpaceFloating
      anchorRef={{ current: anchor }}
      item={item}
      activeSpaces={spaces}
      spaceTypes={[type]}
      search=""
      setSearch={vi.fn()}
      onMove={onMove}
      onClose={onClose}
    />,
  );
  fireEvent.click(screen.getByRole("button", { name: /Beta/ }));
  expect(onMove).toHaveBeenCalledWith("space_b");
  fireEvent.keyDown(screen.getByLabelText("Search Spaces"), { key: "Escape" });
  expect(onClose).toHaveBeenCalled();
  unmount();
  anchor.remove();
});

it.each([
  ["no filter", null, null, null],
  ["a Space", "space_b", null, "Beta"],
  ["a Space wins over its type", "space_b", "space_type_work", "Beta"],
  ["a Space Type", null, "space_type_work", "Work"],
  ["an archived Space", "space_gone", null, "All Spaces"],
  ["an archived Space Type", null, "space_type_gone", "All Space Types"],
])("the filter label of %s", (_name, spaceId, typeId, label) => {
  expect(spaceFilterLabel(spaces, [type], spaceId, typeId)).toBe(label);
});
