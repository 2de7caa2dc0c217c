import { useEffect } from "react";
import { isDesktopHost } from "../host";
import { useLatest } from "../lib/useLatest";
import { describeError } from "./errors";
import { logRenderer } from "./rendererLog";

export interface UseFileDropProps {
  enabled: boolean;
  onDropPaths: (paths: string[]) => void;
  onDragStateChange?: (dragging: boolean) => void;
}

// Only a change of `enabled` renews the subscription; the callbacks are read
// at each event.
export function useFileDrop({ enabled, onDropPaths, onDragStateChange }: UseFileDropProps): void {
  const callbacks = useLatest({ onDropPaths, onDragStateChange });

  useEffect(() => {
    if (!enabled || !isDesktopHost()) return undefined;
    let mounted = true;
    let unlisten: (() => void) | null = null;
    import("./webview")
      .then((module) =>
        module.onDragDropEvent((event) => {
          const { onDropPaths: drop, onDragStateChange: dragState } = callbacks.current;
          switch (event.type) {
            case "enter":
            case "over":
              dragState?.(true);
              break;
            case "leave":
              dragState?.(false);
              break;
            case "drop":
              dragState?.(false);
              if (event.paths && event.paths.length > 0) drop(event.paths);
              break;
            default:
              break;
          }
        }),
      )
      .then(
        (stop) => {
          if (mounted) unlisten = stop;
          else stop();
        },
        (error: unknown) => {
          void logRenderer("warn", "file drop subscription failed", { error: describeError(error) });
        },
      );
    return () => {
      mounted = false;
      unlisten?.();
    };
  }, [enabled, callbacks]);
}
