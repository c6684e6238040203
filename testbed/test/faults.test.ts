import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import type { Socket } from 'socket.io-client';
import { connected, RelayApi, until } from '../shared/api.js';
import { cryptoReady, makeEncryptor, random } from '../shared/crypto.js';
import { Relay } from '../relay/server.js';

const enc = makeEncryptor('dataKey', new Uint8Array(32).fill(1));
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

describe('fault switches', () => {
  let relay: Relay;
  let api: RelayApi;
  let user: Socket;
  let sid: string;
  const updates: any[] = [];
  const fault = async (plan: object) => {
    const r = await fetch(relay.adminUrl + '/faults', { method: 'POST', body: JSON.stringify(plan) });
    return { status: r.status, body: await r.json() as any };
  };
  const active = async () => ((await (await fetch(relay.adminUrl + '/faults')).json()) as any).faults as unknown[];
  const post = (n: number) => api.post(`/v3/sessions/${sid}/messages`, { messages: [{ content: enc.encrypt(n) }] });
  const seqs = () => updates.filter((u) => u.body.t === 'new-message').map((u) => u.body.message.seq);

  before(async () => {
    await cryptoReady();
    relay = await Relay.start({ rpcTimeoutMs: 2000 });
    api = new RelayApi(relay.url);
    await api.login(random(32));
    sid = (await api.post('/v1/sessions', { tag: 'f', metadata: enc.encrypt({}) })).session.id;
    user = api.socket({ clientType: 'user-scoped' });
    user.on('update', (u) => updates.push(u));
    await connected(user);
  });
  after(async () => { user.disconnect(); await relay.stop(); });

  test('bad fault plans are refused and nothing is switched on', async () => {
    for (const plan of [{ kind: 'nope' }, { kind: 'delay' }, { kind: 'http-500', durationMs: 3_600_000 }, { kind: 'restart', downMs: 999_999 }]) {
      assert.equal((await fault(plan)).status, 400, JSON.stringify(plan));
    }
    assert.deepEqual(await active(), []);
  });

  test('http-500 fails exactly the given share of requests', async () => {
    assert.equal((await fault({ kind: 'http-500', percent: 50, durationMs: 30_000 })).status, 200);
    const codes: number[] = [];
    for (let i = 0; i < 10; i++) codes.push((await fetch(relay.url + '/')).status);
    assert.deepEqual(codes, [200, 500, 200, 500, 200, 500, 200, 500, 200, 500]);
    await fetch(relay.adminUrl + '/faults', { method: 'DELETE' });
  });

  test('a fault stops by itself when its time is up', async () => {
    await fault({ kind: 'http-500', durationMs: 1000 });
    assert.equal((await fetch(relay.url + '/')).status, 500);
    await until(async () => (await active()).length === 0, 3000, 'the fault to expire');
    assert.equal((await fetch(relay.url + '/')).status, 200);
  });

  test('http-500 with a count stops after that many failures', async () => {
    await fault({ kind: 'http-500', count: 2, durationMs: 10_000 });
    const codes = [];
    for (let i = 0; i < 4; i++) codes.push((await fetch(relay.url + '/')).status);
    assert.deepEqual(codes, [500, 500, 200, 200]);
    assert.deepEqual(await active(), []);
  });

  test('delay holds answers back, then stops', async () => {
    await fault({ kind: 'delay', ms: 1000, durationMs: 1200 });
    let t = Date.now();
    await fetch(relay.url + '/');
    assert.ok(Date.now() - t >= 990, 'delayed');
    await until(async () => (await active()).length === 0, 3000, 'the fault to expire');
    t = Date.now();
    await fetch(relay.url + '/');
    assert.ok(Date.now() - t < 990, 'no longer delayed');
  });

  test('duplicate-updates sends an update twice, for the given count only', async () => {
    updates.length = 0;
    await fault({ kind: 'duplicate-updates', count: 1 });
    const a = (await post(1)).messages[0].seq;
    const b = (await post(2)).messages[0].seq;
    await until(() => seqs().length >= 3);
    await sleep(50);
    assert.deepEqual(seqs(), [a, a, b]);
    assert.equal(updates[0].seq, updates[1].seq, 'the same container twice');
  });

  test('reorder-updates swaps the next updates and never loses one', async () => {
    updates.length = 0;
    await fault({ kind: 'reorder-updates', count: 1 });
    const a = (await post(1)).messages[0].seq;
    const b = (await post(2)).messages[0].seq;
    const c = (await post(3)).messages[0].seq;
    await until(() => seqs().length >= 3);
    assert.deepEqual(seqs(), [b, a, c]);
    updates.length = 0;
    await fault({ kind: 'reorder-updates', count: 1 });
    const lone = (await post(4)).messages[0].seq;
    await until(() => seqs().length >= 1, 2000, 'a held update released by its timer');
    assert.deepEqual(seqs(), [lone]);
  });

  test('withhold-acks drops acknowledgements for its count; the operation itself still happens', async () => {
    const session = api.socket({ clientType: 'session-scoped', sessionId: sid });
    try {
      await connected(session);
      await fault({ kind: 'withhold-acks', count: 1 });
      updates.length = 0;
      await assert.rejects(session.timeout(300).emitWithAck('message', { sid, message: enc.encrypt('x') }));
      await until(() => seqs().length === 1, 2000, 'the message was stored');
      const r = await session.timeout(2000).emitWithAck('message', { sid, message: enc.encrypt('y') });
      assert.equal(r.result, 'success');
    } finally { session.disconnect(); }
  });

  test('drop-sockets cuts every connection once; clients come back by themselves', async () => {
    let drops = 0;
    user.on('disconnect', () => drops++);
    const r = await fault({ kind: 'drop-sockets' });
    assert.equal(r.body.dropped, 1);
    await until(() => drops === 1 && user.connected, 5000, 'reconnect');
    await sleep(200);
    assert.equal(drops, 1);
  });
});
