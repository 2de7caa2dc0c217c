import { afterEach, describe, expect, it, vi } from "vitest";
import { runThenRefreshSync } from "./workbenchState";

describe("the Cloud Sync refresh after a change", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  // The refresh renders the workbench again: it must not hold back the frame
  // that shows the change, nor run twice, nor wait for frames a hidden page never gets.
  it("runs once, after the change's frame, or after a while when no frame comes", async () => {
    vi.useFakeTimers();
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    const refresh = vi.fn();

    await expect(runThenRefreshSync(async () => "changed", refresh)).resolves.toBe("changed");
    await vi.advanceTimersByTimeAsync(0);
    expect(refresh).not.toHaveBeenCalled();
    frames.splice(0).forEach((frame) => frame(0));
    await vi.advanceTimersByTimeAsync(0);
    expect(refresh).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(500);
    expect(refresh).toHaveBeenCalledTimes(1);

    await runThenRefreshSync(async () => "hidden", refresh);
    await vi.advanceTimersByTimeAsync(99);
    expect(refresh).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(refresh).toHaveBeenCalledTimes(2);
  });

  it("does not run after a change that failed", async () => {
    vi.useFakeTimers();
    const refresh = vi.fn();
    await expect(runThenRefreshSync(() => Promise.reject(new Error("disk full")), refresh)).rejects.toThrow(
      "disk full",
    );
    await vi.advanceTimersByTimeAsync(500);
    expect(refresh).not.toHaveBeenCalled();
  });
});
