import type { ReactNode } from "react";
import { WindowChrome } from "./WindowChrome";
import type { WindowApi } from "./windowApi";

export interface AppFrameProps {
  actions?: ReactNode;
  children?: ReactNode;
  className: string;
  overlays?: ReactNode;
  status?: string;
  title?: string;
  windowApi?: WindowApi;
}

export function AppFrame({ actions, children, className, overlays, status, title, windowApi }: AppFrameProps) {
  return (
    <main className={className}>
      <WindowChrome
        actions={actions}
        closeLabel="Close Quenvale to tray"
        status={status}
        title={title}
        windowApi={windowApi}
      />
      {children}
      {overlays}
    </main>
  );
}
