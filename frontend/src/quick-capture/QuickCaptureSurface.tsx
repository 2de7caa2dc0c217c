import type { Api } from "../bridge/api";
import { useFileDrop } from "../bridge/fileDrop";
import { WindowChrome } from "../app/WindowChrome";
import type { WindowApi } from "../app/windowApi";

export interface QuickCaptureSurfaceProps {
  api: Api;
  windowApi: WindowApi;
}

const ignoreDroppedPaths = () => undefined;

// Stand-in until the capture form is built; closing only hides the window.
// It already holds the surface's always-on drop subscription, which keeps the
// drag-and-drop module in its own lazily loaded file; drops are ignored here.
export function QuickCaptureSurface({ windowApi }: QuickCaptureSurfaceProps) {
  useFileDrop({ enabled: true, onDropPaths: ignoreDroppedPaths });
  return (
    <div className="quick-capture-shell">
      <WindowChrome
        compact
        title="Quick Capture"
        closeLabel="Close Quick Capture"
        showMinimize={false}
        showMaximize={false}
        onClose={() => void windowApi.hideQuickCapture()}
        windowApi={windowApi}
      />
      <section className="surface-placeholder" data-testid="quick-capture-surface">
        Quick capture
      </section>
    </div>
  );
}
