// Compiles the test contracts beside this file with the solc-js the client test installs
// (test/e2e/client) and writes contracts.json: ABI, creation and runtime code of each contract.
// The compiler version and settings are pinned, so a rebuild reproduces the committed file:
//   node test/contracts/build.mjs           rewrite contracts.json
//   node test/contracts/build.mjs --check   fail when contracts.json is not what the sources give
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../e2e/client/package.json'));
let solc;
try {
  solc = require('solc');
} catch {
  console.error('build.mjs: solc-js is not installed (run scripts/setup); skipping');
  process.exit(77);
}

const kVersion = '0.8.39';
const kSettings = {
  evmVersion: 'london',
  optimizer: { enabled: true, runs: 200 },
  // No metadata hash: the code depends on the sources' code alone, not on comments or paths.
  metadata: { bytecodeHash: 'none', appendCBOR: false },
  outputSelection: {
    '*': { '*': ['abi', 'evm.bytecode.object', 'evm.deployedBytecode.object', 'storageLayout'] },
  },
};

if (!solc.version().startsWith(kVersion + '+')) {
  console.error(`build.mjs: solc ${solc.version()} found, ${kVersion} pinned`);
  process.exit(1);
}

const sources = {};
for (const f of fs.readdirSync(here).filter((f) => f.endsWith('.sol')).sort())
  sources[f] = { content: fs.readFileSync(path.join(here, f), 'utf8') };
const out = JSON.parse(solc.compile(JSON.stringify({ language: 'Solidity', sources, settings: kSettings })));
const errors = (out.errors ?? []).filter((e) => e.severity === 'error');
if (errors.length > 0) {
  for (const e of errors) console.error(e.formattedMessage);
  process.exit(1);
}

const result = { compiler: solc.version(), settings: kSettings, contracts: {} };
for (const file of Object.keys(out.contracts).sort()) {
  for (const [name, c] of Object.entries(out.contracts[file])) {
    if (c.evm.deployedBytecode.object === '') continue; // interfaces
    result.contracts[name] = {
      source: file,
      abi: c.abi,
      bytecode: '0x' + c.evm.bytecode.object,
      runtime: '0x' + c.evm.deployedBytecode.object,
      storage: c.storageLayout.storage.map((s) => ({ label: s.label, slot: s.slot, offset: s.offset })),
    };
  }
}
const text = JSON.stringify(result, null, 1) + '\n';
const target = path.join(here, 'contracts.json');
if (process.argv.includes('--check')) {
  const committed = fs.existsSync(target) ? fs.readFileSync(target, 'utf8') : '';
  if (committed !== text) {
    console.error('build.mjs: contracts.json differs from what the sources compile to; run node test/contracts/build.mjs');
    process.exit(1);
  }
  console.log('contracts.json is up to date');
} else {
  fs.writeFileSync(target, text);
  console.log(`wrote ${target}: ${Object.keys(result.contracts).join(', ')}`);
}
