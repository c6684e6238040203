import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import type { Socket } from 'socket.io-client';
import { connected, RelayApi, until } from '../shared/api.js';
import { accountKeys, boxKeyPairFromSeed, boxOpen, boxSeal, cryptoReady, makeEncryptor, random, signChallenge } from '../shared/crypto.js';
import { concat, toBase64 } from '../shared/encoding.js';
import { tokenSubject } from '../shared/token.js';
import { Relay } from '../relay/server.js';
import { statusOf } from './client.js';

const sockets: Socket[] = [];
const track = (s: Socket) => { sockets.push(s); return s; };
const enc = makeEncryptor('legacy', new Uint8Array(32).fill(9));
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const emitAck = (s: Socket, ev: string, payload: unknown) => s.timeout(3000).emitWithAck(ev, payload);

async function account(relay: Relay) {
  const api = new RelayApi(relay.url);
  await api.login(random(32));
  return api;
}

describe('relay', () => {
  let relay: Relay;
  let dir: string;
  before(async () => {
    await cryptoReady();
    dir = mkdtempSync(join(tmpdir(), 'relay-test-'));
    relay = await Relay.start({ dbPath: join(dir, 'relay.sqlite'), rpcTimeoutMs: 1000 });
  });
  after(async () => {
    for (const s of sockets) s.disconnect();
    await relay.stop();
    rmSync(dir, { recursive: true, force: true });
  });

  test('root greets as text', async () => {
    const res = await fetch(relay.url + '/', { headers: { accept: 'text/plain' } });
    assert.equal(res.status, 200);
    assert.match(await res.text(), /Welcome to Quorvel Server!/);
  });

  test('sign-in: a valid signature gets a token whose sub is the account; bad input is refused', async () => {
    const secret = random(32);
    const api = new RelayApi(relay.url);
    const t1 = await api.login(secret);
    const t2 = await new RelayApi(relay.url).login(secret);
    assert.equal(tokenSubject(t1), tokenSubject(t2), 'same key, same account');
    const profile = await api.get('/v1/account/profile');
    assert.equal(profile.id, tokenSubject(t1));

    const c = signChallenge(secret);
    const body = { challenge: toBase64(c.challenge), signature: toBase64(c.signature), publicKey: toBase64(c.publicKey) };
    const anon = new RelayApi(relay.url);
    const other = signChallenge(random(32), c.challenge);
    const cases: [string, unknown, number][] = [
      ['signature of another key', { ...body, signature: toBase64(other.signature) }, 401],
      ['short challenge', { ...body, challenge: toBase64(c.challenge.slice(1)) }, 400],
      ['not base64', { ...body, publicKey: '!!!' }, 400],
      ['missing field', { challenge: body.challenge }, 400],
      ['not an object', [1, 2], 400],
    ];
    for (const [name, b, code] of cases) assert.equal(await statusOf(anon.call('POST', '/v1/auth', b, { auth: false })), code, name);
    assert.equal(await statusOf(anon.call('POST', '/v1/auth', body, { auth: false })), 200);
    assert.equal(await statusOf(anon.call('POST', '/v1/auth', body, { auth: false })), 401, 'replayed challenge');

    const forged = t1.split('.'); forged[2] = forged[2]!.replace(/^./, (ch) => (ch === 'A' ? 'B' : 'A'));
    assert.equal(await statusOf(new RelayApi(relay.url, forged.join('.')).get('/v1/sessions')), 401);
    assert.equal(await statusOf(new RelayApi(relay.url).get('/v1/sessions')), 401);
    const bad = new RelayApi(relay.url, 'x.y.z').socket({ clientType: 'user-scoped' }, { reconnectionDelay: 10_000 });
    track(bad);
    await assert.rejects(connected(bad), /Invalid authentication/);
    bad.disconnect();
  });

  test('messages get per-session sequence numbers, page by after_seq, and retries with a known localId are not stored twice', async () => {
    const api = await account(relay);
    const user = track(api.socket({ clientType: 'user-scoped' }));
    await connected(user);
    const updates: any[] = [];
    user.on('update', (u) => updates.push(u));
    const { session } = await api.post('/v1/sessions', { tag: 't1', metadata: enc.encrypt({ path: '/p', host: 'h' }) });
    const again = await api.post('/v1/sessions', { tag: 't1', metadata: enc.encrypt({ path: '/other', host: 'h' }) });
    assert.equal(again.session.id, session.id, 'same tag, same session');
    const other = (await api.post('/v1/sessions', { tag: 't2', metadata: enc.encrypt({}) })).session;

    for (let i = 0; i < 25; i++) {
      const batch = Array.from({ length: 10 }, (_, j) => ({ localId: `l${i * 10 + j}`, content: enc.encrypt({ n: i * 10 + j }) }));
      const r = await api.post(`/v3/sessions/${session.id}/messages`, { messages: batch });
      assert.deepEqual(r.messages.map((m: any) => m.seq), batch.map((_, j) => i * 10 + j + 1));
    }
    const retry = await api.post(`/v3/sessions/${session.id}/messages`, { messages: [{ localId: 'l5', content: enc.encrypt('dup') }] });
    assert.equal(retry.messages[0].seq, 6);
    await api.post(`/v3/sessions/${other.id}/messages`, { messages: [{ localId: 'x', content: enc.encrypt('other') }] });

    const seen: number[] = [];
    let after = 0, pages = 0;
    for (;;) {
      const page = await api.get(`/v3/sessions/${session.id}/messages?after_seq=${after}&limit=100`);
      pages++;
      for (const m of page.messages) {
        assert.equal(m.content.t, 'encrypted');
        assert.deepEqual(enc.decrypt(m.content.c), { n: m.seq - 1 });
        seen.push(m.seq);
      }
      if (!page.hasMore) break;
      after = page.messages.at(-1).seq;
    }
    assert.equal(pages, 3);
    assert.deepEqual(seen, Array.from({ length: 250 }, (_, i) => i + 1));
    const tail = await api.get(`/v3/sessions/${session.id}/messages?after_seq=250`);
    assert.deepEqual(tail, { messages: [], hasMore: false });
    const otherPage = await api.get(`/v3/sessions/${other.id}/messages?after_seq=0`);
    assert.deepEqual(otherPage.messages.map((m: any) => m.seq), [1]);

    await until(() => updates.some((u) => u.body.t === 'new-message' && u.body.sid === other.id));
    const newMessages = updates.filter((u) => u.body.t === 'new-message' && u.body.sid === session.id);
    assert.equal(newMessages.length, 250, 'one update per stored message, none for the retry');
    const seqs = updates.map((u) => u.seq);
    assert.deepEqual(seqs, [...seqs].sort((a, b) => a - b));
    assert.equal(new Set(seqs).size, seqs.length, 'account sequence numbers are unique and increasing');

    for (const [q, code] of [['after_seq=-1', 400], ['limit=0', 400], ['after_seq=abc', 400]] as const) {
      assert.equal(await statusOf(api.get(`/v3/sessions/${session.id}/messages?${q}`)), code, q);
    }
    assert.equal(await statusOf(api.get('/v3/sessions/nope/messages')), 404);
    const stranger = await account(relay);
    assert.equal(await statusOf(stranger.get(`/v3/sessions/${session.id}/messages`)), 404, 'other accounts see nothing');
    assert.equal(await statusOf(api.post(`/v3/sessions/${session.id}/messages`, { messages: [{ content: 'not base64!' }] })), 400);

    assert.equal((await api.del(`/v1/sessions/${session.id}`)).success, true);
    await until(() => updates.some((u) => u.body.t === 'delete-session' && u.body.sid === session.id));
    assert.equal(await statusOf(api.del(`/v1/sessions/${session.id}`)), 404);
  });

  test('versioned values: a stale write is refused with the current value and version', async () => {
    const api = await account(relay);
    const s1 = await api.post('/v1/account/settings', { settings: enc.encrypt({ a: 1 }), expectedVersion: 0 });
    assert.deepEqual(s1, { success: true, version: 1 });
    const stale = await api.post('/v1/account/settings', { settings: enc.encrypt({ a: 2 }), expectedVersion: 0 });
    assert.equal(stale.error, 'version-mismatch');
    assert.equal(stale.currentVersion, 1);
    assert.deepEqual(enc.decrypt(stale.currentSettings), { a: 1 });
    const got = await api.get('/v1/account/settings');
    assert.equal(got.settingsVersion, 1);

    const { session } = await api.post('/v1/sessions', { tag: 'v', metadata: enc.encrypt({ v: 0 }) });
    await api.post('/v1/machines', { id: 'm-v', metadata: enc.encrypt({ host: 'h' }) });
    const ses = track(api.socket({ clientType: 'session-scoped', sessionId: session.id }));
    const mach = track(api.socket({ clientType: 'machine-scoped', machineId: 'm-v' }));
    await Promise.all([connected(ses), connected(mach)]);

    const cases: [Socket, string, string, Record<string, unknown>][] = [
      [ses, 'update-metadata', 'metadata', { sid: session.id }],
      [ses, 'update-state', 'agentState', { sid: session.id }],
      [mach, 'machine-update-metadata', 'metadata', { machineId: 'm-v' }],
      [mach, 'machine-update-state', 'daemonState', { machineId: 'm-v' }],
    ];
    for (const [sock, event, key, target] of cases) {
      const ok = await emitAck(sock, event, { ...target, [key]: enc.encrypt({ n: 1 }), expectedVersion: 0 });
      assert.equal(ok.result, 'success', event);
      assert.equal(ok.version, 1);
      const conflict = await emitAck(sock, event, { ...target, [key]: enc.encrypt({ n: 2 }), expectedVersion: 0 });
      assert.equal(conflict.result, 'version-mismatch', event);
      assert.equal(conflict.version, 1);
      assert.deepEqual(enc.decrypt(conflict[key]), { n: 1 });
      const garbage = await emitAck(sock, event, { ...target, [key]: 42, expectedVersion: 'x' });
      assert.equal(garbage.result, 'error');
    }
    const list = await api.get('/v1/machines');
    assert.equal(list[0].metadataVersion, 1);
    assert.equal(list[0].daemonStateVersion, 1);
    const sessions = (await api.get('/v1/sessions')).sessions;
    assert.equal(sessions[0].agentStateVersion, 1);
  });

  test('rpc-call reaches the registered process and returns its answer; unknown or foreign targets answer ok false', async () => {
    const api = await account(relay);
    await api.post('/v1/machines', { id: 'm-rpc', metadata: enc.encrypt({}) });
    const { session } = await api.post('/v1/sessions', { tag: 'rpc', metadata: enc.encrypt({}) });
    const mach = track(api.socket({ clientType: 'machine-scoped', machineId: 'm-rpc' }));
    const user = track(api.socket({ clientType: 'user-scoped' }));
    await Promise.all([connected(mach), connected(user)]);
    mach.on('rpc-request', (req: any, ack: (r: unknown) => void) => ack(enc.encrypt({ echo: enc.decrypt(req.params), method: req.method })));
    assert.deepEqual(await emitAck(mach, 'rpc-register', { method: 'm-rpc:bash' }), { ok: true });
    assert.equal((await emitAck(mach, 'rpc-register', { method: `${session.id}:bash` })).ok, false, 'only its own id');

    const r = await emitAck(user, 'rpc-call', { method: 'm-rpc:bash', params: enc.encrypt({ command: 'ls' }) });
    assert.equal(r.ok, true);
    assert.deepEqual(enc.decrypt(r.result), { echo: { command: 'ls' }, method: 'm-rpc:bash' });
    assert.equal((await emitAck(user, 'rpc-call', { method: 'm-rpc:nothing', params: enc.encrypt({}) })).ok, false);
    assert.equal((await emitAck(user, 'rpc-call', { method: 'm-rpc:bash' })).ok, false, 'params missing');

    const stranger = await account(relay);
    const su = track(stranger.socket({ clientType: 'user-scoped' }));
    await connected(su);
    assert.equal((await emitAck(su, 'rpc-call', { method: 'm-rpc:bash', params: enc.encrypt({}) })).ok, false);

    const slow = track(api.socket({ clientType: 'session-scoped', sessionId: session.id }));
    await connected(slow);
    slow.on('rpc-request', () => { /* never answers */ });
    await emitAck(slow, 'rpc-register', { method: `${session.id}:abort` });
    const timedOut = await emitAck(user, 'rpc-call', { method: `${session.id}:abort`, params: enc.encrypt({}) });
    assert.deepEqual(timedOut, { ok: false, error: 'RPC call timed out' });
    mach.disconnect();
    const call = () => emitAck(user, 'rpc-call', { method: 'm-rpc:bash', params: enc.encrypt({}) });
    await until(async () => (await call()).error === 'RPC method not available', 3000, 'the method to go with its socket');
  });

  test('after a dropped connection the client recovers its session and receives what it missed', async () => {
    const api = await account(relay);
    const { session } = await api.post('/v1/sessions', { tag: 'rec', metadata: enc.encrypt({}) });
    const user = track(api.socket({ clientType: 'user-scoped' }));
    await connected(user);
    const got: number[] = [];
    user.on('update', (u: any) => { if (u.body.t === 'new-message') got.push(u.body.message.seq); });
    await api.post(`/v3/sessions/${session.id}/messages`, { messages: [{ content: enc.encrypt(1) }] });
    await until(() => got.length === 1);

    const dropped = new Promise((resolve) => user.once('disconnect', resolve));
    const admin = await fetch(relay.adminUrl + '/faults', { method: 'POST', body: JSON.stringify({ kind: 'drop-sockets' }) });
    assert.equal(admin.status, 200);
    await dropped;
    const reconnected = new Promise<boolean>((resolve) => user.once('connect', () => resolve(user.recovered)));
    await api.post(`/v3/sessions/${session.id}/messages`, { messages: [{ content: enc.encrypt(2) }, { content: enc.encrypt(3) }] });
    assert.equal(await reconnected, true, 'the session was recovered');
    await until(() => got.length >= 3);
    await sleep(50);
    assert.deepEqual(got, [1, 2, 3]);
  });

  test('restart keeps the database: tokens, sessions and messages survive, sockets reconnect', async () => {
    const api = await account(relay);
    const { session } = await api.post('/v1/sessions', { tag: 'r', metadata: enc.encrypt({}) });
    await api.post(`/v3/sessions/${session.id}/messages`, { messages: [{ content: enc.encrypt('kept') }] });
    const user = track(api.socket({ clientType: 'user-scoped' }));
    await connected(user);
    let drops = 0;
    user.on('disconnect', () => drops++);
    const r = await fetch(relay.adminUrl + '/faults', { method: 'POST', body: JSON.stringify({ kind: 'restart', downMs: 300 }) });
    assert.equal(r.status, 200);
    await until(() => drops === 1, 5000, 'the drop');
    await assert.rejects(api.get('/v1/sessions'), 'refused while down');
    await until(() => user.connected, 5000, 'reconnect');
    const page = await api.get(`/v3/sessions/${session.id}/messages`);
    assert.equal(enc.decrypt(page.messages[0].content.c), 'kept');
  });

  test('malformed socket events are answered or dropped, and the relay keeps serving', async () => {
    const api = await account(relay);
    const { session } = await api.post('/v1/sessions', { tag: 'junk', metadata: enc.encrypt({}) });
    await api.post('/v1/machines', { id: 'm-junk', metadata: enc.encrypt({}) });
    const socks = [track(api.socket({ clientType: 'user-scoped' })), track(api.socket({ clientType: 'session-scoped', sessionId: session.id })),
      track(api.socket({ clientType: 'machine-scoped', machineId: 'm-junk' }))];
    await Promise.all(socks.map((x) => connected(x)));
    const events = ['rpc-register', 'rpc-unregister', 'rpc-call', 'message', 'update-metadata', 'update-state', 'machine-update-metadata',
      'machine-update-state', 'session-alive', 'session-end', 'machine-alive', 'usage-report', 'no-such-event'];
    const junk: unknown[] = [null, 'x', 42, [], {}, { sid: 5 }, { sid: session.id, message: 'not base64!' }, { machineId: 'm-junk', metadata: 7, expectedVersion: -1 },
      { method: 'x'.repeat(10_000), params: {} }, { sid: session.id, tokens: { total: 'NaN' }, cost: null, key: 'k', sessionId: session.id }];
    for (const sock of socks) for (const ev of events) for (const payload of junk) {
      sock.emit(ev, payload);
      sock.emit(ev, payload, () => {});
    }
    const r = await emitAck(socks[1]!, 'message', { sid: session.id, message: enc.encrypt('still fine') });
    assert.equal(r.result, 'success');
    assert.equal(r.seq, 1, 'no junk was stored');
    assert.equal((await api.get('/v1/machines'))[0].metadataVersion, 0);
    assert.ok(socks.every((x) => x.connected));
  });

  test('terminal linking, both answer versions, and device linking', async () => {
    const api = await account(relay);
    const acct = accountKeys(random(32));
    for (const v2 of [false, true]) {
      const terminal = boxKeyPairFromSeed(random(32));
      const pk = toBase64(terminal.publicKey);
      const anon = new RelayApi(relay.url);
      const statusOf = () => anon.call('GET', `/v1/auth/request/status?publicKey=${encodeURIComponent(pk)}`, undefined, { auth: false });
      assert.deepEqual(await statusOf(), { status: 'not_found', supportsV2: false });
      assert.deepEqual(await anon.call('POST', '/v1/auth/request', { publicKey: pk, supportsV2: v2 }, { auth: false }), { state: 'requested' });
      assert.deepEqual(await statusOf(), { status: 'pending', supportsV2: v2 });
      const plain = v2 ? concat(new Uint8Array([0]), acct.content.publicKey) : acct.secret;
      await api.post('/v1/auth/response', { publicKey: pk, response: toBase64(boxSeal(plain, terminal.publicKey)) });
      assert.equal((await statusOf()).status, 'authorized');
      const done = await anon.call('POST', '/v1/auth/request', { publicKey: pk, supportsV2: v2 }, { auth: false });
      assert.equal(done.state, 'authorized');
      assert.equal(tokenSubject(done.token), tokenSubject(api.token));
      assert.deepEqual(boxOpen(Buffer.from(done.response, 'base64'), terminal.secretKey), plain);
    }
    assert.equal(await statusOf(api.post('/v1/auth/response', { publicKey: toBase64(random(32)), response: 'AAAA' })), 404);
    assert.equal(await statusOf(new RelayApi(relay.url).post('/v1/auth/response', { publicKey: toBase64(random(32)), response: 'AAAA' })), 401);

    const device = boxKeyPairFromSeed(random(32));
    const dpk = toBase64(device.publicKey);
    const anon = new RelayApi(relay.url);
    assert.equal((await anon.call('POST', '/v1/auth/account/request', { publicKey: dpk }, { auth: false })).state, 'requested');
    await api.post('/v1/auth/account/response', { publicKey: dpk, response: toBase64(boxSeal(acct.secret, device.publicKey)) });
    const linked = await anon.call('POST', '/v1/auth/account/request', { publicKey: dpk }, { auth: false });
    assert.equal(linked.state, 'authorized');
    assert.deepEqual(boxOpen(Buffer.from(linked.response, 'base64'), device.secretKey), acct.secret);
    assert.equal((await new RelayApi(relay.url, linked.token).get('/v1/account/profile')).id, tokenSubject(api.token));
  });
});
