// The same normalisation with Node's built-in URL, over the same inputs and
// with the same scheme as the Google Benchmark side: one iteration normalises
// the whole set; repetitions of at least MIN_SECONDS each, median reported.
//
//   node normalize_node.mjs ADDRESSES.json [--results]

import { readFileSync } from 'node:fs';

const addresses = JSON.parse(readFileSync(process.argv[2], 'utf8'));

function normalize(text) {
  const trimmed = text.trim();
  if (trimmed === '') {
    return null;
  }
  const candidate = trimmed.includes('://') ? trimmed : `https://${trimmed}`;
  let url;
  try {
    url = new URL(candidate);
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') {
    return null;
  }
  if (url.host === '') {
    return null;
  }
  return url.origin;
}

if (process.argv[3] === '--results') {
  console.log(JSON.stringify(addresses.map(normalize)));
  process.exit(0);
}

const MIN_SECONDS = 0.5;
const REPETITIONS = 5;
let sink = 0;
function pass() {
  for (const address of addresses) {
    const origin = normalize(address);
    sink += origin === null ? 0 : origin.length;
  }
}

for (let i = 0; i < 2000; ++i) {
  pass();
}
const perAddress = [];
for (let repetition = 0; repetition < REPETITIONS; ++repetition) {
  let iterations = 0;
  const begin = process.hrtime.bigint();
  let elapsed = 0n;
  do {
    for (let i = 0; i < 100; ++i) {
      pass();
    }
    iterations += 100;
    elapsed = process.hrtime.bigint() - begin;
  } while (Number(elapsed) < MIN_SECONDS * 1e9);
  perAddress.push(Number(elapsed) / (iterations * addresses.length));
}
perAddress.sort((a, b) => a - b);
console.log(JSON.stringify({
  ns_per_address: perAddress[Math.floor(REPETITIONS / 2)],
  addresses: addresses.length,
  sink: sink > 0,
}));
