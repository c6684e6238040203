// The composer at the bottom of a session: the text field with its draft, the
// status row, the settings panel (permission mode and model), stop, files and
// send, and the "/" and "@" suggestions. It owns the typed text; everything
// else (modes, usage, git status) comes from the core's store.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { PermissionMode, Session } from "../../bridge/protocol";
import { useCore, useCoreState, useSettings } from "../../core/state";
import { useNavigation } from "../../nav/router";
import { t } from "../../text";
import { Modal } from "../../ui/Modal";
import { alertActionError } from "../../ui/action";
import { useWindowLayout } from "../../ui/layout/useWindowSize";
import { applySuggestion, findActiveWord, type Selection } from "./activeWord";
import { useCatalogue } from "./catalogue";
import { getAllCommands } from "./commands";
import { DraftSaver } from "./draft";
import { contextWarning, isSandboxed, modeColor, modeLabel, nextModeKey, optionName, permissionTitleKey, type ModeOption } from "./modes";
import { hasPendingRequests, isRecoverable, randomVerb, sessionStatus } from "./status";
import { getSuggestions, LatestQueue, nextSelection, type Suggestion } from "./suggestions";
import { MIC_PATH } from "../voice/VoiceStatusBar";
import { isVoiceActive, type Microphone } from "../voice/useVoice";
import "./composer.css";

export interface AgentInputProps {
  sessionId: string;
  /** Chips for screens that pick a machine and folder. */
  machineName?: string | null;
  onMachineClick?: () => void;
  currentPath?: string;
  onPathClick?: () => void;
  /** The voice assistant's microphone; absent where voice is off. With a blank text the send button presses it. */
  microphone?: Microphone | null;
}

const MIN_SPINNER_MS = 300;
const MAX_FIELD_HEIGHT = 120;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

interface SuggestionState {
  list: Suggestion[];
  selected: number;
}
const NO_SUGGESTIONS: SuggestionState = { list: [], selected: -1 };

/** A new thinking verb only when what the status says changes, not on every render. */
function useThinkingVerb(session: Session | undefined): string {
  const key = `${session?.presence === "online"}:${session?.thinking}:${session ? hasPendingRequests(session) : false}`;
  // eslint-disable-next-line react-hooks/exhaustive-deps
  return useMemo(() => randomVerb(), [key]);
}

/** One input per session: the text, draft and lookups of another session never carry over. */
export function AgentInput(props: AgentInputProps) {
  return <SessionInput key={props.sessionId} {...props} />;
}

