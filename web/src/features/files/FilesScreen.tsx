// The files screen of a session: the git summary, the staged and unstaged
// changes, and the search over the folder's files (the core keeps the index).
import { useCallback, useEffect, useState, type KeyboardEvent } from "react";
import type { ChangedFile, ChangedFiles, FileSearchEntry, GitStatus } from "../../bridge/protocol";
import { useCore, useCoreState } from "../../core/state";
import { useNavigation } from "../../nav/router";
import type { ScreenProps } from "../../nav/routes";
import { t } from "../../text";
import { BranchGlyph, FileTypeIcon, FolderGlyph, RefreshGlyph, SearchGlyph, StatusGlyph } from "./glyphs";
import { fileRoute } from "./routes";
import { useFileSearch } from "./useFileSearch";
import "./files.css";

type Load = { kind: "loading" } | { kind: "failed" } | { kind: "loaded"; files: ChangedFiles | null };

const asGitStatus = (v: unknown): GitStatus | null => (v && typeof v === "object" && typeof (v as GitStatus).lastUpdatedAt === "number" ? (v as GitStatus) : null);

/** Reloads when the window comes back into view, as when the screen regains focus. */
function useOnReturn(reload: () => void) {
  useEffect(() => {
    const onVisible = () => {
      if (!document.hidden) reload();
    };
    document.addEventListener("visibilitychange", onVisible);
    window.addEventListener("focus", onVisible);
    return () => {
      document.removeEventListener("visibilitychange", onVisible);
      window.removeEventListener("focus", onVisible);
    };
  }, [reload]);
}

export function FilesScreen({ params }: ScreenProps) {
  const sessionId = params.id ?? "";
  const { client } = useCore();
  const nav = useNavigation();
  const status = asGitStatus(useCoreState((s) => s.store.gitStatus[sessionId]));
  const [load, setLoad] = useState<Load>({ kind: "loading" });
  const [refreshing, setRefreshing] = useState(false);
  const [query, setQuery] = useState("");
  // a refresh asks the search again even when the text did not change
  const [generation, setGeneration] = useState(0);

  const reload = useCallback(() => {
    let current = true;
    setRefreshing(true);
    client.call("git.refresh", { sessionId }).catch(() => {});
    client.call("git.changedFiles", { sessionId }).then(
      ({ files }) => current && setLoad({ kind: "loaded", files }),
      () => current && setLoad({ kind: "failed" }),
    ).finally(() => current && setRefreshing(false));
    return () => {
      current = false;
    };
  }, [client, sessionId]);

  useEffect(() => reload(), [reload]);
  const refresh = useCallback(() => {
    reload();
    setGeneration((g) => g + 1);
  }, [reload]);
  useOnReturn(refresh);

  const files = load.kind === "loaded" ? load.files : null;
  const clean = files !== null && files.stagedFiles.length === 0 && files.unstagedFiles.length === 0;
  const searchMode = load.kind === "loaded" && (query.trim() !== "" || clean);
  const search = useFileSearch(client, sessionId, query.trim(), searchMode, generation);

  const open = (path: string) => nav.push(fileRoute(sessionId, path));
  const onSearchKey = (e: KeyboardEvent<HTMLInputElement>) => {
    const first = search.results.find((r) => r.fileType === "file");
    if (e.key === "Enter" && searchMode && first) open(first.fullPath);
    if (e.key === "Escape") setQuery("");
  };

  return (
    <div className="files-screen" data-testid="files-screen" data-state={load.kind}>
      <div className="files-toolbar">
        <label className="files-search">
          <SearchGlyph />
          <input
            data-testid="files-search"
            type="search"
            value={query}
            placeholder={t("files.searchPlaceholder")}
            aria-label={t("files.searchPlaceholder")}
            onChange={(e) => setQuery(e.target.value)}
            onKeyDown={onSearchKey}
            autoFocus
            spellCheck={false}
            autoComplete="off"
          />
        </label>
        <button type="button" className="icon-button files-refresh" data-testid="files-refresh" onClick={refresh} aria-label={t("files.refresh")} title={t("files.refresh")} disabled={refreshing}>
          {refreshing && load.kind !== "loading" ? <span className="spinner small" /> : <RefreshGlyph />}
        </button>
      </div>

      {load.kind === "loading" && (
        <div className="files-center" data-testid="files-loading">
          <span className="spinner" aria-label={t("common.loading")} />
        </div>
      )}

      {load.kind === "failed" && (
        <div className="files-center" data-testid="files-error" role="alert">
          <div className="files-empty-title">{t("files.loadFailed")}</div>
          <button type="button" className="button secondary" onClick={refresh}>
            {t("files.retry")}
          </button>
        </div>
      )}

      {load.kind === "loaded" && files && <GitSummary files={files} status={status} />}

      {load.kind === "loaded" && !files && !searchMode && (
        <div className="files-center" data-testid="files-not-repo">
          <span className="files-big-glyph">
            <BranchGlyph size={56} />
          </span>
          <div className="files-empty-title">{t("files.notRepo")}</div>
          <div className="files-empty-text">{t("files.notUnderGit")}</div>
        </div>
      )}

      {searchMode && <SearchResults search={search} query={query.trim()} onOpen={open} onFolder={(path) => setQuery(`'${path}`)} />}

      {load.kind === "loaded" && files && !searchMode && (
        <div className="files-changes" data-testid="files-changes">
          <ChangeSection title={t("files.stagedChanges", { count: files.stagedFiles.length })} list={files.stagedFiles} testId="files-staged" onOpen={open} />
          <ChangeSection title={t("files.unstagedChanges", { count: files.unstagedFiles.length })} list={files.unstagedFiles} testId="files-unstaged" onOpen={open} />
        </div>
      )}
    </div>
  );
}

