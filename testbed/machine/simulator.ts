// Plays the command-line tool and its daemon against a relay: an account, one machine,
// sessions that write raw agent records, permission requests, and answers to remote calls.
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, statSync } from 'node:fs';
import { hostname } from 'node:os';
import { join } from 'node:path';
import type { Socket } from 'socket.io-client';
import { RelayApi } from '../shared/api.js';
import {
  accountKeys, boxKeyPairFromSeed, boxOpen, cryptoReady, makeEncryptor, random, unwrapDataKey, wrapDataKey,
  type Encryptor, type Variant,
} from '../shared/crypto.js';
import { fromBase64, toBase64, toBase64Url } from '../shared/encoding.js';
import { getDirectoryTree, listDirectory, readFile, ripgrep, writeFile } from './files.js';
import { agentEvent, acp, codex, sessionEnvelope, type Outcome } from './records.js';
import { Sandbox } from './sandbox.js';
import { buildToolResult, expandReply, expandSession, MODELS, usageHistoryOps, type ArtifactPlan, type Op, type Scenario, type SessionPlan } from './scenario.js';

export const CLI_VERSION = '0.12.0';
type Params = Record<string, unknown>;
type Json = Record<string, any>;

export interface SimulatorOptions {
  relayUrl: string;
  /** The account secret; without it the simulator links itself as a terminal. */
  secret?: Uint8Array;
  /** Terminal linking: which answers the terminal says it understands. */
  link?: 'v1' | 'v2';
  /** Called with the terminal link and the web route link while the link waits for approval. */
  onLink?: (link: string, webLink: string) => void;
  linkPollMs?: number;
  sandboxDir: string;
  machineId?: string;
  host?: string;
  seed?: number;
  /** Answer permission requests marked "ask" without waiting for the app. */
  autoPermissions?: boolean;
  /** Log every remote call a session or the machine answers, with the path or command it names. */
  logCalls?: boolean;
  /** Hold each spawn this long before starting it (a slow daemon). */
  spawnDelayMs?: number;
  log?: (line: string) => void;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export class Simulator {
  readonly api: RelayApi;
  readonly box: Sandbox;
  secret: Uint8Array | null = null;
  contentPublicKey: Uint8Array | null = null;
  private contentSecretKey: Uint8Array | null = null;
  machine!: SimMachine;
  readonly sessions = new Map<string, SimSession>();
  readonly seed: number;
  private timers: NodeJS.Timeout[] = [];
  private stopped = false;
  readonly log: (line: string) => void;

  constructor(readonly opts: SimulatorOptions) {
    this.api = new RelayApi(opts.relayUrl, '', 8);
    this.box = new Sandbox(opts.sandboxDir);
    this.seed = opts.seed ?? 1;
    this.log = opts.log ?? (() => {});
  }

  async start(): Promise<void> {
    await cryptoReady();
    if (this.opts.secret) {
      this.useSecret(this.opts.secret);
      await this.api.login(this.opts.secret);
    } else {
      await this.linkTerminal(this.opts.link ?? 'v2');
    }
    await this.startMachine();
    this.log(`machine ${this.machine.id} online`);
  }

  private useSecret(secret: Uint8Array) {
    const keys = accountKeys(secret);
    this.secret = keys.secret;
    this.contentPublicKey = keys.content.publicKey;
    this.contentSecretKey = keys.content.secretKey;
  }

  /** Shows a terminal link and waits until a signed-in device approves it. */
  async linkTerminal(version: 'v1' | 'v2', timeoutMs = 10 * 60_000): Promise<void> {
    const kp = boxKeyPairFromSeed(random(32));
    const key = toBase64Url(kp.publicKey);
    this.opts.onLink?.(`quorvel://terminal?${key}`, `/terminal/connect#key=${key}`);
    const end = Date.now() + timeoutMs;
    while (Date.now() < end) {
      const r = await this.api.call<Json>('POST', '/v1/auth/request', { publicKey: toBase64(kp.publicKey), supportsV2: version === 'v2' }, { auth: false });
      if (r.state === 'authorized') {
        const plain = boxOpen(fromBase64(r.response), kp.secretKey);
        if (!plain) throw new Error('link answer does not open');
        this.api.token = r.token;
        if (plain.length === 33 && plain[0] === 0) this.contentPublicKey = plain.slice(1);
        else if (plain.length === 32) this.useSecret(plain);
        else throw new Error('link answer has an unknown form');
        return;
      }
      await sleep(this.opts.linkPollMs ?? 1000);
    }
    throw new Error('terminal link was not approved in time');
  }

  /** A new data key wrapped for the account, or the legacy secret when asked for (and held). */
  keyFor(variant: Variant): { enc: Encryptor; wrapped: string | null } {
    if (variant === 'legacy') {
      if (!this.secret) throw new Error('the legacy variant needs the account secret');
      return { enc: makeEncryptor('legacy', this.secret), wrapped: null };
    }
    if (!this.contentPublicKey) throw new Error('no content key');
    const dataKey = random(32);
    return { enc: makeEncryptor('dataKey', dataKey), wrapped: toBase64(wrapDataKey(dataKey, this.contentPublicKey)) };
  }

  /** Opens the encryption of an existing record, when this terminal can. */
  openKey(wrapped: string | null): Encryptor | null {
    if (wrapped === null) return this.secret ? makeEncryptor('legacy', this.secret) : null;
    if (!this.contentSecretKey) return null;
    const key = unwrapDataKey(fromBase64(wrapped), this.contentSecretKey);
    return key ? makeEncryptor('dataKey', key) : null;
  }

  defaultVariant(): Variant { return this.contentPublicKey ? 'dataKey' : 'legacy'; }

  private async startMachine(): Promise<void> {
    const host = this.opts.host ?? `sim-${hostname()}`;
    const id = this.opts.machineId ?? `machine-${randomUUID()}`;
    let { enc, wrapped } = this.keyFor(this.defaultVariant());
    const metadata = {
      host, platform: 'linux', zeltoCliVersion: CLI_VERSION, zeltoHomeDir: join(this.box.root, '.quorvel'), homeDir: this.box.root,
      username: 'sim', arch: 'x64', daemonLastKnownStatus: 'running', daemonLastKnownPid: process.pid,
    };
    const daemonState = { pid: process.pid, httpPort: 0, startTime: Date.now(), startedWithCliVersion: CLI_VERSION, status: 'running' };
    const r = await this.api.post<Json>('/v1/machines', { id, metadata: enc.encrypt(metadata), daemonState: enc.encrypt(daemonState), dataEncryptionKey: wrapped });
    const m = r.machine;
    if (m.dataEncryptionKey !== wrapped) {
      const existing = this.openKey(m.dataEncryptionKey);
      if (!existing) throw new Error(`machine ${id} exists and its key cannot be opened here`);
      enc = existing;
    }
    this.machine = new SimMachine(this, id, enc, enc.decrypt(m.metadata) as Json ?? metadata, m.metadataVersion,
      enc.decrypt(m.daemonState) as Json ?? daemonState, m.daemonStateVersion);
    await this.machine.connect();
    const alive = () => this.machine.socket?.emit('machine-alive', { machineId: id, time: Date.now() });
    alive();
    const beat = setInterval(alive, 20_000);
    beat.unref();
    this.timers.push(beat);
  }

  /** Creates a session on the relay and connects its process. */
  async createSession(plan: SessionPlan, dir: string, extra: Json = {}): Promise<SimSession> {
    const variant = plan.variant === 'legacy' && this.secret ? 'legacy' : plan.variant === 'dataKey' ? 'dataKey' : this.defaultVariant();
    const { enc, wrapped } = this.keyFor(variant);
    const agent = plan.agent ?? 'claude';
    const metadata: Json = {
      path: dir, host: this.machine.metadata.host, version: CLI_VERSION, name: plan.name, os: 'linux', machineId: this.machine.id,
      homeDir: this.box.root, zeltoHomeDir: join(this.box.root, '.quorvel'), hostPid: process.pid, flavor: agent,
      startedFromDaemon: false, startedBy: 'terminal', lifecycleState: 'running', lifecycleStateSince: Date.now(),
      tools: ['Task', 'Bash', 'Read', 'Edit', 'Write', 'Grep', 'Glob', 'TodoWrite'], slashCommands: ['clear', 'compact', 'review'],
      ...(agent === 'claude' ? { claudeSessionId: randomUUID() } : agent === 'codex' ? { codexSessionId: randomUUID(), codexConversationId: randomUUID() } : {}),
      currentModelCode: plan.model ?? MODELS[agent],
      ...extra,
    };
    const r = await this.api.post<Json>('/v1/sessions', { tag: randomUUID(), metadata: enc.encrypt(metadata), agentState: enc.encrypt({}), dataEncryptionKey: wrapped });
    const s = new SimSession(this, r.session.id, plan, dir, enc, metadata, r.session.metadataVersion, {}, r.session.agentStateVersion);
    this.sessions.set(s.id, s);
    await s.connect();
    return s;
  }

  /**
   * Writes an artifact as a device of the account does: a fresh data key wrapped
   * for the account's content key, the header {title, draft?} and body {body}
   * sealed under it. Returns its id.
   */
  async createArtifact(plan: ArtifactPlan): Promise<string> {
    if (!this.contentPublicKey) throw new Error('no content key');
    const key = random(32);
    const enc = makeEncryptor('dataKey', key);
    const id = randomUUID();
    await this.api.post('/v1/artifacts', {
      id,
      header: enc.encrypt({ title: plan.title ?? null, ...(plan.draft !== undefined ? { draft: plan.draft } : {}) }),
      body: enc.encrypt({ body: plan.body ?? null }),
      dataEncryptionKey: toBase64(wrapDataKey(key, this.contentPublicKey)),
    });
    return id;
  }

  /** Creates the projects and sessions of a scenario and plays every session to its end. */
  async runScenario(sc: Scenario, opts: { paceMs?: number } = {}): Promise<SimSession[]> {
    const epoch = sc.epoch ?? Date.UTC(2026, 0, 5, 9, 0);
    for (const p of sc.projects) {
      const dir = join(this.box.root, 'projects', p.name);
      if (!existsSync(join(dir, '.git'))) {
        this.box.initRepo(dir, p.files);
        if (p.worktree) this.box.applyWorktree(dir, p.worktree);
      }
    }
    for (const a of sc.artifacts ?? []) await this.createArtifact(a);
    const seed = this.seed ?? sc.seed ?? 1;
    const sessions = await Promise.all(sc.sessions.map((plan) => this.createSession(plan, join(this.box.root, 'projects', plan.project))));
    await Promise.all(sessions.map(async (s) => {
      if (s.plan.usageHistory) await s.play(usageHistoryOps(s.plan, seed, Date.now()), 0);
      if (s.plan.startDelayMs && opts.paceMs) await sleep(s.plan.startDelayMs);
      await s.play(expandSession(s.plan, seed, epoch), opts.paceMs ?? sc.paceMs ?? 0);
      await s.finish();
    }));
    return sessions;
  }

  async stop(): Promise<void> {
    if (this.stopped) return;
    this.stopped = true;
    for (const t of this.timers) clearInterval(t);
    for (const s of this.sessions.values()) s.close();
    this.machine?.close();
  }
}

/** What a logged call names: its path, command or arguments, never file contents. */
function callSummary(params: unknown): Record<string, unknown> {
  const p = (params ?? {}) as Params;
  const out: Record<string, unknown> = {};
  for (const key of ['path', 'command', 'args', 'cwd']) if (p[key] !== undefined) out[key] = p[key];
  return out;
}

/** Shared by the machine and session processes: a socket with remote methods of its own. */
abstract class RpcProcess {
  socket: Socket | null = null;
  constructor(readonly sim: Simulator, readonly id: string, readonly enc: Encryptor) {}

