// One artifact: its title, last change and body as Markdown; edit and delete.
import { useCore } from "../../core/state";
import { useNavigation } from "../../nav/router";
import type { ScreenProps } from "../../nav/routes";
import { t } from "../../text";
import { Modal } from "../../ui/Modal";
import { MarkdownView } from "../markdown/MarkdownView";
import { ArtifactHeader, Spinner } from "./Header";
import { longDate } from "./model";
import { artifactEditRoute } from "./routes";
import { useArtifactWithBody } from "./useArtifact";
import "./artifacts.css";

export function ArtifactScreen({ params }: ScreenProps) {
  const id = params.id ?? "";
  const { client } = useCore();
  const nav = useNavigation();
  const loaded = useArtifactWithBody(id);

  if (loaded.state === "loading") {
    return (
      <div className="art-screen" data-testid="artifact-view" data-state="loading">
        <ArtifactHeader title={<span className="art-header-loading"><Spinner label={t("artifacts.loading")} />{t("artifacts.loading")}</span>} backTitle={t("common.back")} />
      </div>
    );
  }
  if (loaded.state === "error") {
    return (
      <div className="art-screen" data-testid="artifact-view" data-state="error">
        <ArtifactHeader title={t("common.error")} backTitle={t("common.back")} />
        <div className="art-center" role="alert">
          <div className="art-muted">{t("artifacts.error")}</div>
        </div>
      </div>
    );
  }
  const a = loaded.artifact;
  const title = a.title ?? t("artifactScreens.untitled");
  const remove = async () => {
    const sure = await Modal.confirm(t("artifacts.deleteConfirm"), t("artifacts.deleteConfirmDescription"), {
      confirmText: t("artifacts.delete"),
      cancelText: t("common.cancel"),
      destructive: true,
    });
    if (!sure) return;
    try {
      await client.call("artifacts.delete", { id: a.id });
      nav.back();
    } catch {
      Modal.alert(t("common.error"), t("artifactScreens.deleteError"));
    }
  };
  const openUrl = (url: string) => void client.call("app.openExternal", { url }).catch(() => {});

  return (
    <div className="art-screen" data-testid="artifact-view" data-state="ready">
      <ArtifactHeader
        title={title}
        backTitle={t("common.back")}
        right={
          <>
            <button className="art-action" data-testid="artifact-edit" onClick={() => nav.push(artifactEditRoute(a.id))}>
              {t("artifactScreens.edit")}
            </button>
            <button className="art-action art-danger" data-testid="artifact-delete" onClick={() => void remove()}>
              {t("artifacts.delete")}
            </button>
          </>
        }
      />
      <div className="art-scroll">
        <article className="art-page">
          <h1 className="art-title" data-testid="artifact-title-text">
            {title}
          </h1>
          <div className="art-muted art-date">{longDate(a.updatedAt)}</div>
          {a.body ? (
            <div className="art-body" data-testid="artifact-body-text">
              <MarkdownView markdown={a.body} onOpenUrl={openUrl} />
            </div>
          ) : (
            <div className="art-muted art-no-content" data-testid="artifact-no-content">
              {t("artifactScreens.noContent")}
            </div>
          )}
        </article>
      </div>
    </div>
  );
}
