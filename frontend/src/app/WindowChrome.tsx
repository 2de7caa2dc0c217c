import type { MouseEvent, ReactNode } from "react";
import { Maximize2, Minus, X } from "lucide-react";
import { dragRegionAttribute } from "../host";
import { useNextFrameValue } from "../lib/useNextFrameValue";
import type { WindowApi } from "./windowApi";

export const productName = "Quenvale";

export interface WindowChromeProps {
  actions?: ReactNode;
  closeLabel?: string;
  compact?: boolean;
  onClose?: () => void;
  showMaximize?: boolean;
  showMinimize?: boolean;
  status?: string;
  title?: string;
  windowApi?: WindowApi;
}

const labels = {
  normal: { header: "Quenvale window chrome", dragZone: "Drag Quenvale window" },
  compact: { header: "Quick Capture window chrome", dragZone: "Drag Quick Capture window" },
};

function WindowStatus({ text }: { text: string }) {
  return <p className="window-status">{useNextFrameValue(text)}</p>;
}

// Rejections of window operations are left unhandled on purpose: they were
// logged already and then reach the page-wide rejection capture.
export function WindowChrome({
  actions,
  closeLabel = "Close Quenvale to tray",
  compact = false,
  onClose,
  showMaximize = true,
  showMinimize = true,
  status,
  title = productName,
  windowApi,
}: WindowChromeProps) {
  const text = compact ? labels.compact : labels.normal;
  const dragRegion = { [dragRegionAttribute]: "" };

  const handleDragPress = (event: MouseEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    void windowApi?.startDraggingCurrentWindow();
  };
  const handleDragDoubleClick = (event: MouseEvent<HTMLDivElement>) => {
    if (event.button !== 0) return;
    void windowApi?.toggleMaximizeCurrentWindow();
  };
  const handleClose = () => {
    if (onClose) onClose();
    else void windowApi?.closeCurrentWindow();
  };

  return (
    <header className={compact ? "window-chrome compact" : "window-chrome"} aria-label={text.header}>
      <div
        className="window-chrome-drag-zone"
        aria-label={text.dragZone}
        onMouseDown={handleDragPress}
        onDoubleClick={handleDragDoubleClick}
        {...dragRegion}
      >
        <span className="brand-mark chrome-brand-mark" aria-hidden="true">
          {productName.charAt(0)}
        </span>
        <div className="window-title-block">
          <h1>{title}</h1>
          {/* Always there, so a status coming or going does not move the title. */}
          <WindowStatus text={status ?? ""} />
        </div>
      </div>
      <div className="window-controls" role="group" aria-label="Window controls">
        {actions ? <div className="window-action-slot">{actions}</div> : null}
        {showMinimize ? (
          <button
            type="button"
            className="window-control"
            aria-label="Minimize Quenvale"
            onClick={() => void windowApi?.minimizeCurrentWindow()}
          >
            <Minus size={15} aria-hidden="true" />
          </button>
        ) : null}
        {showMaximize ? (
          <button
            type="button"
            className="window-control"
            aria-label="Maximize or restore Quenvale"
            onClick={() => void windowApi?.toggleMaximizeCurrentWindow()}
          >
            <Maximize2 size={14} aria-hidden="true" />
          </button>
        ) : null}
        <button type="button" className="window-control close-control" aria-label={closeLabel} onClick={handleClose}>
          <X size={15} aria-hidden="true" />
        </button>
      </div>
    </header>
  );
}
