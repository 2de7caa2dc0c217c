import {
  useEffect,
  useMemo,
  useReducer,
  useRef,
  type FormEvent,
  type KeyboardEvent,
  type MouseEvent,
  type RefObject,
} from "react";
import { createPortal } from "react-dom";
import { Save, X } from "lucide-react";
import { useLatest } from "../lib/useLatest";
import { trapTab, useModalFocus } from "../lib/useModalFocus";
import { otherSpaceTypeId, spaceSlot } from "./spaceHelpers";
import {
  initialSpaceManagementDialogState,
  shortcutSpaceOptions,
  spaceManagementDialogReducer,
  spaceManagementView,
  type SpaceManagementDialogAction,
  type SpaceManagementDialogState,
  type SpaceManagementTab,
} from "./spaceManagement";
import type { SpaceManagementController } from "./useSpaceManagement";
import { cls, CreateForm, LifecycleActions, ManagementList, Tags } from "./ManagementParts";
import "../styles/management.css";

export interface SpaceManagementDialogProps {
  spaces: readonly Space[];
  spaceTypes: readonly SpaceType[];
  activeSpaceTypes: readonly SpaceType[];
  capturePreferences: CapturePreferences;
  selectedSpaceId: string | null;
  controller: SpaceManagementController;
  returnFocusRef?: RefObject<HTMLElement | null>;
}

const tabs: ReadonlyArray<{ id: SpaceManagementTab; label: string; heading: string }> = [
  { id: "spaces", label: "Spaces", heading: "Spaces" },
  { id: "types", label: "Types", heading: "Space Types" },
  { id: "shortcuts", label: "Shortcuts", heading: "Quick Capture shortcuts" },
];

// The value of the form's named field, else the held text.
function formText(event: FormEvent<HTMLFormElement>, held: string): string {
  const value = new FormData(event.currentTarget).get("spaceTypeName");
  return (typeof value === "string" ? value : held).trim();
}

function DetailHeading({ name, tags }: { name: string; tags: ReadonlyArray<string | false> }) {
  return (
    <div className="space-management-detail-heading">
      <h3 dir="auto">{name}</h3>
      <span className="space-management-badges">
        <Tags tags={tags} />
      </span>
    </div>
  );
}

// A refusal shown beside the form that caused it, in the dialog's own layer.
function DialogError({ text }: { text: string | null }) {
  return text ? (
    <p className="space-management-error" role="alert">
      {text}
    </p>
  ) : null;
}

interface RenameFormProps {
  label: string;
  fieldName?: string;
  currentName: string;
  value: string;
  onChange: (value: string) => void;
  onSubmit: (event: FormEvent<HTMLFormElement>) => void;
  onCancel: () => void;
  error: string | null;
}

function RenameForm({ label, fieldName, currentName, value, onChange, onSubmit, onCancel, error }: RenameFormProps) {
  return (
    <form className="space-management-rename-form" onSubmit={onSubmit}>
      <input
        aria-label={label}
        name={fieldName}
        autoFocus
        dir="auto"
        value={value}
        onChange={(event) => onChange(event.target.value)}
      />
      <button
        type="submit"
        className="secondary-button"
        aria-label={`Save name for ${currentName}`}
        disabled={value.trim() === ""}
      >
        <Save size={15} aria-hidden="true" />
      </button>
      <button type="button" className="secondary-button" aria-label={`Cancel rename ${currentName}`} onClick={onCancel}>
        <X size={15} aria-hidden="true" />
      </button>
      <DialogError text={error} />
    </form>
  );
}