  protected abstract auth(): Record<string, unknown>;
  protected abstract methods(): Record<string, (p: Params) => unknown | Promise<unknown>>;

  async connect(): Promise<void> {
    const socket = this.sim.api.socket(this.auth());
    this.socket = socket;
    const methods = this.methods();
    // Ready means callable: the first connection resolves only once the relay has taken every
    // registration, so a caller told "online" never races them.
    let registered: Promise<unknown> = Promise.resolve();
    socket.on('connect', () => {
      registered = Promise.all(Object.keys(methods).map((name) =>
        socket.timeout(10_000).emitWithAck('rpc-register', { method: `${this.id}:${name}` }).catch((e: Error) => {
          this.sim.log(`${this.id}: rpc-register ${name} failed: ${e.message}`);
        })));
    });
    socket.on('rpc-request', async (req: unknown, ack: unknown) => {
      if (typeof ack !== 'function') return;
      const method = typeof (req as Json)?.method === 'string' ? (req as Json).method as string : '';
      const handler = method.startsWith(`${this.id}:`) ? methods[method.slice(this.id.length + 1)] : undefined;
      const params = this.enc.decrypt((req as Json)?.params);
      if (this.sim.opts.logCalls) this.sim.log(`call ${this.id} ${method.slice(this.id.length + 1)} ${JSON.stringify(callSummary(params))}`);
      let result: unknown;
      try {
        result = handler ? await handler((params ?? {}) as Params) : { error: `Unknown method ${method}` };
      } catch (e) { result = { success: false, error: (e as Error).message }; }
      ack(this.enc.encrypt(result ?? null));
    });
    await new Promise<void>((resolve, reject) => {
      socket.once('connect', () => resolve());
      socket.once('connect_error', reject);
    });
    await registered;
  }

