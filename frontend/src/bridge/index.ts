export { api, type Api, type SearchItemsRequest } from "./api";
export { commandBindings, commandNames, type CommandName, type ItemView } from "./commands";
export {
  chooseDesktopEvents,
  desktopEvents,
  itemsChangedEvent,
  syncStatusChangedEvent,
  useDesktopEventRefresh,
  useDesktopEvents,
  type DesktopEvent,
  type DesktopEvents,
} from "./desktopEvents";
export { describeError, errorText } from "./errors";
export { fileTransferTypes, hasFileTransferType, parsePastedPaths, readClipboardPathText } from "./fileTransfer";
export { useFileDrop } from "./fileDrop";
export { usePasteFiles } from "./pasteFiles";
export {
  flattenLogContext,
  installRendererErrorCapture,
  logRenderer,
  recentRendererDiagnostics,
  redactDiagnosticText,
} from "./rendererLog";
export { runCommand } from "./runCommand";
export { createDomRuntime, runtime, type Runtime } from "./runtime";
export { isDesktopHost } from "../host";
