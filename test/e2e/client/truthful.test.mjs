// The answers Ethereum tools take on trust, checked the way viem and ethers use them: one block
// identity from receipt to block, block-wide log positions, the block's bloom, calls that
// simulate state changes, balances at past blocks (and a clear error once a block's state is
// gone), and every kind of submission that could never be mined refused with a wallet's words
// and absent from every later block.
//
// Environment: ORVEX_RPC_URL (http://host:port/rpc), ORVEX_CHAIN_ID, ORVEX_KEYS (two funded
// secret keys), ORVEX_RPC_RETENTION (the index window the server keeps, in blocks).
// Tests run in file order and share what earlier ones made.

import { test as nodeTest, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  createPublicClient, createWalletClient, defineChain, http, keccak256, hexToBytes, parseGwei,
  parseTransaction, serializeTransaction, getAddress, toRlp, numberToHex,
} from 'viem';
import { privateKeyToAccount, generatePrivateKey } from 'viem/accounts';
import { ethers } from 'ethers';
import solc from 'solc';

const url = process.env.ORVEX_RPC_URL;
const chainId = Number(process.env.ORVEX_CHAIN_ID ?? '0');
const keys = (process.env.ORVEX_KEYS ?? '').split(',').filter(Boolean);
const retention = Number(process.env.ORVEX_RPC_RETENTION ?? '0');
const here = path.dirname(fileURLToPath(import.meta.url));

const chain = defineChain({
  id: chainId, name: 'orvex-e2e', nativeCurrency: { name: 'Orvex', symbol: 'ORV', decimals: 18 },
  rpcUrls: { default: { http: [url] } },
});
const client = createPublicClient({ chain, transport: http(url), pollingInterval: 200, cacheTime: 0 });
const [alice, bob] = keys.map((k) => privateKeyToAccount(k));
const aliceWallet = createWalletClient({ account: alice, chain, transport: http(url), pollingInterval: 200 });
const provider = new ethers.JsonRpcProvider(url, undefined,
  { cacheTimeout: -1, pollingInterval: 200, staticNetwork: ethers.Network.from(chainId) });
const bobSigner = new ethers.Wallet(keys[1], provider);
const shared = {};

const test = (name, fn) => nodeTest(name, { timeout: 120000 }, fn);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
after(() => provider.destroy());