function GitSummary({ files, status }: { files: ChangedFiles; status: GitStatus | null }) {
  // ahead, behind and stash come with the project's status; they show once it has been computed
  const branch = files.branch;
  return (
    <div className="files-summary" data-testid="files-summary">
      <div className="files-branch" data-testid="files-branch">
        <BranchGlyph />
        <span className={branch ? "files-branch-name" : "files-branch-name files-detached"}>{branch ?? t("files.detachedHead")}</span>
        {status && status.aheadCount !== undefined && status.aheadCount > 0 && (
          <span className="files-chip" data-testid="files-ahead">
            ↑ {t("files.ahead", { count: status.aheadCount })}
          </span>
        )}
        {status && status.behindCount !== undefined && status.behindCount > 0 && (
          <span className="files-chip" data-testid="files-behind">
            ↓ {t("files.behind", { count: status.behindCount })}
          </span>
        )}
        {status && status.stashCount !== undefined && status.stashCount > 0 && (
          <span className="files-chip" data-testid="files-stash">
            {t("files.stashed", { count: status.stashCount })}
          </span>
        )}
      </div>
      <div className="files-summary-counts">{t("files.summary", { staged: files.totalStaged, unstaged: files.totalUnstaged })}</div>
    </div>
  );
}

function LineCounts({ file }: { file: ChangedFile }) {
  const added = file.linesAdded > 0 ? <span className="files-added">+{file.linesAdded}</span> : null;
  const removed = file.linesRemoved > 0 ? <span className="files-removed">-{file.linesRemoved}</span> : null;
  return (
    <span className="files-row-counts">
      {added}
      {added && removed && " "}
      {removed}
    </span>
  );
}

function ChangeSection({ title, list, testId, onOpen }: { title: string; list: ChangedFile[]; testId: string; onOpen: (path: string) => void }) {
  if (list.length === 0) return null;
  return (
    <section className="files-section" data-testid={testId}>
      <h2 className="files-section-title">{title}</h2>
      <ul className="files-list">
        {list.map((file) => {
          const counts = file.linesAdded > 0 || file.linesRemoved > 0;
          const folder = file.filePath || t("files.projectRoot");
          return (
            <li key={`${file.fullPath}\u0000${file.status}`}>
              <button type="button" className="files-row" data-testid="files-row" data-path={file.fullPath} data-status={file.status} onClick={() => onOpen(file.fullPath)} title={file.fullPath}>
                <FileTypeIcon fileName={file.fileName} />
                <span className="files-row-text">
                  <span className="files-row-name">{file.fileName}</span>
                  <span className="files-row-sub">
                    {counts ? `${folder} • ` : folder}
                    {counts && <LineCounts file={file} />}
                    {file.oldPath && <span className="files-row-old"> · {t("files.renamedFrom", { path: file.oldPath })}</span>}
                  </span>
                </span>
                <StatusGlyph status={file.status} />
              </button>
            </li>
          );
        })}
      </ul>
    </section>
  );
}

interface ResultActions {
  onOpen: (path: string) => void;
  /** A folder narrows the search to what lies inside it. */
  onFolder: (path: string) => void;
}

function SearchResults({ search, query, onOpen, onFolder }: { search: ReturnType<typeof useFileSearch>; query: string } & ResultActions) {
  if (search.query === null || (search.searching && search.results.length === 0)) {
    return (
      <div className="files-center" data-testid="files-searching">
        <span className="spinner" />
        <div className="files-empty-text">{t("files.searching")}</div>
      </div>
    );
  }
  if (search.results.length === 0) {
    return (
      <div className="files-center" data-testid="files-no-results" data-query={search.query}>
        <span className="files-big-glyph">{query ? <SearchGlyph size={48} /> : <FolderGlyph size={56} />}</span>
        <div className="files-empty-title">{query ? t("files.noFilesFound") : t("files.noFilesInProject")}</div>
        {query && <div className="files-empty-text">{t("files.tryDifferentTerm")}</div>}
      </div>
    );
  }
  return (
    <section className="files-section" data-testid="files-results" aria-busy={search.searching} data-query={search.query}>
      {query && <h2 className="files-section-title">{t("files.searchResults", { count: search.results.length })}</h2>}
      <ul className="files-list">
        {search.results.map((entry: FileSearchEntry) => (
          <li key={entry.fullPath}>
            <SearchRow entry={entry} onOpen={onOpen} onFolder={onFolder} />
          </li>
        ))}
      </ul>
    </section>
  );
}

function SearchRow({ entry, onOpen, onFolder }: { entry: FileSearchEntry } & ResultActions) {
  const folder = entry.fileType === "folder";
  const name = folder ? entry.fileName.replace(/\/$/, "") : entry.fileName;
  const parent = entry.filePath.replace(/\/$/, "");
  const body = (
    <>
      {folder ? <FolderGlyph /> : <FileTypeIcon fileName={entry.fileName} />}
      <span className="files-row-text">
        <span className="files-row-name">{name}</span>
        <span className="files-row-sub">{parent || t("files.projectRoot")}</span>
      </span>
    </>
  );
  // a folder has nothing to show in the file viewer: it narrows the search instead
  return (
    <button
      type="button"
      className="files-row"
      data-testid="files-result"
      data-path={entry.fullPath}
      data-type={entry.fileType}
      onClick={() => (folder ? onFolder(entry.fullPath) : onOpen(entry.fullPath))}
      title={entry.fullPath}
    >
      {body}
    </button>
  );
}
