import { describe, expect, it } from "vitest";
import { architectureNameFromUserAgent, isApplePlatformText, platformNameFromUserAgent } from "./runtime";

describe("runtime platform names", () => {
  it.each([
    ["Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", "linux", "x86_64"],
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36", "linux", "unknown"],
    ["Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "macos", "unknown"],
    ["Mozilla/5.0 (iPad; CPU OS 17_0)", "ios", "unknown"],
    ["Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)", "macos", "unknown"],
    ["Mozilla/5.0 (Windows NT 10.0; Win64; x64)", "windows", "x86_64"],
    ["Mozilla/5.0 (X11; Linux aarch64)", "linux", "arm64"],
    ["Mozilla/5.0 (Windows NT 10.0; ARM64; x64)", "windows", "arm64"],
    ["SomethingElse/1.0", "unknown", "unknown"],
  ])("%s → %s, %s", (userAgent, platform, architecture) => {
    expect(platformNameFromUserAgent(userAgent)).toBe(platform);
    expect(architectureNameFromUserAgent(userAgent)).toBe(architecture);
  });

  it.each([
    ["MacIntel", true],
    ["macOS", true],
    ["iPhone", true],
    ["iPod touch", true],
    ["Linux x86_64", false],
    ["Win32", false],
    ["", false],
  ])("platform %j is Apple: %s", (platform, apple) => {
    expect(isApplePlatformText(platform)).toBe(apple);
  });
});