  /**
   * Emits and waits for the acknowledgement, emitting again when the connection drops or the
   * answer is late, as the real tool does: a dropped socket fails every pending acknowledgement.
   */
  protected async emitUntilAcknowledged(event: string, payload: unknown, timeoutMs: number): Promise<any> {
    for (let attempt = 0; ; attempt++) {
      if (!this.socket) throw new Error(`${event}: process closed`);
      try {
        return await this.socket.timeout(timeoutMs).emitWithAck(event, payload);
      } catch (e) {
        if (attempt >= 20 || !this.socket) throw e;
        await sleep(Math.min(200 * (attempt + 1), 2000));
      }
    }
  }

  /** Writes a versioned value; on a conflict it re-applies the change to the server's value. */
  protected async writeVersioned(event: string, key: string, target: Params, current: () => [Json, number],
    change: (v: Json) => Json, adopt: (v: Json, version: number) => void): Promise<void> {
    for (let attempt = 0; attempt < 8; attempt++) {
      const [value, version] = current();
      const next = change(structuredClone(value));
      // A write whose acknowledgement was lost comes back as a conflict holding our own value:
      // changes are idempotent, so applying them again to it is harmless.
      const ack = await this.emitUntilAcknowledged(event, { ...target, [key]: this.enc.encrypt(next), expectedVersion: version }, 15_000);
      if (ack.result === 'success') { adopt(next, ack.version); return; }
      if (ack.result !== 'version-mismatch') throw new Error(`${event} failed: ${ack.message ?? ack.result}`);
      adopt((this.enc.decrypt(ack[key]) as Json) ?? {}, ack.version);
    }
    throw new Error(`${event}: too many version conflicts`);
  }

