// Genesis accounts for the test contracts: prints a JSON object of "alloc" members (runtime code
// and the storage a constructor would have written) for a chain that starts with them.
//   node test/contracts/genesis.mjs [--sentinel ADDR] [--validator-rewards ADDR]
//        [--registry ADDR --owner ADDR [--validator OPERATOR:KEY:POWER ...]]
//        [--contract NAME:ADDR ...]
// KEY is the validator's Ed25519 public key, hex (0x + 64 digits) or base64 as CometBFT's
// priv_validator_key.json holds it. --contract adds any other contract of contracts.json
// with empty storage.
import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../e2e/client/package.json'));
const { ethers } = require('ethers');
const { contracts } = JSON.parse(fs.readFileSync(path.join(here, 'contracts.json'), 'utf8'));

function die(msg) {
  console.error(`genesis.mjs: ${msg}`);
  process.exit(2);
}

function address(text, what) {
  if (!ethers.isAddress(text)) die(`${what}: not an address: ${text}`);
  return ethers.getAddress(text).toLowerCase();
}

function word(v) {
  return ethers.toBeHex(v, 32);
}

export function consensusKey(text) {
  const bytes = /^0x[0-9a-fA-F]{64}$/.test(text) ? ethers.getBytes(text) : Buffer.from(text, 'base64');
  if (bytes.length !== 32) die(`consensus key is not 32 bytes: ${text}`);
  return ethers.hexlify(bytes);
}

function slotOf(contract, label) {
  const s = contracts[contract].storage.find((e) => e.label === label);
  if (!s) die(`${contract} has no storage variable ${label}`);
  return BigInt(s.slot);
}

/// The registry's storage holding `owner` and `validators` ({operator, key, power}) in order.
export function registryStorage(owner, validators) {
  const storage = {};
  const put = (slot, value) => {
    if (BigInt(value) !== 0n) storage[word(slot)] = word(value);
  };
  put(slotOf('ValidatorRegistry', 'owner'), owner);
  const arraySlot = slotOf('ValidatorRegistry', 'validators');
  const positions = slotOf('ValidatorRegistry', 'positionOf');
  put(arraySlot, validators.length);
  const base = BigInt(ethers.keccak256(word(arraySlot)));
  validators.forEach((v, i) => {
    // ValidatorView takes 5 slots: operator | consensusKey | power | stake | the packed times.
    const at = base + 5n * BigInt(i);
    put(at, v.operator);
    put(at + 1n, v.key);
    put(at + 2n, v.power);
    put(ethers.keccak256(ethers.concat([v.key, word(positions)])), i + 1);
  });
  return storage;
}

function main(argv) {
  const alloc = {};
  const code = (name, addr, storage = {}) => {
    alloc[addr] = { balance: '0', code: contracts[name].runtime, storage };
  };
  let registry = null;
  let owner = null;
  const validators = [];
  for (let i = 0; i < argv.length; i += 2) {
    const [flag, value] = [argv[i], argv[i + 1]];
    if (value === undefined) die(`${flag} needs a value`);
    switch (flag) {
      case '--sentinel': code('SentinelRewards', address(value, flag)); break;
      case '--validator-rewards': code('ValidatorRewards', address(value, flag)); break;
      case '--registry': registry = address(value, flag); break;
      case '--owner': owner = address(value, flag); break;
      case '--validator': {
        const [op, key, power] = value.split(':');
        const p = Number(power);
        if (!Number.isInteger(p) || p < 0 || p > 0xffffffff) die(`bad power in ${value}`);
        validators.push({ operator: address(op, flag), key: consensusKey(key ?? ''), power: p });
        break;
      }
      case '--contract': {
        const [name, addr] = value.split(':');
        if (!contracts[name]) die(`no contract ${name} in contracts.json`);
        code(name, address(addr, flag));
        break;
      }
      default: die(`unknown argument ${flag}`);
    }
  }
  if (registry !== null) {
    if (owner === null) die('--registry needs --owner');
    code('ValidatorRegistry', registry, registryStorage(owner, validators));
  } else if (validators.length > 0) {
    die('--validator needs --registry');
  }
  console.log(JSON.stringify(alloc, null, 1));
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main(process.argv.slice(2));
