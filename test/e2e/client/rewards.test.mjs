// Checks a running orvex-abci chain (under CometBFT) whose genesis holds the test reward
// contracts and a validator registry naming this node (test/e2e/rewards_validators.sh):
// the coinbase of every block is the node's operator, the fee split of the blocks with fee-paying
// transactions reached both reward contracts (tips at once, base fees after the delay), and a
// validator added, re-powered and removed in the registry shows in CometBFT's /validators from
// the height CometBFT applies it.
//
// Environment: ORVEX_RPC_URL, COMET_RPC_URL, ORVEX_CHAIN_ID, OWNER_KEY (the registry owner),
// OPERATOR, SENTINEL, VALIDATOR_REWARDS, REGISTRY, NODE_PUBKEY (base64), BASE_DELAY (seconds),
// FEE_TXS (comma-separated Ethereum hashes of the fee-paying transactions).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ethers } from 'ethers';

const env = process.env;
const here = path.dirname(fileURLToPath(import.meta.url));
const { contracts } = JSON.parse(fs.readFileSync(path.join(here, '../../contracts/contracts.json'), 'utf8'));
const provider = new ethers.JsonRpcProvider(env.ORVEX_RPC_URL, undefined,
  { cacheTimeout: -1, pollingInterval: 200, staticNetwork: ethers.Network.from(BigInt(env.ORVEX_CHAIN_ID)) });
const owner = new ethers.Wallet(env.OWNER_KEY, provider);
const operator = ethers.getAddress(env.OPERATOR);
const delay = BigInt(env.BASE_DELAY);
const sentinel = new ethers.Contract(env.SENTINEL, contracts.SentinelRewards.abi, provider);
const validatorRewards = new ethers.Contract(env.VALIDATOR_REWARDS, contracts.ValidatorRewards.abi, provider);
const registry = new ethers.Contract(env.REGISTRY, contracts.ValidatorRegistry.abi, owner);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function comet(pathAndQuery) {
  const res = await fetch(env.COMET_RPC_URL + pathAndQuery);
  return res.json();
}

async function waitFor(what, fn, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v !== undefined && v !== null && v !== false) return v;
    if (Date.now() > end) assert.fail(`${what}: not within ${ms} ms`);
    await sleep(200);
  }
}

async function records(contract) {
  const n = await contract.depositCount();
  const out = [];
  for (let i = 0n; i < n; i++) out.push(await contract.deposits(i));
  return out;
}

test('the coinbase of every block is the operator the registry names', async () => {
  const head = await provider.getBlockNumber();
  assert.ok(head >= 3, `head ${head}`);
  for (let h = 1; h <= head; h++) {
    const b = await provider.send('eth_getBlockByNumber', [ethers.toQuantity(h), false]);
    assert.equal(ethers.getAddress(b.miner), operator, `miner of block ${h}`);
  }
});

