// A text handed over from another screen, shown whole so that any part of it
// can be selected and copied. The text is read once from the core's memory.
import { useEffect, useState } from "react";
import { useCore } from "../../core/state";
import type { ScreenProps } from "../../nav/routes";
import { t } from "../../text";
import { Modal } from "../../ui/Modal";
import { copyText, Spinner } from "./shared";

type Loaded = { state: "loading" } | { state: "missing"; reason: string } | { state: "ready"; text: string };

export function TextSelectionScreen({ query }: ScreenProps) {
  const { client } = useCore();
  const textId = query.get("textId");
  const [loaded, setLoaded] = useState<Loaded>(textId ? { state: "loading" } : { state: "missing", reason: t("textSelection.noTextProvided") });

  useEffect(() => {
    if (!textId) return;
    let live = true;
    client.call("tempText.retrieve", { id: textId }).then(
      ({ text }) => live && setLoaded(text === null ? { state: "missing", reason: t("textSelection.textNotFound") } : { state: "ready", text }),
      () => live && setLoaded({ state: "missing", reason: t("textSelection.textNotFound") }),
    );
    return () => {
      live = false;
    };
  }, [client, textId]);

  if (loaded.state === "loading")
    return (
      <div className="session-center">
        <Spinner />
      </div>
    );
  if (loaded.state === "missing")
    return (
      <div className="session-center" data-testid="text-selection-missing">
        <div className="session-center-text">{loaded.reason}</div>
      </div>
    );
  const copy = async () => {
    if (!loaded.text) return Modal.alert(t("common.error"), t("textSelection.noTextToCopy"));
    try {
      await copyText(loaded.text);
      Modal.alert(t("common.success"), t("textSelection.textCopied"));
    } catch {
      Modal.alert(t("common.error"), t("textSelection.failedToCopy"));
    }
  };
  return (
    <div className="text-selection" data-testid="text-selection">
      <div className="text-selection-hint">{t("sessionScreen.selectAllHint")}</div>
      <textarea className="text-selection-text" readOnly value={loaded.text} autoFocus onFocus={(e) => e.currentTarget.select()} />
      <button className="button primary" onClick={() => void copy()}>
        {t("common.copy")}
      </button>
    </div>
  );
}

export default TextSelectionScreen;