function SessionInput({ sessionId, machineName, onMachineClick, currentPath, onPathClick, microphone }: AgentInputProps) {
  const { client } = useCore();
  const navigation = useNavigation();
  const session = useCoreState((s) => s.store.sessions[sessionId]);
  const machineId = typeof session?.metadata?.machineId === "string" ? session.metadata.machineId : null;
  const machine = useCoreState((s) => (machineId ? s.store.machines[machineId] : undefined));
  const git = useCoreState((s) => s.store.gitStatus[sessionId]) as GitBadgeStatus | null | undefined;
  const { agentInputEnterToSend, alwaysShowContextSize, experiments } = useSettings();
  const { width } = useWindowLayout();
  const catalogue = useCatalogue(sessionId, session);

  const [value, setValue] = useState(() => session?.draft ?? "");
  const valueRef = useRef(value);
  valueRef.current = value;
  const touched = useRef(false);
  const field = useRef<HTMLTextAreaElement>(null);
  const [selection, setSelection] = useState<Selection>({ start: value.length, end: value.length });
  const pendingCursor = useRef<number | null>(null);

  // Drafts: the saver decides when; the core keeps them across restarts.
  const saver = useMemo(
    () => new DraftSaver(session?.draft ?? "", (text) => void client.call("session.updateDraft", { sessionId, text }).catch(() => {})),
    // The saver belongs to the session; later draft changes are its own writes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [client, sessionId],
  );
  const storedDraft = session?.draft ?? null;
  useEffect(() => {
    // The store may load after the screen opened: a stored draft fills a field nobody typed in.
    if (!touched.current && valueRef.current === "" && storedDraft) {
      saver.restored(storedDraft);
      setValue(storedDraft);
    }
  }, [storedDraft, saver]);
  useEffect(() => {
    const hidden = () => {
      if (document.visibilityState === "hidden") saver.flush();
    };
    const leaving = () => saver.flush();
    document.addEventListener("visibilitychange", hidden);
    window.addEventListener("pagehide", leaving);
    window.addEventListener("blur", leaving);
    return () => {
      document.removeEventListener("visibilitychange", hidden);
      window.removeEventListener("pagehide", leaving);
      window.removeEventListener("blur", leaving);
      saver.flush();
    };
  }, [saver]);

  const changeText = useCallback(
    (text: string, cursor?: number) => {
      touched.current = true;
      setValue(text);
      saver.changed(text);
      if (cursor !== undefined) {
        pendingCursor.current = cursor;
        setSelection({ start: cursor, end: cursor });
      }
    },
    [saver],
  );

  // The field grows with its text up to five lines, then scrolls.
  useLayoutEffect(() => {
    const el = field.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(el.scrollHeight, MAX_FIELD_HEIGHT)}px`;
    if (pendingCursor.current !== null) {
      el.setSelectionRange(pendingCursor.current, pendingCursor.current);
      pendingCursor.current = null;
    }
  }, [value]);

  // Suggestions.
  const [suggestions, setSuggestions] = useState<SuggestionState>(NO_SUGGESTIONS);
  const currentWord = useRef<string | null>(null);
  const [dismissedWord, setDismissedWord] = useState<string | null>(null);
  const metadataRef = useRef(session?.metadata);
  metadataRef.current = session?.metadata;
  const queue = useMemo(
    () =>
      new LatestQueue<string>(async (word) => {
        const list = await getSuggestions(
          {
            commands: () => getAllCommands(metadataRef.current),
            searchFiles: async (query, limit) => (await client.call("git.searchFiles", { sessionId, query, limit })).entries,
          },
          word,
        );
        // The word may have changed while the lookup ran; its own lookup is queued.
        if (currentWord.current !== word) return;
        setSuggestions((prev) => ({ list, selected: nextSelection(prev.list.length, prev.selected, list.length) }));
      }),
    [client, sessionId],
  );
  const activeWord = findActiveWord(value, selection)?.activeWord ?? null;
  useEffect(() => {
    const word = activeWord !== null && activeWord !== dismissedWord ? activeWord : null;
    currentWord.current = word;
    if (word === null) setSuggestions(NO_SUGGESTIONS);
    else queue.push(word);
  }, [activeWord, dismissedWord, queue]);
  const shown = suggestions.list;

  const apply = (suggestion: Suggestion) => {
    const next = applySuggestion(valueRef.current, selection, suggestion.text);
    changeText(next.text, next.cursor);
    field.current?.focus();
  };

  // Modes and models.
  const modes = catalogue?.permissionModes ?? [];
  const models = catalogue?.models ?? [];
  const currentMode = pick(modes, [session?.permissionMode, catalogue?.currentPermissionMode]);
  const currentModel = pick(models, [session?.modelMode, catalogue?.currentModel]);
  const sandboxed = isSandboxed(session?.metadata);
  const sandboxedSuffix = t("composer.sandboxedSuffix");
  const choose = (method: "session.updatePermissionMode" | "session.updateModelMode", key: string) =>
    client.call(method, { sessionId, mode: key as PermissionMode }).catch((e) => alertActionError(e));
  const [panelOpen, setPanelOpen] = useState(false);
  const container = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!panelOpen) return;
    const outside = (e: MouseEvent) => {
      if (!container.current?.querySelector(".composer-settings-area")?.contains(e.target as Node)) setPanelOpen(false);
    };
    document.addEventListener("mousedown", outside);
    return () => document.removeEventListener("mousedown", outside);
  }, [panelOpen]);

  // Status.
  const verb = useThinkingVerb(session);
  const status = session ? sessionStatus(session, verb) : null;
  const context = contextWarning(session?.latestUsage?.contextSize, alwaysShowContextSize);

  // Stop.
  const [aborting, setAborting] = useState(false);
  const abortingRef = useRef(false);
  const [shakes, setShakes] = useState(0);
  const abort = async () => {
    if (abortingRef.current) return;
    abortingRef.current = true;
    setAborting(true);
    const started = Date.now();
    let failed = false;
    try {
      await client.call("session.abort", { sessionId });
    } catch {
      failed = true;
    }
    await sleep(Math.max(0, MIN_SPINNER_MS - (Date.now() - started)));
    abortingRef.current = false;
    setAborting(false);
    if (failed) setShakes((n) => n + 1);
  };

  // Sending, resuming first when the session's agent is not running.
  const [resuming, setResuming] = useState(false);
  const resume = async (): Promise<boolean> => {
    if (!machine || !machineId || !machine.active) {
      Modal.alert(t("common.error"), t("composer.resumeUnavailable"));
      return false;
    }
    setResuming(true);
    try {
      const result = await client.call("session.resume", { sessionId });
      if (result.type === "success") return true;
      Modal.alert(t("common.error"), result.errorMessage || t("composer.resumeFailed"));
      return false;
    } catch (e) {
      Modal.alert(t("common.error"), (e instanceof Error && e.message) || t("composer.resumeFailed"));
      return false;
    } finally {
      setResuming(false);
    }
  };
  const sendingRef = useRef(false);
  const send = async () => {
    const text = valueRef.current;
    if (text.trim() === "" || !session || sendingRef.current) return;
    sendingRef.current = true;
    try {
      if (session.presence !== "online" && isRecoverable(session) && !(await resume())) return;
      saver.cleared();
      changeText("");
      try {
        await client.call("session.sendMessage", { sessionId, text });
      } catch (e) {
        // Not sent: the words go back unless something new was typed meanwhile.
        if (valueRef.current === "") changeText(text, text.length);
        alertActionError(e);
      }
    } finally {
      sendingRef.current = false;
    }
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    // Keys that finish an input-method composition belong to the input method.
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if (shown.length > 0) {
      const selected = suggestions.selected;
      if (e.key === "ArrowUp") {
        e.preventDefault();
        setSuggestions({ list: shown, selected: selected <= 0 ? shown.length - 1 : selected - 1 });
        return;
      }
      if (e.key === "ArrowDown") {
        e.preventDefault();
        setSuggestions({ list: shown, selected: selected < 0 || selected >= shown.length - 1 ? 0 : selected + 1 });
        return;
      }
      if (e.key === "Enter" || (e.key === "Tab" && !e.shiftKey)) {
        e.preventDefault();
        apply(shown[selected < 0 ? 0 : selected]);
        return;
      }
      if (e.key === "Escape") {
        // Closes the list; never reaches the agent.
        e.preventDefault();
        changeText(valueRef.current, selection.start);
        setDismissedWord(activeWord);
        return;
      }
    }
    if (e.key === "Escape" && panelOpen) {
      e.preventDefault();
      setPanelOpen(false);
      return;
    }
    if (e.key === "Escape" && (status?.state === "thinking" || status?.state === "waiting") && !abortingRef.current) {
      e.preventDefault();
      void abort();
      return;
    }
    if (e.key === "Enter" && !e.shiftKey && agentInputEnterToSend && valueRef.current.trim() !== "") {
      e.preventDefault();
      void send();
      return;
    }
    if (e.key === "Tab" && e.shiftKey && modes.length > 0) {
      e.preventDefault();
      const next = nextModeKey(modes, currentMode?.key ?? null);
      if (next) void choose("session.updatePermissionMode", next);
    }
  };

  const trackSelection = () => {
    const el = field.current;
    if (el) setSelection((s) => (s.start === el.selectionStart && s.end === el.selectionEnd ? s : { start: el.selectionStart, end: el.selectionEnd }));
  };

  const blank = value.trim() === "";
  const micMode = blank && !resuming && !!microphone;
  const voiceActive = !!microphone && isVoiceActive(microphone.status);
  // Where the web view has no WebRTC the microphone stays dim and says why when pressed.
  const micUnavailable = micMode && !voiceActive && !microphone.available;
  const showFiles = experiments;
  const margin = width > 700 ? 16 : 8;

  return (
    <div className="composer" ref={container} style={{ paddingLeft: margin, paddingRight: margin }} data-testid="composer">
      <div className="composer-inner">
        {shown.length > 0 && (
          <div className="composer-popover composer-suggestions" id="composer-suggestions" role="listbox" data-testid="composer-suggestions">
            {shown.map((s, i) => (
              <div
                key={s.key}
                id={`composer-suggestion-${i}`}
                role="option"
                aria-selected={i === suggestions.selected}
                className={`composer-suggestion ${i === suggestions.selected ? "selected" : ""}`}
                data-testid="composer-suggestion"
                onMouseDown={(e) => e.preventDefault()}
                onClick={() => apply(s)}
              >
                <SuggestionRow suggestion={s} />
              </div>
            ))}
          </div>
        )}
        {(status || context || currentMode || currentModel) && (
          <div className="composer-status" data-testid="composer-status">
            <div className="composer-status-left">
              {status && (
                <>
                  <span className={`composer-dot ${status.isPulsing ? "pulsing" : ""}`} style={{ background: status.color }} />
                  <span className="composer-status-text" style={{ color: status.color }} data-testid="composer-status-text" data-state={status.state}>
                    {resuming ? t("composer.resuming") : status.text}
                  </span>
                </>
              )}
              {context && (
                <span className={`composer-context ${context.level}`} data-testid="composer-context">
                  {status ? "• " : ""}
                  {t("agentInput.context.remaining", { percent: context.percent })}
                </span>
              )}
            </div>
            <div className="composer-status-right">
              {currentMode && (
                <span className="composer-current-mode" data-testid="composer-current-mode" data-mode={currentMode.key} style={{ color: modeColor(currentMode.key, sandboxed) }}>
                  {modeLabel(currentMode, sandboxed, sandboxedSuffix)}
                </span>
              )}
              {currentModel && (
                <span className="composer-current-model" data-testid="composer-current-model">
                  {optionName(currentModel)}
                </span>
              )}
            </div>
          </div>
        )}
        {((machineName !== undefined && onMachineClick) || currentPath) && (
          <div className="composer-chips">
            {machineName !== undefined && onMachineClick && (
              <button type="button" className="composer-chip" onClick={onMachineClick}>
                <Glyph d={GLYPHS.desktop} />
                {machineName ?? t("agentInput.noMachinesAvailable")}
              </button>
            )}
            {currentPath && (
              <button type="button" className="composer-chip" onClick={onPathClick} disabled={!onPathClick}>
                <Glyph d={GLYPHS.folder} />
                {currentPath}
              </button>
            )}
          </div>
        )}
        <div className="composer-panel">
          <textarea
            ref={field}
            className="composer-field"
            data-testid="agent-input"
            rows={1}
            value={value}
            placeholder={t("session.inputPlaceholder")}
            role="combobox"
            aria-autocomplete="list"
            aria-expanded={shown.length > 0}
            aria-controls={shown.length > 0 ? "composer-suggestions" : undefined}
            aria-activedescendant={shown.length > 0 && suggestions.selected >= 0 ? `composer-suggestion-${suggestions.selected}` : undefined}
            autoCapitalize="sentences"
            autoCorrect="on"
            spellCheck
            onChange={(e) => {
              changeText(e.target.value);
              setSelection({ start: e.target.selectionStart, end: e.target.selectionEnd });
            }}
            onSelect={trackSelection}
            onKeyDown={onKeyDown}
            onBlur={() => saver.flush()}
          />
          <div className="composer-actions">
            {modes.length > 0 && (
              <div
                className="composer-settings-area"
                onKeyDown={(e) => {
                  // From the gear or a row of the panel; the field handles its own Escape.
                  if (e.key === "Escape" && panelOpen && e.target !== field.current) {
                    e.preventDefault();
                    setPanelOpen(false);
                    (e.currentTarget.querySelector("[data-testid=composer-settings]") as HTMLElement | null)?.focus();
                  }
                }}
              >
                <button
                  type="button"
                  className={`composer-icon-button ${panelOpen ? "active" : ""}`}
                  aria-label={t("composer.settings")}
                  aria-expanded={panelOpen}
                  data-testid="composer-settings"
                  onClick={() => setPanelOpen((o) => !o)}
                >
                  <Glyph d={GLYPHS.gear} />
                </button>
                {panelOpen && (
                  <div className="composer-popover composer-settings-panel" data-testid="composer-settings-panel">
                    <div className="composer-panel-title">{t(permissionTitleKey(catalogue?.agent))}</div>
                    {modes.map((m) => (
                      <OptionRow
                        key={m.key}
                        name={modeLabel(m, sandboxed, sandboxedSuffix)}
                        description={m.description}
                        selected={m.key === currentMode?.key}
                        testId="composer-mode"
                        optionKey={m.key}
                        onPick={() => void choose("session.updatePermissionMode", m.key)}
                      />
                    ))}
                    <div className="composer-panel-divider" />
                    <div className="composer-panel-title">{t("agentInput.model.title")}</div>
                    {models.length === 0 ? (
                      <div className="composer-panel-note">{t("agentInput.model.configureInCli")}</div>
                    ) : (
                      models.map((m) => (
                        <OptionRow
                          key={m.key}
                          name={optionName(m)}
                          description={m.description}
                          selected={m.key === currentModel?.key}
                          testId="composer-model"
                          optionKey={m.key}
                          onPick={() => void choose("session.updateModelMode", m.key)}
                        />
                      ))
                    )}
                  </div>
                )}
              </div>
            )}
            <button
              type="button"
              className="composer-icon-button composer-stop"
              aria-label={t("composer.stop")}
              data-testid="composer-stop"
              data-state={aborting ? "aborting" : "idle"}
              disabled={aborting}
              key={`stop-${shakes}`}
              data-shake={shakes > 0 ? String(shakes) : undefined}
              onClick={() => void abort()}
            >
              {aborting ? <span className="composer-spinner" /> : <Glyph d={GLYPHS.stop} />}
            </button>
            {showFiles && (
              <button
                type="button"
                className="composer-icon-button composer-files"
                aria-label={t("composer.files")}
                data-testid="composer-files"
                onClick={() => navigation.push(`/session/${encodeURIComponent(sessionId)}/files`)}
              >
                {git && meaningful(git) ? (
                  <span className="composer-git-badge" data-testid="composer-git-badge">
                    <span className="added">+{git.linesAdded}</span>
                    <span className="removed">−{git.linesRemoved}</span>
                  </span>
                ) : (
                  <Glyph d={GLYPHS.branch} />
                )}
              </button>
            )}
            <span className="composer-spacer" />
            <button
              type="button"
              className={`composer-send ${!blank || resuming || (micMode && !voiceActive && !micUnavailable) ? "active" : ""}`}
              aria-label={micMode ? t(voiceActive ? "voice.stop" : micUnavailable ? "voice.unsupportedTitle" : "voice.start") : t("composer.send")}
              title={micUnavailable ? t("voice.unsupportedTitle") : undefined}
              data-testid="agent-send"
              data-voice={micMode ? (micUnavailable ? "unavailable" : microphone.status) : undefined}
              disabled={(blank && !microphone) || resuming}
              onClick={() => (micMode ? void microphone.press() : void send())}
            >
              {resuming ? <span className="composer-spinner" /> : <Glyph d={micMode ? MIC_PATH : GLYPHS.arrowUp} />}
            </button>
          </div>
        </div>
      </div>
    </div>
  );
}

function pick(options: ModeOption[], candidates: (string | null | undefined)[]): ModeOption | null {
  for (const key of candidates) {
    if (!key) continue;
    const found = options.find((o) => o.key === key);
    if (found) return found;
  }
  return null;
}

interface GitBadgeStatus {
  branch: string | null;
  isDirty: boolean;
  linesAdded: number;
  linesRemoved: number;
}
const meaningful = (git: GitBadgeStatus) => !!git.branch && (git.isDirty || git.linesAdded > 0 || git.linesRemoved > 0);

function OptionRow(props: { name: string; description: string | null; selected: boolean; testId: string; optionKey: string; onPick: () => void }) {
  return (
    <button
      type="button"
      role="radio"
      aria-checked={props.selected}
      className={`composer-option ${props.selected ? "selected" : ""}`}
      data-testid={props.testId}
      data-key={props.optionKey}
      onClick={props.onPick}
    >
      <span className="composer-radio" />
      <span className="composer-option-text">
        <span className="composer-option-name">{props.name}</span>
        {props.description && <span className="composer-option-description">{props.description}</span>}
      </span>
    </button>
  );
}

function SuggestionRow({ suggestion }: { suggestion: Suggestion }) {
  if (suggestion.kind === "command")
    return (
      <>
        <span className="composer-command">/{suggestion.command.command}</span>
        {suggestion.command.description && <span className="composer-command-description">{suggestion.command.description}</span>}
      </>
    );
  const { entry } = suggestion;
  const folder = entry.fileType === "folder";
  return (
    <>
      <Glyph d={folder ? GLYPHS.folder : GLYPHS.file} />
      <span className="composer-file-path">
        {entry.filePath && <span className="composer-file-dir">{entry.filePath.endsWith("/") ? entry.filePath : `${entry.filePath}/`}</span>}
        {entry.fileName}
      </span>
      <span className="composer-file-label">{folder ? t("agentInput.suggestion.folderLabel") : t("agentInput.suggestion.fileLabel")}</span>
    </>
  );
}

const GLYPHS = {
  gear: "M12 15.5a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7Zm7.4-2.1.1-1.4-.1-1.4 2-1.6-2-3.4-2.4 1a7 7 0 0 0-2.4-1.4L14.2 2.7h-4l-.4 2.5a7 7 0 0 0-2.4 1.4l-2.4-1-2 3.4 2 1.6-.1 1.4.1 1.4-2 1.6 2 3.4 2.4-1a7 7 0 0 0 2.4 1.4l.4 2.5h4l.4-2.5a7 7 0 0 0 2.4-1.4l2.4 1 2-3.4Z",
  stop: "M7 7h10v10H7Z",
  arrowUp: "M12 19V5M6 11l6-6 6 6",
  branch: "M6 3v12M18 9a3 3 0 1 0 0-6 3 3 0 0 0 0 6ZM6 21a3 3 0 1 0 0-6 3 3 0 0 0 0 6ZM18 9a9 9 0 0 1-9 9",
  folder: "M3 6h6l2 2h10v11H3Z",
  file: "M6 3h8l4 4v14H6ZM14 3v4h4",
  desktop: "M3 4h18v12H3ZM8 20h8M12 16v4",
} as const;

function Glyph({ d }: { d: string }) {
  return (
    <svg width={20} height={20} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d={d} />
    </svg>
  );
}
