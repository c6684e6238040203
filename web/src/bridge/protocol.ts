// Typed view of the bridge protocol declared in core/src/bridge/protocol.json.
// A test checks that these names match the declaration exactly.

export type AuthStatus = "signedOut" | "signedIn" | "failed";

export interface AuthState {
  status: AuthStatus;
  /** Why start-up failed; the UI offers to sign out and start again. */
  error: string | null;
}

// The records below are typed loosely here; their screens narrow them.
export type Settings = Record<string, unknown>;
export type LocalSettings = Record<string, unknown>;
export type Profile = Record<string, unknown>;
export type NewSessionDraft = Record<string, unknown>;

export type SocketStatus = "disconnected" | "connecting" | "connected" | "error";

/** What session and machine records share; further server fields ride along. */
export interface ServerRecord {
  id: string;
  seq: number;
  createdAt: number;
  updatedAt: number;
  active: boolean;
  activeAt: number;
  metadata: Record<string, unknown> | null;
  metadataVersion: number;
  [extra: string]: unknown;
}

/** One agent session as the core's store holds it. */
export interface Session extends ServerRecord {
  agentState: Record<string, unknown> | null;
  agentStateVersion: number;
  dataEncryptionKey: string | null;
  thinking: boolean;
  thinkingAt: number;
  presence: "online" | number;
  draft: string | null;
  permissionMode: PermissionMode;
  modelMode?: string;
  latestUsage?: {
    inputTokens: number;
    outputTokens: number;
    cacheCreation: number;
    cacheRead: number;
    contextSize: number;
    timestamp: number;
  };
  todos?: unknown;
}

export type PermissionMode = "default" | "acceptEdits" | "bypassPermissions" | "plan" | "read-only" | "safe-yolo" | "yolo";

export interface Machine extends ServerRecord {
  daemonState: Record<string, unknown> | null;
  daemonStateVersion: number;
}

/** The flat list: separators "online"/"offline", sessions by id. */
export type SessionsDataEntry = "online" | "offline" | { sessionId: string };
export type SessionListViewItem =
  | { type: "active-sessions"; sessionIds: string[] }
  | { type: "header"; title: string }
  | { type: "session"; sessionId: string };

export interface FeedItem {
  id: string;
  body: unknown;
  cursor: string;
  createdAt: number;
  repeatKey: string | null;
  counter: number;
}
export interface FeedState {
  items: FeedItem[];
  head: string | null;
  tail: string | null;
  hasMore: boolean;
  loaded: boolean;
}
export interface SocketInfo {
  status: SocketStatus;
  lastConnectedAt: number | null;
  lastDisconnectedAt: number | null;
}
export interface RealtimeInfo {
  status: "disconnected" | "connecting" | "connected" | "error";
  mode: "idle" | "speaking";
}
export type Artifact = Record<string, unknown>;
export type UserProfile = Record<string, unknown>;

export interface StoreSnapshot {
  sessions: Record<string, Session>;
  machines: Record<string, Machine>;
  sessionsData: SessionsDataEntry[] | null;
  sessionListViewData: SessionListViewItem[] | null;
  isDataReady: boolean;
  gitStatus: Record<string, unknown>;
  artifacts: Record<string, Artifact>;
  friends: Record<string, UserProfile>;
  friendsLoaded: boolean;
  users: Record<string, UserProfile | null>;
  feed: FeedState;
  socket: SocketInfo;
  realtime: RealtimeInfo;
}

/** One batch of store changes; absent parts did not change. */
export interface StorePatch {
  sessions?: { upserts: Session[]; removed: string[] };
  machines?: { upserts: Machine[]; removed: string[] };
  lists?: { sessionsData: SessionsDataEntry[] | null; sessionListViewData: SessionListViewItem[] | null };
  isDataReady?: boolean;
  gitStatus?: { upserts: Record<string, unknown>; removed: string[] };
  artifacts?: Record<string, Artifact>;
  friends?: { friends: Record<string, UserProfile>; friendsLoaded: boolean };
  users?: Record<string, UserProfile | null>;
  feed?: FeedState;
  socket?: SocketInfo;
  realtime?: RealtimeInfo;
}

