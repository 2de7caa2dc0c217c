import { useRef, useState, type KeyboardEvent } from "react";
import { LoaderCircle, X } from "lucide-react";
import { trapTab, useModalFocus } from "../lib/useModalFocus";
import { formatFeedbackDiagnostics, summarizeFeedbackDiagnostics } from "./feedbackDiagnostics";
import type { FeedbackDialogProps } from "./useFeedback";
import "../styles/feedback.css";

const categories: ReadonlyArray<[FeedbackCategory, string]> = [
  ["idea", "Suggestion"],
  ["problem", "Problem"],
  ["other", "Other"],
];
const areas: ReadonlyArray<[FeedbackArea, string]> = [
  ["workbench", "Workbench"],
  ["quick-capture", "Quick Capture"],
  ["spaces-inbox-trash", "Spaces, Inbox, Trash"],
  ["shortcuts", "Shortcuts"],
  ["sync-accounts", "Sync and accounts"],
  ["updates-install", "Updates and install"],
  ["performance", "Performance"],
  ["other", "Other"],
];
const impacts: ReadonlyArray<[FeedbackImpact, string]> = [
  ["unknown", "Not sure"],
  ["blocked", "Blocked"],
  ["workaround", "Workaround available"],
  ["confusing", "Confusing"],
  ["polish", "Polish"],
];

// Escape and a press on the backdrop leave it open: only Cancel, the close
// button or a successful submission close it, so typed text is never lost.
export function FeedbackDialog(props: FeedbackDialogProps) {
  const dialogRef = useRef<HTMLElement>(null);
  useModalFocus(dialogRef);
  // Held here, so a key renders the dialog alone.
  const [message, setMessage] = useState(props.initialMessage);
  const [contact, setContact] = useState(props.initialContact);
  const handleKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.key === "Escape") event.preventDefault();
    trapTab(event);
  };
  return (
    <div className="feedback-backdrop">
      <section
        ref={dialogRef}
        className="feedback-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby="feedback-title"
        tabIndex={-1}
        onKeyDown={handleKeyDown}
      >
        <header className="feedback-heading">
          <div>
            <p className="panel-eyebrow">Feedback</p>
            <h2 id="feedback-title">Send feedback</h2>
          </div>
          <button
            type="button"
            className="secondary-button feedback-close"
            aria-label="Close feedback"
            disabled={props.submitting}
            onClick={props.onClose}
          >
            <X size={16} aria-hidden="true" />
          </button>
        </header>
        <form className="feedback-form" noValidate onSubmit={(event) => void props.onSubmit(event)}>
          <div className="feedback-body">
            <label className="feedback-field">
              <span>Feedback category</span>
              <select
                value={props.category}
                onChange={(event) => props.onCategoryChange(event.target.value as FeedbackCategory)}
              >
                {categories.map(([value, label]) => (
                  <option key={value} value={value}>
                    {label}
                  </option>
                ))}
              </select>
            </label>
            <label className="feedback-field">
              <span>Feedback message</span>
              <textarea
                aria-label="Feedback message"
                rows={5}
                maxLength={4000}
                dir="auto"
                placeholder="What should Quenvale improve?"
                value={message}
                onChange={(event) => {
                  setMessage(event.target.value);
                  props.onMessageChange(event.target.value);
                }}
              />
            </label>
            <label className="feedback-field">
              <span>Optional contact</span>
              <input
                type="text"
                maxLength={254}
                placeholder="Email or contact handle"
                value={contact}
                onChange={(event) => {
                  setContact(event.target.value);
                  props.onContactChange(event.target.value);
                }}
              />
              <small>Only add this if you want a reply.</small>
            </label>
            <details className="feedback-details">
              <summary>More details</summary>
              <label className="feedback-field">
                <span>Affected area</span>
                <select value={props.area} onChange={(event) => props.onAreaChange(event.target.value as FeedbackArea)}>
                  {areas.map(([value, label]) => (
                    <option key={value} value={value}>
                      {label}
                    </option>
                  ))}
                </select>
              </label>
              <label className="feedback-field">
                <span>Impact</span>
                <select
                  value={props.impact}
                  onChange={(event) => props.onImpactChange(event.target.value as FeedbackImpact)}
                >
                  {impacts.map(([value, label]) => (
                    <option key={value} value={value}>
                      {label}
                    </option>
                  ))}
                </select>
              </label>
            </details>
            <label className="feedback-check">
              <input
                type="checkbox"
                checked={props.includeDiagnostics}
                onChange={(event) => props.onIncludeDiagnosticsChange(event.target.checked)}
              />
              <span>Include diagnostics</span>
            </label>
            <small className="feedback-help">
              Diagnostics are off by default and include only a bounded redacted summary.
            </small>
            {props.includeDiagnostics && props.diagnostics ? (
              <details className="feedback-diagnostics" aria-label="Diagnostics details">
                <summary>
                  Diagnostics preview
                  <small>{summarizeFeedbackDiagnostics(props.diagnostics)}</small>
                </summary>
                <pre aria-label="Diagnostics preview">{formatFeedbackDiagnostics(props.diagnostics)}</pre>
              </details>
            ) : null}
            <small className="feedback-help">
              Feedback sent without contact cannot receive direct follow-up; fixes are announced in release notes.
            </small>
          </div>
          {/* Outside the scrolling body, so it is in view wherever the form was scrolled to. */}
          {props.error ? (
            <p className="feedback-error" role="alert">
              {props.error}
            </p>
          ) : null}
          <div className="feedback-actions">
            <button type="button" className="secondary-button" disabled={props.submitting} onClick={props.onClose}>
              Cancel
            </button>
            <button type="submit" className="primary-button" disabled={props.submitting || message.trim() === ""}>
              {props.submitting ? <LoaderCircle size={15} className="spinning" aria-hidden="true" /> : null}
              Submit feedback
            </button>
          </div>
        </form>
      </section>
    </div>
  );
}
