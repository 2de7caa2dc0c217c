export type Surface = "workbench" | "quick-capture";

export const quickCaptureHash = "#/quick-capture";

// Exact match only: "#/quick-capture/" or other letter case is the workbench.
export function currentSurface(hash: string = window.location.hash): Surface {
  return hash === quickCaptureHash ? "quick-capture" : "workbench";
}
