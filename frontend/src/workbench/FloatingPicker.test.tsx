import { fireEvent, render } from "@testing-library/react";
import { createRef } from "react";
import { expect, it, vi } from "vitest";
import { FloatingPicker } from "./FloatingPicker";

// In the pickers' layer of the body, which stays when a picker closes: the
// body's own children do not change as pickers open and close.
it("floats in the body's picker layer beside its anchor and reports presses outside both", () => {
  const anchor = document.createElement("button");
  document.body.append(anchor);
  anchor.getBoundingClientRect = () => ({ left: 40, right: 80, top: 10, bottom: 30 }) as DOMRect;
  const anchorRef = createRef<HTMLElement>() as { current: HTMLElement | null };
  anchorRef.current = anchor;
  const outside = vi.fn();
  const { getByText, unmount } = render(
    <div className="panel">
      <FloatingPicker anchorRef={anchorRef} className="floating" onOutsidePress={outside}>
        <span>inside</span>
      </FloatingPicker>
    </div>,
  );
  const floating = getByText("inside").parentElement!;
  const layer = floating.parentElement!;
  expect(layer.className).toBe("floating-layer");
  expect(layer.parentElement).toBe(document.body);
  expect(floating.className).toBe("floating");
  expect(floating.style.left).toBe("40px");

  fireEvent.pointerDown(getByText("inside"));
  fireEvent.pointerDown(anchor);
  expect(outside).not.toHaveBeenCalled();
  fireEvent.pointerDown(document.body);
  expect(outside).toHaveBeenCalledTimes(1);
  unmount();
  expect(layer.parentElement).toBe(document.body);
  expect(layer.childElementCount).toBe(0);
  anchor.remove();
});
