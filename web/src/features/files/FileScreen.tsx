// One file of the session's folder: its diff against the index and its
// content with syntax highlighting. Binary files by extension are never read.
import { useCallback, useEffect, useMemo, useState, type KeyboardEvent } from "react";
import type { LoadedFile } from "../../bridge/protocol";
import { useCore } from "../../core/state";
import type { ScreenProps } from "../../nav/routes";
import { t } from "../../text";
import { Modal } from "../../ui/Modal";
import { SimpleSyntaxHighlighter } from "../markdown/MarkdownView";
import { ChunkedLines } from "./ChunkedLines";
import { FileTypeIcon } from "./glyphs";
import { decodePathParam, fileNameOf, isKnownBinaryPath, languageOf } from "./paths";
import { parseUnifiedDiff, type DiffRow } from "./unifiedDiff";
import "../tools/tools.css";
import "../markdown/markdown.css";
import "./files.css";

type Load = { kind: "loading" } | { kind: "binary" } | { kind: "error"; message: string } | { kind: "loaded"; text: string | null; diff: string | null };

function fromLoaded(file: LoadedFile): Load {
  if (file.error) return { kind: "error", message: file.error };
  if (file.binary) return { kind: "binary" };
  return { kind: "loaded", text: file.text ?? null, diff: file.diff && file.diff.trim() !== "" ? file.diff : null };
}

export function FileScreen({ params, query }: ScreenProps) {
  const sessionId = params.id ?? "";
  const raw = query.get("path") ?? "";
  const path = useMemo(() => decodePathParam(raw), [raw]);
  const binaryByName = isKnownBinaryPath(path);
  const { client } = useCore();
  const [load, setLoad] = useState<Load>(binaryByName ? { kind: "binary" } : { kind: "loading" });

  useEffect(() => {
    if (binaryByName) return;
    let current = true;
    setLoad({ kind: "loading" });
    client.call("git.loadFile", { sessionId, path }).then(
      (file) => {
        if (!current) return;
        const next = fromLoaded(file);
        setLoad(next);
        if (next.kind === "error") Modal.alert(t("common.error"), next.message);
      },
      () => {
        if (!current) return;
        setLoad({ kind: "error", message: "Failed to load file" });
        Modal.alert(t("common.error"), "Failed to load file");
      },
    );
    return () => {
      current = false;
    };
  }, [client, sessionId, path, binaryByName]);

  const name = fileNameOf(path);
  if (load.kind === "loading") {
    return (
      <div className="files-center" data-testid="file-loading">
        <span className="spinner" />
        <div className="files-empty-text">{t("files.loadingFile", { fileName: name })}</div>
      </div>
    );
  }
  if (load.kind === "error") {
    return (
      <div className="files-center" data-testid="file-error" role="alert">
        <div className="files-empty-title">{t("common.error")}</div>
        <div className="files-empty-text">{load.message}</div>
      </div>
    );
  }
  if (load.kind === "binary") {
    return (
      <div className="files-center" data-testid="file-binary">
        <FileTypeIcon fileName={name} size={56} />
        <div className="files-empty-title">{t("files.binaryFile")}</div>
        <div className="files-empty-text">{t("files.cannotDisplayBinary")}</div>
        <div className="files-empty-text mono">{name}</div>
      </div>
    );
  }
  return <FileView path={path} text={load.text} diff={load.diff} />;
}

type Tab = "diff" | "file";

function FileView({ path, text, diff }: { path: string; text: string | null; diff: string | null }) {
  const [tab, setTab] = useState<Tab>(diff ? "diff" : "file");
  const tabs: Tab[] = diff ? ["diff", "file"] : [];
  const onTabKey = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
    e.preventDefault();
    const next = tab === "diff" ? "file" : "diff";
    setTab(next);
    document.getElementById(`file-tab-${next}`)?.focus();
  };
  return (
    <div className="file-screen" data-testid="file-screen" data-tab={tab}>
      <div className="file-header">
        <FileTypeIcon fileName={fileNameOf(path)} size={20} />
        <span className="file-path mono" data-testid="file-path">
          {path}
        </span>
      </div>
      {tabs.length > 0 && (
        <div className="file-tabs" role="tablist" data-testid="file-tabs" onKeyDown={onTabKey}>
          {tabs.map((name) => (
            <button
              key={name}
              id={`file-tab-${name}`}
              type="button"
              role="tab"
              aria-selected={tab === name}
              tabIndex={tab === name ? 0 : -1}
              className={tab === name ? "file-tab selected" : "file-tab"}
              data-testid={`file-tab-${name}`}
              onClick={() => setTab(name)}
            >
              {t(name === "diff" ? "files.diff" : "files.file")}
            </button>
          ))}
        </div>
      )}
      <div className="file-body" role={tabs.length > 0 ? "tabpanel" : undefined}>
        {tab === "diff" && diff ? <UnifiedDiffView diff={diff} /> : <FileText path={path} text={text} hasDiff={diff !== null} />}
      </div>
    </div>
  );
}

function FileText({ path, text, hasDiff }: { path: string; text: string | null; hasDiff: boolean }) {
  const lines = useMemo(() => (text ? text.replace(/\r?\n$/, "").split(/\r?\n/) : []), [text]);
  const language = languageOf(path);
  const renderChunk = useCallback(
    (start: number, end: number) => (
      <div className="file-lines">
        <div className="file-gutter" aria-hidden="true">
          {Array.from({ length: end - start }, (_, i) => (
            <div key={i}>{start + i + 1}</div>
          ))}
        </div>
        <pre className="file-code">
          <SimpleSyntaxHighlighter code={lines.slice(start, end).join("\n")} language={language} />
        </pre>
      </div>
    ),
    [lines, language],
  );
  if (text === null && !hasDiff) return <div className="files-center files-empty-text" data-testid="file-no-changes">{t("files.noChanges")}</div>;
  if (!text) return <div className="files-center files-empty-text" data-testid="file-empty">{t("files.fileEmpty")}</div>;
  return <ChunkedLines count={lines.length} renderChunk={renderChunk} className="file-text" testId="file-text" />;
}

const ROW_CLASS: Record<DiffRow["kind"], string> = {
  file: "diff-line file-diff-file",
  meta: "diff-line file-diff-meta",
  hunk: "diff-line diff-hunk-header",
  add: "diff-line diff-add",
  remove: "diff-line diff-remove",
  normal: "diff-line diff-normal",
};
const SIGN: Partial<Record<DiffRow["kind"], string>> = { add: "+", remove: "-", normal: " " };

function UnifiedDiffView({ diff }: { diff: string }) {
  const rows = useMemo(() => parseUnifiedDiff(diff), [diff]);
  const renderChunk = useCallback(
    (start: number, end: number) =>
      rows.slice(start, end).map((row, i) => (
        <div key={i} className={ROW_CLASS[row.kind]} data-kind={row.kind}>
          <span className="diff-number file-diff-number">{row.oldNumber ?? ""}</span>
          <span className="diff-number file-diff-number">{row.newNumber ?? ""}</span>
          {SIGN[row.kind] !== undefined && <span className="diff-sign">{SIGN[row.kind]}</span>}
          <span className="diff-content">{row.text}</span>
        </div>
      )),
    [rows],
  );
  return (
    <div className="diff file-diff">
      <ChunkedLines count={rows.length} renderChunk={renderChunk} className="diff-body" testId="file-diff" />
    </div>
  );
}
