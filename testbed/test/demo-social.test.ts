import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { RelayApi } from '../shared/api.js';
import { cryptoReady, random } from '../shared/crypto.js';
import { Relay } from '../relay/server.js';
import { seedSocial, tokenAccount } from '../scripts/demo-social.js';

let relay: Relay;
before(async () => {
  await cryptoReady();
  relay = await Relay.start();
});
after(() => relay.stop());

test('the demo account gets a friend, a request each way and a notice, and the admin lists accounts oldest first', async () => {
  const demo = new RelayApi(relay.url);
  await demo.login(random(32));
  await seedSocial(relay.url, relay.adminUrl, demo);
  const me = tokenAccount(demo.token);

  const friends = (await demo.get('/v1/friends')).friends as { username: string; status: string }[];
  assert.deepEqual(friends.map((f) => [f.username, f.status]).sort(), [['jun-sato', 'requested'], ['mira-okafor', 'friend'], ['tomas-berg', 'pending']]);
  const feed = (await demo.get('/v1/feed')).items as { body: { kind: string; text?: string } }[];
  assert.deepEqual(feed.map((i) => i.body.kind), ['text', 'friend_request', 'friend_request']);
  assert.deepEqual((await demo.get(`/v1/user/${me}`)).user.username, 'quorvel-demo');

  const { accounts } = await (await fetch(relay.adminUrl + '/accounts')).json() as { accounts: { id: string; username: string | null }[] };
  assert.deepEqual(accounts.map((a) => a.username), ['quorvel-demo', 'mira-okafor', 'tomas-berg', 'jun-sato']);
  assert.equal(accounts[0]!.id, me);
});
