import { useCallback, useEffect, useRef, useState } from "react";
import type { DomRuntime } from "./domRuntime";

// The capture tools' dock: open while pointed at, focused or showing its mode
// menu; a press outside it closes it.
export function useToolDock(domRuntime: DomRuntime) {
  const [hovered, setHovered] = useState(false);
  const [focused, setFocused] = useState(false);
  const [modeMenuOpen, setModeMenuOpen] = useState(false);
  const regionRef = useRef<HTMLDivElement>(null);
  const dockRef = useRef<HTMLDivElement>(null);
  const modeButtonRef = useRef<HTMLButtonElement>(null);
  const open = hovered || focused || modeMenuOpen;

  const close = useCallback(() => {
    setHovered(false);
    setFocused(false);
    setModeMenuOpen(false);
  }, []);

  useEffect(() => {
    if (!open) return undefined;
    return domRuntime.listenDocumentPointerDown((event) => {
      if (!domRuntime.isEventTargetInside(event, dockRef.current)) close();
    });
  }, [open, domRuntime, close]);

  return {
    open,
    setHovered,
    setFocused,
    modeMenuOpen,
    setModeMenuOpen,
    regionRef,
    dockRef,
    modeButtonRef,
    close,
  };
}

export type ToolDock = ReturnType<typeof useToolDock>;
