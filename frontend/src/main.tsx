import { createRoot } from "react-dom/client";
import { SurfaceRouter } from "./app/SurfaceRouter";
import { windowApi } from "./app/windowApi";
import { api } from "./bridge/api";
import { installRendererErrorCapture } from "./bridge/rendererLog";
import "./styles/global.css";

// No StrictMode: it doubles effects and with them the command traffic.
installRendererErrorCapture();

const rootElement = document.getElementById("root");
if (rootElement) {
  createRoot(rootElement).render(<SurfaceRouter api={api} windowApi={windowApi} />);
}
