// Regenerates vectors/crypto.json from the fixed inputs in shared/vectors.ts.
import { writeFileSync } from 'node:fs';
import { cryptoReady } from '../shared/crypto.js';
import { buildVectors } from '../shared/vectors.js';

await cryptoReady();
const file = new URL('../vectors/crypto.json', import.meta.url);
writeFileSync(file, JSON.stringify(buildVectors(), null, 2) + '\n');
console.log(`wrote ${file.pathname}`);
