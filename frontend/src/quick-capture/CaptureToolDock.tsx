import { Camera, Clipboard, Paperclip } from "lucide-react";
import { CaptureModeMenu } from "./CaptureModeMenu";
import type { CaptureModes } from "./useCaptureMode";
import type { ToolDock } from "./useToolDock";

export interface CaptureToolDockProps {
  dock: ToolDock;
  capture: CaptureModes;
  // A screenshot under way keeps the dock open.
  capturing: boolean;
  disabled: boolean;
  onScreenshot: () => void;
  onPaste: () => void;
  onFiles: () => void;
}

// The capture tools beside the text box, open while pointed at or focused.
export function CaptureToolDock(props: CaptureToolDockProps) {
  const { dock, disabled } = props;
  const { dockRef } = dock;
  const { screenUnavailable } = props.capture;
  return (
    <div
      ref={dock.regionRef}
      className="quick-capture-tool-region"
      onPointerEnter={() => dock.setHovered(true)}
      onPointerMove={() => dock.setHovered(true)}
      onPointerLeave={() => dock.setHovered(false)}
    >
      <div
        ref={dockRef}
        className={dock.open || props.capturing ? "quick-capture-tool-dock open" : "quick-capture-tool-dock"}
        role="group"
        aria-label="Capture tools"
        onFocus={() => dock.setFocused(true)}
        onBlur={(event) => {
          if (!dockRef.current?.contains(event.relatedTarget)) dock.setFocused(false);
        }}
      >
        <CaptureModeMenu
          mode={props.capture.mode}
          modes={props.capture.modes}
          open={dock.modeMenuOpen}
          buttonRef={dock.modeButtonRef}
          onToggle={() => dock.setModeMenuOpen((open) => !open)}
          onChoose={(mode) => {
            dock.setModeMenuOpen(false);
            props.capture.choose(mode);
            dock.modeButtonRef.current?.focus();
          }}
        />
        <button
          type="button"
          className="icon-button"
          aria-label="Attach screenshot"
          title={screenUnavailable ?? "Attach screenshot"}
          disabled={disabled || screenUnavailable !== null}
          onClick={props.onScreenshot}
        >
          <Camera size={15} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label="Attach pasted image"
          title="Attach pasted image"
          disabled={disabled}
          onClick={props.onPaste}
        >
          <Clipboard size={15} aria-hidden="true" />
        </button>
        <button
          type="button"
          className="icon-button"
          aria-label="Attach file"
          title="Attach file"
          disabled={disabled}
          onClick={props.onFiles}
        >
          <Paperclip size={15} aria-hidden="true" />
        </button>
      </div>
    </div>
  );
}