export function SpaceManagementDialog(props: SpaceManagementDialogProps) {
  const { controller } = props;
  const [state, dispatch] = useReducer(spaceManagementDialogReducer, initialSpaceManagementDialogState);
  const dialogRef = useRef<HTMLElement>(null);
  useModalFocus(dialogRef, props.returnFocusRef);

  const view = useMemo(
    () =>
      spaceManagementView({
        spaces: props.spaces,
        spaceTypes: props.spaceTypes,
        activeSpaceTypes: props.activeSpaceTypes,
        capturePreferences: props.capturePreferences,
        selectedSpaceId: props.selectedSpaceId,
        managedSpaceId: state.managedSpaceId,
        managedSpaceTypeId: state.managedSpaceTypeId,
      }),
    [
      props.spaces,
      props.spaceTypes,
      props.activeSpaceTypes,
      props.capturePreferences,
      props.selectedSpaceId,
      state.managedSpaceId,
      state.managedSpaceTypeId,
    ],
  );

  // A row that disappears hands the detail to the default.
  const defaultSpaceId = view.defaultManagedSpace?.id ?? null;
  const shownSpaceId = view.managedSpace?.id ?? null;
  useEffect(() => {
    if (controller.spaceCreateOpen) return;
    const kept = props.spaces.some((space) => space.id === state.managedSpaceId);
    dispatch({ type: "syncManagedSpace", spaceId: kept ? state.managedSpaceId : shownSpaceId });
  }, [props.spaces, state.managedSpaceId, defaultSpaceId, shownSpaceId, controller.spaceCreateOpen]);
  useEffect(() => {
    const kept = view.orderedSpaceTypes.some((type) => type.id === state.managedSpaceTypeId);
    dispatch({
      type: "syncManagedSpaceType",
      spaceTypeId: kept ? state.managedSpaceTypeId : (view.managedSpaceType?.id ?? null),
    });
  }, [view.orderedSpaceTypes, state.managedSpaceTypeId, view.managedSpaceType]);

  // Refusals of a form show inside it; the others (archive, type change, slots) under the heading.
  const formOpen =
    (state.activeTab === "spaces" && (controller.spaceCreateOpen || state.renamingSpaceId !== null)) ||
    (state.activeTab === "types" && (state.creatingSpaceType || state.renamingSpaceTypeId !== null));
  const modeClass = controller.spaceManagementMode === "create" || controller.spaceCreateOpen ? "create" : "manage";
  const heading = tabs.find((tab) => tab.id === state.activeTab)?.heading ?? "Spaces";

  const handleKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      event.stopPropagation();
      controller.handleCloseSpaceManagement();
      return;
    }
    trapTab(event);
  };
  // A control that turns disabled under the focus (a cleared slot's button)
  // drops it to the body; Escape still closes the dialog then.
  const close = useLatest(controller.handleCloseSpaceManagement);
  useEffect(() => {
    const onKeyDown = (event: globalThis.KeyboardEvent) => {
      if (event.key !== "Escape" || event.target !== document.body) return;
      event.preventDefault();
      close.current();
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, [close]);
  const handleBackdropPress = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) controller.handleCloseSpaceManagement();
  };

  return createPortal(
    <div className="space-management-backdrop" onMouseDown={handleBackdropPress}>
      <section
        ref={dialogRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby="space-management-title"
        className={cls("space-management-dialog", modeClass)}
        tabIndex={-1}
        onKeyDown={handleKeyDown}
      >
        <header className="space-management-heading">
          <div className="space-management-title-block">
            <p className="panel-eyebrow">{heading}</p>
            <h2 id="space-management-title">Manage Spaces</h2>
          </div>
          <div className="space-management-tabs" role="group" aria-label="Space management section">
            {tabs.map((tab) => (
              <button
                key={tab.id}
                type="button"
                className={cls("secondary-button", state.activeTab === tab.id && "selected")}
                aria-pressed={state.activeTab === tab.id}
                onClick={() => dispatch({ type: "selectTab", tab: tab.id })}
              >
                {tab.label}
              </button>
            ))}
          </div>
          <button
            type="button"
            className="secondary-button space-management-close"
            aria-label="Close Space management"
            onClick={controller.handleCloseSpaceManagement}
          >
            <X size={16} aria-hidden="true" />
          </button>
        </header>
        {formOpen ? null : <DialogError text={controller.dialogError} />}
        {state.activeTab === "spaces" ? (
          <SpacesTab {...props} state={state} dispatch={dispatch} view={view} />
        ) : state.activeTab === "types" ? (
          <TypesTab {...props} state={state} dispatch={dispatch} view={view} />
        ) : (
          <ShortcutsTab {...props} view={view} />
        )}
      </section>
    </div>,
    document.body,
  );
}

