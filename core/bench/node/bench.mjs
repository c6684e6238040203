// The core's crypto benchmarks done the way a web client does them: libsodium
// (WebAssembly) for the secret box and key pairs, WebCrypto for AES-GCM and
// HMAC, TextDecoder and JSON.parse for the plaintext. The records mirror
// ../crypto_bench.cpp.
//
//   node bench.mjs                  prints this side's figures as JSON
//   node bench.mjs core.json        also reads Google Benchmark JSON output
//                                   and prints the core/Node ratios (best
//                                   repetition of each side)
import sodiumModule from 'libsodium-wrappers';
import { webcrypto } from 'node:crypto';
import { readFileSync } from 'node:fs';

await sodiumModule.ready;
const sodium = sodiumModule;
const subtle = webcrypto.subtle;
const BATCH = 1000;
const MIN_SECONDS = 2;
const REPETITIONS = 5;

const WORDS = ['the', 'session', 'file', 'update', 'agent', 'function', 'returns', 'value', 'test', 'because',
  'config', 'build', 'error', 'path', 'we', 'should', 'check', 'memory', 'result', 'client'];

function words(seed, length) {
  let out = '';
  let x = (Math.imul(seed, 2654435761 | 0) + 1) >>> 0;
  while (out.length < length) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    if (out) out += ' ';
    out += WORDS[(x >>> 16) % 20];
  }
  return out;
}

function agentRecord(i) {
  const content = i % 4 === 3
    ? [{ type: 'tool_use', id: `toolu_${100000 + i}`, name: 'Bash',
         input: { command: `grep -rn ${words(i, 40)} src/`, description: words(i + 1, 420) } }]
    : [{ type: 'text', text: words(i, 560) }];
  return {
    role: 'agent',
    content: { type: 'output', data: {
      type: 'assistant',
      uuid: `5f0c6a8e-1b2d-4c3e-9f40-${100000000000 + i}`,
      parentUuid: `5f0c6a8e-1b2d-4c3e-9f40-${100000000000 + i - 1}`,
      isSidechain: false,
      message: { role: 'assistant', model: 'claude-sonnet-4-5', content,
        usage: { input_tokens: 1200 + i, output_tokens: 85 + (i % 50), cache_read_input_tokens: 50000, service_tier: 'standard' } },
    } },
    meta: { sentFrom: 'cli' },
  };
}

const encoder = new TextEncoder();
const decoder = new TextDecoder();
const decodeBase64 = (text) => new Uint8Array(Buffer.from(text, 'base64'));
const encodeBase64 = (bytes) => Buffer.from(bytes).toString('base64');

// ---- encryptors ----

class SecretBoxEncryption {
  constructor(key) { this.key = key; }
  async encrypt(values) {
    return values.map((v) => {
      const nonce = sodium.randombytes_buf(24);
      const c = sodium.crypto_secretbox_easy(encoder.encode(JSON.stringify(v)), nonce, this.key);
      const out = new Uint8Array(24 + c.length);
      out.set(nonce); out.set(c, 24);
      return out;
    });
  }
  async decrypt(envelopes) {
    return envelopes.map((e) => {
      try {
        const plain = sodium.crypto_secretbox_open_easy(e.subarray(24), e.subarray(0, 24), this.key);
        return JSON.parse(decoder.decode(plain));
      } catch { return null; }
    });
  }
}

class AES256Encryption {
  static async create(key) {
    const self = new AES256Encryption();
    self.key = await subtle.importKey('raw', key, 'AES-GCM', false, ['encrypt', 'decrypt']);
    return self;
  }
  async encrypt(values) {
    return Promise.all(values.map(async (v) => {
      const iv = webcrypto.getRandomValues(new Uint8Array(12));
      const c = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv }, this.key, encoder.encode(JSON.stringify(v))));
      const out = new Uint8Array(13 + c.length);
      out[0] = 0; out.set(iv, 1); out.set(c, 13);
      return out;
    }));
  }
  async decrypt(envelopes) {
    return Promise.all(envelopes.map(async (e) => {
      if (e[0] !== 0) return null;
      try {
        const plain = await subtle.decrypt({ name: 'AES-GCM', iv: e.subarray(1, 13) }, this.key, e.subarray(13));
        return JSON.parse(decoder.decode(plain));
      } catch { return null; }
    }));
  }
}

// Cold-cache decryptMessages: every record is opened and cached by id.
async function decryptMessages(encryptor, cache, messages) {
  const out = new Array(messages.length);
  const positions = [];
  const queued = [];
  messages.forEach((m, i) => {
    const hit = cache.get(m.id);
    if (hit) { out[i] = hit; return; }
    if (m.content.t === 'encrypted') { positions.push(i); queued.push(decodeBase64(m.content.c)); return; }
    out[i] = { id: m.id, seq: m.seq, localId: m.localId ?? null, content: null, createdAt: m.createdAt };
    cache.set(m.id, out[i]);
  });
  const values = await encryptor.decrypt(queued);
  positions.forEach((p, k) => {
    const m = messages[p];
    out[p] = { id: m.id, seq: m.seq, localId: m.localId ?? null, content: values[k], createdAt: m.createdAt };
    cache.set(m.id, out[p]);
  });
  return out;
}

// ---- key tree and account root ----

