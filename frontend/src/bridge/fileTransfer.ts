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