  close(): void { this.socket?.disconnect(); this.socket = null; }
}

export class SimMachine extends RpcProcess {
  constructor(sim: Simulator, id: string, enc: Encryptor, public metadata: Json, public metadataVersion: number,
    public daemonState: Json, public daemonStateVersion: number) { super(sim, id, enc); }

  protected auth() { return { clientType: 'machine-scoped', machineId: this.id }; }

  protected methods() {
    return {
      bash: async (p: Params) => {
        const r = await this.sim.box.run(String(p.command ?? ''), typeof p.cwd === 'string' ? p.cwd : this.sim.box.root);
        return { success: r.success, stdout: r.stdout, stderr: r.stderr, exitCode: r.exitCode };
      },
      'spawn-zelto-session': (p: Params) => this.spawn(p),
      'resume-zelto-session': (p: Params) => this.resume(p),
      'stop-daemon': () => {
        setTimeout(() => void this.shutdown().catch((e) => this.sim.log(`shutdown failed: ${(e as Error).message}`)), 50);
        return { message: 'Daemon stopped' };
      },
    };
  }

  async updateMetadata(change: (m: Json) => Json): Promise<void> {
    await this.writeVersioned('machine-update-metadata', 'metadata', { machineId: this.id }, () => [this.metadata, this.metadataVersion], change,
      (v, ver) => { this.metadata = v; this.metadataVersion = ver; });
  }

  async updateDaemonState(change: (m: Json) => Json): Promise<void> {
    await this.writeVersioned('machine-update-state', 'daemonState', { machineId: this.id }, () => [this.daemonState, this.daemonStateVersion], change,
      (v, ver) => { this.daemonState = v; this.daemonStateVersion = ver; });
  }

