// One command for a demo: a relay (own database) plus the simulator playing the demo scenario
// for the given account. Prints the relay URL to point the app at.
//   QUORVEL_SECRET=<base64url> npm run demo -- [--port 3005] [--db FILE] [--scenario demo] [--seed N] [--pace MS]
import { chmodSync, mkdtempSync, rmdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { intArg, parseArgs, secretArg } from '../shared/args.js';
import { cryptoReady, random } from '../shared/crypto.js';
import { toBase64Url } from '../shared/encoding.js';
import { loadScenario } from '../machine/scenario.js';
import { Simulator } from '../machine/simulator.js';
import { Relay } from '../relay/server.js';
import { seedSocial } from './demo-social.js';

const args = parseArgs(process.argv.slice(2));
if (args.help) {
  console.log('usage: demo [--secret BASE64URL | --secret-file FILE | env QUORVEL_SECRET] [--port N] [--db FILE] [--scenario demo|smoke|long|FILE] [--seed N] [--pace MS]');
  process.exit(0);
}
await cryptoReady();
const work = mkdtempSync(join(tmpdir(), 'quorvel-demo-'));
let secret = secretArg(args);
if (!secret) {
  // a throwaway account: its secret goes to a private file, never to the terminal
  secret = random(32);
  const file = join(work, 'demo-secret.txt');
  writeFileSync(file, toBase64Url(secret) + '\n', { mode: 0o600 });
  chmodSync(file, 0o600);
  console.log(`new demo account; its secret is in ${file}`);
}
const port = intArg(args, 'port', 3005);
const relay = await Relay.start({
  port, dbPath: typeof args.db === 'string' ? args.db : join(work, 'relay.sqlite'),
  adminPort: port === 0 ? 0 : port + 1,
});
console.log(`relay listening on ${relay.url}`);
console.log(`admin endpoint on ${relay.adminUrl}`);
const sim = new Simulator({
  relayUrl: relay.url, secret, sandboxDir: join(work, 'machine'), host: 'devbox',
  seed: args.seed === undefined ? undefined : intArg(args, 'seed', 1),
  log: (line) => console.error(`[machine] ${line}`),
});
await sim.start();
if (relay.adminUrl) {
  await seedSocial(relay.url, relay.adminUrl, sim.api)
    .then(() => console.log('demo friends and feed ready'))
    .catch((e) => console.error(`demo friends not set up: ${(e as Error).message}`));
}
const sc = loadScenario(typeof args.scenario === 'string' ? args.scenario : 'demo');
console.log(`playing scenario "${sc.name}" on machine ${sim.machine.id} (sandbox ${sim.box.root})`);
void sim.runScenario(sc, { paceMs: args.pace === undefined ? undefined : intArg(args, 'pace', 0) })
  .then((sessions) => console.log(`scenario done: ${sessions.length} sessions; they keep answering messages sent from the app`))
  .catch((e) => console.error(`scenario failed: ${(e as Error).message}`));
// The sandbox is made afresh each run, so it goes; the folder stays only while it holds the database or the secret.
const cleanUp = () => {
  rmSync(join(work, 'machine'), { recursive: true, force: true });
  try { rmdirSync(work); } catch { /* not empty: kept for the user */ }
};
const stop = () => { void sim.stop().then(() => relay.stop()).then(cleanUp).then(() => process.exit(0)); };
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
