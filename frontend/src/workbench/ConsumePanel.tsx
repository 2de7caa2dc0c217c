import { useEffect, useState, type ReactNode, type RefObject } from "react";
import {
  ChevronDown,
  Image,
  ListChecks,
  Paperclip,
  Pencil,
  RotateCcw,
  Save,
  Search,
  Star,
  Trash2,
  X,
} from "lucide-react";
import type { Api } from "../bridge/api";
import type { ItemView } from "../bridge/commands";
import { FileChip, ImagePreview } from "./attachmentViews";
import type { ItemCommands } from "./useItemCommands";
import { editSaveState, type CurrentItemEditing } from "./useCurrentItemEditing";

interface AssetAddresses {
  thumbnailUrl: string | null;
  originalUrl: string | null;
}

async function resolveAddresses(
  provider: Pick<Api, "itemAssetUrl" | "itemAssetThumbnailUrl">,
  assets: readonly ItemAsset[],
): Promise<AssetAddresses[]> {
  return Promise.all(
    assets.map(async (asset) => {
      if (asset.kind !== "image") return { thumbnailUrl: null, originalUrl: null };
      const [thumb, full] = await Promise.all([
        provider.itemAssetThumbnailUrl(asset).catch(() => null),
        provider.itemAssetUrl(asset).catch(() => null),
      ]);
      return { thumbnailUrl: thumb ?? full, originalUrl: full };
    }),
  );
}

interface PreviewState {
  src: string;
  alt: string;
  caption: string;
}

export interface CurrentItemAssetsProps {
  assets: readonly ItemAsset[];
  assetUrlProvider: Pick<Api, "itemAssetUrl" | "itemAssetThumbnailUrl">;
  allowRemove: boolean;
  onOpen: (asset: ItemAsset) => void;
  onDetach: (asset: ItemAsset) => void;
}

export function CurrentItemAssets({ assets, assetUrlProvider, allowRemove, onOpen, onDetach }: CurrentItemAssetsProps) {
  const [addresses, setAddresses] = useState<AssetAddresses[]>([]);
  const [preview, setPreview] = useState<PreviewState | null>(null);

  useEffect(() => {
    if (assets.length === 0) {
      setAddresses([]);
      return undefined;
    }
    let current = true;
    setAddresses([]);
    void resolveAddresses(assetUrlProvider, assets).then((resolved) => {
      if (current) setAddresses(resolved);
    });
    return () => {
      current = false;
    };
  }, [assets, assetUrlProvider]);

  if (assets.length === 0) return null;
  return (
    <div className="current-item-assets" aria-label="Current item attachments">
      {assets.map((asset, index) => {
        const n = index + 1;
        if (asset.kind !== "image") {
          return (
            <FileChip
              key={asset.id}
              filename={asset.filename}
              sizeBytes={asset.sizeBytes}
              label="attachment"
              index={index}
              onOpen={() => onOpen(asset)}
              onRemove={allowRemove ? () => onDetach(asset) : undefined}
            />
          );
        }
        const address = addresses[index];
        return (
          <figure key={asset.id} className="current-item-asset">
            {address?.thumbnailUrl ? (
              <button
                type="button"
                className="current-item-asset-preview"
                aria-label={`Open attachment ${n}`}
                onClick={() => {
                  if (address.originalUrl)
                    setPreview({
                      src: address.originalUrl,
                      alt: `Attachment ${n} full size`,
                      caption: `${asset.width}x${asset.height} ${asset.mimeType}`,
                    });
                }}
              >
                <img src={address.thumbnailUrl} alt={`Attachment ${n}`} />
              </button>
            ) : (
              <div className="current-item-asset-placeholder">
                <Image size={28} aria-hidden="true" />
              </div>
            )}
            <figcaption>{`${asset.width}x${asset.height}`}</figcaption>
            {allowRemove ? (
              <button
                type="button"
                className="current-item-asset-remove"
                aria-label={`Remove attachment ${n}`}
                onClick={() => onDetach(asset)}
              >
                <Trash2 size={13} aria-hidden="true" />
              </button>
            ) : null}
          </figure>
        );
      })}
      {preview ? <ImagePreview {...preview} src={preview.src} onClose={() => setPreview(null)} /> : null}
    </div>
  );
}