test('fees reach the reward contracts: tips at once, base fees after the delay', async () => {
  const byBlock = new Map();
  for (const hash of env.FEE_TXS.split(',')) {
    // Raw answers: ethers has no model of the stable-gas type.
    const tx = await provider.send('eth_getTransactionByHash', [hash]);
    const r = await provider.send('eth_getTransactionReceipt', [hash]);
    assert.equal(r.status, '0x1', `receipt of ${hash}`);
    const height = Number(r.blockNumber);
    if (!byBlock.has(height)) byBlock.set(height, []);
    byBlock.get(height).push({ tx, r });
  }
  let sentinelTotal = 0n;
  let validatorTotal = 0n;
  for (const [height, txs] of byBlock) {
    const block = await provider.send('eth_getBlockByNumber', [ethers.toQuantity(height), false]);
    const baseFee = BigInt(block.baseFeePerGas);
    const time = BigInt(block.timestamp);
    let base = 0n;
    let tips = 0n;
    for (const { tx, r } of txs) {
      const type = Number(tx.type);
      // Stable-gas transactions pay no native fee: nothing of theirs is split.
      if (type === 74) continue;
      const cap = BigInt(type === 2 ? tx.maxFeePerGas : tx.gasPrice);
      const tipCap = BigInt(type === 2 ? tx.maxPriorityFeePerGas : tx.gasPrice);
      const tip = cap - baseFee < tipCap ? cap - baseFee : tipCap;
      base += BigInt(r.gasUsed) * baseFee;
      tips += BigInt(r.gasUsed) * tip;
    }
    if (base === 0n) {
      // A block of stable-gas transactions only: the coinbase got no native fee to split.
      const s = (await records(sentinel)).filter((d) => d.blockHeight === BigInt(height));
      assert.deepEqual(s, [], `sentinel deposits for block ${height}`);
      continue;
    }
    assert.ok(tips > 0n, `block ${height}: tips ${tips}`);
    const baseSentinel = base * 8000n / 10000n;
    const tipSentinel = tips * 8000n / 10000n;

    // The validator share is paid in the first block whose time reaches the unlock time (two
    // blocks of the same second share it, so the amount tells them apart).
    const v = await waitFor(`validator deposit for block ${height}`, async () =>
      (await records(validatorRewards)).find(
        (d) => d.unlockAt === time + delay && d.value === base - baseSentinel));
    assert.equal(v.validator, operator);
    assert.equal(v.from, operator);
    const paidIn = await provider.send('eth_getBlockByNumber', [ethers.toQuantity(v.blockNumber), false]);
    assert.ok(BigInt(paidIn.timestamp) >= time + delay, `paid at ${paidIn.timestamp}, unlock ${time + delay}`);
    const prev = await provider.send('eth_getBlockByNumber', [ethers.toQuantity(v.blockNumber - 1n), false]);
    assert.ok(BigInt(prev.timestamp) < time + delay, 'not paid in the first block due');

    const s = (await records(sentinel)).filter((d) => d.blockHeight === BigInt(height));
    assert.deepEqual(s.map((d) => [d.totalFees, d.sentinelShare, d.value, d.from]).sort(),
      [[tipSentinel, tipSentinel, tipSentinel, operator], [baseSentinel, baseSentinel, baseSentinel, operator]].sort(),
      `sentinel deposits for block ${height}`);
    sentinelTotal += baseSentinel + tipSentinel;
    validatorTotal += base - baseSentinel;
  }
  // Nothing else was paid, and the contracts hold exactly what they recorded.
  assert.equal(await sentinel.totalReceived(), sentinelTotal);
  assert.equal(await provider.getBalance(env.SENTINEL), sentinelTotal);
  assert.equal(await validatorRewards.credited(operator), validatorTotal);
  assert.equal(await provider.getBalance(env.VALIDATOR_REWARDS), validatorTotal);
});

/// CometBFT's validator set at `height` as base64 public key → power, once that height exists.
async function validatorsAt(height) {
  const v = await waitFor(`/validators at ${height}`, async () => {
    const r = await comet(`/validators?height=${height}&per_page=100`);
    return r.result;
  });
  return new Map(v.validators.map((x) => [x.pub_key.value, Number(x.voting_power)]));
}

/// Sends a registry call and answers the height of its block.
async function registryCall(method, ...args) {
  const tx = await registry[method](...args);
  const r = await tx.wait(1, 30000);
  assert.equal(r.status, 1, `${method} failed`);
  return r.blockNumber;
}

test('a validator added, re-powered and removed in the registry reaches CometBFT', async () => {
  const { publicKey } = crypto.generateKeyPairSync('ed25519');
  const pub = Buffer.from(publicKey.export({ format: 'jwk' }).x, 'base64url');
  const key64 = pub.toString('base64');
  const key = ethers.hexlify(pub);
  const fresh = ethers.Wallet.createRandom().address;

  const start = await validatorsAt(await provider.getBlockNumber());
  assert.deepEqual([...start], [[env.NODE_PUBKEY, 10]]);

  // Updates answered at height H apply from H + 2.
  const steps = [
    ['addValidator', [fresh, key, 1], 1],
    ['setPower', [key, 2], 2],
    ['removeValidator', [key], undefined],
  ];
  let previous;
  for (const [method, args, power] of steps) {
    const h = await registryCall(method, ...args);
    const before = await validatorsAt(h + 1);
    const after = await validatorsAt(h + 2);
    assert.equal(before.get(key64), previous, `${method}: power at ${h + 1}`);
    assert.equal(after.get(key64), power, `${method}: power at ${h + 2}`);
    assert.equal(after.get(env.NODE_PUBKEY), 10, `${method}: this node at ${h + 2}`);
    previous = power;
  }
  // The chain goes on with its own validator.
  const h = await provider.getBlockNumber();
  await waitFor('two more blocks', async () => (await provider.getBlockNumber()) >= h + 2);
});
