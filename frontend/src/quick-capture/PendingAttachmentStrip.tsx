import { Trash2 } from "lucide-react";
import { FileChip } from "../workbench/attachmentViews";
import type { PendingAttachment } from "./pendingAttachments";

export interface PreviewState {
  alt: string;
  caption: string;
  src: string;
}

export interface PendingAttachmentStripProps {
  assets: readonly PendingAttachment[];
  onPreview: (preview: PreviewState) => void;
  onRemove: (id: string) => void;
}

// The attachments waiting for the capture: image tiles that open full size, file chips.
export function PendingAttachmentStrip({ assets, onPreview, onRemove }: PendingAttachmentStripProps) {
  return (
    <div className="quick-capture-thumbnails" aria-label="Attached files">
      {assets.map((entry, index) => {
        const n = index + 1;
        const remove = () => onRemove(entry.id);
        if (entry.kind === "image" && entry.previewUrl) {
          const src = entry.previewUrl;
          return (
            <div key={entry.id} className="quick-capture-thumbnail">
              <button
                type="button"
                className="quick-capture-thumbnail-preview"
                aria-label={`Open image ${n}`}
                onClick={() =>
                  onPreview({
                    alt: `Capture ${n} full size`,
                    caption: `${entry.draft.width}x${entry.draft.height} ${entry.draft.mimeType}`,
                    src,
                  })
                }
              >
                <img src={src} alt={`Capture ${n}`} />
              </button>
              <button
                type="button"
                className="thumbnail-remove-button"
                aria-label={`Remove image ${n}`}
                onClick={remove}
              >
                <Trash2 size={12} aria-hidden="true" />
              </button>
            </div>
          );
        }
        return (
          <FileChip
            key={entry.id}
            filename={entry.filename}
            sizeBytes={entry.sizeBytes}
            label="file"
            index={index}
            onRemove={remove}
          />
        );
      })}
    </div>
  );
}
