// A new artifact: title and content; Save creates it and shows it in place of this screen.
import { useState } from "react";
import { useCore } from "../../core/state";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { Modal } from "../../ui/Modal";
import { ArtifactFields } from "./Fields";
import { ArtifactHeader, Spinner } from "./Header";
import { fieldValue, isBlank } from "./model";
import { artifactRoute } from "./routes";
import "./artifacts.css";

export function NewArtifactScreen() {
  const { client } = useCore();
  const nav = useNavigation();
  const [title, setTitle] = useState("");
  const [body, setBody] = useState("");
  const [saving, setSaving] = useState(false);

  const save = async () => {
    if (saving) return;
    if (isBlank(title, body)) {
      Modal.alert(t("common.error"), t("artifacts.emptyFieldsError"));
      return;
    }
    setSaving(true);
    try {
      const { id } = await client.call("artifacts.create", { title: fieldValue(title), body: fieldValue(body) });
      nav.replace(artifactRoute(id));
    } catch {
      setSaving(false);
      Modal.alert(t("common.error"), t("artifacts.createError"));
    }
  };

  return (
    <div className="art-screen" data-testid="artifact-new-screen">
      <ArtifactHeader
        title={t("artifacts.new")}
        backTitle={t("common.cancel")}
        right={
          <button className="art-save" data-testid="artifact-save" disabled={saving} onClick={() => void save()}>
            {saving ? <Spinner label={t("common.save")} /> : t("common.save")}
          </button>
        }
      />
      <ArtifactFields title={title} body={body} onTitle={setTitle} onBody={setBody} onSubmit={() => void save()} disabled={saving} />
    </div>
  );
}