export interface ConsumePanelProps {
  view: ItemView;
  // Kept mounted, not shown, behind Insights or Settings.
  concealed?: boolean;
  searchActive: boolean;
  editing: CurrentItemEditing;
  commands: ItemCommands;
  assetUrlProvider: Pick<Api, "itemAssetUrl" | "itemAssetThumbnailUrl">;
  itemSpacePickerOpen: boolean;
  itemSpacePicker?: ReactNode;
  itemSpaceButtonRef: RefObject<HTMLButtonElement | null>;
  onToggleItemSpacePicker: () => void;
  onStartEdit: () => void;
}

function PanelHeading({ eyebrow, title }: { eyebrow: string; title: string }) {
  return (
    <div className="panel-heading">
      <div className="panel-heading-main">
        <p className="panel-eyebrow">{eyebrow}</p>
        <h2>{title}</h2>
      </div>
    </div>
  );
}

// The body editor opens focused with the caret after the text, as editors do.
// A ref of fixed identity runs once, when the editor appears.
function focusAtEnd(node: HTMLTextAreaElement | null) {
  if (!node) return;
  node.focus();
  const end = node.value.length;
  node.setSelectionRange(end, end);
  node.scrollTop = node.scrollHeight;
}

// The body editor holds the text being typed, so a key renders the editor
// alone; the workbench's editing state is told of each key without a render.
function BodyEditor({
  item,
  editing,
  commands,
}: {
  item: ConsumableItem;
  editing: CurrentItemEditing;
  commands: ItemCommands;
}) {
  const [text, setText] = useState(editing.editBody);
  const { limit, disabled } = editSaveState(item, text, editing.editSaving);
  return (
    <form
      className="current-item-editor"
      aria-label="Current item body editor"
      onSubmit={(event) => void commands.handleCurrentItemBodySubmit(event)}
    >
      <textarea
        aria-label="Current item body"
        rows={7}
        ref={focusAtEnd}
        value={text}
        aria-describedby={limit ? "current-item-body-limit" : undefined}
        onChange={(event) => {
          setText(event.target.value);
          editing.setEditBody(event.target.value);
        }}
        onKeyDown={commands.handleCurrentItemBodyKeyDown}
      />
      {limit ? (
        <p className="current-item-editor-limit" id="current-item-body-limit" role="alert">
          {limit}
        </p>
      ) : null}
      <div className="current-item-editor-actions">
        <button type="submit" className="primary-button" disabled={disabled}>
          <Save size={15} aria-hidden="true" />
          Save
        </button>
        <button
          type="button"
          className="secondary-button"
          disabled={editing.editSaving}
          onClick={editing.cancelCurrentItemEdit}
        >
          <X size={15} aria-hidden="true" />
          Cancel
        </button>
      </div>
    </form>
  );
}

// The facade already logged a failure that shows no status.
const quietly = (run: Promise<unknown>) => void run.catch(() => undefined);

