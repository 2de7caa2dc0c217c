import { fireEvent, render, waitFor } from "@testing-library/react";
import { beforeAll, describe, expect, it, vi } from "vitest";
import { installFakeHost } from "../../test/fakeHost";
import { useFileDrop, type UseFileDropProps } from "./fileDrop";
import { usePasteFiles, type UsePasteFilesProps } from "./pasteFiles";
import { clearRendererDiagnostics, recentRendererDiagnostics } from "./rendererLog";

function Drop(props: UseFileDropProps) {
  useFileDrop(props);
  return null;
}

function Paste(props: UsePasteFilesProps) {
  usePasteFiles(props);
  return <textarea aria-label="field" />;
}

const origin = { x: 0, y: 0 };

describe("useFileDrop", () => {
  // The hook loads the bridge module on first use; on a loaded machine its first transform can
  // outlast any wait, so load it once up front and the subscription follows within a few ticks.
  beforeAll(() => import("./webview"), 60_000);

  it("maps drag events and ignores a drop without paths", async () => {
    const host = installFakeHost();
    const onDropPaths = vi.fn();
    const states: boolean[] = [];
    const view = render(<Drop enabled onDropPaths={onDropPaths} onDragStateChange={(s) => states.push(s)} />);
    await waitFor(() => expect(host.dropHandlerCount()).toBe(1));
    host.dropEvent({ type: "enter", paths: [], position: origin });
    host.dropEvent({ type: "drop", paths: [], position: origin });
    host.dropEvent({ type: "over", paths: [], position: origin });
    host.dropEvent({ type: "drop", paths: ["/a.png", "/b.txt"], position: origin });
    expect(states).toEqual([true, false, true, false]);
    expect(onDropPaths.mock.calls).toEqual([[["/a.png", "/b.txt"]]]);
    view.rerender(<Drop enabled={false} onDropPaths={onDropPaths} />);
    expect(host.dropHandlerCount()).toBe(0);
  });

  it("logs a warning when the subscription fails", async () => {
    const host = installFakeHost();
    clearRendererDiagnostics();
    host.onDragDrop = () => {
      throw new Error("drag and drop unavailable");
    };
    render(<Drop enabled onDropPaths={() => {}} />);
    await waitFor(() => expect(recentRendererDiagnostics()).not.toEqual([]));
    expect(recentRendererDiagnostics()).toMatchObject([
      { level: "warn", message: "file drop subscription failed", context: "error=drag and drop unavailable" },
    ]);
  });
});

function pasteEvent(target: Element, data: { files?: File[]; items: Record<string, string> }) {
  const event = new Event("paste", { bubbles: true, cancelable: true });
  Object.defineProperty(event, "clipboardData", {
    value: {
      files: data.files ?? [],
      types: [...(data.files?.length ? ["Files"] : []), ...Object.keys(data.items)],
      getData: (type: string) => data.items[type] ?? "",
    },
  });
  fireEvent(target, event);
  return event;
}

describe("usePasteFiles", () => {
  it("takes files, then file-manager paths, and leaves plain text to the page", () => {
    const onPasteFiles = vi.fn();
    const onPastePaths = vi.fn();
    const view = render(<Paste enabled onPasteFiles={onPasteFiles} onPastePaths={onPastePaths} />);
    const field = view.getByLabelText("field");
    const file = new File(["x"], "a.txt");

    expect(pasteEvent(field, { files: [file], items: {} }).defaultPrevented).toBe(true);
    expect(onPasteFiles).toHaveBeenCalledWith([file]);

    const copied = { "text/uri-list": "# copied\nfile:///home/ann/My%20Notes.md" };
    expect(pasteEvent(field, { items: copied }).defaultPrevented).toBe(true);
    expect(onPastePaths).toHaveBeenCalledWith(["/home/ann/My Notes.md"]);

    expect(pasteEvent(field, { items: { "text/plain": "/looks/like/a/path" } }).defaultPrevented).toBe(false);
    expect(onPastePaths).toHaveBeenCalledTimes(1);
  });
});
