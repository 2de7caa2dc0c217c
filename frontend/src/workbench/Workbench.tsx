import type { Api } from "../bridge/api";
import { AppFrame } from "../app/AppFrame";
import { workbenchFrameClassName } from "../app/workbenchFrameProps";
import type { WindowApi } from "../app/windowApi";

export interface WorkbenchProps {
  api: Api;
  windowApi: WindowApi;
  initialDestination?: string;
  initialUpdateState?: unknown;
}

// Stand-in until the workbench's queues and panels are built.
export function Workbench({ windowApi }: WorkbenchProps) {
  const className = workbenchFrameClassName({
    feedbackDialogOpen: false,
    spaceManagementOpen: false,
    spaceFilterOpen: false,
  });
  return (
    <AppFrame className={className} title="Quenvale" status="Ready" windowApi={windowApi}>
      <section className="surface-placeholder" data-testid="workbench-surface">
        Workbench
      </section>
    </AppFrame>
  );
}
