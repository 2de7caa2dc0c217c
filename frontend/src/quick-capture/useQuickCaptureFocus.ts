import { useEffect, useState, type RefObject } from "react";
import type { DomRuntime } from "./domRuntime";
import { typesCharacter, type EarlyKeys } from "./earlyKeys";

export interface QuickCaptureFocusOptions {
  domRuntime: DomRuntime;
  bodyRef: RefObject<HTMLTextAreaElement | null>;
  formRef: RefObject<HTMLFormElement | null>;
  toolRegionRef: RefObject<HTMLDivElement | null>;
  earlyKeys: EarlyKeys | undefined;
  // Tells the host that the focused text box takes keys.
  takeKeys: () => void;
  focusBody: () => void;
  // At start and on every show of the window.
  onShown: () => Promise<void>;
  setBody: (body: string) => void;
  setToolsHovered: (hovered: boolean) => void;
}

// The text box has every key typed into the window: those the page held
// before the surface existed, then, on every show, the focus at once.
export function useQuickCaptureFocus({
  domRuntime,
  bodyRef,
  formRef,
  toolRegionRef,
  earlyKeys,
  takeKeys,
  focusBody,
  onShown: reload,
  setBody,
  setToolsHovered,
}: QuickCaptureFocusOptions) {
  const [earlySubmit, setEarlySubmit] = useState(false);

  // The held keys go into the text box in the same task that focuses it, so
  // the next key lands after them. Its DOM value is set at once: a key typed
  // before React renders again reads it through onChange.
  useEffect(() => {
    const field = bodyRef.current;
    if (!earlyKeys || !field) return;
    const { value, submit } = earlyKeys.take(field.value);
    if (value !== field.value) {
      field.value = value;
      setBody(value);
    }
    field.focus();
    field.setSelectionRange(value.length, value.length);
    if (submit) setEarlySubmit(true);
  }, [earlyKeys, bodyRef, setBody]);

  // An Enter held with them saves once the text is rendered.
  useEffect(() => {
    if (!earlySubmit) return;
    setEarlySubmit(false);
    formRef.current?.requestSubmit();
  }, [earlySubmit, formRef]);

  useEffect(() => {
    // The text box takes the focus at once, without waiting for a frame: a
    // page just shown may not paint for a while, and keys typed meanwhile would
    // go to the page body.
    const focusBodyIfUnfocused = () => {
      if (domRuntime.isDocumentRoot(domRuntime.activeElement())) focusBody();
    };
    const onShown = () => {
      void reload();
      focusBodyIfUnfocused();
      takeKeys();
      domRuntime.requestFrame(() => {
        focusBodyIfUnfocused();
        setToolsHovered(toolRegionRef.current?.matches(":hover") ?? false);
      });
    };
    onShown();
    const stopFocus = domRuntime.listenWindowFocus(onShown);
    // A character typed while nothing has the focus (the window appeared before
    // its focus event) moves the focus first, so it lands in the text box.
    const stopKeys = domRuntime.listenDocumentKeyDown((event) => {
      if (typesCharacter(event)) focusBodyIfUnfocused();
    });
    return () => {
      stopFocus();
      stopKeys();
    };
  }, [reload, domRuntime, focusBody, takeKeys, toolRegionRef, setToolsHovered]);
}
