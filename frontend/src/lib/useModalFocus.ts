import { useEffect, type KeyboardEvent, type RefObject } from "react";

const focusableSelector =
  'button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), summary, [href], [tabindex]:not([tabindex="-1"])';

function focusables(container: HTMLElement): HTMLElement[] {
  return [...container.querySelectorAll<HTMLElement>(focusableSelector)].filter(
    (node) => node.offsetParent !== null || node === document.activeElement,
  );
}

// Keeps the keyboard inside a modal dialog while it is open and gives the
// focus back when it closes: to the element that had it before, or to the
// fallback when that element is gone (the picker that opened the dialog).
export function useModalFocus(
  container: RefObject<HTMLElement | null>,
  fallback?: RefObject<HTMLElement | null>,
): void {
  useEffect(() => {
    const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    const node = container.current;
    if (node && !node.contains(document.activeElement)) (focusables(node)[0] ?? node).focus();
    return () => {
      // eslint-disable-next-line react-hooks/exhaustive-deps -- the fallback as it is at closing time, not at opening
      const target = before && before !== document.body && before.isConnected ? before : fallback?.current;
      // After the dialog's own nodes are gone, so nothing takes the focus back.
      requestAnimationFrame(() => target?.focus());
    };
    // Once per opening: the refs keep their identity while the dialog is open.
  }, [container, fallback]);
}

// Tab and Shift+Tab wrap around inside the dialog.
export function trapTab(event: KeyboardEvent<HTMLElement>): void {
  if (event.key !== "Tab") return;
  const nodes = focusables(event.currentTarget);
  if (nodes.length === 0) return;
  const first = nodes[0];
  const last = nodes[nodes.length - 1];
  if (event.shiftKey && document.activeElement === first) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && document.activeElement === last) {
    event.preventDefault();
    first.focus();
  }
}
