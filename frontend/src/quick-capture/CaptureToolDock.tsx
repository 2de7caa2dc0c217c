import type { RefObject } from "react";
import { Camera, Clipboard, Paperclip } from "lucide-react";
import { CaptureModeMenu } from "./CaptureModeMenu";
import type { CaptureModeEntry } from "./pendingAttachments";

export interface CaptureToolDockProps {
  regionRef: RefObject<HTMLDivElement | null>;
  dockRef: RefObject<HTMLDivElement | null>;
  modeButtonRef: RefObject<HTMLButtonElement | null>;
  open: boolean;
  mode: CaptureMode;
  modes: ReadonlyArray<CaptureModeEntry>;
  modeMenuOpen: boolean;
  // Why this session cannot take a screenshot; null while it can.
  screenUnavailable: string | null;
  disabled: boolean;
  onHover: (hovered: boolean) => void;
  onFocusInside: (focused: boolean) => void;
  onToggleModeMenu: () => void;
  onChooseMode: (mode: CaptureMode) => void;
  onScreenshot: () => void;
  onPaste: () => void;
  onFiles: () => void;
}

// The capture tools beside the text box, open while pointed at or focused.
export function CaptureToolDock(props: CaptureToolDockProps) {
  const { regionRef, dockRef, disabled, screenUnavailable } = props;
  return (
    <div
      ref={regionRef}
      className="quick-capture-tool-region"
      onPointerEnter={() => props.onHover(true)}
      onPointerMove={() => props.onHover(true)}
      onPointerLeave={() => props.onHover(false)}
    >
      <div
        ref={dockRef}
        className={props.open ? "quick-capture-tool-dock open" : "quick-capture-tool-dock"}
        role="group"
        aria-label="Capture tools"
        onFocus={() => props.onFocusInside(true)}
        onBlur={(event) => {
          if (!dockRef.current?.contains(event.relatedTarget)) props.onFocusInside(false);
        }}
      >
        <CaptureModeMenu
          mode={props.mode}
          modes={props.modes}
          open={props.modeMenuOpen}
          buttonRef={props.modeButtonRef}
          onToggle={props.onToggleModeMenu}
          onChoose={props.onChooseMode}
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
