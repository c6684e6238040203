// The core's decryption and ingest benchmarks done the least costly way a
// JavaScript client can: synchronous node:crypto for AES-GCM and HMAC, Buffer
// for base64 and UTF-8, JSON.parse, and libsodium's secret box both natively
// (sodium-native) and as WebAssembly (libsodium-wrappers, what a web client
// has); each figure is the faster of what was measured. The records mirror
// ../records.hpp.
//
//   node bench.mjs                    prints this side's figures as JSON
//   node bench.mjs core.json [pages]  also reads Google Benchmark JSON output
//                                     and prints the core/Node ratios (best
//                                     repetition of each side); `pages` is the
//                                     folder the core's ingest benchmark wrote
//                                     its pages to (QUORVEL_BENCH_PAGES)
import sodiumModule from 'libsodium-wrappers';
import sodiumNative from 'sodium-native';
import { createDecipheriv, createCipheriv, createHmac, randomBytes } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';

await sodiumModule.ready;
const sodium = sodiumModule;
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

const encodeBase64 = (bytes) => Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length).toString('base64');
const NONCE = 24;
const MAC = 16;

// ---- envelopes, opened synchronously ----

function openSecretBoxNative(e, key) {
  if (e.length < NONCE + MAC) return null;
  const plain = Buffer.allocUnsafe(e.length - NONCE - MAC);
  return sodiumNative.crypto_secretbox_open_easy(plain, e.subarray(NONCE), e.subarray(0, NONCE), key) ? plain : null;
}

function openSecretBoxWasm(e, key) {
  if (e.length < NONCE + MAC) return null;
  try {
    const p = sodium.crypto_secretbox_open_easy(e.subarray(NONCE), e.subarray(0, NONCE), key);
    return Buffer.from(p.buffer, p.byteOffset, p.length);
  } catch { return null; }
}

function openAESGCM(e, key) {
  if (e.length < 1 + 12 + 16 || e[0] !== 0) return null;
  try {
    const d = createDecipheriv('aes-256-gcm', key, e.subarray(1, 13));
    d.setAuthTag(e.subarray(e.length - 16));
    const plain = d.update(e.subarray(13, e.length - 16));
    d.final();
    return plain;
  } catch { return null; }
}

function sealSecretBox(value, key) {
  const plain = Buffer.from(JSON.stringify(value));
  const out = Buffer.allocUnsafe(NONCE + MAC + plain.length);
  sodiumNative.randombytes_buf(out.subarray(0, NONCE));
  sodiumNative.crypto_secretbox_easy(out.subarray(NONCE), plain, out.subarray(0, NONCE), key);
  return out;
}

function sealAESGCM(value, key) {
  const iv = randomBytes(12);
  const c = createCipheriv('aes-256-gcm', key, iv);
  const body = Buffer.concat([c.update(JSON.stringify(value)), c.final()]);
  return Buffer.concat([Buffer.from([0]), iv, body, c.getAuthTag()]);
}

const parseOpened = (plain) => {
  if (!plain) return null;
  try { return JSON.parse(plain.toString('utf8')); } catch { return null; }
};

// Cold-cache decryptMessages: every record is opened and cached by id.
function decryptMessages(open, key, cache, messages) {
  const out = new Array(messages.length);
  for (let i = 0; i < messages.length; i++) {
    const m = messages[i];
    const hit = cache.get(m.id);
    if (hit) { out[i] = hit; continue; }
    const content = m.content.t === 'encrypted' ? parseOpened(open(Buffer.from(m.content.c, 'base64'), key)) : null;
    out[i] = { id: m.id, seq: m.seq, localId: m.localId ?? null, content, createdAt: m.createdAt };
    cache.set(m.id, out[i]);
  }
  return out;
}

// The least an ingest is: the page parsed, each record opened and parsed.
// Nothing is validated, normalised or reduced.
function ingest(open, key, text) {
  const page = JSON.parse(text);
  return decryptMessages(open, key, new Map(), page.messages);
}

// ---- key tree and account root ----

const hmacSha512 = (key, data) => createHmac('sha512', key).update(data).digest();

function deriveKey(seed, usage, path) {
  let i = hmacSha512(Buffer.from(`${usage} Master Seed`), seed);
  for (const index of path) i = hmacSha512(i.subarray(32), Buffer.concat([Buffer.from([0]), Buffer.from(index)]));
  return i.subarray(0, 32);
}

function createEncryption(secret) {
  const contentSeed = deriveKey(secret, 'Zelto EnCoder', ['content']);
  const publicKey = Buffer.allocUnsafe(32);
  const secretKey = Buffer.allocUnsafe(32);
  sodiumNative.crypto_box_seed_keypair(publicKey, secretKey, contentSeed);
  const analytics = deriveKey(secret, 'Zelto Coder', ['analytics', 'id']);
  const anonID = analytics.toString('hex').slice(0, 16).toLowerCase();
  return { anonID, contentKeyPair: { publicKey, secretKey }, contentDataKey: publicKey,
    legacyKey: Buffer.from(secret), sessions: new Map(), machines: new Map() };
}

// ---- runner ----

