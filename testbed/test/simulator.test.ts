import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { until } from '../shared/api.js';
import { boxSeal, cryptoReady, random } from '../shared/crypto.js';
import { concat, fromBase64Url, toBase64 } from '../shared/encoding.js';
import { buildToolResult, expandSession, loadScenario, usageHistoryOps, type Op, type Scenario } from '../machine/scenario.js';
import { Simulator } from '../machine/simulator.js';
import { Relay } from '../relay/server.js';
import { TestClient } from './client.js';
import { ephemeralProblems, updateProblems } from './shapes.js';

const records = (ops: Op[]) => ops.flatMap((o) => o.op === 'record' ? [o.record as any] : o.op === 'tool-result' ? [buildToolResult(o.build) as any] : []);
const expandAll = (sc: Scenario, seed: number) => sc.sessions.map((s) => expandSession(s, seed, 0));

/** A short name for the kind of a raw record, e.g. "output/assistant/tool_use" or "acp/file-edit". */
function kind(r: any): string[] {
  const c = r.content;
  if (r.role === 'user') return ['user'];
  if (c.type === 'output') {
    const d = c.data;
    if (d.type === 'assistant') return d.message.content.map((i: any) => `output/assistant/${i.type}${d.isSidechain ? '/sidechain' : ''}`);
    if (d.type === 'user') return typeof d.message.content === 'string' ? ['output/user/sidechain-prompt'] : ['output/user/tool_result'];
    return [`output/${d.type}`];
  }
  if (c.type === 'event') return [`event/${c.data.type}`];
  if (c.type === 'codex') return [`codex/${c.data.type}`];
  if (c.type === 'acp') return [`acp/${c.data.type}`];
  return [`session/${c.data.ev.t}${c.data.subagent ? '/subagent' : ''}`];
}

describe('scenarios', () => {
  test('expansion is a function of the seed', () => {
    for (const name of ['smoke', 'long', 'demo']) {
      const sc = loadScenario(name);
      assert.deepEqual(expandAll(sc, 5), expandAll(sc, 5), name);
      assert.notDeepEqual(expandAll(sc, 5), expandAll(sc, 6), name);
    }
  });

  test('smoke writes every kind of raw record; long has thousands with sub-agents and permissions', () => {
    const smoke = expandAll(loadScenario('smoke'), 7).flat();
    const kinds = new Set(records(smoke).flatMap(kind));
    const expected = [
      'user', 'output/system', 'output/result', 'output/summary', 'output/assistant/text', 'output/assistant/thinking',
      'output/assistant/tool_use', 'output/user/tool_result', 'output/user/sidechain-prompt', 'output/assistant/tool_use/sidechain',
      'output/assistant/text/sidechain', 'event/ready', 'event/message', 'event/limit-reached',
      'codex/task_started', 'codex/reasoning', 'codex/tool-call', 'codex/tool-call-result', 'codex/message', 'codex/task_complete',
      'acp/task_started', 'acp/thinking', 'acp/tool-call', 'acp/tool-result', 'acp/file-edit', 'acp/terminal-output',
      'acp/permission-request', 'acp/message', 'acp/token_count', 'acp/task_complete',
      'session/start', 'session/turn-start', 'session/text', 'session/tool-call-start', 'session/tool-call-end',
      'session/tool-call-start/subagent', 'session/text/subagent', 'session/turn-end', 'session/stop',
    ];
    for (const k of expected) assert.ok(kinds.has(k), `missing ${k}`);
    for (const r of records(smoke)) {
      if (r.content?.type === 'session' && r.content.data.subagent) assert.match(r.content.data.subagent, /^[a-z0-9]{2,32}$/);
      if (r.content?.type === 'output' && ['assistant', 'user'].includes(r.content.data.type)) assert.ok(r.content.data.uuid);
    }
    const long = expandAll(loadScenario('long'), 42).flat();
    const n = long.filter((o) => o.op === 'record' || o.op === 'tool-result').length;
    assert.ok(n > 4000, `long has ${n} records`);
    assert.ok(records(long).flatMap(kind).filter((k) => k === 'output/user/sidechain-prompt').length >= 40);
    assert.ok(long.filter((o) => o.op === 'request').length >= 16);
  });

  test('the demo reports a month of usage history, in order, up to now and never after', () => {
    const now = Date.UTC(2026, 11, 17, 10, 0);
    const plan = loadScenario('demo').sessions.find((s) => s.usageHistory)!;
    const ops = usageHistoryOps(plan, 3, now) as Extract<Op, { op: 'usage' }>[];
    assert.deepEqual(ops, usageHistoryOps(plan, 3, now) as Extract<Op, { op: 'usage' }>[]);
    const times = ops.map((o) => o.reportedAt!);
    assert.deepEqual(times, [...times].sort((a, b) => a - b));
    assert.ok(times[0]! >= now - 31 * 86_400_000 && times.at(-1)! <= now);
    assert.ok(new Set(times.map((t) => Math.floor(t / 86_400_000))).size >= 25, 'spread over most days');
    assert.deepEqual(usageHistoryOps({ ...plan, usageHistory: undefined }, 3, now), []);
  });
});

