// Keys typed into the quick-capture window before its text box is ready.
//
// The window can be shown while its surface (a lazily loaded chunk) is still
// loading or has not yet focused the text box: on a busy machine that takes
// seconds after the page has loaded, and keys typed meanwhile would go to the
// page body. The page's entry script starts this buffer, which holds them
// until the surface takes them and puts them in its text box.

import { hostKeysReady } from "../host";

// The desktop host holds the keys typed into the window from when it is shown
// until the page says it takes them (its view may not pass them on before):
// the text box says so once it has the focus and the window has too.
export function takeKeysWhenFocused(): void {
  if (document.hasFocus()) void hostKeysReady().catch(() => undefined);
}

// A key that types a character (not a shortcut, not a dead or named key).
export function typesCharacter(event: KeyboardEvent): boolean {
  return event.key.length === 1 && !event.ctrlKey && !event.metaKey && !event.altKey && !event.isComposing;
}

type EarlyKey = { text: string } | "backspace" | "submit";

export interface EarlyKeys {
  // `value` with the held keys applied, and whether Enter was pressed; stops
  // holding keys, so later ones reach the page as usual. Keys after Enter are
  // dropped, as a save clears the text box.
  take: (value: string) => { value: string; submit: boolean };
}

export interface KeyEventSource {
  addEventListener: (type: "keydown", listener: (event: KeyboardEvent) => void, capture: boolean) => void;
  removeEventListener: (type: "keydown", listener: (event: KeyboardEvent) => void, capture: boolean) => void;
}

function earlyKey(event: KeyboardEvent): EarlyKey | null {
  if (typesCharacter(event)) return { text: event.key };
  if (event.ctrlKey || event.metaKey || event.altKey || event.isComposing) return null;
  if (event.key === "Enter") return event.shiftKey ? { text: "\n" } : "submit";
  if (event.key === "Backspace") return "backspace";
  return null;
}

export function holdEarlyKeys(source: KeyEventSource): EarlyKeys {
  const held: EarlyKey[] = [];
  let holding = true;
  const onKeyDown = (event: KeyboardEvent) => {
    const key = earlyKey(event);
    if (key === null) return;
    event.preventDefault();
    event.stopPropagation();
    held.push(key);
  };
  source.addEventListener("keydown", onKeyDown, true);
  return {
    take: (value) => {
      if (holding) source.removeEventListener("keydown", onKeyDown, true);
      holding = false;
      let next = [...value];
      let submit = false;
      for (const key of held.splice(0)) {
        if (key === "submit") {
          submit = true;
          break;
        }
        if (key === "backspace") next = next.slice(0, -1);
        else next.push(key.text);
      }
      return { value: next.join(""), submit };
    },
  };
}
