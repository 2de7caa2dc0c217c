import type { RefObject } from "react";
import { Check } from "lucide-react";
import { captureModeLabel, captureModes, type CaptureModeEntry } from "./pendingAttachments";

export interface CaptureModeMenuProps {
  mode: CaptureMode;
  open: boolean;
  buttonRef: RefObject<HTMLButtonElement | null>;
  onToggle: () => void;
  onChoose: (mode: CaptureMode) => void;
  modes?: ReadonlyArray<CaptureModeEntry>;
}

// The screenshot mode button and its menu; a mode this build cannot capture
// shows disabled, with its reason beside it.
export function CaptureModeMenu({
  mode,
  open,
  buttonRef,
  onToggle,
  onChoose,
  modes = captureModes,
}: CaptureModeMenuProps) {
  return (
    <>
      <button
        ref={buttonRef}
        type="button"
        className="quick-capture-mode-button"
        aria-label={`Capture mode: ${captureModeLabel(mode)}`}
        title="Screenshot mode"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={onToggle}
      >
        <span>{captureModeLabel(mode)}</span>
        <span aria-hidden="true">▾</span>
      </button>
      {open ? (
        <div role="menu" aria-label="Capture mode options" className="quick-capture-mode-menu">
          {modes.map((entry) => {
            const reasonId = `capture-mode-reason-${entry.mode}`;
            return (
              <button
                key={entry.mode}
                type="button"
                role="menuitemradio"
                aria-checked={entry.mode === mode}
                disabled={entry.unavailable !== null}
                aria-describedby={entry.unavailable ? reasonId : undefined}
                onClick={() => onChoose(entry.mode)}
              >
                <span className="quick-capture-mode-check">
                  {entry.mode === mode ? <Check size={13} aria-hidden="true" /> : null}
                </span>
                <span className="quick-capture-mode-text">
                  <span>{entry.label}</span>
                  {entry.unavailable ? (
                    <span className="quick-capture-mode-reason" id={reasonId}>
                      {entry.unavailable}
                    </span>
                  ) : null}
                </span>
              </button>
            );
          })}
        </div>
      ) : null}
    </>
  );
}