  private async spawn(p: Params) {
    this.sim.log(`spawn requested in ${JSON.stringify(p.directory)}`);
    if (this.sim.opts.spawnDelayMs) await sleep(this.sim.opts.spawnDelayMs);
    if (p.type !== undefined && p.type !== 'spawn-in-directory') return { type: 'error', errorMessage: 'Unsupported spawn type' };
    if (typeof p.directory !== 'string' || !p.directory.startsWith('/')) return { type: 'error', errorMessage: 'Directory must be an absolute path' };
    let dir: string;
    try { dir = this.sim.box.resolve(p.directory); } catch (e) { return { type: 'error', errorMessage: (e as Error).message }; }
    if (!existsSync(dir)) {
      if (p.approvedNewDirectoryCreation !== true) return { type: 'requestToApproveDirectoryCreation', directory: p.directory };
      mkdirSync(dir, { recursive: true });
    } else if (!statSync(dir).isDirectory()) return { type: 'error', errorMessage: `Not a directory: ${p.directory}` };
    const agent = p.agent === 'codex' || p.agent === 'gemini' ? p.agent : 'claude';
    const plan: SessionPlan = { key: `spawn-${randomUUID()}`, project: dir, agent, replies: true, end: 'stay', steps: [] };
    const env = p.environmentVariables && typeof p.environmentVariables === 'object' ? Object.keys(p.environmentVariables) : [];
    const s = await this.sim.createSession(plan, dir, { startedFromDaemon: true, startedBy: 'daemon', ...(env.length ? { environmentVariableNames: env } : {}) });
    void s.send(agentEvent(randomUUID(), { type: 'ready' })).then(() => s.alive(), (e) => this.sim.log(`spawned session not ready: ${(e as Error).message}`));
    return { type: 'success', sessionId: s.id };
  }

  private async resume(p: Params) {
    const session = p.session as Json | undefined;
    if (!session || typeof session.id !== 'string' || (p.flavor !== 'claude' && p.flavor !== 'codex') || typeof p.providerSessionId !== 'string') {
      return { type: 'error', errorMessage: 'Invalid resume payload' };
    }
    let enc: Encryptor;
    try {
      const key = fromBase64(String(session.encryptionKey));
      if (key.length !== 32 || (session.encryptionVariant !== 'dataKey' && session.encryptionVariant !== 'legacy')) throw new Error('bad key');
      enc = makeEncryptor(session.encryptionVariant, key);
    } catch { return { type: 'error', errorMessage: 'Invalid session key' }; }
    // The payload carries the app's stored (decrypted) metadata and agent state; the whole call is
    // already sealed for this machine. The key is proven against the relay's copy of the session.
    const metadata = session.metadata as Json | null;
    if (!metadata || typeof metadata !== 'object' || Array.isArray(metadata) || typeof metadata.path !== 'string') {
      return { type: 'error', errorMessage: 'Invalid resume payload' };
    }
    const agentState = session.agentState && typeof session.agentState === 'object' ? session.agentState as Json : {};
    let stored: Json | undefined;
    try {
      const { sessions } = await this.sim.api.get<{ sessions: Json[] }>('/v1/sessions');
      stored = sessions.find((x) => x.id === session.id);
    } catch (e) { return { type: 'error', errorMessage: `Failed to read the session: ${(e as Error).message}` }; }
    if (!stored) return { type: 'error', errorMessage: 'Unknown session' };
    if (!enc.decrypt(stored.metadata)) return { type: 'error', errorMessage: 'Session metadata does not decrypt with the given key' };
    const existing = this.sim.sessions.get(session.id);
    // A live, running session needs nothing; one being archived is closed and started afresh.
    if (existing?.socket && existing.metadata.lifecycleState !== 'archived') return { type: 'success' };
    existing?.close();
    const plan: SessionPlan = { key: `resume-${session.id}`, project: metadata.path, agent: p.flavor, replies: true, end: 'stay', steps: [] };
    const s = new SimSession(this.sim, session.id, plan, metadata.path, enc, metadata, session.metadataVersion,
      agentState, session.agentStateVersion ?? 0);
    this.sim.sessions.set(s.id, s);
    await s.connect();
    await s.updateMetadata((m) => ({ ...m, lifecycleState: 'running', lifecycleStateSince: Date.now() }));
    await s.send(agentEvent(randomUUID(), { type: 'message', message: 'Session resumed' }));
    s.alive();
    return { type: 'success' };
  }