/** One displayed conversation entry (kinds: user-text, agent-text, tool-call, agent-event); screens narrow it. */
export type Message = { id: string; kind: string; createdAt: number; [field: string]: unknown };

export interface SessionMessagesState {
  sessionId: string;
  messages: Message[];
  isLoaded: boolean;
}

export interface Snapshot {
  auth: AuthState;
  socketStatus?: SocketStatus;
  store?: StoreSnapshot;
  settings: Settings;
  settingsVersion: number | null;
  localSettings: LocalSettings;
  profile: Profile;
}

export interface HelloResult {
  product: string;
  version: string;
  protocol: number;
  host: "desktop" | "browser";
  snapshot?: Snapshot;
}

// Remote operations on sessions and machines, git status and files.
export interface PermissionAnswerParams {
  sessionId: string;
  id: string;
  mode?: string;
  allowTools?: string[];
  decision?: "approved" | "approved_for_session" | "abort";
}
export interface ShellCommandResult {
  success: boolean;
  stdout: string;
  stderr: string;
  exitCode: number;
  error?: string;
}
export interface SuccessResult {
  success: boolean;
  message?: string;
}
export interface MachineFileResult {
  success: boolean;
  error?: string;
  [field: string]: unknown;
}
export type SpawnSessionResult =
  | { type: "success"; sessionId: string }
  | { type: "requestToApproveDirectoryCreation"; directory: string }
  | { type: "error"; errorMessage: string };
export type ResumeSessionResult = { type: "success" } | { type: "error"; errorMessage: string };
export interface CliDetection {
  claude: boolean | null;
  codex: boolean | null;
  gemini: boolean | null;
  isDetecting: boolean;
  /** ms; above 0 means detected */
  timestamp: number;
  error?: string;
}
export interface WorktreeResult {
  success: boolean;
  worktreePath: string;
  branchName: string;
  error?: string;
}
export interface GitStatus {
  branch: string | null;
  isDirty: boolean;
  modifiedCount: number;
  untrackedCount: number;
  stagedCount: number;
  stagedLinesAdded: number;
  stagedLinesRemoved: number;
  unstagedLinesAdded: number;
  unstagedLinesRemoved: number;
  linesAdded: number;
  linesRemoved: number;
  linesChanged: number;
  lastUpdatedAt: number;
  upstreamBranch: string | null;
  aheadCount?: number;
  behindCount?: number;
  stashCount?: number;
}
export interface ChangedFile {
  fileName: string;
  filePath: string;
  fullPath: string;
  status: "modified" | "added" | "deleted" | "renamed" | "untracked";
  isStaged: boolean;
  linesAdded: number;
  linesRemoved: number;
  oldPath?: string;
}
export interface ChangedFiles {
  stagedFiles: ChangedFile[];
  unstagedFiles: ChangedFile[];
  branch: string | null;
  totalStaged: number;
  totalUnstaged: number;
}
export interface FileSearchEntry {
  fileName: string;
  filePath: string;
  fullPath: string;
  fileType: "file" | "folder";
}
export interface LoadedFile {
  binary: boolean;
  text?: string;
  diff?: string;
  error?: string;
}

type Empty = Record<string, never>;

export interface ServerInfo {
  hostname: string;
  port: number | null;
  isCustom: boolean;
}

export interface ServerState {
  url: string;
  defaultUrl: string;
  isCustom: boolean;
  info: ServerInfo;
}

export type GreetingError = "Server returned an error" | "Not a valid Quorvel Server" | "Failed to connect to server";

