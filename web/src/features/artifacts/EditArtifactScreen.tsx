// Editing an artifact. The base (fields and versions) is taken once, when the
// artifact is loaded: the update writes only what differs from it and expects
// its versions, so an edit made elsewhere meanwhile is reported, not overwritten.
import { useState } from "react";
import type { Artifact, ArtifactBase } from "../../bridge/protocol";
import { useCore } from "../../core/state";
import { useNavigation } from "../../nav/router";
import type { ScreenProps } from "../../nav/routes";
import { t } from "../../text";
import { Modal } from "../../ui/Modal";
import { ArtifactFields } from "./Fields";
import { ArtifactHeader, Spinner } from "./Header";
import { baseOf, fieldValue, hasChanges, isBlank } from "./model";
import { useArtifactWithBody } from "./useArtifact";
import "./artifacts.css";

export function EditArtifactScreen({ params }: ScreenProps) {
  const loaded = useArtifactWithBody(params.id ?? "");
  if (loaded.state === "ready") return <Editor artifact={loaded.artifact} />;
  return (
    <div className="art-screen" data-testid="artifact-edit-screen" data-state={loaded.state}>
      <ArtifactHeader title={t("artifacts.edit")} backTitle={t("common.cancel")} />
      <div className="art-center" role={loaded.state === "error" ? "alert" : undefined}>
        {loaded.state === "error" ? <div className="art-muted">{t("artifacts.notFound")}</div> : <Spinner label={t("artifacts.loading")} />}
      </div>
    </div>
  );
}

function Editor({ artifact }: { artifact: Artifact }) {
  const { client } = useCore();
  const nav = useNavigation();
  const [base] = useState<ArtifactBase>(() => baseOf(artifact));
  const [title, setTitle] = useState(base.title ?? "");
  const [body, setBody] = useState(base.body ?? "");
  const [saving, setSaving] = useState(false);
  const changed = hasChanges(base, title, body);

  const save = async () => {
    if (saving || !changed) return;
    if (isBlank(title, body)) {
      Modal.alert(t("common.error"), t("artifacts.emptyFieldsError"));
      return;
    }
    setSaving(true);
    try {
      const { outcome } = await client.call("artifacts.update", { id: artifact.id, title: fieldValue(title), body: fieldValue(body), base });
      if (outcome === "conflict") {
        // What was typed stays in the fields.
        setSaving(false);
        Modal.alert(t("common.error"), t("artifactScreens.conflict"));
        return;
      }
      nav.back();
    } catch {
      setSaving(false);
      Modal.alert(t("common.error"), t("artifacts.updateError"));
    }
  };

  return (
    <div className="art-screen" data-testid="artifact-edit-screen" data-state="ready">
      <ArtifactHeader
        title={t("artifacts.edit")}
        backTitle={t("common.cancel")}
        right={
          <button className="art-save" data-testid="artifact-save" disabled={saving || !changed} onClick={() => void save()}>
            {saving ? <Spinner label={t("common.save")} /> : t("common.save")}
          </button>
        }
      />
      <ArtifactFields title={title} body={body} onTitle={setTitle} onBody={setBody} onSubmit={() => void save()} disabled={saving} />
    </div>
  );
}