async function rpc(method, params = []) {
  const res = await fetch(url, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  assert.equal(res.status, 200, `${method}: HTTP ${res.status}`);
  return res.json();
}

async function waitForBlock(n) {
  for (let i = 0; i < 600; i++) {
    if (await client.getBlockNumber() >= n) return;
    await sleep(100);
  }
  throw new Error(`block ${n} did not come`);
}

function compileToken() {
  const input = {
    language: 'Solidity',
    sources: { 'Token.sol': { content: fs.readFileSync(path.join(here, 'Token.sol'), 'utf8') } },
    settings: {
      evmVersion: 'london', optimizer: { enabled: true, runs: 200 },
      outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object'] } },
    },
  };
  const out = JSON.parse(solc.compile(JSON.stringify(input)));
  assert.deepEqual((out.errors ?? []).filter((e) => e.severity === 'error').map((e) => e.formattedMessage), []);
  const c = out.contracts['Token.sol'].Token;
  return { abi: c.abi, bytecode: '0x' + c.evm.bytecode.object };
}

/// Whether the 2048-bit bloom has the three bits `item` selects.
function bloomHas(bloomHex, item) {
  const bloom = hexToBytes(bloomHex);
  const h = hexToBytes(keccak256(item));
  for (let i = 0; i < 6; i += 2) {
    const bit = ((h[i] << 8) | h[i + 1]) & 2047;
    if ((bloom[255 - (bit >> 3)] & (1 << (bit & 7))) === 0) return false;
  }
  return true;
}

/// A type-2 transaction encoded and signed by hand: [chainId, nonce, tip, feeCap, gas, to, value].
async function signRawEip1559(account, [id, nonce, tip, cap, gas, to, value]) {
  const q = (v) => (BigInt(v) === 0n ? '0x' : numberToHex(BigInt(v)));
  const fields = [q(id), q(nonce), q(tip), q(cap), q(gas), to, q(value), '0x', []];
  const sig = await account.sign({ hash: keccak256('0x02' + toRlp(fields).slice(2)) });
  const r = BigInt(sig.slice(0, 66)), s = BigInt('0x' + sig.slice(66, 130));
  const yParity = parseInt(sig.slice(130), 16) - 27;
  return '0x02' + toRlp([...fields, q(yParity), q(r), q(s)]).slice(2);
}

test('viem: deploy a token and transfer value', async () => {
  shared.token = compileToken();
  const { abi, bytecode } = shared.token;
  const deployHash = await aliceWallet.deployContract({ abi, bytecode, args: [10n ** 24n] });
  const deployed = await client.waitForTransactionReceipt({ hash: deployHash, timeout: 30000 });
  assert.equal(deployed.status, 'success');
  shared.address = getAddress(deployed.contractAddress);

  const before = await client.getBlockNumber();
  shared.beforeTransfer = { block: before, balance: await client.getBalance({ address: bob.address, blockNumber: before }) };
  const hash = await aliceWallet.sendTransaction({ to: bob.address, value: 10n ** 18n });
  const receipt = await client.waitForTransactionReceipt({ hash, timeout: 30000 });
  assert.equal(receipt.status, 'success');
  shared.transfer = receipt;
  // A mined EIP-1559 transaction shows the price it paid, as its receipt does.
  const tx = await client.getTransaction({ hash });
  assert.equal(tx.gasPrice, receipt.effectiveGasPrice);
  assert.ok(tx.gasPrice < tx.maxFeePerGas, `gasPrice ${tx.gasPrice} is the fee cap`);
  assert.deepEqual(tx.accessList, []);
  assert.equal(typeof tx.yParity, 'number');
});

test('viem: simulateContract of a state-changing call, then the same call mined', async () => {
  const { abi } = shared.token;
  const { result, request } = await client.simulateContract({
    address: shared.address, abi, functionName: 'transfer', args: [bob.address, 7n], account: alice,
  });
  assert.equal(result, true);
  // The simulation kept nothing.
  assert.equal(await client.readContract({ address: shared.address, abi, functionName: 'balanceOf', args: [bob.address] }), 0n);
  // A call moving value simulates too.
  await client.call({ account: alice, to: bob.address, value: 1n });
  const hash = await aliceWallet.writeContract(request);
  shared.tokenTransfer = await client.waitForTransactionReceipt({ hash, timeout: 30000 });
  assert.equal(shared.tokenTransfer.status, 'success');
  assert.equal(shared.tokenTransfer.logs.length, 1);
});

test('ethers: staticCall of a state-changing call runs it', async () => {
  const token = new ethers.Contract(shared.address, shared.token.abi, new ethers.Wallet(keys[0], provider));
  assert.equal(await token.transfer.staticCall(bob.address, 1n), true);
  assert.ok(await token.transfer.estimateGas(bob.address, 1n) > 21000n);
});

test('one block identity: receipt -> block by hash -> the same block, with both libraries', async () => {
  for (const receipt of [shared.transfer, shared.tokenTransfer]) {
    const block = await client.getBlock({ blockHash: receipt.blockHash });
    assert.equal(block.hash, receipt.blockHash);
    assert.equal(block.number, receipt.blockNumber);
    assert.ok(block.transactions.includes(receipt.transactionHash));
    const byNumber = await client.getBlock({ blockNumber: receipt.blockNumber, includeTransactions: true });
    assert.equal(byNumber.hash, receipt.blockHash);
    const member = byNumber.transactions.find((t) => t.hash === receipt.transactionHash);
    assert.equal(member.blockHash, receipt.blockHash);
    const tx = await client.getTransaction({ hash: receipt.transactionHash });
    assert.equal(tx.blockHash, receipt.blockHash);
    const byIndex = await client.getTransaction({ blockNumber: receipt.blockNumber, index: receipt.transactionIndex });
    assert.equal(byIndex.hash, receipt.transactionHash);
    assert.equal(byIndex.blockHash, receipt.blockHash);
    for (const log of receipt.logs) assert.equal(log.blockHash, receipt.blockHash);

    const ethersReceipt = await provider.getTransactionReceipt(receipt.transactionHash);
    const ethersBlock = await provider.getBlock(ethersReceipt.blockHash);
    assert.equal(ethersBlock.hash, ethersReceipt.blockHash);
  }
});

test('logs: positions in the block agree with the receipt; the block bloom holds them', async () => {
  const receipt = shared.tokenTransfer;
  const byRange = await client.getLogs({ address: shared.address, fromBlock: receipt.blockNumber, toBlock: receipt.blockNumber });
  const byHash = await client.getLogs({ address: shared.address, blockHash: receipt.blockHash });
  for (const logs of [byRange, byHash]) {
    assert.deepEqual(logs.map((l) => [l.transactionHash, l.logIndex, l.transactionIndex, l.blockHash]),
      receipt.logs.map((l) => [l.transactionHash, l.logIndex, l.transactionIndex, receipt.blockHash]));
  }
  const block = await client.getBlock({ blockHash: receipt.blockHash });
  assert.notEqual(block.logsBloom, '0x' + '0'.repeat(512));
  for (const log of receipt.logs) {
    assert.ok(bloomHas(block.logsBloom, log.address), `bloom lacks ${log.address}`);
    for (const t of log.topics) assert.ok(bloomHas(block.logsBloom, t), `bloom lacks ${t}`);
  }
  const history = await rpc('eth_feeHistory', [2, 'latest', []]);
  assert.equal(history.result?.baseFeePerGas?.length, 3);
});

test('state at a past block, at an EIP-1898 block, and at one whose state is gone', async () => {
  const { block, balance } = shared.beforeTransfer;
  assert.equal(await client.getBalance({ address: bob.address, blockNumber: block }), balance);
  assert.equal(await client.getBalance({ address: bob.address }), balance + 10n ** 18n);
  const hash = (await client.getBlock({ blockNumber: block })).hash;
  const at1898 = await rpc('eth_getBalance', [bob.address, { blockHash: hash, requireCanonical: true }]);
  assert.equal(BigInt(at1898.result), balance);
  assert.equal(await provider.getBalance(bob.address, Number(block)), balance);
  const bad = await rpc('eth_getBalance', [bob.address, 'newest']);
  assert.equal(bad.error?.code, -32602);

  // Once the index window has moved past the block, its state is not served any more.
  assert.ok(retention > 0, 'ORVEX_RPC_RETENTION is not set');
  await waitForBlock(block + BigInt(retention) + 1n);
  await assert.rejects(client.getBalance({ address: bob.address, blockNumber: block }),
    (e) => (e.details ?? e.message).includes(`historical state not available for block ${block}`));
  const raw = await rpc('eth_getBalance', [bob.address, '0x' + block.toString(16)]);
  assert.deepEqual(raw.error, { code: -32000, message: `historical state not available for block ${block}` });
});

test('submissions that could never be mined are refused and never mined', async () => {
  const start = await client.getBlockNumber();
  const nonce = await client.getTransactionCount({ address: alice.address });
  const fees = { maxFeePerGas: parseGwei('20'), maxPriorityFeePerGas: parseGwei('1') };
  const base = { chainId, type: 'eip1559', to: bob.address, value: 1n, nonce, gas: 21000n, ...fees };
  const sign = (over, account = alice) => account.signTransaction({ ...base, ...over });
  const poor = privateKeyToAccount(generatePrivateKey());

  // Signatures that recover nobody: zero, and the high-s twin of a valid one.
  const good = parseTransaction(await sign({}));
  const n = 0xfffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141n;
  const unsigned = { ...base };
  const zeroSig = serializeTransaction(unsigned, { r: '0x0', s: '0x0', yParity: 0 });
  const highS = serializeTransaction(unsigned,
    { r: good.r, s: '0x' + (n - BigInt(good.s)).toString(16), yParity: 1 - good.yParity });
  // A tip above the fee cap: both libraries refuse to build one, so it is encoded here.
  const tipAboveCap = await signRawEip1559(alice, [chainId, nonce, parseGwei('2'), parseGwei('1'), 21000n, bob.address, 1n]);

  const cases = [
    ['wrong chain id', await sign({ chainId: chainId + 1 }), /invalid chain id/],
    ['insufficient funds', await sign({ nonce: 0 }, poor), /insufficient funds for gas \* price \+ value/],
    ['intrinsic gas', await sign({ gas: 20000n }), /intrinsic gas too low/],
    ['block gas limit', await sign({ gas: 40000000n }), /exceeds block gas limit/],
    ['tip above fee cap', tipAboveCap, /max priority fee per gas higher than max fee per gas/],
    ['fee cap below base fee', await sign({ maxFeePerGas: 1n, maxPriorityFeePerGas: 1n }), /max fee per gas less than block base fee/],
    ['nonce too low', await sign({ nonce: 0 }), /nonce too low/],
    ['zero signature', zeroSig, /invalid sender/],
    ['high-s signature', highS, /invalid sender/],
  ];
  const refused = [];
  for (const [name, raw, want] of cases) {
    const answer = await rpc('eth_sendRawTransaction', [raw]);
    assert.equal(answer.error?.code, -32000, `${name}: answered ${JSON.stringify(answer)}`);
    assert.match(answer.error.message, want, name);
    refused.push(keccak256(raw));
  }
  // Wallet libraries read these as their own error kinds.
  await assert.rejects(provider.broadcastTransaction(cases[1][1]), (e) => e.code === 'INSUFFICIENT_FUNDS');
  await assert.rejects(provider.broadcastTransaction(cases[6][1]), (e) => e.code === 'NONCE_EXPIRED');

  // A duplicate of an admitted transaction is "already known"; it is mined once.
  const valid = await sign({});
  const first = await rpc('eth_sendRawTransaction', [valid]);
  assert.equal(first.result, keccak256(valid), JSON.stringify(first));
  const again = await rpc('eth_sendRawTransaction', [valid]);
  assert.equal(again.error?.message, 'already known');
  const mined = await client.waitForTransactionReceipt({ hash: first.result, timeout: 30000 });
  assert.equal(mined.status, 'success');

  await waitForBlock(mined.blockNumber + 3n);
  const head = await client.getBlockNumber();
  for (let h = start; h <= head; h++) {
    const block = await client.getBlock({ blockNumber: h });
    for (const hash of refused) assert.ok(!block.transactions.includes(hash), `refused ${hash} mined in block ${h}`);
  }
  for (const hash of refused) assert.equal((await rpc('eth_getTransactionByHash', [hash])).result, null);
});
