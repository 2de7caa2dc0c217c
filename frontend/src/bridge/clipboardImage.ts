import { hostReadClipboardImage } from "../host";
import { describeError } from "./errors";

export interface RgbaImage {
  width: number;
  height: number;
  rgba: Uint8ClampedArray;
}

const emptyClipboardMarkers = [
  "no image",
  "image not found",
  "not an image",
  "clipboard is empty",
  "clipboard empty",
  "content not available",
];

export function isEmptyClipboardError(error: unknown): boolean {
  const text = describeError(error).toLowerCase();
  return emptyClipboardMarkers.some((marker) => text.includes(marker));
}

function decodeBase64(text: string): Uint8ClampedArray {
  const binary = atob(text);
  const bytes = new Uint8ClampedArray(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// Null when the clipboard holds no usable image.
export async function readClipboardImageRgba(): Promise<RgbaImage | null> {
  let image;
  try {
    image = await hostReadClipboardImage();
  } catch (error) {
    if (isEmptyClipboardError(error)) return null;
    throw error;
  }
  const { width, height } = image;
  if (!(width > 0) || !(height > 0) || !image.rgbaBase64) return null;
  const rgba = decodeBase64(image.rgbaBase64);
  if (rgba.length === 0) return null;
  return { width, height, rgba };
}

export function encodeRgbaAsPngBase64(pixels: Uint8ClampedArray, width: number, height: number): string {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  if (!context) throw new Error("Canvas image encoding is unavailable");
  const imageData = context.createImageData(width, height);
  imageData.data.set(pixels);
  context.putImageData(imageData, 0, 0);
  const url = canvas.toDataURL("image/png");
  const comma = url.indexOf(",");
  return comma < 0 ? "" : url.slice(comma + 1);
}