describe('simulator against the relay', () => {
  let relay: Relay;
  let dir: string;
  let sim: Simulator;
  let app: TestClient;
  const secret = new Uint8Array(32).fill(0x42);

  before(async () => {
    await cryptoReady();
    dir = mkdtempSync(join(tmpdir(), 'sim-test-'));
    relay = await Relay.start({ dbPath: join(dir, 'relay.sqlite') });
    app = await new TestClient(relay.url, secret).start();
    sim = new Simulator({ relayUrl: relay.url, secret, sandboxDir: join(dir, 'box'), host: 'testbox', seed: 7 });
    await sim.start();
    await sim.runScenario(loadScenario('smoke'));
  });
  after(async () => {
    // everything pushed to the app during these tests has the shape the app accepts
    assert.ok(app.updates.length > 100);
    assert.deepEqual(app.updates.flatMap(updateProblems), []);
    assert.deepEqual(app.ephemeral.flatMap(ephemeralProblems), []);
    assert.deepEqual(new Set(app.ephemeral.map((e) => e.type)), new Set(['activity', 'usage', 'machine-activity']));
    await sim.stop();
    app.socket.disconnect();
    await relay.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  test('the app opens every session, machine and message the smoke scenario wrote', async () => {
    const sessions = await app.sessions();
    assert.equal(sessions.length, 5);
    const byName = new Map(sessions.map((s) => [s.meta.name, s]));
    assert.equal(byName.get('Old terminal')!.dataEncryptionKey, null, 'legacy variant');
    assert.equal(byName.get('Greeting tweaks')!.dataEncryptionKey.length, 140, 'wrapped data key');
    assert.equal(byName.get('Greeting tweaks')!.meta.summary.text, 'Exclamation mark for the greeting');
    for (const s of sessions) {
      assert.equal(s.meta.machineId, sim.machine.id);
      assert.equal(s.meta.host, 'testbox');
      const sent = sim.sessions.get(s.id)!.sent;
      assert.deepEqual(await app.messages(s.id), JSON.parse(JSON.stringify(sent)));
    }
    const completed = byName.get('Old terminal')!.state.completedRequests;
    assert.deepEqual(Object.values(completed).map((r: any) => r.status), ['denied']);
    const approved = byName.get('Greeting tweaks')!.state;
    assert.deepEqual(approved.requests, {});
    assert.deepEqual(Object.values(approved.completedRequests).map((r: any) => [r.tool, r.status]), [['Edit', 'approved']]);
    const denied = (await app.messages(byName.get('Old terminal')!.id)).find((r) => r.content?.data?.message?.content?.[0]?.permissions);
    assert.equal(denied.content.data.message.content[0].is_error, true);
    assert.equal(denied.content.data.message.content[0].permissions.result, 'denied');

    const [m] = await app.machines();
    assert.equal(m.meta.host, 'testbox');
    assert.equal(m.meta.zeltoCliVersion, '0.12.0');
    assert.equal(typeof m.daemon.pid, 'number');
    assert.ok(app.ephemeral.some((e) => e.type === 'activity' && e.thinking === true));
    assert.ok(app.ephemeral.some((e) => e.type === 'usage'));
  });

  test('an artifact the simulator writes opens with the account keys: header and body apart, nothing in clear', async () => {
    const id = await sim.createArtifact({ title: 'Notes', body: '# Plan', draft: true });
    const listed = (await app.api.get<any[]>('/v1/artifacts')).find((a) => a.id === id);
    assert.equal(listed.body, undefined, 'the list carries no body');
    assert.equal(listed.dataEncryptionKey.length, 140, 'wrapped data key');
    const one = await app.api.get<any>(`/v1/artifacts/${id}`);
    const enc = app.open(id, one.dataEncryptionKey);
    assert.deepEqual(enc.decrypt(one.header), { title: 'Notes', draft: true });
    assert.deepEqual(enc.decrypt(one.body), { body: '# Plan' });
    assert.ok(!JSON.stringify(one).includes('Notes') && !JSON.stringify(one).includes('# Plan'));
  });

  test('file and shell methods act on the real sandbox repository', async () => {
    const s = (await app.sessions()).find((x) => x.meta.name === 'Greeting tweaks')!;
    const status = await app.rpc(s.id, 'bash', { command: 'git status --porcelain=v2 --branch --untracked-files=all', cwd: s.meta.path, timeout: 10_000 });
    assert.equal(status.success, true);
    assert.equal(status.exitCode, 0);
    assert.match(status.stdout, /# branch.head main/);
    assert.match(status.stdout, /^1 \.M .* src\/greet\.ts$/m);
    assert.match(status.stdout, /^\? src\/farewell\.ts$/m);
    const failing = await app.rpc(s.id, 'bash', { command: 'exit 3', cwd: s.meta.path });
    assert.deepEqual([failing.success, failing.exitCode], [false, 3]);

    const read = await app.rpc(s.id, 'readFile', { path: 'src/greet.ts' });
    const text = Buffer.from(read.content, 'base64').toString();
    assert.match(text, /Hello, \$\{name\}!/);
    const hash = createHash('sha256').update(text).digest('hex');
    const stale = await app.rpc(s.id, 'writeFile', { path: 'src/greet.ts', content: Buffer.from('x').toString('base64'), expectedHash: 'f'.repeat(64) });
    assert.equal(stale.success, false);
    const wrote = await app.rpc(s.id, 'writeFile', { path: 'src/greet.ts', content: Buffer.from(text + '// ok\n').toString('base64'), expectedHash: hash });
    assert.equal(wrote.success, true);
    const created = await app.rpc(s.id, 'writeFile', { path: 'notes/new.md', content: Buffer.from('hi').toString('base64'), expectedHash: null });
    assert.equal(created.success, true);

    const list = await app.rpc(s.id, 'listDirectory', { path: '.' });
    assert.deepEqual(list.entries.filter((e: any) => e.type === 'directory').map((e: any) => e.name), ['.git', 'notes', 'src']);
    const tree = await app.rpc(s.id, 'getDirectoryTree', { path: '.', maxDepth: 1 });
    assert.deepEqual(tree.tree.children.map((c: any) => c.name), ['README.md', 'notes', 'src']);
    assert.equal(tree.tree.children[2].children, undefined, 'depth bounded');
    const files = await app.rpc(s.id, 'ripgrep', { args: ['--files', '--follow'] });
    assert.deepEqual(files.stdout.trim().split('\n').sort(), ['README.md', 'notes/new.md', 'src/farewell.ts', 'src/greet.ts']);

    for (const [method, params] of [['readFile', { path: '../../../etc/passwd' }], ['readFile', { path: '/etc/passwd' }],
      ['listDirectory', { path: '/' }], ['writeFile', { path: '../../../x', content: '', expectedHash: null }]] as const) {
      const r = await app.rpc(s.id, method, params);
      assert.equal(r.success, false, `${method} ${JSON.stringify(params)}`);
      assert.match(r.error, /outside the sandbox/);
    }
    await app.rpc(s.id, 'bash', { command: 'ln -s /etc etc-link', cwd: s.meta.path });
    assert.match((await app.rpc(s.id, 'readFile', { path: 'etc-link/hostname' })).error, /outside the sandbox/, 'a symlink does not lead out');
    await app.rpc(s.id, 'bash', { command: 'rm etc-link', cwd: s.meta.path });
    const escape = await app.rpc(s.id, 'bash', { command: 'pwd', cwd: '/etc' });
    assert.equal(escape.success, false);
    assert.equal(escape.exitCode, -1);
  });

  test('a permission request waits for the app; abort cancels; switch and kill change the state', async () => {
    const plan = { key: 'ask', project: 'hello', name: 'Asks first', steps: [
      { turn: { tools: [{ name: 'Bash', input: { command: 'npm test' }, result: 'ok', permission: 'ask' as const }], final: 'Tests ran.' } },
      { turn: { tools: [{ name: 'Bash', input: { command: 'npm publish' }, result: 'published', permission: 'ask' as const }], final: 'Published.' } },
    ] };
    const session = await sim.createSession(plan, join(sim.box.root, 'projects', 'hello'));
    const done = session.play(expandSession(plan, 1, 0), 0);
    const s = () => app.sessions().then((l) => l.find((x) => x.id === session.id)!);
    app.open(session.id, (await s()).dataEncryptionKey);
    const pending = async () => Object.keys((await s()).state.requests ?? {});
    let ids: string[] = [];
    await (async () => { for (let i = 0; i < 200 && !(ids = await pending()).length; i++) await new Promise((r) => setTimeout(r, 20)); })();
    assert.equal(ids.length, 1);
    await app.rpc(session.id, 'permission', { id: ids[0], approved: true, allowTools: ['Bash(npm test)'] });
    let second: string[] = [];
    for (let i = 0; i < 200 && !((second = await pending()).length && second[0] !== ids[0]); i++) await new Promise((r) => setTimeout(r, 20));
    assert.notEqual(second[0], ids[0]);
    await app.rpc(session.id, 'abort', { reason: 'stop' });
    await done;
    const state = (await s()).state;
    assert.deepEqual(state.requests, {});
    assert.deepEqual(state.completedRequests[ids[0]!].allowedTools, ['Bash(npm test)']);
    assert.equal(state.completedRequests[ids[0]!].status, 'approved');
    assert.equal(state.completedRequests[second[0]!].status, 'canceled');
    const msgs = await app.messages(session.id);
    const texts = msgs.map((m) => m.content?.data?.message?.content?.[0]?.text ?? m.content?.data?.message).filter(Boolean);
    assert.ok(texts.includes('Tests ran.'));
    assert.ok(!texts.includes('Published.'), 'the aborted turn did not finish');
    assert.ok(msgs.some((m) => m.content?.data?.type === 'message' && m.content.data.message === 'Aborted by user'));

    assert.equal(await app.rpc(session.id, 'switch', { to: 'local' }), true);
    assert.equal((await s()).state.controlledByUser, true);
    assert.deepEqual(await app.rpc(session.id, 'killSession', {}), { success: true, message: 'Session archived' });
    for (let i = 0; i < 100 && (await s()).meta.lifecycleState !== 'archived'; i++) await new Promise((r) => setTimeout(r, 20));
    assert.equal((await s()).meta.lifecycleState, 'archived');

    const [m] = await app.machines();
    const row = await s();
    const payload = (key: string) => ({ flavor: 'claude', providerSessionId: row.meta.claudeSessionId, session: {
      id: row.id, seq: row.seq, metadata: row.meta, metadataVersion: row.metadataVersion, agentState: row.state,
      agentStateVersion: row.agentStateVersion, encryptionKey: key, encryptionVariant: 'dataKey' } });
    assert.deepEqual(await app.rpc(m!.id, 'resume-zelto-session', payload(toBase64(random(32)))),
      { type: 'error', errorMessage: 'Session metadata does not decrypt with the given key' });
    assert.deepEqual(await app.rpc(m!.id, 'resume-zelto-session', payload(toBase64(row.enc.key))), { type: 'success' });
    assert.equal((await s()).meta.lifecycleState, 'running');
    assert.ok((await app.messages(session.id)).some((r) => r.content?.data?.message === 'Session resumed'));
    assert.equal((await app.rpc(session.id, 'bash', { command: 'echo alive' })).stdout, 'alive\n', 'the resumed process answers');
  });

  test('a message from the app gets an agent reply', async () => {
    const s = (await app.sessions()).find((x) => x.meta.name === 'Greeting tweaks')!;
    const before = (await app.messages(s.id)).length;
    await app.api.post(`/v3/sessions/${s.id}/messages`, { messages: [{ localId: 'l1', content: s.enc.encrypt({ role: 'user', content: { type: 'text', text: 'Thanks! Also update the README.' }, meta: { sentFrom: 'web' } }) }] });
    let msgs: any[] = [];
    for (let i = 0; i < 300; i++) {
      msgs = await app.messages(s.id);
      if (msgs.some((m) => m.content?.type === 'event' && m.content.data.type === 'ready' && msgs.indexOf(m) > before)) break;
      await new Promise((r) => setTimeout(r, 20));
    }
    const reply = msgs.slice(before + 1).map((m) => JSON.stringify(m)).join('\n');
    assert.match(reply, /Thanks! Also update the README/);
  });

  test('machine methods: bash, spawn with directory approval, rename kept through a daemon write, stop-daemon', async () => {
    const [m] = await app.machines();
    const detect = '(command -v claude >/dev/null 2>&1 && echo "claude:true" || echo "claude:false") && (command -v codex >/dev/null 2>&1 && echo "codex:true" || echo "codex:false") && (command -v gemini >/dev/null 2>&1 && echo "gemini:true" || echo "gemini:false")';
    const detected = await app.rpc(m.id, 'bash', { command: detect, cwd: '/' });
    assert.deepEqual([detected.success, detected.exitCode, detected.stdout], [true, 0, 'claude:true\ncodex:true\ngemini:true\n']);
    assert.equal((await app.rpc(m.id, 'bash', { command: 'pwd', cwd: '/etc' })).success, false, 'outside the sandbox');
    const repo = join(sim.box.root, 'projects', 'hello');
    assert.equal((await app.rpc(m.id, 'bash', { command: 'git rev-parse --git-dir', cwd: repo })).success, true);
    const wt = await app.rpc(m.id, 'bash', { command: 'git worktree add -b calm-river .dev/worktree/calm-river', cwd: repo });
    assert.equal(wt.success, true, wt.stderr);
    const again = await app.rpc(m.id, 'bash', { command: 'git worktree add -b calm-river .dev/worktree/calm-river', cwd: repo });
    assert.match(again.stderr, /already exists/);
    const ok = await app.rpc(m.id, 'bash', { command: 'echo hi', cwd: sim.box.root });
    assert.deepEqual([ok.success, ok.stdout, ok.exitCode], [true, 'hi\n', 0]);

    const dir = join(sim.box.root, 'projects', 'fresh');
    assert.deepEqual(await app.rpc(m.id, 'spawn-zelto-session', { type: 'spawn-in-directory', directory: dir, approvedNewDirectoryCreation: false, agent: 'codex' }),
      { type: 'requestToApproveDirectoryCreation', directory: dir });
    const spawned = await app.rpc(m.id, 'spawn-zelto-session', { type: 'spawn-in-directory', directory: dir, approvedNewDirectoryCreation: true, agent: 'codex' });
    assert.equal(spawned.type, 'success');
    const sess = (await app.sessions()).find((x) => x.id === spawned.sessionId)!;
    assert.deepEqual([sess.meta.path, sess.meta.flavor, sess.meta.startedBy], [dir, 'codex', 'daemon']);
    const outside = await app.rpc(m.id, 'spawn-zelto-session', { type: 'spawn-in-directory', directory: '/etc', approvedNewDirectoryCreation: true });
    assert.equal(outside.type, 'error');

    const renamed = await app.socket.timeout(5000).emitWithAck('machine-update-metadata',
      { machineId: m.id, metadata: m.enc.encrypt({ ...m.meta, displayName: 'My box' }), expectedVersion: m.metadataVersion });
    assert.equal(renamed.result, 'success');
    assert.deepEqual(await app.rpc(m.id, 'stop-daemon', {}), { message: 'Daemon stopped' });
    let meta: any;
    for (let i = 0; i < 100; i++) {
      meta = (await app.machines())[0].meta;
      if (meta.daemonLastKnownStatus === 'shutting-down') break;
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.equal(meta.daemonLastKnownStatus, 'shutting-down');
    assert.equal(meta.displayName, 'My box', 'the daemon re-applied its change over the renamed value');
  });
});

describe('terminal linking', () => {
  let relay: Relay;
  let dir: string;
  before(async () => {
    await cryptoReady();
    dir = mkdtempSync(join(tmpdir(), 'link-test-'));
    relay = await Relay.start({ adminPort: null });
  });
  after(async () => { await relay.stop(); rmSync(dir, { recursive: true, force: true }); });

  for (const version of ['v1', 'v2'] as const) {
    test(`a terminal linked with a ${version} answer writes sessions the app can open`, async () => {
      const secret = random(32);
      const app = await new TestClient(relay.url, secret).start();
      let link = '';
      const sim = new Simulator({ relayUrl: relay.url, link: version, linkPollMs: 20, sandboxDir: join(dir, version), onLink: (l) => { link = l; } });
      const started = sim.start();
      await until(() => link !== '', 5000, 'the link');
      assert.match(link, /^quorvel:\/\/terminal\?[A-Za-z0-9_-]{43}$/);
      const pk = fromBase64Url(link.split('?')[1]!);
      const st = await app.api.get(`/v1/auth/request/status?publicKey=${encodeURIComponent(toBase64(pk))}`);
      assert.deepEqual(st, { status: 'pending', supportsV2: version === 'v2' });
      const plain = st.supportsV2 ? concat(new Uint8Array([0]), app.keys.content.publicKey) : app.keys.secret;
      await app.api.post('/v1/auth/response', { publicKey: toBase64(pk), response: toBase64(boxSeal(plain, pk)) });
      await started;
      assert.equal(sim.secret === null, version === 'v2', 'a v2 terminal never holds the secret');
      await sim.runScenario({ name: 't', projects: [{ name: 'p', files: { 'a.txt': 'a' } }], sessions: [
        { key: 'a', project: 'p', name: 'linked', variant: 'legacy', steps: [{ user: 'hi' }, { turn: { final: 'hello' } }] },
      ] });
      const [s] = await app.sessions();
      assert.equal(s!.dataEncryptionKey === null, version === 'v1', 'legacy only where the secret is known');
      assert.equal(s!.meta.name, 'linked');
      assert.equal((await app.messages(s!.id)).find((m) => m.role === 'user').content.text, 'hi');
      await sim.stop();
      app.socket.disconnect();
    });
  }
});

describe('simulator under relay faults', () => {
  test('keeps working through failed requests, dropped sockets and a relay restart', async () => {
    await cryptoReady();
    const dir = mkdtempSync(join(tmpdir(), 'sim-fault-'));
    const relay = await Relay.start({ dbPath: join(dir, 'relay.sqlite') });
    const secret = random(32);
    const app = await new TestClient(relay.url, secret).start();
    const lines: string[] = [];
    const sim = new Simulator({ relayUrl: relay.url, secret, sandboxDir: join(dir, 'box'), log: (l) => lines.push(l) });
    const fault = (plan: object) => fetch(relay.adminUrl + '/faults', { method: 'POST', body: JSON.stringify(plan) });
    try {
      await fault({ kind: 'http-500', percent: 50, durationMs: 3000 });
      await sim.start();
      const tiny = { name: 't', projects: [{ name: 'p', files: { 'a.txt': 'a' } }], sessions: [
        { key: 'a', project: 'p', steps: [{ user: 'hi' }, { turn: { final: 'hello' } }] }] };
      const [session] = await sim.runScenario(tiny);
      await fetch(relay.adminUrl + '/faults', { method: 'DELETE' });
      await fault({ kind: 'drop-sockets' });
      await fault({ kind: 'restart', downMs: 300 });
      const [m] = await (async () => {
        for (let i = 0; ; i++) {
          try { return await app.machines(); } catch (e) { if (i > 100) throw e; await new Promise((r) => setTimeout(r, 50)); }
        }
      })();
      let answer: any;
      for (let i = 0; i < 100 && !answer; i++) {
        await until(() => app.socket.connected, 5000, 'app reconnect');
        answer = await app.rpc(m!.id, 'bash', { command: 'echo back', cwd: sim.box.root }).catch(() => null);
        if (!answer) await new Promise((r) => setTimeout(r, 50));
      }
      assert.equal(answer.stdout, 'back\n', 'the daemon registered its methods again after the restart');
      const [s] = await app.sessions();
      assert.equal((await app.messages(s!.id)).filter((r) => r.role === 'user').length, 1, 'nothing stored twice');

      // A message that lands while the session's socket is away is read on reconnecting, once.
      session!.socket!.disconnect();
      await app.api.post(`/v3/sessions/${s!.id}/messages`, { messages: [{ localId: 'away', content: session!.enc.encrypt({ role: 'user', content: { type: 'text', text: 'sent while away' }, meta: { sentFrom: 'web' } }) }] });
      session!.socket!.connect();
      const taken = () => lines.filter((l) => l.endsWith(': "sent while away"')).length;
      await until(() => taken() > 0, 5000, 'the catch-up');
      session!.socket!.disconnect();
      session!.socket!.connect();
      await until(() => session!.socket!.connected, 5000, 'the second reconnect');
      await new Promise((r) => setTimeout(r, 300));
      assert.equal(taken(), 1, lines.join('\n'));
    } finally {
      await sim.stop();
      app.socket.disconnect();
      await relay.stop();
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
