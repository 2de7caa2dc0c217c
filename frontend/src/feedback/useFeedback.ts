import { useCallback, useEffect, useRef, useState, type FormEvent } from "react";
import type { Api } from "../bridge/api";
import { errorText } from "../bridge/errors";
import { recentRendererDiagnostics } from "../bridge/rendererLog";
import type { Runtime } from "../bridge/runtime";
import { useLatest } from "../lib/useLatest";
import { buildFeedbackDiagnostics, feedbackLocale, feedbackTimezone } from "./feedbackDiagnostics";

export interface FeedbackInput {
  api: Pick<Api, "submitFeedback">;
  appVersion: AppVersionInfo | null;
  syncStatus: SyncStatus | null;
  updateStatus: string;
  setStatus: (text: string) => void;
  runtime: Pick<Runtime, "localeName" | "platformName" | "architectureName" | "timers">;
}

// The feedback dialog's state; the diagnostics snapshot is rebuilt every
// second while the dialog is open with diagnostics included.
// The feedback service refuses shorter messages (counted in Unicode scalars).
export const minimumMessageCharacters = 3;
export const messageTooShortText = "Feedback message needs at least 3 characters.";

export function useFeedback(input: FeedbackInput) {
  const latest = useLatest(input);
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const [category, setCategory] = useState<FeedbackCategory>("idea");
  const [area, setArea] = useState<FeedbackArea>("workbench");
  const [impact, setImpact] = useState<FeedbackImpact>("unknown");
  // The typed texts live in the dialog while it is open and are kept here
  // without a render: a key that rendered the whole workbench took longer
  // than a fast typist's next one, the keys queued in the window, and a click
  // on Submit overtook them.
  const drafts = useRef({ message: "", contact: "" });
  const prefilledContact = useRef<string | null>(null);
  const [includeDiagnostics, setIncludeDiagnostics] = useState(false);
  const [submitting, setSubmitting] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [feedbackDiagnostics, setFeedbackDiagnostics] = useState<FeedbackDiagnostics | null>(null);
  const submittingRef = useRef(false);
  // Read once for the page's life.
  const zone = useRef({ locale: feedbackLocale(input.runtime.localeName), timezone: feedbackTimezone() });

  const snapshot = useCallback(() => {
    const now = latest.current;
    return buildFeedbackDiagnostics({
      appVersion: now.appVersion,
      syncStatus: now.syncStatus,
      updateStatus: now.updateStatus,
      platformName: now.runtime.platformName,
      architectureName: now.runtime.architectureName,
      locale: zone.current.locale,
      timezone: zone.current.timezone,
      rendererDiagnostics: recentRendererDiagnostics(8),
    });
  }, [latest]);

  useEffect(() => {
    if (!feedbackOpen || !includeDiagnostics) {
      setFeedbackDiagnostics(null);
      return undefined;
    }
    setFeedbackDiagnostics(snapshot());
    const timers = latest.current.runtime.timers;
    const id = timers.setInterval(() => setFeedbackDiagnostics(snapshot()), 1000);
    return () => timers.clearInterval(id);
  }, [feedbackOpen, includeDiagnostics, snapshot, latest]);

  const onOpenFeedback = useCallback(() => {
    const email = latest.current.syncStatus?.accountEmail ?? "";
    const typed = drafts.current.contact;
    if (typed.trim() === "" || typed === prefilledContact.current) drafts.current.contact = email;
    prefilledContact.current = email === "" ? null : email;
    setFeedbackOpen(true);
    setError(null);
  }, [latest]);

  const onClose = useCallback(() => {
    if (submittingRef.current) return;
    const previous = prefilledContact.current;
    if (previous !== null && drafts.current.contact === previous) drafts.current.contact = "";
    prefilledContact.current = null;
    setFeedbackOpen(false);
    setError(null);
  }, []);

  const onMessageChange = useCallback((text: string) => {
    drafts.current.message = text;
  }, []);
  const onContactChange = useCallback((text: string) => {
    drafts.current.contact = text;
  }, []);

  const formRef = useLatest({ category, area, impact, includeDiagnostics, feedbackDiagnostics });
  const onSubmit = useCallback(
    async (event?: FormEvent) => {
      event?.preventDefault();
      const form = { ...formRef.current, ...drafts.current };
      const trimmed = form.message.trim();
      if (trimmed === "" || submittingRef.current) return;
      // Said here rather than left to the field's own check: WebKitGTK shows no
      // validation bubble, so Submit would seem to do nothing.
      if ([...trimmed].length < minimumMessageCharacters) {
        setError(messageTooShortText);
        return;
      }
      submittingRef.current = true;
      setSubmitting(true);
      setError(null);
      const diagnostics = form.includeDiagnostics ? (form.feedbackDiagnostics ?? snapshot()) : null;
      const trimmedContact = form.contact.trim();
      try {
        const answer = await latest.current.api.submitFeedback({
          category: form.category,
          area: form.area,
          impact: form.impact,
          message: trimmed,
          contact: trimmedContact === "" ? null : trimmedContact,
          includeDiagnostics: form.includeDiagnostics,
          diagnostics,
          locale: zone.current.locale,
          timezone: zone.current.timezone,
        });
        if (typeof answer?.receiptId !== "string") throw new Error("");
        const text =
          typeof answer.message === "string" && answer.message !== ""
            ? answer.message
            : `Feedback sent. Reference: ${answer.receiptId}.`;
        setResult(text);
        setArea("workbench");
        setImpact("unknown");
        drafts.current = { message: "", contact: "" };
        prefilledContact.current = null;
        setIncludeDiagnostics(false);
        setFeedbackOpen(false);
        latest.current.setStatus(text);
      } catch (failure) {
        setError(errorText(failure, "Feedback could not be sent."));
      } finally {
        submittingRef.current = false;
        setSubmitting(false);
      }
    },
    [formRef, latest, snapshot],
  );

  return {
    feedbackOpen,
    feedbackPanelProps: { result, onOpenFeedback },
    feedbackDialogProps: {
      area,
      category,
      // What the dialog shows when it opens; it holds the texts from then on.
      initialContact: drafts.current.contact,
      initialMessage: drafts.current.message,
      diagnostics: feedbackDiagnostics,
      error,
      impact,
      includeDiagnostics,
      submitting,
      onAreaChange: setArea,
      onCategoryChange: setCategory,
      onClose,
      onContactChange,
      onImpactChange: setImpact,
      onIncludeDiagnosticsChange: setIncludeDiagnostics,
      onMessageChange,
      onSubmit,
    },
  };
}

export type FeedbackDialogProps = ReturnType<typeof useFeedback>["feedbackDialogProps"];