  private async shutdown(): Promise<void> {
    try {
      await this.updateMetadata((m) => ({ ...m, daemonLastKnownStatus: 'shutting-down', shutdownRequestedAt: Date.now(), shutdownSource: 'zelto-app' }));
    } catch (e) { this.sim.log(`shutdown metadata: ${(e as Error).message}`); }
    for (const s of this.sim.sessions.values()) s.end();
    await sleep(50);
    this.sim.log('daemon stopped by the app');
    await this.sim.stop();
  }
}

export class SimSession extends RpcProcess {
  private thinking = false;
  private aborted = false;
  private waiters = new Map<string, (o: Outcome) => void>();
  private outcomes = new Map<string, Outcome>();
  private queue: Promise<void> = Promise.resolve();
  private replies = 0;
  private beat: NodeJS.Timeout | null = null;
  readonly sent: unknown[] = [];

  constructor(sim: Simulator, id: string, readonly plan: SessionPlan, readonly dir: string, enc: Encryptor,
    public metadata: Json, public metadataVersion: number, public agentState: Json, public agentStateVersion: number) { super(sim, id, enc); }

  protected auth() { return { clientType: 'session-scoped', sessionId: this.id }; }

  override async connect(): Promise<void> {
    await super.connect();
    this.socket!.on('update', (u: Json) => {
      if (u?.body?.t !== 'new-message' || u.body.sid !== this.id) return;
      this.take(u.body.message);
    });
    // Updates sent while the socket was away are lost; like the real tool, read what came meanwhile.
    this.socket!.on('connect', () => void this.catchUp().catch((e) => this.sim.log(`${this.id}: catch-up failed: ${(e as Error).message}`)));
  }

  private seen = new Set<string>();
  private lastSeq = 0;

  private take(message: Json): void {
    if (typeof message?.id !== 'string' || this.seen.has(message.id)) return;
    this.seen.add(message.id);
    if (typeof message.seq === 'number') this.lastSeq = Math.max(this.lastSeq, message.seq);
    const record = this.enc.decrypt(message.content?.c) as Json | null;
    if (record?.role === 'user' && record.meta?.sentFrom !== 'cli' && typeof record.content?.text === 'string') {
      // One line per message taken, so a test can count deliveries and read the mode that came along.
      this.sim.log(`session ${this.id} user message mode=${String(record.meta?.permissionMode ?? '')} model=${String(record.meta?.model ?? '')}: ${JSON.stringify(record.content.text)}`);
      this.onUserMessage(record.content.text);
    }
  }

  private async catchUp(): Promise<void> {
    for (;;) {
      const page = await this.sim.api.get<{ messages: Json[]; hasMore: boolean }>(
        `/v3/sessions/${encodeURIComponent(this.id)}/messages?after_seq=${this.lastSeq}&limit=500`);
      for (const m of page.messages) {
        if (typeof m.seq === 'number') this.lastSeq = Math.max(this.lastSeq, m.seq);
        this.take(m);
      }
      if (!page.hasMore || page.messages.length === 0) return;
    }
  }

  protected methods() {
    const box = this.sim.box;
    return {
      permission: (p: Params) => this.answer(p),
      abort: () => { this.sim.log(`session ${this.id} abort`); this.abort(); return {}; },
      bash: async (p: Params) => box.run(String(p.command ?? ''), typeof p.cwd === 'string' ? p.cwd : this.dir, typeof p.timeout === 'number' ? p.timeout : 30_000),
      readFile: (p: Params) => readFile(box, this.dir, p),
      writeFile: (p: Params) => writeFile(box, this.dir, p),
      listDirectory: (p: Params) => listDirectory(box, this.dir, p),
      getDirectoryTree: (p: Params) => getDirectoryTree(box, this.dir, p),
      ripgrep: (p: Params) => ripgrep(box, this.dir, p),
      switch: async (p: Params) => {
        const mode = p.to === 'local' ? 'local' : 'remote';
        await this.send(agentEvent(randomUUID(), { type: 'switch', mode }));
        await this.updateState((s) => ({ ...s, controlledByUser: mode === 'local' }));
        return true;
      },
      killSession: () => {
        setTimeout(() => void this.archive('app').catch((e) => this.sim.log(`archive failed: ${(e as Error).message}`)), 20);
        return { success: true, message: 'Session archived' };
      },
    };
  }

