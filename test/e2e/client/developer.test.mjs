// The developer methods as tools use them: a token transfer traced with the call tracer, an
// access list from eth_createAccessList making a type-1 transaction cheaper, eth_call with a
// code override, a fee bump replacing a waiting transaction (and an underpriced one refused),
// the mempool seen through txpool_status and eth_feeHistory parsed by viem.
//
// Environment: ORVEX_RPC_URL (http://host:port/rpc), ORVEX_CHAIN_ID, ORVEX_KEYS (two funded
// secret keys); the server runs with ORVEX_RPC_DEBUG on. Tests run in file order and share what
// earlier ones made.

import { test as nodeTest } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  createPublicClient, createWalletClient, defineChain, http, encodeFunctionData, getAddress,
  numberToHex, pad,
} from 'viem';
import { privateKeyToAccount } from 'viem/accounts';
import solc from 'solc';
import { ethers } from 'ethers';

const url = process.env.ORVEX_RPC_URL;
const chainId = Number(process.env.ORVEX_CHAIN_ID ?? '0');
const keys = (process.env.ORVEX_KEYS ?? '').split(',').filter(Boolean);
const here = path.dirname(fileURLToPath(import.meta.url));

const chain = defineChain({
  id: chainId, name: 'orvex-e2e', nativeCurrency: { name: 'Orvex', symbol: 'ORV', decimals: 18 },
  rpcUrls: { default: { http: [url] } },
});
const client = createPublicClient({ chain, transport: http(url), pollingInterval: 200, cacheTime: 0 });
const [alice, bob] = keys.map((k) => privateKeyToAccount(k));
const wallet = createWalletClient({ account: alice, chain, transport: http(url), pollingInterval: 200 });
const shared = {};

const test = (name, fn) => nodeTest(name, { timeout: 120000 }, fn);

