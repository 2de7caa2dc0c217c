import { Fragment, useId, type FormEvent, type ReactNode } from "react";
import { Archive, ArchiveRestore, Pencil, Plus } from "lucide-react";

export function cls(...names: Array<string | false | null | undefined>): string {
  return names.filter(Boolean).join(" ");
}

// The tags that apply; a false entry is one that does not.
// A space between the tags (their box is a flex row, which drops it) keeps
// their words apart in the text a screen reader reads.
export function Tags({ tags }: { tags: ReadonlyArray<string | false> }) {
  return tags.map((tag) =>
    tag ? (
      <Fragment key={tag}>
        {" "}
        <span className="space-management-tag">{tag}</span>
      </Fragment>
    ) : null,
  );
}

export interface ManagementRow {
  id: string;
  name: string;
  tags: ReadonlyArray<string | false>;
  archived: boolean;
  selected: boolean;
}

export interface ManagementListProps {
  label: string;
  newLabel: string;
  creating: boolean;
  onNew: () => void;
  groups: ReadonlyArray<{ id: string; name: string; rows: readonly ManagementRow[] }>;
  onSelect: (id: string) => void;
}

// The list side of a management tab: the New button, then named groups of rows.
export function ManagementList({ label, newLabel, creating, onNew, groups, onSelect }: ManagementListProps) {
  return (
    <nav className="space-management-list" aria-label={label}>
      <button type="button" className={cls("space-management-list-action", creating && "selected")} onClick={onNew}>
        <Plus size={15} aria-hidden="true" />
        {newLabel}
      </button>
      {groups.map((group) => (
        <section key={group.id} className="space-management-group" aria-label={group.name}>
          <h3>{group.name}</h3>
          {group.rows.map((row) => (
            <button
              key={row.id}
              type="button"
              className={cls("space-management-space-row", row.selected && "selected", row.archived && "archived")}
              // The tags shown beside the name are part of it, as they read.
              aria-label={[row.name, ...row.tags.filter(Boolean)].join(" ")}
              aria-current={row.selected ? "true" : undefined}
              onClick={() => onSelect(row.id)}
            >
              <span className="space-management-row-name" dir="auto">
                {row.name}
              </span>{" "}
              <span className="space-management-row-tags">
                <Tags tags={row.tags} />
              </span>
            </button>
          ))}
        </section>
      ))}
    </nav>
  );
}

export interface CreateFormProps {
  heading: string;
  saveLabel: string;
  saveDisabled: boolean;
  // Said beside a disabled Save, so it does not just refuse.
  saveDisabledReason?: string;
  cancelLabel?: string;
  onSubmit: (event: FormEvent<HTMLFormElement>) => void;
  onCancel: () => void;
  children: ReactNode;
}

// A new entry's form: its fields, then Save and Cancel.
export function CreateForm({
  heading,
  saveLabel,
  saveDisabled,
  saveDisabledReason,
  cancelLabel,
  onSubmit,
  onCancel,
  children,
}: CreateFormProps) {
  const reasonId = useId();
  const reason = saveDisabled && saveDisabledReason ? saveDisabledReason : null;
  return (
    <form className="space-management-create-form" onSubmit={onSubmit}>
      <h3 className="space-management-detail-heading">{heading}</h3>
      {children}
      {reason ? (
        <p className="space-management-help" id={reasonId}>
          {reason}
        </p>
      ) : null}
      <div className="space-management-actions">
        <button
          type="submit"
          className="primary-button"
          disabled={saveDisabled}
          aria-describedby={reason ? reasonId : undefined}
        >
          {saveLabel}
        </button>
        <button type="button" className="secondary-button" aria-label={cancelLabel} onClick={onCancel}>
          Cancel
        </button>
      </div>
    </form>
  );
}

export interface LifecycleActionsProps {
  name: string;
  archived: boolean;
  renameDisabled: boolean;
  archiveDisabled: boolean;
  restoreDisabled?: boolean;
  // Why the disabled actions are disabled, shown under them.
  lockedReason?: string | null;
  onRename: () => void;
  onArchive: () => void;
  onRestore: () => void;
}

// Rename, then Archive for an active entry or Restore for an archived one.
export function LifecycleActions(props: LifecycleActionsProps) {
  const { name, archived } = props;
  const reasonId = useId();
  const reason = props.lockedReason ?? null;
  const lifecycleDisabled = archived ? props.restoreDisabled : props.archiveDisabled;
  const describedBy = (disabled: boolean | undefined) => (disabled && reason ? reasonId : undefined);
  return (
    <>
      <div className="space-management-actions">
        <button
          type="button"
          className="secondary-button"
          aria-label={`Rename ${name}`}
          aria-describedby={describedBy(props.renameDisabled)}
          disabled={props.renameDisabled}
          onClick={props.onRename}
        >
          <Pencil size={15} aria-hidden="true" />
          Rename
        </button>
        <button
          key={archived ? "restore" : "archive"}
          type="button"
          className="secondary-button"
          aria-label={`${archived ? "Restore" : "Archive"} ${name}`}
          aria-describedby={describedBy(lifecycleDisabled)}
          disabled={lifecycleDisabled}
          onClick={archived ? props.onRestore : props.onArchive}
        >
          {archived ? <ArchiveRestore size={15} aria-hidden="true" /> : <Archive size={15} aria-hidden="true" />}
          {archived ? "Restore" : "Archive"}
        </button>
      </div>
      {reason && (props.renameDisabled || lifecycleDisabled) ? (
        <p className="space-management-help" id={reasonId}>
          {reason}
        </p>
      ) : null}
    </>
  );
}
