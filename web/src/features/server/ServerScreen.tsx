// Choosing the relay server. The change is stored for the next start or
// sign-in; nothing running switches servers under the user's feet.
import { useEffect, useState } from "react";
import { useZeltoAction } from "../../ui/action";
import { useCore } from "../../core/state";
import { Modal } from "../../ui/Modal";
import { t } from "../../text";
import { saveServer } from "./serverForm";
import "./server.css";

export function ServerScreen() {
  const { client, serverChanged } = useCore();
  const [url, setUrl] = useState("");
  const [wasCustom, setWasCustom] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [validating, setValidating] = useState(false);

  useEffect(() => {
    let live = true;
    client.call("server.get", {}).then(
      (config) => {
        if (!live) return;
        serverChanged(config);
        setWasCustom(config.isCustom);
        if (config.isCustom) setUrl(config.url);
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, [client, serverChanged]);

  const [, save] = useZeltoAction(() =>
    saveServer(url, {
      validate: (u) => client.call("server.validate", { url: u }),
      checkGreeting: (u) => client.call("server.checkGreeting", { url: u }),
      confirm: () => Modal.confirm(t("server.changeServer"), t("server.continueWithServer"), { confirmText: t("common.continue"), destructive: true }),
      store: async (u) => serverChanged(await client.call("server.set", { url: u })),
      alertBlank: () => Modal.alert(t("common.error"), t("server.enterServerUrl")),
      setError,
      setValidating,
    }),
  );

  const [, reset] = useZeltoAction(async () => {
    const sure = await Modal.confirm(t("server.resetToDefault"), t("server.resetServerDefault"), { confirmText: t("common.reset"), destructive: true });
    if (!sure) return;
    serverChanged(await client.call("server.set", { url: null }));
    setUrl("");
    setError(null);
  });

  return (
    <div className="grouped-list server-screen" data-testid="server-screen">
      <div className="group">
        <div className="group-title">{t("server.customServerUrlLabel")}</div>
        <div className={`server-form ${validating ? "dimmed" : ""}`}>
          <input
            className="text-input"
            data-testid="server-url"
            type="url"
            value={url}
            disabled={validating}
            placeholder={t("common.urlPlaceholder")}
            autoCapitalize="none"
            autoCorrect="off"
            spellCheck={false}
            onChange={(e) => {
              setUrl(e.target.value);
              setError(null);
            }}
          />
          {error && (
            <div className="form-error" data-testid="server-error">
              {error}
            </div>
          )}
          {validating && (
            <div className="form-note" data-testid="server-validating">
              {t("server.validatingServer")}
            </div>
          )}
          <div className="form-buttons">
            <button className="button secondary" data-testid="server-reset" onClick={reset}>
              {t("server.resetToDefault")}
            </button>
            <button className="button primary" data-testid="server-save" disabled={validating} onClick={save}>
              {validating ? t("server.validating") : t("common.save")}
            </button>
          </div>
        </div>
        <div className="group-footer">{t("server.advancedFeatureFooter")}</div>
        {wasCustom && (
          <div className="group-footer" data-testid="server-custom-note">
            {t("server.currentlyUsingCustomServer")}
          </div>
        )}
      </div>
    </div>
  );
}
