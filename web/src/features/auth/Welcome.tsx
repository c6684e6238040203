import { useAction } from "../../ui/action";
import { useCore, useCoreState } from "../../core/state";
import { useWindowLayout } from "../../ui/layout/useWindowSize";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { AppHeader, Logo } from "../../ui/AppHeader";
import { Icon } from "../../ui/icons";
import { StatusLine } from "../../ui/StatusLine";
import "./auth.css";

/** The signed-out root. */
export function Welcome() {
  const { client } = useCore();
  const customServer = useCoreState((s) => s.customServer);
  const socketStatus = useCoreState((s) => s.socketStatus);
  const nav = useNavigation();
  const { landscape } = useWindowLayout();

  // The core draws the secret, obtains the token and signs in; a failure leaves the screen as it is.
  const [creating, createAccount] = useAction(
    () => client.call("auth.createAccount", {}),
    () => {},
  );

  return (
    <div className="screen welcome" data-testid="welcome">
      <AppHeader
        left={<Logo />}
        title={<div className="app-header-title">Quorvel</div>}
        subtitle={customServer ?? <StatusLine status={socketStatus} />}
        right={
          <button className="icon-button" onClick={() => nav.push("/server")} aria-label={t("server.serverConfiguration")} title={t("server.serverConfiguration")}>
            <Icon name="server" />
          </button>
        }
      />
      <div className={`welcome-body ${landscape ? "landscape" : ""}`}>
        <img className="welcome-logo" src="/icon-128.png" width={128} height={128} alt="Quorvel" />
        <div className="welcome-text">
          <h1 className="welcome-title">{t("welcome.title")}</h1>
          <p className="welcome-subtitle">{t("welcome.subtitle")}</p>
          <div className="welcome-buttons">
            <button className="button primary" data-testid="login-mobile" onClick={() => nav.push("/restore")}>
              {t("welcome.loginWithMobileApp")}
            </button>
            <button className="button secondary" data-testid="create-account" disabled={creating} onClick={createAccount}>
              {t("welcome.createAccount")}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
