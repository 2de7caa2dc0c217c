// Building a locale formatter costs far more than using one, and every row
// shows a time, so each locale's formatter is made once.
const itemTimeFormats = new Map<string, Intl.DateTimeFormat>();

// Both read an RFC 3339 instant and show it in the page's locale and zone.
export function formatItemTime(timestamp: string, locale?: string): string {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return "";
  const key = locale ?? "";
  let format = itemTimeFormats.get(key);
  if (!format) {
    format = new Intl.DateTimeFormat(locale, { hour: "2-digit", minute: "2-digit" });
    itemTimeFormats.set(key, format);
  }
  return format.format(date);
}

export function formatShortDate(timestamp: string, locale?: string): string {
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return "";
  return date.toLocaleDateString(locale, { month: "short", day: "numeric" });
}

const sizeUnits = ["B", "KB", "MB", "GB"];

export function formatFileSize(bytes: number): string {
  if (!Number.isFinite(bytes) || bytes <= 0) return "0 B";
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < sizeUnits.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const text = unit === 0 ? String(Math.round(value)) : value.toFixed(1).replace(/\.0$/, "");
  return `${text} ${sizeUnits[unit]}`;
}

export function readFileAsBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => {
      const text = typeof reader.result === "string" ? reader.result : "";
      const comma = text.indexOf(",");
      resolve(comma < 0 ? "" : text.slice(comma + 1));
    };
    reader.onerror = () => reject(reader.error ?? new Error("Blob read failed"));
    reader.readAsDataURL(file);
  });
}

// The native side refuses a larger attachment with this text; the page does so before sending it.
export {
  ATTACHMENT_SIZE_LIMIT as attachmentSizeLimit,
  ATTACHMENT_SIZE_LIMIT_TEXT as attachmentSizeLimitText,
} from "../bridge/limits.generated";

// The last path component, for either separator.
export function pathDisplayName(path: string): string {
  const cut = Math.max(path.lastIndexOf("/"), path.lastIndexOf("\\"));
  return cut < 0 ? path : path.slice(cut + 1);
}
