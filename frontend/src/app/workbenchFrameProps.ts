import type { ReactNode } from "react";
import type { AppFrameProps } from "./AppFrame";
import type { WindowApi } from "./windowApi";

export interface WorkbenchFrameState {
  feedbackDialogOpen: boolean;
  spaceManagementOpen: boolean;
  spaceFilterOpen: boolean;
  messageOpen?: boolean;
}

export function workbenchFrameClassName({
  feedbackDialogOpen,
  spaceManagementOpen,
  spaceFilterOpen,
  messageOpen = false,
}: WorkbenchFrameState): string {
  const classes = ["app-frame"];
  if (feedbackDialogOpen || spaceManagementOpen) classes.push("modal-open");
  if (spaceFilterOpen) classes.push("space-filter-open");
  if (feedbackDialogOpen) classes.push("feedback-modal-open");
  if (messageOpen) classes.push("message-open");
  return classes.join(" ");
}

export interface WorkbenchFrameInput<Panels> extends WorkbenchFrameState {
  actions?: ReactNode;
  feedbackDialog?: ReactNode;
  panels: Panels;
  status?: string;
  title?: string;
  windowApi?: WindowApi;
}

export interface WorkbenchFrameOutput<Panels> {
  frame: Omit<AppFrameProps, "children">;
  panels: Panels;
}

// The feedback dialog is handed to the frame only while it is open.
export function workbenchFrameProps<Panels>(input: WorkbenchFrameInput<Panels>): WorkbenchFrameOutput<Panels> {
  return {
    frame: {
      actions: input.actions,
      className: workbenchFrameClassName(input),
      overlays: input.feedbackDialogOpen ? input.feedbackDialog : undefined,
      status: input.status,
      title: input.title,
      windowApi: input.windowApi,
    },
    panels: input.panels,
  };
}
