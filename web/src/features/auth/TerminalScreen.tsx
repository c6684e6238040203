// Approving a terminal that asks to join the account. Two ways in: the web
// route with the key in the fragment, and the terminal link handed over by
// the system, whose key is the bare query word.
import { useEffect, useState } from "react";
import { actionErrorMessage, useAction } from "../../ui/action";
import { useCore } from "../../core/state";
import { Modal } from "../../ui/Modal";
import { takeLaunchFragment, useNavigation } from "../../nav/router";
import { t } from "../../text";
import { keyFromFragment, keyFromQuery, shortKey, TERMINAL_LINK_PREFIX } from "./links";
import "./auth.css";

type Source = "web" | "link";

/** Route `terminal/connect`: the key arrives in the fragment the page was opened with. */
export function TerminalConnectScreen() {
  // undefined while the fragment is being read.
  const [key, setKey] = useState<string | null | undefined>(undefined);
  useEffect(() => setKey(keyFromFragment(takeLaunchFragment("/terminal/connect"))), []);
  if (key === undefined) {
    return (
      <div className="terminal-screen" data-testid="terminal-processing">
        <span className="spinner" />
        <div className="terminal-text">{t("terminal.processingConnection")}</div>
      </div>
    );
  }
  return <TerminalApproval terminalKey={key} source="web" />;
}

/** Route `terminal`: opened by a terminal link. */
export function TerminalLinkScreen() {
  const nav = useNavigation();
  const query = nav.current.includes("?") ? nav.current.slice(nav.current.indexOf("?")) : "";
  return <TerminalApproval terminalKey={keyFromQuery(query)} source="link" />;
}

function TerminalApproval({ terminalKey, source }: { terminalKey: string | null; source: Source }) {
  const { client } = useCore();
  const nav = useNavigation();

  const [connecting, accept] = useAction(
    async () => {
      await client.call("auth.approveTerminal", { url: TERMINAL_LINK_PREFIX + terminalKey });
      Modal.alert(t("common.success"), t("modals.terminalConnectedSuccessfully"), [{ text: t("common.ok"), onPress: () => nav.back() }]);
    },
    (e) => Modal.alert(t("common.error"), actionErrorMessage(e, t("modals.failedToConnectTerminal"))),
  );

  if (!terminalKey) {
    return (
      <div className="terminal-screen" data-testid="terminal-invalid">
        <div className="terminal-title">{t("terminal.invalidConnectionLink")}</div>
        <div className="terminal-text">{t("terminal.invalidConnectionLinkDescription")}</div>
      </div>
    );
  }

  return (
    <div className="grouped-list terminal-screen" data-testid="terminal-approval" data-source={source}>
      <div className="terminal-intro">
        <div className="terminal-title">{t("terminal.connectTerminal")}</div>
        <div className="terminal-text">{t("terminal.terminalRequestDescription")}</div>
      </div>
      <div className="group">
        <div className="group-title">{t("terminal.connectionDetails")}</div>
        <div className="group-body">
          <InfoRow title={t("terminal.publicKey")} subtitle={shortKey(terminalKey)} testId="terminal-key" mono />
          <InfoRow title={t("terminal.encryption")} subtitle={t("terminal.endToEndEncrypted")} />
        </div>
      </div>
      <div className="terminal-buttons">
        <button className="button primary" data-testid="terminal-accept" disabled={connecting} onClick={accept}>
          {connecting ? t("terminal.connecting") : t("terminal.acceptConnection")}
        </button>
        <button className="button secondary" data-testid="terminal-reject" disabled={connecting} onClick={() => nav.back()}>
          {t("terminal.reject")}
        </button>
      </div>
      <div className="group">
        <div className="group-title">{t("terminal.security")}</div>
        <div className="group-body">
          <InfoRow
            title={t("terminal.clientSideProcessing")}
            subtitle={source === "web" ? t("terminal.linkProcessedLocally") : t("terminal.linkProcessedOnDevice")}
          />
        </div>
        <div className="group-footer">{source === "web" ? t("terminal.securityFooter") : t("terminal.securityFooterDevice")}</div>
      </div>
    </div>
  );
}

function InfoRow({ title, subtitle, testId, mono }: { title: string; subtitle: string; testId?: string; mono?: boolean }) {
  return (
    <div className="row static">
      <span className="row-text">
        <span className="row-title">{title}</span>
        <span className={mono ? "row-subtitle mono" : "row-subtitle"} data-testid={testId}>
          {subtitle}
        </span>
      </span>
    </div>
  );
}