interface TabProps extends SpaceManagementDialogProps {
  state: SpaceManagementDialogState;
  dispatch: (action: SpaceManagementDialogAction) => void;
  view: ReturnType<typeof spaceManagementView>;
}

function SpacesTab({ controller, activeSpaceTypes, state, dispatch, view }: TabProps) {
  const creating = controller.spaceCreateOpen;
  const managed = view.managedSpace;
  return (
    <div className="space-management-layout">
      <ManagementList
        label="Spaces list"
        newLabel="New Space"
        creating={creating}
        onNew={() => controller.handleOpenSpaceManagement("create")}
        groups={view.groupedSpaces.map((group) => ({
          id: group.spaceType.id,
          name: group.spaceType.name,
          rows: group.spaces.map((space) => {
            const slot = spaceSlot(view.pinnedSpaceIds, space.id);
            const archived = space.status !== "active";
            return {
              id: space.id,
              name: space.name,
              tags: [slot >= 0 && `Slot ${slot + 1}`, archived && "Archived"],
              archived,
              selected: !creating && managed?.id === space.id,
            };
          }),
        }))}
        onSelect={(spaceId) => dispatch({ type: "selectManagedSpace", spaceId })}
      />
      <div className="space-management-detail">
        {creating ? (
          <NewSpaceForm controller={controller} activeSpaceTypes={activeSpaceTypes} />
        ) : managed ? (
          <SpaceDetail
            space={managed}
            controller={controller}
            activeSpaceTypes={activeSpaceTypes}
            state={state}
            dispatch={dispatch}
            slot={spaceSlot(view.pinnedSpaceIds, managed.id)}
          />
        ) : (
          <p className="space-management-empty">No Spaces yet.</p>
        )}
      </div>
    </div>
  );
}

function NewSpaceForm({
  controller,
  activeSpaceTypes,
}: {
  controller: SpaceManagementController;
  activeSpaceTypes: readonly SpaceType[];
}) {
  return (
    <CreateForm
      heading="New Space"
      saveLabel="Save"
      saveDisabled={controller.newSpaceName.trim() === ""}
      saveDisabledReason="Type a name to save the Space."
      cancelLabel="Cancel Space creation"
      onSubmit={(event) => void controller.handleCreateSpace(event)}
      onCancel={controller.handleCancelCreateSpace}
    >
      <label className="space-management-field">
        <span>Name</span>
        <input
          aria-label="New Space"
          autoFocus
          placeholder="cyber-hf-toolkit"
          dir="auto"
          value={controller.newSpaceName}
          onChange={(event) => controller.setNewSpaceName(event.target.value)}
        />
      </label>
      <DialogError text={controller.dialogError} />
      <label className="space-management-field">
        <span>Space Type</span>
        <select
          aria-label="New Space Type"
          value={controller.newSpaceTypeId}
          onChange={(event) => controller.setNewSpaceTypeId(event.target.value)}
        >
          {activeSpaceTypes.map((type) => (
            <option key={type.id} value={type.id}>
              {type.name}
            </option>
          ))}
        </select>
      </label>
    </CreateForm>
  );
}

