import { createRef } from "react";
import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { CaptureModeMenu } from "./CaptureModeMenu";
import { PendingAttachmentStrip } from "./PendingAttachmentStrip";
import { QuickCaptureSpaceSwitcher } from "./QuickCaptureSpaceSwitcher";
import { buildPendingAttachment } from "./pendingAttachments";

const spaceType = { id: "space_type_work", name: "Work" } as SpaceType;
const space = (id: string, name: string) => ({ id, name, status: "active", spaceTypeId: spaceType.id }) as Space;

describe("the Space switcher", () => {
  const setup = (newSpaceName = "") => {
    const props = {
      groups: [{ spaceType, spaces: [space("space_b", "Beta"), space("space_a", "Alpha")] }],
      pinnedSpaceIds: [null, "space_a", null, null, null, null, null, null, null],
      selectedSpaceId: "space_a",
      search: "",
      onSearchChange: vi.fn(),
      onSelect: vi.fn(),
      spaceTypes: [spaceType],
      newSpaceName,
      onNewSpaceNameChange: vi.fn(),
      newSpaceTypeId: spaceType.id,
      onNewSpaceTypeChange: vi.fn(),
      newSpaceRef: createRef<HTMLInputElement>(),
      onCreate: vi.fn(),
      error: <p role="alert">space name already exists</p>,
    };
    render(<QuickCaptureSpaceSwitcher {...props} />);
    return props;
  };

  it("Enter in the search takes the first match; a pinned Space shows its slot; the error shows inside", () => {
    const props = setup();
    fireEvent.keyDown(screen.getByLabelText("Search Spaces"), { key: "Enter" });
    expect(props.onSelect).toHaveBeenCalledWith("space_b");
    const alpha = screen.getByRole("button", { name: /^Alpha/ });
    expect(alpha).toHaveClass("selected");
    expect(alpha.querySelector("kbd")).toHaveTextContent("2");
    expect(screen.getByRole("dialog", { name: "Space switcher" })).toContainElement(screen.getByRole("alert"));
  });

  it("creates only a named Space, from the button or Enter", () => {
    expect(setup().onCreate).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "Create Space" })).toBeDisabled();
    cleanup();
    const props = setup("Gamma");
    fireEvent.keyDown(screen.getByLabelText("New Space"), { key: "Enter" });
    fireEvent.click(screen.getByRole("button", { name: "Create Space" }));
    expect(props.onCreate).toHaveBeenCalledTimes(2);
  });
});

it("the attachment strip opens an image full size and removes by id", () => {
  const image = buildPendingAttachment(
    {
      mode: "paste",
      kind: "image",
      mimeType: "image/png",
      originalFilename: "",
      bytesBase64: "iVBORw==",
      width: 2,
      height: 3,
    },
    [],
    1,
  );
  const file = buildPendingAttachment(
    {
      mode: "file",
      kind: "file",
      mimeType: "text/plain",
      originalFilename: "notes.txt",
      bytesBase64: "aGk=",
      width: 0,
      height: 0,
    },
    [image],
    1,
  );
  const onPreview = vi.fn();
  const onRemove = vi.fn();
  render(<PendingAttachmentStrip assets={[image, file]} onPreview={onPreview} onRemove={onRemove} />);
  fireEvent.click(screen.getByRole("button", { name: "Open image 1" }));
  expect(onPreview).toHaveBeenCalledWith({
    alt: "Capture 1 full size",
    caption: "2x3 image/png",
    src: "data:image/png;base64,iVBORw==",
  });
  fireEvent.click(screen.getByRole("button", { name: "Remove file 2" }));
  expect(onRemove).toHaveBeenCalledWith(file.id);
  expect(screen.getByText("notes.txt")).toBeInTheDocument();
});

it("the capture mode menu offers only a mode that works", () => {
  const onChoose = vi.fn();
  render(<CaptureModeMenu mode="screen" open buttonRef={createRef()} onToggle={vi.fn()} onChoose={onChoose} />);
  fireEvent.click(screen.getByRole("menuitemradio", { name: /^Area/ }));
  fireEvent.click(screen.getByRole("menuitemradio", { name: /^Screen/ }));
  expect(onChoose.mock.calls).toEqual([["screen"]]);
});
