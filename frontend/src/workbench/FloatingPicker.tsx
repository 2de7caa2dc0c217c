import { useRef, useState, type CSSProperties, type ReactNode, type RefObject } from "react";
import { createPortal } from "react-dom";
import { useFloatingController } from "../spaces/floatingPlacement";

export interface FloatingPickerProps {
  anchorRef: RefObject<HTMLElement | null>;
  className: string;
  onOutsidePress: () => void;
  children: ReactNode;
}

// The pickers' own layer, kept in the page, so that opening and closing a
// picker changes only what is inside it; both are absolutely placed (see
// .floating-layer in the style sheet for why not fixed).
function floatingLayer(): HTMLElement {
  const found = document.getElementById(floatingLayerId);
  if (found) return found;
  const layer = document.createElement("div");
  layer.id = floatingLayerId;
  layer.className = "floating-layer";
  document.body.appendChild(layer);
  return layer;
}

const floatingLayerId = "floating-layer";

// A picker floating over the page beside its anchor: mounted only while
// open, placed before it paints, closed by a press outside both.
export function FloatingPicker({ anchorRef, className, onOutsidePress, children }: FloatingPickerProps) {
  const floatingRef = useRef<HTMLDivElement>(null);
  const [style, setStyle] = useState<CSSProperties>({});
  useFloatingController({ anchorRef, floatingRef, open: true, onPlace: setStyle, onOutsidePress });
  return createPortal(
    <div ref={floatingRef} className={className} style={style}>
      {children}
    </div>,
    floatingLayer(),
  );
}
