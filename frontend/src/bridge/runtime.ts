export interface RuntimeStorage {
  getItem(key: string): string | null;
  removeItem(key: string): void;
  setItem(key: string, value: string): void;
}

export interface RuntimeTimers {
  setTimeout(handler: () => void, ms?: number): number;
  clearTimeout(id: number | undefined): void;
  setInterval(handler: () => void, ms?: number): number;
  clearInterval(id: number | undefined): void;
}

export interface Runtime {
  capabilities: { persistentLocalStorage: boolean };
  storage: RuntimeStorage;
  timers: RuntimeTimers;
  localeName: string;
  isApplePlatform: boolean;
  platformName: string;
  architectureName: string;
}

export function isApplePlatformText(platform: string): boolean {
  return /mac|iphone|ipad|ipod/i.test(platform);
}

// First match wins, so a text naming both Android and Linux reads as Linux.
export function platformNameFromUserAgent(userAgent: string): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes("windows")) return "windows";
  if (ua.includes("mac os") || ua.includes("macintosh")) return "macos";
  if (ua.includes("linux")) return "linux";
  if (ua.includes("android")) return "android";
  if (ua.includes("iphone") || ua.includes("ipad")) return "ios";
  return "unknown";
}

export function architectureNameFromUserAgent(userAgent: string): string {
  const ua = userAgent.toLowerCase();
  if (ua.includes("arm64") || ua.includes("aarch64")) return "arm64";
  if (ua.includes("x86_64") || ua.includes("win64") || ua.includes("x64")) return "x86_64";
  return "unknown";
}

interface NavigatorWithClientHints extends Navigator {
  userAgentData?: { platform?: string };
}

function platformText(nav: NavigatorWithClientHints | undefined): string {
  return nav?.userAgentData?.platform || nav?.platform || "";
}

export function createDomRuntime(win: Window = window): Runtime {
  const nav = win.navigator as NavigatorWithClientHints | undefined;
  const userAgent = nav?.userAgent ?? "";
  return {
    capabilities: { persistentLocalStorage: true },
    storage: {
      getItem: (key) => win.localStorage.getItem(key),
      removeItem: (key) => win.localStorage.removeItem(key),
      setItem: (key, value) => win.localStorage.setItem(key, value),
    },
    timers: {
      setTimeout: (handler, ms) => win.setTimeout(handler, ms),
      clearTimeout: (id) => win.clearTimeout(id),
      setInterval: (handler, ms) => win.setInterval(handler, ms),
      clearInterval: (id) => win.clearInterval(id),
    },
    localeName: nav?.language || "unknown",
    isApplePlatform: isApplePlatformText(platformText(nav)),
    platformName: platformNameFromUserAgent(userAgent),
    architectureName: architectureNameFromUserAgent(userAgent),
  };
}

export const runtime: Runtime = createDomRuntime();
