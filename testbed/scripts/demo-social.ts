// People around the demo account, so the inbox and friends screens have
// something to show: the account gets a GitHub login, one friend, one request
// waiting for an answer, one it sent, and a text notice in its feed.
import { RelayApi } from '../shared/api.js';

interface Person { username: string; firstName: string; lastName: string; bio: string }

const FRIEND: Person = { username: 'mira-okafor', firstName: 'Mira', lastName: 'Okafor', bio: 'Builds compilers by day and synthesizers by night.' };
const ASKING: Person = { username: 'tomas-berg', firstName: 'Tomás', lastName: 'Berg', bio: 'Infrastructure, coffee, long walks through log files.' };
const ASKED: Person = { username: 'jun-sato', firstName: 'Jun', lastName: 'Sato', bio: 'Type systems enthusiast.' };

/** The account id a relay token names. */
export function tokenAccount(token: string): string {
  const payload = JSON.parse(Buffer.from(token.split('.')[1] ?? '', 'base64url').toString('utf8')) as { sub?: unknown };
  if (typeof payload.sub !== 'string') throw new Error('token names no account');
  return payload.sub;
}

async function admin<T>(adminUrl: string, method: string, path: string, body?: unknown): Promise<T> {
  const res = await fetch(adminUrl + path, { method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body) });
  if (!res.ok) throw new Error(`${method} ${path}: ${res.status}`);
  return await res.json() as T;
}

export async function seedSocial(relayUrl: string, adminUrl: string, demo: RelayApi, username = 'quorvel-demo'): Promise<void> {
  const me = tokenAccount(demo.token);
  await admin(adminUrl, 'POST', `/accounts/${me}/github`, { username });
  const person = async (p: Person) => {
    const { id, token } = await admin<{ id: string; token: string }>(adminUrl, 'POST', '/users', p);
    return { id, api: new RelayApi(relayUrl, token) };
  };
  const friend = await person(FRIEND);
  await friend.api.call('POST', '/v1/friends/add', { uid: me });
  await demo.call('POST', '/v1/friends/add', { uid: friend.id });
  const asking = await person(ASKING);
  await asking.api.call('POST', '/v1/friends/add', { uid: me });
  const asked = await person(ASKED);
  await demo.call('POST', '/v1/friends/add', { uid: asked.id });
  await admin(adminUrl, 'POST', `/accounts/${me}/feed`, {
    text: 'Welcome to the demo relay: your sessions, friends and updates all come from this machine.',
    repeatKey: 'demo:welcome',
  });
}
