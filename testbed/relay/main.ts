// Starts the relay by hand:  tsx relay/main.ts --port 3005 --db relay.sqlite [--admin-port 3006] [--host 127.0.0.1] [--quiet]
import { intArg, parseArgs } from '../shared/args.js';
import { Relay } from './server.js';

const args = parseArgs(process.argv.slice(2));
if (args.help) {
  console.log('usage: relay [--port N] [--host ADDR] [--db FILE] [--admin-port N | --no-admin] [--quiet]');
  process.exit(0);
}
const port = intArg(args, 'port', 3005);
const relay = await Relay.start({
  port,
  host: typeof args.host === 'string' ? args.host : '127.0.0.1',
  dbPath: typeof args.db === 'string' ? args.db : undefined,
  adminPort: args['no-admin'] ? null : intArg(args, 'admin-port', port === 0 ? 0 : port + 1),
  log: args.quiet ? undefined : (line) => console.error(line),
});
console.log(`relay listening on ${relay.url}`);
if (relay.adminUrl) console.log(`admin endpoint on ${relay.adminUrl}`);
const stop = () => { void relay.stop().then(() => process.exit(0)); };
process.on('SIGINT', stop);
process.on('SIGTERM', stop);