async function rpc(method, params = []) {
  const res = await fetch(url, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  assert.equal(res.status, 200, `${method}: HTTP ${res.status}`);
  const body = await res.json();
  assert.equal(body.error, undefined, `${method}: ${JSON.stringify(body.error)}`);
  return body.result;
}

function compile() {
  const forwarder = `// SPDX-License-Identifier: MIT
pragma solidity ^0.8.20;
interface IToken { function transfer(address to, uint256 value) external returns (bool); }
/// Moves its own tokens: a call that touches another contract's account and storage.
contract Forwarder {
    function send(IToken t, address to, uint256 v) external { require(t.transfer(to, v)); }
}`;
  const input = {
    language: 'Solidity',
    sources: {
      'Token.sol': { content: fs.readFileSync(path.join(here, 'Token.sol'), 'utf8') },
      'Forwarder.sol': { content: forwarder },
    },
    settings: {
      evmVersion: 'london', optimizer: { enabled: true, runs: 200 },
      outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object'] } },
    },
  };
  const out = JSON.parse(solc.compile(JSON.stringify(input)));
  assert.deepEqual((out.errors ?? []).filter((e) => e.severity === 'error').map((e) => e.formattedMessage), []);
  const pick = (c) => ({ abi: c.abi, bytecode: '0x' + c.evm.bytecode.object });
  return { token: pick(out.contracts['Token.sol'].Token), forwarder: pick(out.contracts['Forwarder.sol'].Forwarder) };
}

async function mined(hash) {
  const receipt = await client.waitForTransactionReceipt({ hash, timeout: 30000 });
  assert.equal(receipt.status, 'success');
  return receipt;
}

test('debug_traceTransaction with callTracer on a token transfer', async () => {
  shared.c = compile();
  const { abi, bytecode } = shared.c.token;
  const deployed = await mined(await wallet.deployContract({ abi, bytecode, args: [10n ** 24n] }));
  shared.token = getAddress(deployed.contractAddress);

  const data = encodeFunctionData({ abi, functionName: 'transfer', args: [bob.address, 1000n] });
  const receipt = await mined(await wallet.sendTransaction({ to: shared.token, data }));
  const trace = await rpc('debug_traceTransaction', [receipt.transactionHash, { tracer: 'callTracer' }]);
  assert.equal(trace.type, 'CALL');
  assert.equal(trace.from, alice.address.toLowerCase());
  assert.equal(trace.to, shared.token.toLowerCase());
  assert.equal(trace.input, data);
  assert.equal(BigInt(trace.gasUsed), receipt.gasUsed);
  assert.equal(trace.output, pad('0x01'));
  assert.equal(trace.error, undefined);
  assert.equal(trace.calls, undefined);

  // The struct logger agrees on the gas and ends on the RETURN.
  const steps = await rpc('debug_traceTransaction', [receipt.transactionHash, { disableStorage: true }]);
  assert.equal(BigInt(steps.gas), receipt.gasUsed);
  assert.equal(steps.failed, false);
  assert.equal(steps.structLogs.at(-1).op, 'RETURN');
});

test('eth_createAccessList, then a type-1 transaction with the list costs less', async () => {
  const { abi, bytecode } = shared.c.forwarder;
  const deployed = await mined(await wallet.deployContract({ abi, bytecode }));
  const forwarder = getAddress(deployed.contractAddress);
  await mined(await wallet.sendTransaction({
    to: shared.token,
    data: encodeFunctionData({ abi: shared.c.token.abi, functionName: 'transfer', args: [forwarder, 10n ** 6n] }),
  }));
  const data = encodeFunctionData({ abi, functionName: 'send', args: [shared.token, bob.address, 5n] });

  const created = await client.createAccessList({ account: alice, to: forwarder, data });
  // The token's account and the two balance slots it reads and writes.
  assert.equal(created.accessList.length, 1);
  assert.equal(getAddress(created.accessList[0].address), shared.token);
  assert.equal(created.accessList[0].storageKeys.length, 2);

  const gasPrice = await client.getGasPrice();
  const send = async (accessList) => mined(await wallet.sendTransaction({
    type: 'eip2930', to: forwarder, data, accessList, gasPrice, gas: 200000n,
  }));
  const without = await send([]);
  const withList = await send(created.accessList);
  assert.ok(withList.gasUsed < without.gasUsed, `${withList.gasUsed} vs ${without.gasUsed}`);
  assert.equal(BigInt(created.gasUsed), withList.gasUsed);
});

test('eth_call with a code override', async () => {
  // PUSH1 42, PUSH1 0, MSTORE, PUSH1 32, PUSH1 0, RETURN: any address made to answer 42.
  const nowhere = '0x00000000000000000000000000000000000c0de1';
  const code = '0x602a60005260206000f3';
  assert.equal(await rpc('eth_call', [{ to: nowhere }, 'latest']), '0x');
  const out = await rpc('eth_call', [{ to: nowhere }, 'latest', { [nowhere]: { code } }]);
  assert.equal(out, pad(numberToHex(42)));
  // viem writes the same override.
  const viaViem = await client.call({ to: nowhere, stateOverride: [{ address: nowhere, code }] });
  assert.equal(viaViem.data, pad(numberToHex(42)));
});

test('a fee bump replaces a waiting transaction; the original is never mined', async () => {
  // ethers signs with explicit nonces and fees; a nonce gap keeps the first one waiting.
  const provider = new ethers.JsonRpcProvider(url, undefined,
    { cacheTimeout: -1, pollingInterval: 200, staticNetwork: ethers.Network.from(chainId) });
  const signer = new ethers.Wallet(keys[0], provider);
  const next = await provider.getTransactionCount(alice.address, 'pending');
  const gwei = (n) => ethers.parseUnits(String(n), 'gwei');
  const transfer = (fees) => ({ to: bob.address, value: 1n, gasLimit: 21000n, nonce: next + 1, chainId, ...fees });

  const original = await signer.sendTransaction(transfer({ maxFeePerGas: gwei(10), maxPriorityFeePerGas: gwei(1) }));
  const status = await rpc('txpool_status');
  assert.ok(BigInt(status.queued) >= 1n, JSON.stringify(status));
  const waiting = await client.getTransaction({ hash: original.hash });
  assert.equal(waiting.blockNumber, null);

  // Both the fee cap and the tip exactly 10% higher: accepted.
  const bump = await signer.sendTransaction(transfer({ maxFeePerGas: gwei(11), maxPriorityFeePerGas: gwei('1.1') }));
  // A higher cap but the same tip: refused, in the words wallets recognise.
  const underpriced = await signer.signTransaction(
    transfer({ type: 2, maxFeePerGas: gwei(20), maxPriorityFeePerGas: gwei('1.1') }));
  const res = await fetch(url, {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'eth_sendRawTransaction', params: [underpriced] }),
  });
  const refused = await res.json();
  assert.match(refused.error?.message ?? '', /replacement transaction underpriced/);
  await assert.rejects(provider.broadcastTransaction(underpriced), (e) => e.code === 'REPLACEMENT_UNDERPRICED');

  const content = await rpc('txpool_content');
  const mine = content.queued[alice.address] ?? {};
  assert.equal(mine[String(next + 1)]?.hash, bump.hash);

  // Filling the gap lets the bump be mined; the transaction it replaced never is.
  await mined(await wallet.sendTransaction({ to: bob.address, value: 1n, nonce: next }));
  const receipt = await mined(bump.hash);
  assert.equal(receipt.transactionHash, bump.hash);
  assert.equal(await rpc('eth_getTransactionReceipt', [original.hash]), null);
  assert.equal(await rpc('eth_getTransactionByHash', [original.hash]), null);
  assert.equal(await provider.getTransactionCount(alice.address, 'latest'), next + 2);
});

test('eth_feeHistory parses in viem with real base fees and rewards', async () => {
  const head = await client.getBlock();
  const history = await client.getFeeHistory({ blockCount: 4, blockNumber: head.number, rewardPercentiles: [25, 75] });
  assert.equal(history.oldestBlock, head.number - 3n);
  assert.equal(history.baseFeePerGas.length, 5);
  assert.equal(history.gasUsedRatio.length, 4);
  assert.equal(history.reward.length, 4);
  for (const r of history.reward) assert.equal(r.length, 2);
  // The newest block's base fee is the one its header carries.
  const newest = await client.getBlock({ blockNumber: head.number });
  assert.equal(history.baseFeePerGas[3], newest.baseFeePerGas);
  for (const ratio of history.gasUsedRatio) assert.ok(ratio >= 0 && ratio <= 1);
});
