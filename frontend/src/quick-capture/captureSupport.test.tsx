import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { installFakeHost } from "../../test/fakeHost";
import { api } from "../bridge/api";
import { QuickCaptureSurface } from "./QuickCaptureSurface";
import { fakeWindowApi } from "../../test/windowApi";

const reason = "Screenshots cannot be taken in a Wayland session";

describe("a session that cannot take screenshots", () => {
  it.each([
    ["cannot", reason],
    ["can", null],
  ])("a session that %s shows Screen and the screenshot button accordingly", async (_, screenUnavailable) => {
    const host = installFakeHost("quick-capture");
    host.answer = (cmd) =>
      cmd.startsWith("list_") ? [] : cmd === "get_capture_support" ? { screenUnavailable } : null;
    render(<QuickCaptureSurface api={api} windowApi={fakeWindowApi()} />);
    const attach = screen.getByRole("button", { name: "Attach screenshot" });
    await waitFor(() => expect(attach.hasAttribute("disabled")).toBe(screenUnavailable !== null));
    fireEvent.click(screen.getByRole("button", { name: /^Capture mode/ }));
    const screenMode = screen.getByRole("menuitemradio", { name: /^Screen/ });
    if (screenUnavailable === null) {
      expect(screenMode).toBeEnabled();
      expect(screenMode).not.toHaveAccessibleDescription();
    } else {
      expect(screenMode).toBeDisabled();
      expect(screenMode).toHaveAccessibleDescription(reason);
      expect(attach).toHaveAttribute("title", reason);
    }
    // Area and Window stay disabled with their own reasons either way.
    expect(screen.getByRole("menuitemradio", { name: /^Area/ })).toBeDisabled();
  });
});
