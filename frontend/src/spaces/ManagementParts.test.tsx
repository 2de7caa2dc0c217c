import { fireEvent, render, screen } from "@testing-library/react";
import { expect, it, vi } from "vitest";
import { CreateForm, LifecycleActions, ManagementList } from "./ManagementParts";

it("the list marks the chosen row, shows its tags, and answers rows and New", () => {
  const onSelect = vi.fn();
  const onNew = vi.fn();
  render(
    <ManagementList
      label="Spaces list"
      newLabel="New Space"
      creating={false}
      onNew={onNew}
      groups={[
        {
          id: "work",
          name: "Work",
          rows: [
            { id: "a", name: "Alpha", tags: ["Slot 1", false], archived: false, selected: true },
            { id: "b", name: "Beta", tags: [false, "Archived"], archived: true, selected: false },
          ],
        },
      ]}
      onSelect={onSelect}
    />,
  );
  expect(screen.getByRole("button", { name: "Alpha Slot 1" })).toHaveAttribute("aria-current", "true");
  expect(screen.getByRole("button", { name: "Beta Archived" })).toHaveClass("archived");
  expect(screen.getByRole("button", { name: "Beta Archived" })).toHaveTextContent("Archived");
  fireEvent.click(screen.getByRole("button", { name: "Beta Archived" }));
  fireEvent.click(screen.getByRole("button", { name: "New Space" }));
  expect(onSelect).toHaveBeenCalledWith("b");
  expect(onNew).toHaveBeenCalledTimes(1);
});

it("the create form submits only when it may, and cancels", () => {
  const onSubmit = vi.fn((event: { preventDefault: () => void }) => event.preventDefault());
  const onCancel = vi.fn();
  const { rerender } = render(
    <CreateForm
      heading="New Space Type"
      saveLabel="Save Space Type"
      saveDisabled
      saveDisabledReason="Type a name to save the Space Type."
      onSubmit={onSubmit}
      onCancel={onCancel}
    >
      <input aria-label="Name" />
    </CreateForm>,
  );
  expect(screen.getByRole("button", { name: "Save Space Type" })).toBeDisabled();
  expect(screen.getByRole("button", { name: "Save Space Type" })).toHaveAccessibleDescription(
    "Type a name to save the Space Type.",
  );
  rerender(
    <CreateForm
      heading="New Space Type"
      saveLabel="Save Space Type"
      saveDisabled={false}
      onSubmit={onSubmit}
      onCancel={onCancel}
    >
      <input aria-label="Name" />
    </CreateForm>,
  );
  fireEvent.click(screen.getByRole("button", { name: "Save Space Type" }));
  fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
  expect([onSubmit.mock.calls.length, onCancel.mock.calls.length]).toEqual([1, 1]);
});

it("an active entry offers Archive, an archived one Restore", () => {
  const handlers = { onRename: vi.fn(), onArchive: vi.fn(), onRestore: vi.fn() };
  const { rerender } = render(
    <LifecycleActions name="Work" archived={false} renameDisabled={false} archiveDisabled={false} {...handlers} />,
  );
  fireEvent.click(screen.getByRole("button", { name: "Rename Work" }));
  fireEvent.click(screen.getByRole("button", { name: "Archive Work" }));
  rerender(<LifecycleActions name="Work" archived renameDisabled archiveDisabled={false} {...handlers} />);
  expect(screen.getByRole("button", { name: "Rename Work" })).toBeDisabled();
  expect(screen.queryByRole("button", { name: "Archive Work" })).toBeNull();
  fireEvent.click(screen.getByRole("button", { name: "Restore Work" }));
  expect([handlers.onRename, handlers.onArchive, handlers.onRestore].map((fn) => fn.mock.calls.length)).toEqual([
    1, 1, 1,
  ]);
});

it("disabled actions say why, and enabled ones carry no reason", () => {
  const handlers = { onRename: vi.fn(), onArchive: vi.fn(), onRestore: vi.fn() };
  const reason = "General is built in: captures without another Space go there, so it cannot be renamed or archived.";
  const { rerender } = render(
    <LifecycleActions
      name="General"
      archived={false}
      renameDisabled
      archiveDisabled
      lockedReason={reason}
      {...handlers}
    />,
  );
  expect(screen.getByRole("button", { name: "Rename General" })).toHaveAccessibleDescription(reason);
  expect(screen.getByRole("button", { name: "Archive General" })).toHaveAccessibleDescription(reason);
  expect(screen.getByText(reason)).toBeVisible();
  rerender(
    <LifecycleActions
      name="General"
      archived={false}
      renameDisabled={false}
      archiveDisabled={false}
      lockedReason={reason}
      {...handlers}
    />,
  );
  expect(screen.queryByText(reason)).toBeNull();
  expect(screen.getByRole("button", { name: "Rename General" })).not.toHaveAccessibleDescription();
});
