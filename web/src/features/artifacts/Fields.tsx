import { t } from "../../text";
import "../../ui/controls.css";

/** The title and content fields of the new and edit screens; Ctrl/Cmd+Enter saves. */
export function ArtifactFields(props: { title: string; body: string; onTitle(v: string): void; onBody(v: string): void; onSubmit(): void; disabled?: boolean }) {
  const onKey = (e: React.KeyboardEvent) => {
    if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      props.onSubmit();
    }
  };
  return (
    <div className="art-scroll">
      <div className="grouped-list art-form">
        <div className="group">
          <label className="group-title" htmlFor="art-title">
            {t("artifacts.titleLabel")}
          </label>
          <input
            id="art-title"
            className="text-input"
            data-testid="artifact-title"
            value={props.title}
            placeholder={t("artifacts.titlePlaceholder")}
            readOnly={props.disabled}
            onChange={(e) => props.onTitle(e.target.value)}
            onKeyDown={onKey}
          />
        </div>
        <div className="group art-grow">
          <label className="group-title" htmlFor="art-body">
            {t("artifacts.bodyLabel")}
          </label>
          <textarea
            id="art-body"
            className="text-input art-body-input"
            data-testid="artifact-body"
            value={props.body}
            placeholder={t("artifacts.bodyPlaceholder")}
            readOnly={props.disabled}
            onChange={(e) => props.onBody(e.target.value)}
            onKeyDown={onKey}
          />
        </div>
      </div>
    </div>
  );
}
