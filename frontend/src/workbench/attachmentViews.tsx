import { useEffect, type MouseEvent } from "react";
import { createPortal } from "react-dom";
import { FileText, Trash2, X } from "lucide-react";
import { formatFileSize } from "./format";

export interface FileChipProps {
  filename: string;
  sizeBytes: number;
  label: string;
  index: number;
  onOpen?: () => void;
  onRemove?: () => void;
}

export function FileChip({ filename, sizeBytes, label, index, onOpen, onRemove }: FileChipProps) {
  const body = (
    <>
      <FileText size={18} aria-hidden="true" />
      <span className="file-chip-text">
        <span className="file-chip-name" title={filename}>
          {filename}
        </span>
        <span className="file-chip-size">{formatFileSize(sizeBytes)}</span>
      </span>
    </>
  );
  return (
    <figure className={onRemove ? "file-chip removable" : "file-chip"}>
      {onOpen ? (
        <button type="button" className="file-chip-open" aria-label={`Open ${label} ${index + 1}`} onClick={onOpen}>
          {body}
        </button>
      ) : (
        <div className="file-chip-open">{body}</div>
      )}
      {onRemove ? (
        <button
          type="button"
          className="file-chip-remove"
          aria-label={`Remove ${label} ${index + 1}`}
          onClick={onRemove}
        >
          <Trash2 size={12} aria-hidden="true" />
        </button>
      ) : null}
    </figure>
  );
}

export interface ImagePreviewProps {
  alt: string;
  caption: string;
  src: string;
  onClose: () => void;
}

export function ImagePreview({ alt, caption, src, onClose }: ImagePreviewProps) {
  useEffect(() => {
    // Capture phase, so an open editor or picker behind it never sees the key.
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== "Escape") return;
      event.preventDefault();
      event.stopPropagation();
      onClose();
    };
    window.addEventListener("keydown", onKey, true);
    return () => window.removeEventListener("keydown", onKey, true);
  }, [onClose]);

  const onBackdropPress = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onClose();
  };

  return createPortal(
    <div className="image-preview-backdrop" onMouseDown={onBackdropPress}>
      <div className="image-preview" role="dialog" aria-modal="true" aria-label="Image preview">
        <button type="button" className="image-preview-close" aria-label="Close image preview" onClick={onClose}>
          <X size={16} aria-hidden="true" />
        </button>
        <img src={src} alt={alt} />
        <p className="image-preview-caption">{caption}</p>
      </div>
    </div>,
    document.body,
  );
}