// Best of several repetitions: on a shared machine the minimum is the figure
// least disturbed by other work. Both sides are reduced the same way.
function measure(fn) {
  for (let i = 0; i < 3; i++) fn();
  let best = null;
  for (let rep = 0; rep < REPETITIONS; rep++) {
    let iterations = 0;
    const cpu0 = process.cpuUsage();
    const t0 = process.hrtime.bigint();
    let elapsed = 0;
    while (elapsed < MIN_SECONDS / REPETITIONS || iterations < 3) {
      fn();
      iterations++;
      elapsed = Number(process.hrtime.bigint() - t0) / 1e9;
    }
    const cpu = process.cpuUsage(cpu0);
    const r = { real_ms: (elapsed * 1e3) / iterations, cpu_ms: (cpu.user + cpu.system) / 1e3 / iterations };
    best = best ? { real_ms: Math.min(best.real_ms, r.real_ms), cpu_ms: Math.min(best.cpu_ms, r.cpu_ms) } : r;
  }
  return best;
}

function page(seal, key) {
  const messages = [];
  let plaintextBytes = 0;
  for (let i = 0; i < BATCH; i++) {
    const record = agentRecord(i);
    plaintextBytes += Buffer.byteLength(JSON.stringify(record));
    messages.push({ id: `msg-${i}`, seq: i + 1, localId: null,
      content: { t: 'encrypted', c: encodeBase64(seal(record, key)) }, createdAt: 1700000000000 + i });
  }
  return { messages, plaintextBytes };
}

const benchSecret = Buffer.from(Uint8Array.from({ length: 32 }, (_, i) => (i * 7 + 3) & 0xff));

// The same tree as the core's, checked against its pinned values before timing.
const check = createEncryption(Buffer.from(Uint8Array.from({ length: 32 }, (_, i) => i)));
if (check.anonID !== 'd1b99a445cd0494e' || check.contentDataKey.toString('hex') !== '05cfe138628f219367fba96ca3ce1c4ff99acfe84a304a2b7f8a8ffe1c558a49') {
  throw new Error('key derivation differs from the core');
}

const faster = (a, b) => (a.real_ms <= b.real_ms ? a : b);
const results = {};
const variants = {
  Legacy: { seal: sealSecretBox, opens: { 'sodium-native': openSecretBoxNative, 'libsodium (wasm)': openSecretBoxWasm } },
  DataKey: { seal: sealAESGCM, opens: { 'node:crypto': openAESGCM } },
};
for (const [variant, { seal, opens }] of Object.entries(variants)) {
  const key = variant === 'Legacy' ? benchSecret : randomBytes(32);
  const { messages, plaintextBytes } = page(seal, key);
  let best = null;
  for (const [how, open] of Object.entries(opens)) {
    const r = measure(() => {
      const out = decryptMessages(open, key, new Map(), messages);
      if (out[BATCH - 1].content === null) throw new Error('record did not open');
    });
    best = best ? faster(best, { ...r, how }) : { ...r, how };
  }
  results[`BM_DecryptMessages_${variant}`] = { ...best, avg_record_bytes: plaintextBytes / BATCH };
}
results.BM_EncryptionCreate = { ...measure(() => createEncryption(benchSecret)), how: 'node:crypto + sodium-native' };

// Ingest of the very pages the core measured (same bytes, same keys).
const pagesDir = process.argv[3];
for (const [variant, file] of [['Legacy', 'legacy.json'], ['DataKey', 'datakey.json']]) {
  if (!pagesDir || !existsSync(`${pagesDir}/${file}`)) continue;
  const { key: keyText, page: text } = JSON.parse(readFileSync(`${pagesDir}/${file}`, 'utf8'));
  const key = Buffer.from(keyText, 'base64');
  let best = null;
  for (const [how, open] of Object.entries(variants[variant].opens)) {
    const r = measure(() => {
      const out = ingest(open, key, text);
      if (out.length !== BATCH || out.some((m) => m.content === null)) throw new Error('record did not open');
    });
    best = best ? faster(best, { ...r, how }) : { ...r, how };
  }
  results[`BM_Ingest_${variant}`] = { ...best, page_bytes: text.length };
}

const corePath = process.argv[2];
if (!corePath) {
  console.log(JSON.stringify(results, null, 2));
} else {
  const toMs = { ns: 1e-6, us: 1e-3, ms: 1, s: 1e3 };
  const core = {};
  const runs = JSON.parse(readFileSync(corePath, 'utf8')).benchmarks;
  // The best repetition; with --benchmark_report_aggregates_only, the median.
  const iterations = runs.some((b) => b.run_type === 'iteration');
  for (const b of runs) {
    if (iterations ? b.run_type !== 'iteration' : b.aggregate_name !== 'median') continue;
    const r = { real_ms: b.real_time * toMs[b.time_unit], cpu_ms: b.cpu_time * toMs[b.time_unit] };
    const seen = core[b.run_name];
    core[b.run_name] = seen ? { real_ms: Math.min(seen.real_ms, r.real_ms), cpu_ms: Math.min(seen.cpu_ms, r.cpu_ms) } : r;
  }
  const fmt = (ms) => (ms >= 1 ? `${ms.toFixed(2)} ms` : `${(ms * 1e3).toFixed(1)} us`);
  console.log('benchmark                     core (real/cpu)        node (real/cpu)        core/node throughput (real, cpu)  node path');
  for (const [name, n] of Object.entries(results)) {
    const c = core[name];
    if (!c) continue;
    console.log(`${name.padEnd(30)}${`${fmt(c.real_ms)} / ${fmt(c.cpu_ms)}`.padEnd(23)}${`${fmt(n.real_ms)} / ${fmt(n.cpu_ms)}`.padEnd(23)}`
      + `${`${(n.real_ms / c.real_ms).toFixed(1)}x, ${(n.cpu_ms / c.cpu_ms).toFixed(1)}x`.padEnd(34)}${n.how}`);
  }
}
