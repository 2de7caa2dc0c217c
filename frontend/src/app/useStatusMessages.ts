import { useCallback, useEffect, useRef, useState } from "react";
import { isFailureNotice, withoutOsErrorCodes, type StatusMessage } from "./messages";

interface Shown {
  text: string;
  failure: string | null;
  seq: number;
}

// The status line and the message bar of one surface. A new message replaces
// the one before; both clear when the user moves to another view, unless the
// message came with that move (a Space shortcut names the Space it chose).
// The clearing is read in the render that shows the new view, so a move
// costs one render and one frame, not a second render of the whole surface
// for the status line after it.
export function useStatusMessages(viewKey: string, initial = "Ready") {
  const [shown, setShown] = useState<Shown>({ text: initial, failure: null, seq: 0 });
  // The message and view last committed, and whether a move has cleared that message.
  const seen = useRef({ seq: 0, viewKey, cleared: false });

  const setStatus = useCallback((message: StatusMessage) => {
    setShown((before) =>
      isFailureNotice(message)
        ? { text: "", failure: withoutOsErrorCodes(message.text), seq: before.seq + 1 }
        : { text: withoutOsErrorCodes(message), failure: null, seq: before.seq + 1 },
    );
  }, []);

  const dismissFailure = useCallback(() => setShown((before) => ({ ...before, failure: null })), []);

  useEffect(() => {
    const last = seen.current;
    if (last.seq !== shown.seq) seen.current = { seq: shown.seq, viewKey, cleared: false };
    else if (last.viewKey !== viewKey) seen.current = { seq: shown.seq, viewKey, cleared: true };
  }, [viewKey, shown]);

  const last = seen.current;
  const cleared = last.seq === shown.seq && (last.cleared || last.viewKey !== viewKey);
  return {
    status: cleared ? "" : shown.text,
    failure: cleared ? null : shown.failure,
    setStatus,
    dismissFailure,
  };
}