export interface BridgeMethods {
  hello: { params: Record<string, never>; result: HelloResult };
  "app.ping": { params: { payload: unknown }; result: { payload: unknown } };
  "app.openExternal": { params: { url: string }; result: Empty };
  "auth.logout": { params: Empty; result: Empty };
  "settings.apply": { params: { delta: Partial<Settings> }; result: { settings: Settings } };
  "localSettings.apply": { params: { delta: Partial<LocalSettings> }; result: { localSettings: LocalSettings } };
  "drafts.get": { params: Empty; result: { drafts: Record<string, string>; permissionModes: Record<string, string> } };
  "drafts.set": { params: { sessionId: string; text: string }; result: Empty };
  "permissionModes.set": { params: { sessionId: string; mode: string }; result: Empty };
  "newSessionDraft.get": { params: Empty; result: { draft: NewSessionDraft | null } };
  "newSessionDraft.save": { params: { draft: NewSessionDraft }; result: Empty };
  "newSessionDraft.clear": { params: Empty; result: Empty };
  "tempText.store": { params: { text: string }; result: { id: string } };
  "tempText.retrieve": { params: { id: string }; result: { text: string | null } };
  "devlog.get": { params: Empty; result: { lines: string[] } };
  "server.get": { params: Empty; result: ServerState };
  "server.validate": { params: { url: string }; result: { valid: boolean; error?: string } };
  "server.checkGreeting": { params: { url: string }; result: { ok: boolean; error?: GreetingError } };
  "server.set": { params: { url: string | null }; result: ServerState };
  "auth.createAccount": { params: Empty; result: { signedIn: boolean } };
  "auth.restore": { params: { text: string }; result: Empty };
  "auth.linkStart": { params: Empty; result: { linkId: string; url: string } };
  "auth.linkWait": { params: { linkId: string }; result: { signedIn: boolean; cancelled: boolean } };
  "auth.linkCancel": { params: { linkId: string }; result: Empty };
  "auth.approveTerminal": { params: { url: string }; result: Empty };
  "auth.approveAccount": { params: { url: string }; result: Empty };
  "auth.backupKey": { params: Empty; result: { text: string } };
  "auth.account": { params: Empty; result: { publicId: string; anonId: string } };
  "session.allow": { params: PermissionAnswerParams; result: Empty };
  "session.deny": { params: PermissionAnswerParams; result: Empty };
  "session.abort": { params: { sessionId: string }; result: Empty };
  "session.kill": { params: { sessionId: string }; result: SuccessResult };
  "session.bash": {
    params: { sessionId: string; command: string; cwd: string; timeout?: number };
    result: ShellCommandResult;
  };
  "session.readFile": {
    params: { sessionId: string; path: string };
    result: { success: boolean; content?: string; error?: string };
  };
  "session.ripgrep": {
    params: { sessionId: string; args: string[]; cwd?: string };
    result: { success: boolean; stdout?: string; error?: string };
  };
  "session.listDirectory": { params: { sessionId: string; path: string }; result: MachineFileResult };
  "session.getDirectoryTree": {
    params: { sessionId: string; path: string; maxDepth: number };
    result: MachineFileResult;
  };
  "session.writeFile": {
    params: { sessionId: string; path: string; content: string; expectedHash: string | null };
    result: MachineFileResult;
  };
  "session.switch": { params: { sessionId: string; to: string }; result: { result: unknown } };
  "session.delete": { params: { sessionId: string }; result: SuccessResult };
  "session.resume": { params: { sessionId: string }; result: ResumeSessionResult };
  "machine.bash": { params: { machineId: string; command: string; cwd: string }; result: ShellCommandResult };
  "machine.spawnNewSession": {
    params: {
      machineId: string;
      directory: string;
      approvedNewDirectoryCreation?: boolean;
      agent?: "claude" | "codex" | "gemini";
      environmentVariables?: Record<string, string>;
    };
    result: SpawnSessionResult;
  };
  "machine.stopDaemon": { params: { machineId: string }; result: { message: string } };
  "machine.updateMetadata": {
    params: { machineId: string; metadata: Record<string, unknown>; expectedVersion: number };
    result: { version: number; metadata: Record<string, unknown> };
  };
  "machine.detectCli": { params: { machineId: string }; result: CliDetection };
  "machine.environmentVariables": {
    params: { machineId: string; names: string[] };
    result: { variables: Record<string, string | null> };
  };
  "machine.createWorktree": { params: { machineId: string; basePath: string }; result: WorktreeResult };
  "git.refresh": { params: { sessionId: string }; result: Empty };
  "git.changedFiles": { params: { sessionId: string }; result: { files: ChangedFiles | null } };
  "git.searchFiles": {
    params: { sessionId: string; query: string; limit?: number };
    result: { entries: FileSearchEntry[] };
  };
  "git.loadFile": { params: { sessionId: string; path: string }; result: LoadedFile };
  "messages.subscribe": { params: { sessionId: string }; result: SessionMessagesState };
  "messages.unsubscribe": { params: { sessionId: string }; result: Empty };
  "session.updateDraft": { params: { sessionId: string; text: string }; result: Empty };
  "session.updatePermissionMode": { params: { sessionId: string; mode: PermissionMode }; result: Empty };
  "session.updateModelMode": { params: { sessionId: string; mode: string }; result: Empty };
  "session.sendMessage": { params: { sessionId: string; text: string; displayText?: string }; result: Empty };
  "app.visibility": { params: { state: "active" | "background" }; result: Empty };
}

