// Runs the machine simulator by hand, e.g.
//   tsx machine/main.ts --relay http://127.0.0.1:3005 --secret <base64url> --scenario demo
//   tsx machine/main.ts --relay http://127.0.0.1:3005 --link v2 --scenario smoke --exit
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { intArg, parseArgs, secretArg } from '../shared/args.js';
import { loadScenario } from './scenario.js';
import { Simulator } from './simulator.js';

const USAGE = `usage: machine --relay URL (--secret BASE64URL | --secret-file FILE | env QUORVEL_SECRET | --link v1|v2) [--scenario smoke|long|demo|FILE]
               [--seed N] [--pace MS] [--sandbox DIR] [--machine-id ID] [--host NAME] [--auto-permissions] [--log-calls] [--spawn-delay MS] [--exit]`;

const args = parseArgs(process.argv.slice(2));
if (args.help || typeof args.relay !== 'string') { console.log(USAGE); process.exit(args.help ? 0 : 2); }

const secret = secretArg(args) ?? undefined;
const sim = new Simulator({
  relayUrl: args.relay.replace(/\/$/, ''),
  secret,
  link: args.link === 'v1' ? 'v1' : 'v2',
  onLink: (link, web) => console.log(`approve this terminal in the app:\n  ${link}\n  or open the app's route ${web}`),
  sandboxDir: typeof args.sandbox === 'string' ? args.sandbox : mkdtempSync(join(tmpdir(), 'quorvel-sim-')),
  machineId: typeof args['machine-id'] === 'string' ? args['machine-id'] : undefined,
  host: typeof args.host === 'string' ? args.host : undefined,
  seed: args.seed === undefined ? undefined : intArg(args, 'seed', 1),
  autoPermissions: !!args['auto-permissions'],
  logCalls: !!args['log-calls'],
  spawnDelayMs: args['spawn-delay'] === undefined ? undefined : intArg(args, 'spawn-delay', 0),
  log: (line) => console.error(line),
});
await sim.start();
console.log(`machine ${sim.machine.id} online, sandbox ${sim.box.root}`);
if (typeof args.scenario === 'string') {
  const sc = loadScenario(args.scenario);
  const pace = args.pace === undefined ? undefined : intArg(args, 'pace', 0);
  const started = Date.now();
  try {
    const sessions = await sim.runScenario(sc, { paceMs: pace });
    const messages = sessions.reduce((n, s) => n + s.sent.length, 0);
    console.log(`scenario ${sc.name}: ${sessions.length} sessions, ${messages} messages in ${Date.now() - started} ms`);
  } catch (e) {
    // On standard output too: whoever waits for the scenario learns at once that it ended.
    console.log(`scenario ${sc.name} failed: ${(e as Error).message}`);
    process.exitCode = 1;
  }
}
if (args.exit) { await sim.stop(); process.exit(0); }
const stop = () => { void sim.stop().then(() => process.exit(0)); };
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
