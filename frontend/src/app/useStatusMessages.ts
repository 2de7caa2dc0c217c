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
export function useStatusMessages(viewKey: string, initial = "Ready") {
  const [shown, setShown] = useState<Shown>({ text: initial, failure: null, seq: 0 });
  const firstSeen = useRef({ seq: 0, viewKey });

  const setStatus = useCallback((message: StatusMessage) => {
    setShown((before) =>
      isFailureNotice(message)
        ? { text: "", failure: withoutOsErrorCodes(message.text), seq: before.seq + 1 }
        : { text: withoutOsErrorCodes(message), failure: null, seq: before.seq + 1 },
    );
  }, []);

  const dismissFailure = useCallback(() => setShown((before) => ({ ...before, failure: null })), []);

  useEffect(() => {
    if (firstSeen.current.seq !== shown.seq) {
      firstSeen.current = { seq: shown.seq, viewKey };
    } else if (firstSeen.current.viewKey !== viewKey) {
      firstSeen.current = { seq: shown.seq, viewKey };
      if (shown.text !== "" || shown.failure !== null) setShown((before) => ({ ...before, text: "", failure: null }));
    }
  }, [viewKey, shown]);

  return { status: shown.text, failure: shown.failure, setStatus, dismissFailure };
}
