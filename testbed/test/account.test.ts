import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import type { Socket } from 'socket.io-client';
import { connected, RelayApi, until } from '../shared/api.js';
import { cryptoReady, makeEncryptor, random } from '../shared/crypto.js';
import { Relay } from '../relay/server.js';
import { statusOf } from './client.js';
import { updateProblems } from './shapes.js';

const enc = makeEncryptor('dataKey', new Uint8Array(32).fill(5));

describe('artifacts, friends, feed, usage and the small endpoints', () => {
  let relay: Relay;
  let api: RelayApi;
  let me: string;
  let user: Socket;
  const updates: any[] = [];
  const admin = async (path: string, body: object) =>
    (await fetch(relay.adminUrl + path, { method: 'POST', body: JSON.stringify(body) })).json() as Promise<any>;

  before(async () => {
    await cryptoReady();
    relay = await Relay.start();
    api = new RelayApi(relay.url);
    await api.login(random(32));
    me = (await api.get('/v1/account/profile')).id;
    user = api.socket({ clientType: 'user-scoped' });
    user.on('update', (u) => updates.push(u.body));
    await connected(user);
  });
  after(async () => {
    user.disconnect();
    await relay.stop();
    assert.deepEqual(updates.flatMap((body) => updateProblems({ id: 'x', seq: 1, createdAt: 1, body })), []);
  });

  test('artifacts: create, 409 on a taken id, versioned header and body updates, delete', async () => {
    const id = randomUUID();
    const created = await api.post('/v1/artifacts', { id, header: enc.encrypt({ title: 'T' }), body: enc.encrypt({ body: 'B' }), dataEncryptionKey: 'AAEC' });
    assert.equal(created.headerVersion, 1);
    assert.equal(created.bodyVersion, 1);
    assert.equal(await statusOf(api.post('/v1/artifacts', { id, header: enc.encrypt({}), dataEncryptionKey: 'AAEC' })), 409);
    const list = await api.get('/v1/artifacts');
    assert.equal(list.length, 1);
    assert.equal(list[0].body, undefined, 'the list carries no bodies');
    const up = await api.post(`/v1/artifacts/${id}`, { header: enc.encrypt({ title: 'T2' }), expectedHeaderVersion: 1 });
    assert.deepEqual(up, { success: true, headerVersion: 2 });
    const stale = await api.post(`/v1/artifacts/${id}`, { body: enc.encrypt({ body: 'x' }), expectedBodyVersion: 0 });
    assert.equal(stale.success, false);
    assert.equal(stale.error, 'version-mismatch');
    const one = await api.get(`/v1/artifacts/${id}`);
    assert.deepEqual(enc.decrypt(one.header), { title: 'T2' });
    assert.deepEqual(enc.decrypt(one.body), { body: 'B' });
    await api.del(`/v1/artifacts/${id}`);
    for (const p of [api.get(`/v1/artifacts/${id}`), api.del(`/v1/artifacts/${id}`), api.post(`/v1/artifacts/${id}`, { header: 'AA', expectedHeaderVersion: 1 })]) {
      assert.equal(await statusOf(p), 404);
    }
    await until(() => ['new-artifact', 'update-artifact', 'delete-artifact'].every((t) => updates.some((u) => u.t === t)));
  });

  test('friends: GitHub required, request, accept, feed posts and relationship updates on both sides', async () => {
    const alice = await admin('/users', { username: 'alice', firstName: 'Alice', bio: 'hi' });
    await admin('/users', { username: 'albert' });
    const aliceApi = new RelayApi(relay.url, alice.token);

    assert.deepEqual(await api.post('/v1/friends/add', { uid: alice.id }), { user: null }, 'no GitHub on my side');
    await admin(`/accounts/${me}/github`, { username: 'me-dev' });
    assert.equal(await statusOf(api.post('/v1/friends/add', { uid: me })), 400);
    assert.equal(await statusOf(api.post('/v1/friends/add', { uid: 'nobody' })), 404);

    const search = await api.get('/v1/user/search?query=AL');
    assert.deepEqual(search.users.map((u: any) => u.username), ['albert', 'alice']);
    assert.deepEqual((await api.get('/v1/user/search?query=%20')).users, []);

    const sent = await api.post('/v1/friends/add', { uid: alice.id });
    assert.equal(sent.user.status, 'requested');
    assert.equal((await aliceApi.get(`/v1/user/${me}`)).user.status, 'pending');
    const aliceFeed = await aliceApi.get('/v1/feed');
    assert.deepEqual(aliceFeed.items[0].body, { kind: 'friend_request', uid: me });
    const accepted = await aliceApi.post('/v1/friends/add', { uid: me });
    assert.equal(accepted.user.status, 'friend');
    const friends = (await api.get('/v1/friends')).friends;
    assert.deepEqual(friends.map((f: any) => [f.username, f.status, f.firstName]), [['alice', 'friend', 'Alice']]);
    const myFeed = await api.get('/v1/feed');
    assert.deepEqual(myFeed.items[0].body, { kind: 'friend_accepted', uid: alice.id });
    await until(() => updates.filter((u) => u.t === 'relationship-updated').length >= 2);
    assert.equal(updates.filter((u) => u.t === 'relationship-updated').at(-1).status, 'friend');

    const removed = await api.post('/v1/friends/remove', { uid: alice.id });
    assert.equal(removed.user.status, 'none');
    assert.equal((await statusOf(api.get('/v1/user/unknown'))), 404);
  });

  test('feed pages newest first, by before and after cursors, and repeatKey replaces', async () => {
    const other = new RelayApi(relay.url);
    await other.login(random(32));
    const id = (await other.get('/v1/account/profile')).id;
    for (let i = 1; i <= 5; i++) await admin(`/accounts/${id}/feed`, { text: `post ${i}` });
    await admin(`/accounts/${id}/feed`, { text: 'sticky 1', repeatKey: 'k' });
    await admin(`/accounts/${id}/feed`, { text: 'sticky 2', repeatKey: 'k' });
    const first = await other.get('/v1/feed?limit=3');
    assert.deepEqual(first.items.map((i: any) => i.body.text), ['sticky 2', 'post 5', 'post 4']);
    assert.equal(first.hasMore, true);
    assert.match(first.items[0].cursor, /^..\d+$/);
    const rest = await other.get(`/v1/feed?limit=10&before=${first.items.at(-1).cursor}`);
    assert.deepEqual(rest.items.map((i: any) => i.body.text), ['post 3', 'post 2', 'post 1']);
    assert.equal(rest.hasMore, false);
    const newer = await other.get(`/v1/feed?after=${rest.items[0].cursor}`);
    assert.deepEqual(newer.items.map((i: any) => i.body.text), ['post 4', 'post 5', 'sticky 2']);
    assert.equal(await statusOf(other.get('/v1/feed?before=zz')), 400);
  });

  test('usage reported by a session process is summed per model and hour or day', async () => {
    const { session } = await api.post('/v1/sessions', { tag: 'u', metadata: enc.encrypt({}) });
    const s = api.socket({ clientType: 'session-scoped', sessionId: session.id });
    await connected(s);
    const eph: any[] = [];
    user.on('ephemeral', (e) => eph.push(e));
    const t0 = Date.UTC(2026, 0, 1, 10, 15) ;
    const report = (model: string, total: number, cost: number, ts: number) => s.emit('usage-report', {
      key: 'k', sessionId: session.id, model, timestamp: ts,
      tokens: { total, input: total, output: 0, cache_creation: 0, cache_read: 0 }, cost: { total: cost, input: cost, output: 0 },
    });
    report('opus', 100, 0.5, t0);
    report('opus', 50, 0.25, t0 + 60_000);
    report('sonnet', 10, 0.01, t0 + 3_600_000);
    s.emit('usage-report', { key: 'bad', sessionId: session.id, tokens: { total: 'x' }, cost: {} });
    await until(() => eph.filter((e) => e.type === 'usage').length === 3);
    const q = { startTime: t0 / 1000 - 3600, endTime: t0 / 1000 + 7200 };
    const hourly = await api.post('/v1/usage/query', { ...q, groupBy: 'hour' });
    assert.deepEqual(hourly.usage, [
      { timestamp: Date.UTC(2026, 0, 1, 10) / 1000, tokens: { opus: 150 }, cost: { opus: 0.75 } },
      { timestamp: Date.UTC(2026, 0, 1, 11) / 1000, tokens: { sonnet: 10 }, cost: { sonnet: 0.01 } },
    ]);
    const daily = await api.post('/v1/usage/query', { ...q, groupBy: 'day', sessionId: session.id });
    assert.deepEqual(daily.usage, [{ timestamp: Date.UTC(2026, 0, 1) / 1000, tokens: { opus: 150, sonnet: 10 }, cost: { opus: 0.75, sonnet: 0.01 } }]);
    assert.equal(await statusOf(api.post('/v1/usage/query', { ...q, groupBy: 'day', sessionId: 'missing' })), 404);
    assert.equal(await statusOf(api.post('/v1/usage/query', { ...q, groupBy: 'week' })), 400);
    s.disconnect();
  });

  test('usage added on the admin endpoint is queried like reported usage', async () => {
    const { accounts } = await (await fetch(relay.adminUrl + '/accounts')).json() as { accounts: { id: string }[] };
    assert.ok(accounts.some((a) => a.id === me));
    const at = Date.UTC(2025, 5, 1, 8, 30);
    assert.deepEqual(await admin(`/accounts/${me}/usage`, { model: 'haiku', timestamp: at, tokens: 1_234_567, cost: 0.1234 }), { success: true });
    assert.equal((await admin(`/accounts/${me}/usage`, { model: 'haiku', timestamp: at, tokens: 'x', cost: 0 })).error, 'tokens must be a number');
    const day = await api.post('/v1/usage/query', { startTime: at / 1000 - 86400, endTime: at / 1000 + 86400, groupBy: 'day' });
    assert.deepEqual(day.usage, [{ timestamp: Date.UTC(2025, 5, 1) / 1000, tokens: { haiku: 1_234_567 }, cost: { haiku: 0.1234 } }]);
  });

  test('voice token, connected services, profile', async () => {
    const v = await api.post('/v1/voice/token', { agentId: 'agent-1' });
    assert.equal(v.agentId, 'agent-1');
    assert.match(v.token, /^voice_/);
    assert.equal(await statusOf(api.post('/v1/voice/token', {})), 400);
    assert.equal(await statusOf(api.get('/v1/connect/github/params')), 400);
    assert.equal(await statusOf(api.del('/v1/connect/openai')), 404);
    const p = await api.get('/v1/account/profile');
    assert.deepEqual(Object.keys(p).sort(), ['avatar', 'connectedServices', 'firstName', 'github', 'id', 'lastName', 'timestamp']);
    if (p.github) {
      assert.deepEqual(await api.del('/v1/connect/github'), { success: true });
      assert.equal(await statusOf(api.del('/v1/connect/github')), 404);
    }
  });

  test('malformed bodies and unknown routes are answered 400/404, never a crash', async () => {
    const raw = (path: string, body: string) => fetch(relay.url + path, { method: 'POST', headers: { authorization: `Bearer ${api.token}` }, body });
    assert.equal((await raw('/v1/sessions', '{not json')).status, 400);
    assert.equal((await raw('/v1/sessions', '"a string"')).status, 400);
    assert.equal((await raw('/v1/machines', JSON.stringify({ id: 'm', metadata: { not: 'text' } }))).status, 400);
    assert.equal((await raw('/v3/sessions/x/messages', JSON.stringify({ messages: 'no' }))).status, 404);
    assert.equal((await fetch(relay.url + '/v2/nothing')).status, 404);
    assert.equal((await fetch(relay.url + '/')).status, 200);
  });
});