function SpaceDetail({
  space,
  slot,
  controller,
  activeSpaceTypes,
  state,
  dispatch,
}: {
  space: Space;
  slot: number;
  controller: SpaceManagementController;
  activeSpaceTypes: readonly SpaceType[];
  state: SpaceManagementDialogState;
  dispatch: (action: SpaceManagementDialogAction) => void;
}) {
  const archived = space.status !== "active";
  const locked = space.isSystem || archived;
  const renaming = state.renamingSpaceId === space.id;
  // A refused name stays in the open form, beside its error.
  const handleRename = async (event: FormEvent) => {
    event.preventDefault();
    const name = state.renameValue.trim();
    if (name === "") return;
    if (await controller.handleRenameSpace(space.id, name)) dispatch({ type: "cancelRenameSpace" });
  };
  return (
    <div className="space-management-space-detail">
      <DetailHeading name={space.name} tags={[slot >= 0 && `Slot ${slot + 1}`, archived && "Archived"]} />
      {renaming ? (
        <RenameForm
          label={`Space name for ${space.name}`}
          currentName={space.name}
          value={state.renameValue}
          onChange={(value) => dispatch({ type: "setRenameValue", value })}
          onSubmit={(event) => void handleRename(event)}
          onCancel={() => dispatch({ type: "cancelRenameSpace" })}
          error={controller.dialogError}
        />
      ) : null}
      <label className="space-management-field">
        <span>Space Type</span>
        <select
          aria-label={`Space Type for ${space.name}`}
          value={space.spaceTypeId}
          disabled={locked}
          onChange={(event) => void controller.handleUpdateSpaceType(space.id, event.target.value)}
        >
          {activeSpaceTypes.map((type) => (
            <option key={type.id} value={type.id}>
              {type.name}
            </option>
          ))}
        </select>
      </label>
      <LifecycleActions
        name={space.name}
        archived={archived}
        renameDisabled={locked}
        archiveDisabled={space.isSystem}
        lockedReason={
          space.isSystem
            ? `${space.name} is built in: captures without another Space go there, so it cannot be renamed or archived.`
            : archived
              ? `Restore ${space.name} to rename it or change its Space Type.`
              : null
        }
        onRename={() => dispatch({ type: "startRenameSpace", space })}
        onArchive={() => void controller.handleArchiveSpace(space.id)}
        onRestore={() => void controller.handleRestoreSpace(space.id)}
      />
    </div>
  );
}

function TypesTab({ controller, state, dispatch, view }: TabProps) {
  const managed = view.managedSpaceType;
  const otherName = view.orderedSpaceTypes.find((type) => type.id === otherSpaceTypeId)?.name ?? "Other";

  const handleCreate = async (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    const name = formText(event, state.newSpaceTypeName);
    if (name === "") return;
    const created = await controller.handleCreateSpaceType(name);
    if (created) dispatch({ type: "finishCreateSpaceType", spaceTypeId: created.id });
  };
  const handleRename = async (event: FormEvent<HTMLFormElement>, type: SpaceType) => {
    event.preventDefault();
    const name = formText(event, state.renameSpaceTypeValue);
    if (name === "") return;
    const renamed = await controller.handleRenameSpaceType(type.id, name);
    if (renamed) dispatch({ type: "finishRenameSpaceType", spaceTypeId: renamed.id });
  };

  return (
    <div className="space-management-layout space-type-management-layout">
      <ManagementList
        label="Space Types list"
        newLabel="New Space Type"
        creating={state.creatingSpaceType}
        onNew={() => dispatch({ type: "startCreateSpaceType" })}
        groups={[
          {
            id: "types",
            name: "Types",
            rows: view.orderedSpaceTypes.map((type) => {
              const archived = type.status !== "active";
              return {
                id: type.id,
                name: type.name,
                tags: [archived && "Archived"],
                archived,
                selected: !state.creatingSpaceType && managed?.id === type.id,
              };
            }),
          },
        ]}
        onSelect={(spaceTypeId) => dispatch({ type: "selectManagedSpaceType", spaceTypeId })}
      />
      <div className="space-management-detail">
        {state.creatingSpaceType ? (
          <CreateForm
            heading="New Space Type"
            saveLabel="Save Space Type"
            saveDisabled={state.newSpaceTypeName.trim() === ""}
            saveDisabledReason="Type a name to save the Space Type."
            onSubmit={(event) => void handleCreate(event)}
            onCancel={() => dispatch({ type: "cancelCreateSpaceType" })}
          >
            <label className="space-management-field">
              <span>Name</span>
              <input
                aria-label="New Space Type name"
                name="spaceTypeName"
                autoFocus
                dir="auto"
                placeholder="Research"
                value={state.newSpaceTypeName}
                onChange={(event) => dispatch({ type: "setNewSpaceTypeName", value: event.target.value })}
              />
            </label>
            <DialogError text={controller.dialogError} />
          </CreateForm>
        ) : managed ? (
          <div className="space-management-space-detail">
            <DetailHeading
              name={managed.name}
              tags={[managed.isSystem && "System", managed.status !== "active" && "Archived"]}
            />
            {state.renamingSpaceTypeId === managed.id ? (
              <RenameForm
                label={`Space Type name for ${managed.name}`}
                fieldName="spaceTypeName"
                currentName={managed.name}
                value={state.renameSpaceTypeValue}
                onChange={(value) => dispatch({ type: "setRenameSpaceTypeValue", value })}
                onSubmit={(event) => void handleRename(event, managed)}
                onCancel={() => dispatch({ type: "cancelRenameSpaceType" })}
                error={controller.dialogError}
              />
            ) : null}
            <div className="space-management-field">
              <span>Replacement on archive</span>
              <p className="space-management-help">Spaces in this type move to {otherName}.</p>
            </div>
            <LifecycleActions
              name={managed.name}
              archived={managed.status !== "active"}
              renameDisabled={managed.isSystem || managed.status !== "active"}
              archiveDisabled={managed.isSystem}
              restoreDisabled={managed.isSystem}
              lockedReason={
                managed.isSystem
                  ? `${managed.name} is a built-in Space Type: it cannot be renamed or archived.`
                  : managed.status !== "active"
                    ? `Restore ${managed.name} to rename it.`
                    : null
              }
              onRename={() => dispatch({ type: "startRenameSpaceType", name: managed.name, spaceTypeId: managed.id })}
              onArchive={() => void controller.handleArchiveSpaceType(managed.id, otherSpaceTypeId)}
              onRestore={() => void controller.handleRestoreSpaceType(managed.id)}
            />
          </div>
        ) : (
          <p className="space-management-empty">No Space Types yet.</p>
        )}
      </div>
    </div>
  );
}

