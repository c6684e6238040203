// The artifact list: fetched on opening, non-drafts newest first.
import { useEffect, useMemo, useState } from "react";
import { useCore, useCoreState } from "../../core/state";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { Icon } from "../../ui/icons";
import { ArtifactHeader, Spinner } from "./Header";
import { listedArtifacts, shortDate } from "./model";
import { artifactRoute } from "./routes";
import "../../ui/controls.css";
import "./artifacts.css";

export function ArtifactsScreen() {
  const { client } = useCore();
  const nav = useNavigation();
  const signedIn = useCoreState((s) => s.auth.status === "signedIn");
  const all = useCoreState((s) => s.store.artifacts);
  const ready = useCoreState((s) => s.store.isDataReady);
  const list = useMemo(() => (ready ? listedArtifacts(all) : []), [all, ready]);
  const [fetching, setFetching] = useState(signedIn);
  const loading = list.length === 0 && (fetching || !ready);

  useEffect(() => {
    if (!signedIn) return;
    let live = true;
    setFetching(true);
    client
      .call("artifacts.refresh", {})
      .catch(() => {})
      .finally(() => live && setFetching(false));
    return () => {
      live = false;
    };
  }, [client, signedIn]);

  return (
    <div className="art-screen" data-testid="artifacts-list">
      <ArtifactHeader title={t("artifacts.title")} backTitle={t("common.back")} />
      <div className="art-scroll">
        {list.length === 0 ? (
          loading ? (
            <div className="art-center" data-testid="artifacts-loading">
              <Spinner label={t("artifacts.loading")} />
              <div className="art-muted">{t("artifacts.loading")}</div>
            </div>
          ) : (
            <div className="art-center" data-testid="artifacts-empty">
              <div className="art-empty-title">{t("artifacts.empty")}</div>
              <div className="art-muted">{t("artifacts.emptyDescription")}</div>
            </div>
          )
        ) : (
          <div className="grouped-list art-list">
            <div className="group-body">
              {list.map((a) => (
                <button key={a.id} className="row art-row" data-testid="artifact-row" data-id={a.id} onClick={() => nav.push(artifactRoute(a.id))}>
                  <span className="row-text">
                    <span className="row-title">{a.title ?? t("artifactScreens.untitled")}</span>
                    <span className="row-subtitle">{shortDate(a.updatedAt)}</span>
                  </span>
                  <span className="art-chevron" aria-hidden>
                    ›
                  </span>
                </button>
              ))}
            </div>
          </div>
        )}
      </div>
      <button className="art-fab" data-testid="artifact-new" aria-label={t("artifacts.new")} title={t("artifacts.new")} onClick={() => nav.push("/artifacts/new")}>
        <Icon name="plus" />
      </button>
    </div>
  );
}
