// What the page says when a search's answer is not the best of every match:
// the reason the answer gave, never another. Null when nothing needs saying.
export function searchCutNote(cut: SearchItemsAnswer["cut"], shown: number): string | null {
  switch (cut) {
    case "unranked":
      return shown === 0
        ? null
        : "Too many matches to rank: showing the most recently updated. Add words to narrow the search.";
    case "stopped":
      return shown === 0
        ? "The search took too long and was stopped before it found a match. Add words to narrow the search."
        : `The search took too long and was stopped: showing the ${shown} ${shown === 1 ? "match" : "matches"} found so far. Add words to narrow the search.`;
    default:
      return null;
  }
}