export function ConsumePanel(props: ConsumePanelProps) {
  const { view, editing, commands } = props;
  const item = editing.currentItem;
  const inTrash = view === "trash";
  const shell = {
    className: props.concealed ? "consume-panel concealed" : "consume-panel",
    "aria-label": "Consume panel",
    inert: props.concealed,
  };

  if (props.searchActive) {
    return (
      <section {...shell}>
        <PanelHeading eyebrow="Search mode" title="Search results" />
        <div className="empty-consume search-consume-placeholder">
          <Search size={26} aria-hidden="true" />
          <h3>No result selected</h3>
          <p>Select a result to open it.</p>
        </div>
      </section>
    );
  }
  if (!item) {
    return (
      <section {...shell}>
        <div className="empty-consume">
          <ListChecks size={26} aria-hidden="true" />
          <h3>{inTrash ? "Nothing to restore" : "Queue cleared"}</h3>
          <p>{inTrash ? "Deleted items will appear here." : "Capture another thought when it shows up."}</p>
        </div>
      </section>
    );
  }

  const starred = item.starredAt !== null;
  return (
    <section {...shell}>
      <PanelHeading eyebrow={inTrash ? "Deleted item" : "Current item"} title={inTrash ? "Trash" : "Consume"} />
      {/* Its content fills the card out of the flow, so a new body or item lays
          out and paints the card alone (see .window-title-block). */}
      <article className="current-item" aria-label="Current item card">
        <div className="current-item-content">
          {editing.editingCurrentItem ? (
            <BodyEditor item={item} editing={editing} commands={commands} />
          ) : (
            <p className="current-item-body">{item.body}</p>
          )}
          <CurrentItemAssets
            assets={item.assets}
            assetUrlProvider={props.assetUrlProvider}
            allowRemove={!inTrash}
            onOpen={(asset) => void commands.handleOpenItemAsset(asset)}
            onDetach={(asset) => void commands.handleDetachItemAsset(asset)}
          />
          {!inTrash ? (
            <div
              className={props.itemSpacePickerOpen ? "current-item-meta open" : "current-item-meta"}
              aria-label="Current item metadata"
            >
              <button
                ref={props.itemSpaceButtonRef}
                type="button"
                className="space-chip metadata"
                aria-label={`Current item Space: ${item.spaceName}`}
                // No tooltip while the picker is open: it would cover the picker's search.
                title={props.itemSpacePickerOpen ? undefined : "Change item Space"}
                aria-expanded={props.itemSpacePickerOpen}
                onClick={props.onToggleItemSpacePicker}
              >
                <span className="space-chip-name">{item.spaceName}</span>
                <ChevronDown size={13} aria-hidden="true" />
              </button>
              <button
                type="button"
                className="current-item-attach-button"
                aria-label="Attach file"
                title="Attach file"
                onClick={() => void commands.handleAttachFileToCurrentItem()}
              >
                <Paperclip size={14} aria-hidden="true" />
              </button>
            </div>
          ) : null}
        </div>
      </article>
      {!inTrash && props.itemSpacePickerOpen ? props.itemSpacePicker : null}
      <div className="action-row" aria-label="Current item actions">
        {inTrash ? (
          <button type="button" className="primary-button" onClick={() => quietly(commands.handleRestore(item))}>
            <RotateCcw size={15} aria-hidden="true" />
            Restore
          </button>
        ) : (
          <>
            <span className="star-action-slot">
              <button
                type="button"
                className={
                  starred ? "secondary-button starred-action-button active" : "secondary-button starred-action-button"
                }
                disabled={editing.editSaving}
                onClick={() => void commands.handleSetCurrentItemStarred(!starred)}
              >
                <Star size={15} fill={starred ? "currentColor" : "none"} aria-hidden="true" />
                {starred ? "Unstar" : "Star"}
              </button>
            </span>
            {/* Hidden, not removed, while editing: the row keeps its layout, so
                opening and closing the editor lays out the card alone. */}
            <button
              type="button"
              className="secondary-button"
              onClick={props.onStartEdit}
              // Hidden, it takes neither pointer nor focus; `disabled` would
              // cost a frame of its own each time it flips.
              aria-hidden={editing.editingCurrentItem || undefined}
              style={editing.editingCurrentItem ? { visibility: "hidden" } : undefined}
            >
              <Pencil size={15} aria-hidden="true" />
              Edit
            </button>
            <button
              type="button"
              className="danger-button"
              disabled={editing.editSaving}
              onClick={() => quietly(commands.handleDeleteAndNext())}
            >
              <Trash2 size={15} aria-hidden="true" />
              Delete and next
            </button>
          </>
        )}
      </div>
    </section>
  );
}