async function hmacSha512(key, data) {
  const k = await subtle.importKey('raw', key, { name: 'HMAC', hash: 'SHA-512' }, false, ['sign']);
  return new Uint8Array(await subtle.sign('HMAC', k, data));
}

async function deriveKey(seed, usage, path) {
  let i = await hmacSha512(encoder.encode(`${usage} Master Seed`), seed);
  for (const index of path) {
    const data = new Uint8Array([0, ...encoder.encode(index)]);
    i = await hmacSha512(i.subarray(32), data);
  }
  return i.subarray(0, 32);
}

async function createEncryption(secret) {
  const contentSeed = await deriveKey(secret, 'Zelto EnCoder', ['content']);
  const contentKeyPair = sodium.crypto_box_seed_keypair(contentSeed);
  const analytics = await deriveKey(secret, 'Zelto Coder', ['analytics', 'id']);
  const anonID = sodium.to_hex(analytics).slice(0, 16).toLowerCase();
  return { anonID, contentKeyPair, contentDataKey: contentKeyPair.publicKey,
    legacyEncryption: new SecretBoxEncryption(secret.slice()), sessions: new Map(), machines: new Map() };
}

// ---- runner ----

// Best of several repetitions: on a shared machine the minimum is the figure
// least disturbed by other work. Both sides are reduced the same way.
async function measure(fn) {
  for (let i = 0; i < 3; i++) await fn();
  let best = null;
  for (let rep = 0; rep < REPETITIONS; rep++) {
    let iterations = 0;
    const cpu0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    let elapsed = 0;
    while (elapsed < MIN_SECONDS / REPETITIONS || iterations < 3) {
      await fn();
      iterations++;
      elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
    }
    const cpu = process.cpuUsage(cpu0);
    const r = { real_ms: (elapsed * 1e3) / iterations, cpu_ms: (cpu.user + cpu.system) / 1e3 / iterations };
    best = best ? { real_ms: Math.min(best.real_ms, r.real_ms), cpu_ms: Math.min(best.cpu_ms, r.cpu_ms) } : r;
  }
  return best;
}

async function page(encryptor) {
  const messages = [];
  let plaintextBytes = 0;
  for (let i = 0; i < BATCH; i++) {
    const record = agentRecord(i);
    plaintextBytes += encoder.encode(JSON.stringify(record)).length;
    const [envelope] = await encryptor.encrypt([record]);
    messages.push({ id: `msg-${i}`, seq: i + 1, localId: null,
      content: { t: 'encrypted', c: encodeBase64(envelope) }, createdAt: 1700000000000 + i });
  }
  return { messages, plaintextBytes };
}

const benchSecret = Uint8Array.from({ length: 32 }, (_, i) => (i * 7 + 3) & 0xff);

// The same tree as the core's, checked against its pinned values before timing.
const check = await createEncryption(Uint8Array.from({ length: 32 }, (_, i) => i));
if (check.anonID !== 'd1b99a445cd0494e' || sodium.to_hex(check.contentDataKey) !== '05cfe138628f219367fba96ca3ce1c4ff99acfe84a304a2b7f8a8ffe1c558a49') {
  throw new Error('key derivation differs from the core');
}

const results = {};
for (const [name, make] of [
  ['BM_DecryptMessages_Legacy', async () => new SecretBoxEncryption(benchSecret)],
  ['BM_DecryptMessages_DataKey', async () => AES256Encryption.create(sodium.randombytes_buf(32))],
]) {
  const encryptor = await make();
  const { messages, plaintextBytes } = await page(encryptor);
  const r = await measure(async () => {
    const out = await decryptMessages(encryptor, new Map(), messages);
    if (out[BATCH - 1].content === null) throw new Error('record did not open');
  });
  results[name] = { ...r, avg_record_bytes: plaintextBytes / BATCH };
}
results.BM_EncryptionCreate = await measure(() => createEncryption(benchSecret));

const corePath = process.argv[2];
if (!corePath) {
  console.log(JSON.stringify(results, null, 2));
} else {
  const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
  const core = {};
  for (const b of JSON.parse(readFileSync(corePath, 'utf8')).benchmarks) {
    if (b.run_type !== 'iteration') continue;
    const r = { real_ms: b.real_time * toMs[b.time_unit], cpu_ms: b.cpu_time * toMs[b.time_unit] };
    const seen = core[b.run_name];
    core[b.run_name] = seen ? { real_ms: Math.min(seen.real_ms, r.real_ms), cpu_ms: Math.min(seen.cpu_ms, r.cpu_ms) } : r;
  }
  const fmt = (ms) => (ms >= 1 ? `${ms.toFixed(2)} ms` : `${(ms * 1e3).toFixed(1)} us`);
  console.log('benchmark                     core (real/cpu)        node (real/cpu)        core/node throughput (real, cpu)');
  for (const [name, n] of Object.entries(results)) {
    const c = core[name];
    if (!c) continue;
    console.log(`${name.padEnd(30)}${`${fmt(c.real_ms)} / ${fmt(c.cpu_ms)}`.padEnd(23)}${`${fmt(n.real_ms)} / ${fmt(n.cpu_ms)}`.padEnd(23)}`
      + `${(n.real_ms / c.real_ms).toFixed(1)}x, ${(n.cpu_ms / c.cpu_ms).toFixed(1)}x`);
  }
}
