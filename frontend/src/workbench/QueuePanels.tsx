import type { DragEndEvent } from "@dnd-kit/core";
import type { ReactNode, RefObject } from "react";
import type { Api } from "../bridge/api";
import type { ItemView } from "../bridge/commands";
import { ConsumePanel } from "./ConsumePanel";
import { ItemListPanel } from "./ItemListPanel";
import type { CurrentItemEditing } from "./useCurrentItemEditing";
import type { ItemSearch } from "./useItemSearch";
import type { useItemCommands } from "./useItemCommands";
import type { ViewsData } from "./useViewsData";

export interface QueuePanelsProps {
  view: ItemView;
  // Insights or Settings is shown in their place: the panels stay mounted,
  // so coming back shows them as they were instead of building them again.
  concealed: boolean;
  views: ViewsData;
  search: ItemSearch;
  editing: CurrentItemEditing;
  commands: ReturnType<typeof useItemCommands>;
  assetUrlProvider: Pick<Api, "itemAssetUrl" | "itemAssetThumbnailUrl">;
  showSpace: boolean;
  sortable: boolean;
  filterControls: ReactNode;
  itemSpacePickerOpen: boolean;
  itemSpacePicker: ReactNode;
  itemSpaceButtonRef: RefObject<HTMLButtonElement | null>;
  onToggleItemSpacePicker: () => void;
  onStartEdit: () => void;
  onSelectItem: (item: ConsumableItem) => void;
  onOpenSearchResult: (item: ConsumableItem) => void;
  onDragEnd: (event: DragEndEvent) => void;
}

// A queue destination: the list with its search beside the current item.
export function QueuePanels(props: QueuePanelsProps) {
  const { views, search, editing } = props;
  return (
    <>
      <ItemListPanel
        view={props.view}
        concealed={props.concealed}
        items={views.items}
        hasMore={views.hasMore}
        onLoadMore={views.loadMore}
        onLoadEnd={views.loadEnd}
        onLoadBefore={views.loadBefore}
        gapAt={views.gapAt}
        total={views.counts[props.view]}
        currentItemId={editing.currentItem?.id ?? null}
        loading={views.loading}
        showSpace={props.showSpace}
        sortable={props.sortable}
        searchInput={search.searchInput}
        searchActive={search.searchActive}
        searchPending={search.searchPending}
        searchLoading={search.searchLoading}
        searchResults={search.searchResults}
        searchCut={search.searchCut}
        filterControls={props.filterControls}
        onSearchInputChange={search.setSearchInput}
        onClearSearch={search.clearSearch}
        onSelectItem={props.onSelectItem}
        onOpenSearchResult={props.onOpenSearchResult}
        onDragEnd={props.onDragEnd}
      />
      <ConsumePanel
        view={props.view}
        concealed={props.concealed}
        searchActive={search.searchActive}
        editing={editing}
        commands={props.commands}
        assetUrlProvider={props.assetUrlProvider}
        itemSpacePickerOpen={props.itemSpacePickerOpen}
        itemSpacePicker={props.itemSpacePicker}
        itemSpaceButtonRef={props.itemSpaceButtonRef}
        onToggleItemSpacePicker={props.onToggleItemSpacePicker}
        onStartEdit={props.onStartEdit}
      />
    </>
  );
}