  /** Sends one raw record, retrying with the same local id until the relay has it. */
  async send(record: unknown): Promise<number> {
    const localId = randomUUID();
    const ack = await this.emitUntilAcknowledged('message', { sid: this.id, message: this.enc.encrypt(record), localId }, 10_000);
    if (ack.result !== 'success') throw new Error(ack.message ?? 'message refused');
    this.sent.push(record);
    if (typeof ack.seq === 'number') this.lastSeq = Math.max(this.lastSeq, ack.seq);
    return ack.seq;
  }

  async updateState(change: (s: Json) => Json): Promise<void> {
    await this.writeVersioned('update-state', 'agentState', { sid: this.id }, () => [this.agentState, this.agentStateVersion], change,
      (v, ver) => { this.agentState = v; this.agentStateVersion = ver; });
  }

  async updateMetadata(change: (m: Json) => Json): Promise<void> {
    await this.writeVersioned('update-metadata', 'metadata', { sid: this.id }, () => [this.metadata, this.metadataVersion], change,
      (v, ver) => { this.metadata = v; this.metadataVersion = ver; });
  }

  alive(): void {
    this.socket?.emit('session-alive', { sid: this.id, time: Date.now(), thinking: this.thinking });
    if (!this.beat) {
      this.beat = setInterval(() => this.socket?.emit('session-alive', { sid: this.id, time: Date.now(), thinking: this.thinking }), 5000);
      this.beat.unref();
    }
  }

  end(): void {
    if (this.beat) clearInterval(this.beat);
    this.beat = null;
    this.thinking = false;
    this.socket?.emit('session-end', { sid: this.id, time: Date.now() });
  }

  /** Runs operations in order; an abort skips the rest of the current turn. */
  play(ops: Op[], paceMs: number): Promise<void> {
    const run = async () => {
      for (const op of ops) {
        if (this.aborted && !(op.op === 'thinking' && !op.value)) continue;
        if (this.aborted) { await this.writeAborted(); this.aborted = false; }
        await this.apply(op, paceMs);
      }
    };
    this.queue = this.queue.then(run, run);
    return this.queue;
  }

  private async apply(op: Op, paceMs: number): Promise<void> {
    switch (op.op) {
      case 'record':
        await this.send(op.record);
        if (paceMs) await sleep(paceMs);
        return;
      case 'thinking':
        this.thinking = op.value;
        this.alive();
        return;
      case 'request': {
        // Stamped when raised, as a real machine does: the scenario's clock runs apart from the relay's,
        // and the app orders a request's card by this time.
        await this.updateState((s) => ({ ...s, requests: { ...(s.requests ?? {}), [op.id]: { tool: op.tool, arguments: op.arguments, createdAt: Date.now() } } }));
        const outcome = op.answer === 'ask' && !this.sim.opts.autoPermissions
          ? await new Promise<Outcome>((resolve) => this.waiters.set(op.id, resolve))
          : await this.complete(op.id, { approved: op.answer !== 'deny', at: Date.now() });
        this.outcomes.set(op.id, outcome);
        return;
      }
      case 'tool-result': {
        const outcome = op.requestId ? this.outcomes.get(op.requestId) : undefined;
        await this.send(buildToolResult(op.build, outcome));
        if (paceMs) await sleep(paceMs);
        return;
      }
      case 'summary':
        await this.updateMetadata((m) => ({ ...m, summary: { text: op.text, updatedAt: op.at } }));
        return;
      case 'write':
        this.sim.box.write(join(this.dir, op.path), op.content);
        return;
      case 'pause':
        if (paceMs) await sleep(op.ms);
        return;
      case 'usage':
        this.socket?.emit('usage-report', {
          key: 'claude-session', sessionId: this.id, model: op.model, timestamp: op.reportedAt ?? Date.now(),
          tokens: { total: op.input + op.output, input: op.input, output: op.output, cache_creation: 0, cache_read: 0 },
          cost: { total: (op.input * 3 + op.output * 15) / 1e6, input: op.input * 3 / 1e6, output: op.output * 15 / 1e6 },
        });
    }
  }