export interface BridgeEvents {
  "app.pong": { payload: unknown };
  "auth.changed": AuthState;
  "settings.changed": { settings: Settings; version: number | null };
  "localSettings.changed": { localSettings: LocalSettings };
  "profile.changed": { profile: Profile };
  "devlog.appended": { lines: string[] };
  "socket.status": { status: SocketStatus };
  "auth.linkProgress": { linkId: string; attempt: number };
  "auth.terminalLink": { url: string };
  "store.changed": StorePatch;
  "store.reset": { store: StoreSnapshot };
  "messages.changed": { sessionId: string; upserts: Message[]; isLoaded: boolean };
}

export type MethodName = keyof BridgeMethods;
export type EventName = keyof BridgeEvents;

export const METHOD_NAMES: readonly MethodName[] = [
  "hello",
  "app.ping",
  "app.openExternal",
  "auth.logout",
  "settings.apply",
  "localSettings.apply",
  "drafts.get",
  "drafts.set",
  "permissionModes.set",
  "newSessionDraft.get",
  "newSessionDraft.save",
  "newSessionDraft.clear",
  "tempText.store",
  "tempText.retrieve",
  "devlog.get",
  "server.get",
  "server.validate",
  "server.checkGreeting",
  "server.set",
  "auth.createAccount",
  "auth.restore",
  "auth.linkStart",
  "auth.linkWait",
  "auth.linkCancel",
  "auth.approveTerminal",
  "auth.approveAccount",
  "auth.backupKey",
  "auth.account",
  "session.allow",
  "session.deny",
  "session.abort",
  "session.kill",
  "session.bash",
  "session.readFile",
  "session.ripgrep",
  "session.listDirectory",
  "session.getDirectoryTree",
  "session.writeFile",
  "session.switch",
  "session.delete",
  "session.resume",
  "machine.bash",
  "machine.spawnNewSession",
  "machine.stopDaemon",
  "machine.updateMetadata",
  "machine.detectCli",
  "machine.environmentVariables",
  "machine.createWorktree",
  "git.refresh",
  "git.changedFiles",
  "git.searchFiles",
  "git.loadFile",
  "messages.subscribe",
  "messages.unsubscribe",
  "session.updateDraft",
  "session.updatePermissionMode",
  "session.updateModelMode",
  "session.sendMessage",
  "app.visibility",
];
export const EVENT_NAMES: readonly EventName[] = [
  "app.pong",
  "auth.changed",
  "settings.changed",
  "localSettings.changed",
  "profile.changed",
  "devlog.appended",
  "socket.status",
  "auth.linkProgress",
  "auth.terminalLink",
  "store.changed",
  "store.reset",
  "messages.changed",
];

export interface BridgeErrorPayload {
  message: string;
  user: boolean;
}
