import type { ReactNode } from "react";
import { groupDigits } from "../lib/numbers";
import { Activity, Inbox, MessageCircleQuestion, Plus, Star, Trash2 } from "lucide-react";
import type { ItemView } from "../bridge/commands";
import type { Destination, QueueCounts } from "./workbenchState";

export const queueRailEntries: ReadonlyArray<{ id: ItemView; label: string; icon: ReactNode }> = [
  { id: "inbox", label: "Inbox", icon: <Inbox size={17} aria-hidden="true" /> },
  { id: "questions", label: "Questions", icon: <MessageCircleQuestion size={17} aria-hidden="true" /> },
  { id: "starred", label: "Starred", icon: <Star size={17} aria-hidden="true" /> },
  { id: "trash", label: "Trash", icon: <Trash2 size={17} aria-hidden="true" /> },
];

export interface QueueRailProps {
  activeDestination: Destination;
  counts: QueueCounts;
  insightsNavCount: number;
  railAlert?: ReactNode;
  onSelectQueue: (queueId: ItemView) => void;
  onSelectInsights: () => void;
  onShowQuickCapture: () => void;
}

function RailButton(props: { label: string; count: number; icon: ReactNode; selected: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      className={props.selected ? "queue-button selected" : "queue-button"}
      aria-label={`${props.label} ${groupDigits(props.count)}`}
      onClick={props.onClick}
    >
      {props.icon}
      <span className="queue-button-label">{props.label}</span>{" "}
      {/* A count changes with most actions; its slot keeps its size (see the style sheet). */}
      <span className="queue-count-slot">
        <span className="queue-count">{groupDigits(props.count)}</span>
      </span>
    </button>
  );
}

export function QueueRail(props: QueueRailProps) {
  return (
    <aside className="queue-rail" aria-label="Queues">
      <nav className="queue-nav">
        {queueRailEntries.map((entry) => (
          <RailButton
            key={entry.id}
            label={entry.label}
            count={props.counts[entry.id]}
            icon={entry.icon}
            selected={props.activeDestination === entry.id}
            onClick={() => props.onSelectQueue(entry.id)}
          />
        ))}
        <RailButton
          label="Insights"
          count={props.insightsNavCount}
          icon={<Activity size={17} aria-hidden="true" />}
          selected={props.activeDestination === "insights"}
          onClick={props.onSelectInsights}
        />
      </nav>
      <button type="button" className="primary-button capture-launch-button" onClick={props.onShowQuickCapture}>
        <Plus size={16} aria-hidden="true" />
        <span className="capture-launch-label">Quick capture</span>
      </button>
      {props.railAlert}
    </aside>
  );
}
