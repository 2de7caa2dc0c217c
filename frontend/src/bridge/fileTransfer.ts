import { hostReadClipboardFiles } from "../host";

export const fileTransferTypes = [
  "Files",
  "text/uri-list",
  "x-special/gnome-copied-files",
  "x-special/nautilus-clipboard",
  "application/vnd.portal.files",
  "application/vnd.portal.filetransfer",
] as const;

export function hasFileTransferType(data: DataTransfer | null | undefined): boolean {
  if (!data) return false;
  const types = Array.from(data.types ?? []);
  return fileTransferTypes.some((type) => types.includes(type));
}

export function readClipboardPathText(data: DataTransfer | null | undefined): string {
  if (!data) return "";
  for (const type of ["text/uri-list", "text/plain"]) {
    try {
      const text = data.getData(type);
      if (text) return text;
    } catch {
      // an unreadable type counts as empty
    }
  }
  return "";
}

export function parsePastedPaths(text: string): string[] {
  const paths: string[] = [];
  for (const rawLine of text.split("\n")) {
    const line = rawLine.replace(/\r$/, "").trim();
    if (line === "" || line.startsWith("#")) continue;
    if (line.startsWith("file://")) {
      try {
        paths.push(decodeURIComponent(new URL(line).pathname));
      } catch {
        // not a parsable address: skipped
      }
    } else if (line.startsWith("/")) {
      paths.push(line);
    }
  }
  return paths;
}

// WebKitGTK announces files copied in a file manager under these types but
// hands the page none of their data, and a clipboard holding only GNOME's
// form arrives with no types at all; the host then reads the list from the
// system clipboard itself.
const copiedFileTypes = ["text/uri-list", "x-special/gnome-copied-files", "x-special/nautilus-clipboard"];

export function announcesCopiedFiles(data: DataTransfer | null | undefined): boolean {
  if (!data) return false;
  const types = Array.from(data.types ?? []);
  return types.length === 0 || copiedFileTypes.some((type) => types.includes(type));
}

// Paths of the files on the system clipboard; none outside the desktop host or when it holds none.
export async function readHostClipboardPaths(): Promise<string[]> {
  try {
    const paths = await hostReadClipboardFiles();
    return Array.isArray(paths) ? paths.filter((path): path is string => typeof path === "string" && path !== "") : [];
  } catch {
    return [];
  }
}

// Puts a paste's text in at the caret of the focused field, as the page's own
// paste would have, for a paste that announced files the host could not find.
export function insertPastedText(text: string): void {
  if (text !== "" && typeof document !== "undefined") document.execCommand("insertText", false, text);
}

// A clipboard that offers only a bare text/plain reaches the page read as
// Latin-1, so UTF-8 text arrives as one character per byte ("会议" as
// "ä¼\u009aè®®"). Text that is all such characters and whose bytes are
// well-formed UTF-8 with a character beyond ASCII is given as that UTF-8;
// anything else, null (the text stands as it came).
const fatalUtf8 = new TextDecoder("utf-8", { fatal: true });
export function utf8ReadAsLatin1(text: string): string | null {
  const bytes = new Uint8Array(text.length);
  let beyondAscii = false;
  for (let at = 0; at < text.length; at += 1) {
    const unit = text.charCodeAt(at);
    if (unit > 0xff) return null;
    beyondAscii ||= unit > 0x7f;
    bytes[at] = unit;
  }
  if (!beyondAscii) return null;
  try {
    return fatalUtf8.decode(bytes);
  } catch {
    return null;
  }
}

export function pastedPlainText(data: DataTransfer): string {
  try {
    return data.getData("text/plain");
  } catch {
    return "";
  }
}