function ShortcutsTab({ controller, view }: { controller: SpaceManagementController; view: TabProps["view"] }) {
  const options = shortcutSpaceOptions(view.activeSpaces);
  const activeIds = new Set(view.activeSpaces.map((space) => space.id));
  return (
    <section className="space-shortcut-panel" aria-label="Quick Capture shortcut slots">
      <h3>Quick Capture shortcuts</h3>
      <p className="space-management-help">Assign the fixed 1-9 in-window shortcuts to your most-used Spaces.</p>
      <ol className="space-shortcut-slots">
        {view.pinnedSpaceIds.map((spaceId, index) => {
          const number = index + 1;
          return (
            <li key={number} className="space-shortcut-slot-row">
              <span className="space-shortcut-slot-label">
                Slot {number}
                <small>Ctrl/Cmd+{number}</small>
              </span>
              <select
                aria-label={`Slot ${number} Space`}
                value={spaceId ?? ""}
                onChange={(event) => void controller.handleSetSpaceShortcutSlot(index, event.target.value || null)}
              >
                <option value="">Empty</option>
                {spaceId !== null && !activeIds.has(spaceId) ? (
                  <option value={spaceId}>Unavailable Space</option>
                ) : null}
                {options.map((space) => (
                  <option key={space.id} value={space.id}>
                    {space.name}
                  </option>
                ))}
              </select>
              <button
                type="button"
                className="secondary-button"
                aria-label={`Clear Slot ${number}`}
                disabled={spaceId === null}
                onClick={(event) => {
                  // The button turns disabled; the focus stays on this row.
                  event.currentTarget.parentElement?.querySelector("select")?.focus();
                  void controller.handleSetSpaceShortcutSlot(index, null);
                }}
              >
                <X size={15} aria-hidden="true" />
              </button>
            </li>
          );
        })}
      </ol>
    </section>
  );
}
