import { useLayoutEffect, type CSSProperties, type RefObject } from "react";
import { useLatest } from "../lib/useLatest";

const pickerWidth = 340;
const minHeight = 180;
const maxHeight = 420;
const margin = 12;
const gap = 6;
const upwardThreshold = 240;

export interface AnchorRect {
  left: number;
  right: number;
  top: number;
  bottom: number;
}

export interface FloatingPlacement {
  left: number;
  top: number;
  maxHeight: number;
}

function clamp(value: number, low: number, high: number): number {
  return Math.min(Math.max(value, low), Math.max(low, high));
}

export function floatingPlacement(anchor: AnchorRect, windowWidth: number, windowHeight: number): FloatingPlacement {
  const width = Math.min(pickerWidth, Math.max(0, windowWidth - 2 * margin));
  const preferredLeft = anchor.left + width <= windowWidth - margin ? anchor.left : anchor.right - width;
  const left = clamp(preferredLeft, margin, windowWidth - width - margin);
  const roomBelow = windowHeight - anchor.bottom - gap - margin;
  const roomAbove = anchor.top - gap - margin;
  const upward = roomBelow < upwardThreshold && roomAbove > roomBelow;
  const height = Math.min(maxHeight, Math.max(minHeight, upward ? roomAbove : roomBelow));
  const top = clamp(upward ? anchor.top - gap - height : anchor.bottom + gap, margin, windowHeight - height - margin);
  return { left, top, maxHeight: height };
}

export function placementStyle(placement: FloatingPlacement): CSSProperties {
  return {
    left: `${placement.left}px`,
    top: `${placement.top}px`,
    ["--space-picker-max-height" as string]: `${placement.maxHeight}px`,
  };
}

export interface FloatingControllerProps {
  anchorRef: RefObject<HTMLElement | null>;
  floatingRef: RefObject<HTMLElement | null>;
  open: boolean;
  onPlace: (style: CSSProperties) => void;
  onOutsidePress: () => void;
}

// Places the picker before it is painted, again on resize and on any scroll,
// and reports presses outside both the anchor and the picker.
export function useFloatingController({
  anchorRef,
  floatingRef,
  open,
  onPlace,
  onOutsidePress,
}: FloatingControllerProps): void {
  const callbacks = useLatest({ onPlace, onOutsidePress });
  useLayoutEffect(() => {
    if (!open) return undefined;
    const place = () => {
      const anchor = anchorRef.current;
      if (!anchor) return;
      callbacks.current.onPlace(
        placementStyle(floatingPlacement(anchor.getBoundingClientRect(), window.innerWidth, window.innerHeight)),
      );
    };
    const onPointerDown = (event: PointerEvent) => {
      const target = event.target as Node | null;
      if (target && (anchorRef.current?.contains(target) || floatingRef.current?.contains(target))) return;
      callbacks.current.onOutsidePress();
    };
    place();
    window.addEventListener("resize", place);
    document.addEventListener("scroll", place, true);
    document.addEventListener("pointerdown", onPointerDown);
    return () => {
      window.removeEventListener("resize", place);
      document.removeEventListener("scroll", place, true);
      document.removeEventListener("pointerdown", onPointerDown);
    };
  }, [open, anchorRef, floatingRef, callbacks]);
}
