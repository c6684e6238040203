// Restoring the account from the backup form of its secret. The core parses
// and checks the text; this screen only refuses an empty one.
import { useState } from "react";
import { actionErrorMessage, useAction } from "../../ui/action";
import { useCore } from "../../core/state";
import { Modal } from "../../ui/Modal";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import "./auth.css";

export function RestoreManualScreen() {
  const { client } = useCore();
  const nav = useNavigation();
  const [text, setText] = useState("");

  const [running, restore] = useAction(
    async () => {
      const input = text.trim();
      if (input === "") {
        Modal.alert(t("common.error"), t("connect.secretKeyRequired"));
        return;
      }
      await client.call("auth.restore", { text: input });
      nav.reset("/");
    },
    (e) => Modal.alert(t("common.error"), actionErrorMessage(e, t("connect.invalidSecretKey"))),
  );

  return (
    <div className="restore-manual" data-testid="restore-manual-screen">
      <p className="restore-manual-text">{t("connect.enterSecretKey")}</p>
      <textarea
        className="secret-input"
        data-testid="secret-input"
        value={text}
        onChange={(e) => setText(e.target.value)}
        placeholder={t("connect.secretKeyPlaceholder")}
        autoCapitalize="characters"
        autoCorrect="off"
        autoComplete="off"
        spellCheck={false}
        rows={4}
      />
      <button className="button primary" data-testid="restore-account" disabled={running} onClick={restore}>
        {t("connect.restoreAccount")}
      </button>
    </div>
  );
}
