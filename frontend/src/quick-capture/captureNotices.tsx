// The form's notices: why a save or an attachment failed (or that the text is
// over the limit, before any send), else a hint for the next step; the text
// box is described by the one that shows.
export function captureNotices(error: string | null, hint: string | null) {
  const errorLine = error ? (
    <p className="quick-capture-error" id="quick-capture-error" role="alert">
      {error}
    </p>
  ) : null;
  const hintLine = hint ? (
    <p className="quick-capture-hint" id="quick-capture-status" role="status">
      {hint}
    </p>
  ) : null;
  const describedBy = error ? "quick-capture-error" : hint ? "quick-capture-status" : undefined;
  return { errorLine, hintLine, describedBy };
}