  /** Moves a pending request to the completed ones and reports the outcome. */
  private async complete(id: string, o: Outcome, status?: 'canceled', reason?: string): Promise<Outcome> {
    this.sim.log(`session ${this.id} permission ${id} ${status ?? (o.approved ? 'approved' : 'denied')}`);
    await this.updateState((s) => {
      const requests = { ...(s.requests ?? {}) };
      const req = requests[id];
      if (!req) return s;
      delete requests[id];
      return {
        ...s, requests,
        completedRequests: {
          ...(s.completedRequests ?? {}),
          [id]: {
            ...req, completedAt: o.at, status: status ?? (o.approved ? 'approved' : 'denied'),
            ...(reason ? { reason } : !o.approved ? { reason: 'Denied by the user' } : {}),
            ...(o.mode ? { mode: o.mode } : {}), ...(o.allowedTools ? { allowedTools: o.allowedTools } : {}), ...(o.decision ? { decision: o.decision } : {}),
          },
        },
      };
    });
    return o;
  }

  private async answer(p: Params) {
    if (typeof p.id !== 'string' || typeof p.approved !== 'boolean') return { success: false, error: 'Invalid permission answer' };
    if (!this.agentState.requests?.[p.id]) return { success: false, error: 'No such pending request' };
    const o: Outcome = {
      approved: p.approved, at: Date.now(),
      ...(typeof p.mode === 'string' ? { mode: p.mode } : {}),
      ...(Array.isArray(p.allowTools) ? { allowedTools: p.allowTools.filter((t): t is string => typeof t === 'string') } : {}),
      ...(typeof p.decision === 'string' ? { decision: p.decision } : {}),
    };
    await this.complete(p.id, o);
    if (p.decision === 'abort') this.abort();
    const w = this.waiters.get(p.id);
    this.waiters.delete(p.id);
    w?.(o);
    return { success: true };
  }

  private abort(): void {
    if (!this.thinking && this.waiters.size === 0) return;
    this.aborted = true;
    const at = Date.now();
    for (const [id, w] of this.waiters) {
      this.waiters.delete(id);
      const outcome: Outcome = { approved: false, at };
      void this.complete(id, outcome, 'canceled', 'Aborted by the user').then(w, (e) => {
        this.sim.log(`abort failed: ${(e as Error).message}`);
        w(outcome);
      });
    }
  }

  private async writeAborted(): Promise<void> {
    const agent = this.plan.agent ?? 'claude';
    if (this.plan.protocol === 'session' && agent === 'claude') {
      await this.send(sessionEnvelope({ id: randomUUID().replace(/-/g, '').slice(0, 24), time: Date.now(), role: 'agent', turn: 'aborted', ev: { t: 'turn-end', status: 'cancelled' } }));
    } else if (agent === 'codex') await this.send(codex({ type: 'turn_aborted', id: randomUUID() }));
    else if (agent === 'gemini') await this.send(acp('gemini', { type: 'turn_aborted', id: randomUUID() }));
    else {
      await this.send(agentEvent(randomUUID(), { type: 'message', message: 'Aborted by user' }));
      await this.send(agentEvent(randomUUID(), { type: 'ready' }));
    }
  }

  private onUserMessage(text: string): void {
    if (this.plan.replies === false) return;
    const ops = expandReply(this.plan, this.sim.seed, this.replies++, text, Date.now());
    void this.play(ops, 150).catch((e) => this.sim.log(`reply failed: ${(e as Error).message}`));
  }

  async finish(): Promise<void> {
    if (this.plan.end === 'archive') await this.archive('cli');
    else if (this.plan.end === 'stay' || this.plan.replies) this.alive();
    else this.end();
  }

  async archive(by: string): Promise<void> {
    await this.updateMetadata((m) => ({ ...m, lifecycleState: 'archived', lifecycleStateSince: Date.now(), archivedBy: by, archiveReason: 'User terminated' }));
    this.end();
    await sleep(20);
    this.close();
  }

  override close(): void {
    if (this.beat) clearInterval(this.beat);
    this.beat = null;
    super.close();
  }
}
