import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { flushPromises, installFakeHost } from "../../test/fakeHost";
import { api } from "../bridge/api";
import { clearRendererDiagnostics, recentRendererDiagnostics } from "../bridge/rendererLog";
import { SurfaceRouter } from "./SurfaceRouter";
import { currentSurface } from "./surface";
import { WindowChrome } from "./WindowChrome";
import { windowApi } from "./windowApi";
import { workbenchFrameClassName } from "./workbenchFrameProps";
import { fakeWindowApi } from "../../test/windowApi";

// The quick-capture surface is a lazily loaded chunk; its first transform on a loaded machine can
// outlast a render wait, so it is loaded once up front and the lazy component resolves at once.
beforeAll(() => import("../quick-capture/QuickCaptureSurface"), 60_000);
beforeEach(() => clearRendererDiagnostics());
afterEach(() => {
  window.location.hash = "";
});

describe("surface choice", () => {
  it.each([
    ["#/quick-capture", "quick-capture"],
    ["#/quick-capture/", "workbench"],
    ["#/Quick-Capture", "workbench"],
    ["", "workbench"],
    ["#/settings", "workbench"],
  ])("hash %j selects %s", (hash, surface) => {
    expect(currentSurface(hash)).toBe(surface);
  });

  it("follows hash changes and mirrors the surface on the body", async () => {
    window.location.hash = "#/quick-capture";
    render(<SurfaceRouter api={api} windowApi={fakeWindowApi()} />);
    expect(await screen.findByTestId("quick-capture-surface")).toBeInTheDocument();
    expect(document.body.dataset.surface).toBe("quick-capture");

    act(() => {
      window.location.hash = "";
      window.dispatchEvent(new HashChangeEvent("hashchange"));
    });
    expect(screen.queryByTestId("quick-capture-surface")).toBeNull();
    expect(screen.getByTestId("workbench-surface")).toBeInTheDocument();
    expect(document.body.dataset.surface).toBe("workbench");
  });
});

describe("window chrome", () => {
  it("starts a drag on a primary press only", () => {
    const ops = fakeWindowApi();
    render(<WindowChrome windowApi={ops} />);
    const zone = screen.getByLabelText("Drag Quenvale window");
    fireEvent.mouseDown(zone, { button: 2 });
    expect(ops.startDraggingCurrentWindow).not.toHaveBeenCalled();
    fireEvent.mouseDown(zone, { button: 0 });
    expect(ops.startDraggingCurrentWindow).toHaveBeenCalledTimes(1);
    fireEvent.doubleClick(zone, { button: 0 });
    expect(ops.toggleMaximizeCurrentWindow).toHaveBeenCalledTimes(1);
  });

  it("wires the normal buttons to the window operations", () => {
    const ops = fakeWindowApi();
    render(<WindowChrome windowApi={ops} status="Ready" />);
    expect(screen.getByRole("heading", { level: 1 })).toHaveTextContent("Quenvale");
    expect(screen.getByText("Ready")).toBeInTheDocument();
    fireEvent.click(screen.getByLabelText("Minimize Quenvale"));
    fireEvent.click(screen.getByLabelText("Maximize or restore Quenvale"));
    fireEvent.click(screen.getByLabelText("Close Quenvale to tray"));
    expect(ops.minimizeCurrentWindow).toHaveBeenCalledTimes(1);
    expect(ops.toggleMaximizeCurrentWindow).toHaveBeenCalledTimes(1);
    expect(ops.closeCurrentWindow).toHaveBeenCalledTimes(1);
  });

  it("in the quick-capture window shows only close, which hides instead of closing", () => {
    const ops = fakeWindowApi();
    window.location.hash = "#/quick-capture";
    render(<SurfaceRouter api={api} windowApi={ops} />);
    expect(screen.getByLabelText("Quick Capture window chrome")).toHaveClass("window-chrome", "compact");
    const chrome = screen.getByLabelText("Quick Capture window chrome");
    expect(
      within(chrome)
        .getAllByRole("button")
        .map((button) => button.getAttribute("aria-label")),
    ).toEqual(["Close Quick Capture"]);
    fireEvent.click(screen.getByLabelText("Close Quick Capture"));
    expect(ops.hideQuickCapture).toHaveBeenCalledTimes(1);
    expect(ops.closeCurrentWindow).not.toHaveBeenCalled();
  });

  it("outside the desktop host logs a failed minimise and stays on screen", async () => {
    // The button leaves the rejection unhandled on purpose; catch it here.
    const rejections: unknown[] = [];
    const swallow = (reason: unknown) => rejections.push(reason);
    process.on("unhandledRejection", swallow);
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => undefined);
    render(<WindowChrome windowApi={windowApi} />);
    fireEvent.click(screen.getByLabelText("Minimize Quenvale"));
    await flushPromises();
    await new Promise((resolve) => setTimeout(resolve, 0));
    process.off("unhandledRejection", swallow);
    consoleError.mockRestore();
    expect(rejections).toEqual([new Error("Quenvale desktop host is not available")]);
    expect(recentRendererDiagnostics()[0]).toMatchObject({
      level: "error",
      message: "Quenvale host window API failed: minimizeCurrentWindow",
      context: "operation=minimizeCurrentWindow error=Quenvale desktop host is not available",
    });
    expect(screen.getByLabelText("Quenvale window chrome")).toBeInTheDocument();
  });

  it("window operations reach the host for the page's own window", async () => {
    const host = installFakeHost("quick-capture");
    await windowApi.startDraggingCurrentWindow();
    await windowApi.toggleMaximizeCurrentWindow();
    await windowApi.closeCurrentWindow();
    expect(host.windowOps).toEqual(["startDragging", "toggleMaximize", "close"]);
  });
});

describe("workbench frame classes", () => {
  it.each([
    [
      { feedbackDialogOpen: true, spaceManagementOpen: false, spaceFilterOpen: false },
      "app-frame modal-open feedback-modal-open",
    ],
    [{ feedbackDialogOpen: false, spaceManagementOpen: false, spaceFilterOpen: true }, "app-frame space-filter-open"],
    [
      { feedbackDialogOpen: false, spaceManagementOpen: true, spaceFilterOpen: true },
      "app-frame modal-open space-filter-open",
    ],
    [{ feedbackDialogOpen: false, spaceManagementOpen: false, spaceFilterOpen: false }, "app-frame"],
  ])("%j gives %j", (state, classes) => {
    expect(workbenchFrameClassName(state)).toBe(classes);
  });
});
