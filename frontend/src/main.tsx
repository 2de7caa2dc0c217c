import { createRoot } from "react-dom/client";
import { SurfaceRouter } from "./app/SurfaceRouter";
import { currentSurface } from "./app/surface";
import { windowApi } from "./app/windowApi";
import { api } from "./bridge/api";
import { installRendererErrorCapture } from "./bridge/rendererLog";
import { holdEarlyKeys } from "./quick-capture/earlyKeys";
import "./styles/global.css";

// No StrictMode: it doubles effects and with them the command traffic.
installRendererErrorCapture();
// Held from the first script on: the window may be shown and typed into
// before its surface has loaded.
const earlyKeys = currentSurface() === "quick-capture" ? holdEarlyKeys(document) : undefined;

const rootElement = document.getElementById("root");
if (rootElement) {
  createRoot(rootElement).render(<SurfaceRouter api={api} windowApi={windowApi} earlyKeys={earlyKeys} />);
}
