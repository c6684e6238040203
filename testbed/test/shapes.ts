// The pushed event shapes the app validates, written out as checks so the relay cannot drift
// from them unnoticed. Returns the list of problems (empty when the value fits).
type Check = (v: unknown) => boolean;
const s: Check = (v) => typeof v === 'string';
const n: Check = (v) => typeof v === 'number' && Number.isFinite(v);
const b: Check = (v) => typeof v === 'boolean';
const obj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const nullish = (c: Check): Check => (v) => v === undefined || v === null || c(v);
const optional = (c: Check): Check => (v) => v === undefined || c(v);
const nullable = (c: Check): Check => (v) => v === null || c(v);
const oneOf = (...xs: string[]): Check => (v) => xs.includes(v as string);
const shape = (fields: Record<string, Check>): Check => (v) => obj(v) && Object.entries(fields).every(([k, c]) => c(v[k]));
const versioned = shape({ version: n, value: s });
const message = shape({ id: s, seq: n, localId: nullish(s), content: shape({ t: oneOf('encrypted'), c: s }), createdAt: n, updatedAt: n });
const status = oneOf('none', 'requested', 'pending', 'friend', 'rejected');
const profile = shape({ id: s, firstName: s, lastName: nullable(s), avatar: nullable(shape({ path: s, url: s })), username: s, bio: nullable(s), status });

const BODIES: Record<string, Record<string, Check>> = {
  'new-message': { sid: s, message },
  'new-session': { id: s, createdAt: n, updatedAt: n },
  'delete-session': { sid: s },
  'update-session': { id: s, metadata: nullish(versioned), agentState: nullish(shape({ version: n, value: nullable(s) })) },
  'update-account': { id: s, settings: nullish(shape({ value: nullish(s), version: n })), firstName: nullish(s), lastName: nullish(s),
    github: nullish(shape({ id: n, login: s, name: s, avatar_url: s, email: optional(s), bio: nullable(s) })) },
  'update-machine': { machineId: s, metadata: nullish(versioned), daemonState: nullish(versioned), active: optional(b), activeAt: optional(n) },
  'new-artifact': { artifactId: s, header: s, headerVersion: n, body: optional(s), bodyVersion: optional(n), dataEncryptionKey: s, seq: n, createdAt: n, updatedAt: n },
  'update-artifact': { artifactId: s, header: optional(versioned), body: optional(versioned) },
  'delete-artifact': { artifactId: s },
  'relationship-updated': { fromUserId: s, toUserId: s, status, action: oneOf('created', 'updated', 'deleted'), fromUser: optional(profile), toUser: optional(profile), timestamp: n },
  'new-feed-post': { id: s, body: (v) => obj(v) && (v.kind === 'text' ? s(v.text) : (v.kind === 'friend_request' || v.kind === 'friend_accepted') && s(v.uid)),
    cursor: (v) => s(v) && /^..\d+$/.test(v as string), createdAt: n, repeatKey: nullable(s) },
};

const EPHEMERAL: Record<string, Record<string, Check>> = {
  activity: { id: s, active: b, activeAt: n, thinking: b },
  usage: { id: s, key: s, timestamp: n, tokens: shape({ total: n, input: n, output: n, cache_creation: n, cache_read: n }), cost: shape({ total: n, input: n, output: n }) },
  'machine-activity': { id: s, active: b, activeAt: n },
};

function fields(where: string, v: Record<string, unknown>, plan: Record<string, Check>): string[] {
  return Object.entries(plan).filter(([k, c]) => !c(v[k])).map(([k]) => `${where}.${k}: ${JSON.stringify(v[k])?.slice(0, 80)}`);
}

export function updateProblems(u: unknown): string[] {
  if (!obj(u) || !s(u.id) || !n(u.seq) || !n(u.createdAt) || !obj(u.body)) return ['container'];
  const plan = BODIES[u.body.t as string];
  return plan ? fields(String(u.body.t), u.body, plan) : [`unknown body ${String(u.body.t)}`];
}

export function ephemeralProblems(e: unknown): string[] {
  if (!obj(e)) return ['not an object'];
  const plan = EPHEMERAL[e.type as string];
  return plan ? fields(String(e.type), e, plan) : [`unknown type ${String(e.type)}`];
}
