import { X } from "lucide-react";
import "../styles/messages.css";

export interface MessageBarProps {
  text: string | null;
  onDismiss: () => void;
}

// A failed action's message, whole, until the user dismisses it, acts again
// or moves to another view.
export function MessageBar({ text, onDismiss }: MessageBarProps) {
  if (text === null) return null;
  return (
    <div className="message-bar" role="alert" data-testid="message-bar">
      <p>{text}</p>
      <button type="button" className="message-bar-dismiss" aria-label="Dismiss message" onClick={onDismiss}>
        <X size={15} aria-hidden="true" />
      </button>
    </div>
  );
}
