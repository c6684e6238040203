import { useAuth } from "../auth/AuthProvider";
import { useCore } from "../core/state";
import { useWindowLayout } from "../layout/useWindowSize";
import { useNavigation } from "../nav/router";
import { t } from "../text";
import { AppHeader, Logo } from "./AppHeader";
import { Icon } from "./icons";
import { StatusLine } from "./StatusLine";

/** The signed-out root. */
export function Welcome() {
  const { state } = useCore();
  const { login } = useAuth();
  const nav = useNavigation();
  const { landscape } = useWindowLayout();

  const createAccount = async () => {
    try {
      // The core draws the secret and obtains the token once it offers account creation.
      await login("", "");
    } catch {
      // Account creation failures leave the screen as it is.
    }
  };

  return (
    <div className="screen welcome" data-testid="welcome">
      <AppHeader
        left={<Logo />}
        title={<div className="app-header-title">Quorvel</div>}
        subtitle={state.customServer ?? <StatusLine status={state.socketStatus} />}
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
            <button className="button secondary" data-testid="create-account" onClick={createAccount}>
              {t("welcome.createAccount")}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}
