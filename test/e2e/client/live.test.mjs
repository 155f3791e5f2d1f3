// Live data of a running orvex-abci (under CometBFT) as the client libraries consume it: new
// heads and Transfer logs pushed over /ws to ethers' WebSocketProvider, viem's webSocket
// transport and a plain socket; ethers contract.on over HTTP (polling filters, no `polling`);
// web3.py's block and event filters (get_new_entries). Over a run of at least 100 blocks with
// transactions every consumer must see every block and every Transfer in order, none twice,
// while one subscriber that stops reading is cut off without slowing the others or growing the
// node's memory.
//
// Environment: ORVEX_RPC_URL, ORVEX_CHAIN_ID, ORVEX_KEYS (as the other client tests),
// ORVEX_APP_PID (orvex-abci, for its memory), ORVEX_WEB3_PYTHON (a Python with web3 installed;
// default .tools/web3/bin/python of the checkout; that part is skipped without one).

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import crypto from 'node:crypto';
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { ethers } from 'ethers';
import { createPublicClient, webSocket, parseAbi } from 'viem';
import solc from 'solc';
import { WebSocket } from 'ws';

const url = process.env.ORVEX_RPC_URL;
const wsUrl = url.replace(/^http/, 'ws').replace(/\/rpc$/, '/ws');
const chainId = BigInt(process.env.ORVEX_CHAIN_ID ?? '0');
const keys = (process.env.ORVEX_KEYS ?? '').split(',').filter(Boolean);
const appPid = process.env.ORVEX_APP_PID;
const here = path.dirname(fileURLToPath(import.meta.url));
const python = process.env.ORVEX_WEB3_PYTHON ||
  path.join(here, '..', '..', '..', '.tools', 'web3', 'bin', 'python');
const TRANSFERS = Number(process.env.ORVEX_LIVE_TRANSFERS ?? '105');

const network = ethers.Network.from(chainId);
const http = new ethers.JsonRpcProvider(url, undefined, { cacheTimeout: -1, staticNetwork: network });
const alice = new ethers.Wallet(keys[0], http);
const bob = ethers.Wallet.createRandom().address;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const closers = [];
after(async () => {
  for (const c of closers.reverse()) {
    try { await c(); } catch { /* already gone */ }
  }
});

function compileToken() {
  const input = {
    language: 'Solidity',
    sources: { 'Token.sol': { content: fs.readFileSync(path.join(here, 'Token.sol'), 'utf8') } },
    settings: { evmVersion: 'london', outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object'] } } },
  };
  const out = JSON.parse(solc.compile(JSON.stringify(input)));
  const c = out.contracts['Token.sol'].Token;
  return { abi: c.abi, bytecode: '0x' + c.evm.bytecode.object };
}

/// AddressSanitizer holds freed memory in a quarantine of up to 256 MiB, so under it resident
/// memory says nothing about what the node keeps.
function sanitized() {
  return appPid && fs.readFileSync(`/proc/${appPid}/maps`, 'utf8').includes('libasan');
}

function rssKiB() {
  if (!appPid) return 0;
  const m = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${appPid}/status`, 'utf8'));
  return m ? Number(m[1]) : 0;
}

/// A client that opens /ws, asks for `subs` newHeads subscriptions and never reads again: its
/// answers and notifications pile up until the node gives up on it.
function stalledSubscriber(subs) {
  const u = new URL(wsUrl);
  const sock = net.connect(Number(u.port), u.hostname);
  const state = { closed: false };
  sock.on('close', () => { state.closed = true; });
  sock.on('error', () => {});
  const frame = (text) => {
    const payload = Buffer.from(text);
    const mask = crypto.randomBytes(4);
    const head = payload.length < 126 ? Buffer.from([0x81, 0x80 | payload.length])
      : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 255]);
    const body = Buffer.alloc(payload.length);
    for (let i = 0; i < payload.length; ++i) body[i] = payload[i] ^ mask[i % 4];
    return Buffer.concat([head, mask, body]);
  };
  // Reading again drains what the node sent before it gave up, then sees the close.
  state.resume = () => sock.resume();
  sock.once('connect', () => {
    sock.write(`GET ${u.pathname} HTTP/1.1\r\nHost: ${u.host}\r\nUpgrade: websocket\r\n` +
      'Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n' +
      `Sec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\n\r\n`);
    for (let i = 0; i < subs; ++i)
      sock.write(frame(JSON.stringify({ jsonrpc: '2.0', id: i, method: 'eth_subscribe', params: ['newHeads'] })));
    sock.pause();
  });
  closers.push(() => sock.destroy());
  return state;
}

/// Starts the web3.py watcher; resolves once its filters are installed.
function startWeb3(tokenAddress, abi) {
  const child = spawn(python, [path.join(here, 'web3_filters.py')], {
    env: { ...process.env, ORVEX_TOKEN: tokenAddress, ORVEX_TOKEN_ABI: JSON.stringify(abi),
           ORVEX_EXPECT: String(TRANSFERS) },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  let out = '';
  const ready = new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes('ready\n')) resolve();
    });
    child.on('exit', (code) => reject(new Error(`web3.py watcher exited early (${code})`)));
  });
  const done = new Promise((resolve, reject) => {
    child.on('exit', (code) => {
      if (code !== 0) return reject(new Error(`web3.py watcher failed (${code}): ${out}`));
      resolve(JSON.parse(out.slice(out.indexOf('ready\n') + 6)));
    });
  });
  closers.push(() => child.kill());
  return { ready, done };
}

function assertConsecutive(numbers, what) {
  assert.ok(numbers.length > 0, `${what}: nothing received`);
  for (let i = 1; i < numbers.length; ++i)
    assert.equal(numbers[i], numbers[i - 1] + 1, `${what}: ${numbers[i - 1]} then ${numbers[i]}`);
}

const key = (txHash, logIndex) => `${txHash.toLowerCase()}:${Number(logIndex)}`;

test('every head and every Transfer reaches every consumer, in order, once', { timeout: 150_000 }, async () => {
  const { abi, bytecode } = compileToken();
  const token = await (await new ethers.ContractFactory(abi, bytecode, alice).deploy(10n ** 24n)).waitForDeployment();
  const tokenAddress = await token.getAddress();

  // ethers over /ws: heads and the token's Transfer events by subscription.
  const wsProvider = new ethers.WebSocketProvider(wsUrl, network, { staticNetwork: network });
  closers.push(() => wsProvider.destroy());
  const ethersHeads = [];
  const ethersWsLogs = [];
  await wsProvider.on('block', (n) => ethersHeads.push(n));
  const wsToken = new ethers.Contract(tokenAddress, abi, wsProvider);
  await wsToken.on('Transfer', (from, to, value, ev) => ethersWsLogs.push(ev.log));

  // ethers over HTTP without `polling`: eth_newFilter / eth_getFilterChanges.
  const httpEvents = new ethers.JsonRpcProvider(url, undefined,
    { cacheTimeout: -1, staticNetwork: network, pollingInterval: 250 });
  // ethers' filter poller, when its provider is destroyed during an eth_getFilterChanges, re-arms
  // itself on the dead provider and keeps this process alive for good. Stop its listeners first
  // and let the last poll land before destroying.
  closers.push(async () => {
    await httpEvents.removeAllListeners();
    await sleep(1500);
    httpEvents.destroy();
  });
  const ethersHttpLogs = [];
  await new ethers.Contract(tokenAddress, abi, httpEvents)
    .on('Transfer', (from, to, value, ev) => ethersHttpLogs.push(ev.log));

  // viem over /ws.
  const viem = createPublicClient({ transport: webSocket(wsUrl) });
  closers.push(async () => (await viem.transport.getRpcClient()).close());
  const viemHeads = [];
  const viemLogs = [];
  const unwatchBlocks = viem.watchBlocks({ onBlock: (b) => viemHeads.push(b), onError: (e) => { throw e; } });
  const unwatchLogs = viem.watchContractEvent({
    address: tokenAddress, abi: parseAbi(['event Transfer(address indexed from, address indexed to, uint256 value)']),
    eventName: 'Transfer', onLogs: (logs) => viemLogs.push(...logs), onError: (e) => { throw e; },
  });
  closers.push(unwatchBlocks, unwatchLogs);

  // web3.py's filters, if a Python with web3 is at hand.
  const haveWeb3 = fs.existsSync(python);
  const web3 = haveWeb3 ? startWeb3(tokenAddress, abi) : null;
  if (web3) await web3.ready;
  else console.log(`# no web3.py at ${python}: its part is skipped (scripts/setup installs it)`);

  // A raw subscriber that keeps every head with its exact members.
  const plain = new WebSocket(wsUrl);
  closers.push(() => plain.close());
  const plainHeads = [];
  await new Promise((resolve, reject) => { plain.once('open', resolve); plain.once('error', reject); });
  plain.on('message', (data) => {
    const v = JSON.parse(data.toString());
    if (v.method === 'eth_subscription') plainHeads.push(v.params.result);
  });
  plain.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'eth_subscribe', params: ['newHeads'] }));

  await sleep(1500);  // every subscription is in place before the first transfer
  const stalled = stalledSubscriber(1000);
  const rssBefore = rssKiB();

  // One transfer per new head, so that the run spans as many blocks as transfers.
  const sent = [];
  let nonce = await http.getTransactionCount(alice.address, 'pending');
  const startBlock = await http.getBlockNumber();
  for (let i = 0; i < TRANSFERS; ++i) {
    const tx = await token.connect(alice).transfer(bob, BigInt(i + 1), { nonce: nonce++, gasLimit: 100_000 });
    sent.push(tx.hash);
    const seen = ethersHeads.length;
    for (let w = 0; w < 40 && ethersHeads.length === seen; ++w) await sleep(50);
  }
  const lastReceipt = await http.waitForTransaction(sent[sent.length - 1], 1, 30_000);
  assert.equal(lastReceipt.status, 1);
  const endBlock = lastReceipt.blockNumber;
  assert.ok(endBlock - startBlock >= 100, `the run spans ${endBlock - startBlock} blocks`);
  // Let the last notifications and polls arrive.
  const deadline = Date.now() + 15_000;
  const enough = () => ethersHeads.at(-1) >= endBlock && viemHeads.at(-1)?.number >= BigInt(endBlock) &&
    ethersWsLogs.length >= TRANSFERS && ethersHttpLogs.length >= TRANSFERS && viemLogs.length >= TRANSFERS;
  while (!enough() && Date.now() < deadline) await sleep(100);
  await sleep(500);

  // Heads: consecutive, none missing or twice, and exactly eth_getBlockByNumber's members.
  assertConsecutive(ethersHeads, 'ethers heads');
  assertConsecutive(viemHeads.map((b) => Number(b.number)), 'viem heads');
  assertConsecutive(plainHeads.map((h) => Number(h.number)), 'plain heads');
  for (const heads of [ethersHeads, viemHeads.map((b) => Number(b.number)), plainHeads.map((h) => Number(h.number))]) {
    assert.ok(heads[0] <= startBlock + 1, `heads start at ${heads[0]}`);
    assert.ok(heads.at(-1) >= endBlock, `heads end at ${heads.at(-1)}`);
  }
  const sample = plainHeads[Math.floor(plainHeads.length / 2)];
  const full = await http.send('eth_getBlockByNumber', [sample.number, false]);
  delete full.transactions;
  assert.deepEqual(sample, full);

  // Transfers: every one, in chain order, once, for every consumer.
  const receipts = await Promise.all(sent.map((h) => http.getTransactionReceipt(h)));
  const want = receipts.map((r) => key(r.hash, r.logs[0].index));
  const viemKeys = viemLogs.map((l) => key(l.transactionHash, l.logIndex));
  assert.deepEqual(ethersWsLogs.map((l) => key(l.transactionHash, l.index)), want, 'ethers over /ws');
  assert.deepEqual(ethersHttpLogs.map((l) => key(l.transactionHash, l.index)), want, 'ethers over HTTP filters');
  assert.deepEqual(viemKeys, want, 'viem over /ws');
  // The pushed log is the receipt's log.
  const pushed = viemLogs[7];
  const inReceipt = receipts[7].logs[0];
  assert.equal(pushed.blockHash, inReceipt.blockHash);
  assert.equal(Number(pushed.blockNumber), inReceipt.blockNumber);
  assert.equal(pushed.data, inReceipt.data);
  if (web3) {
    const seen = await web3.done;
    assert.deepEqual(seen.events.map((e) => key(e.transactionHash, e.logIndex)), want, 'web3.py event filter');
    assertConsecutive(seen.blocks, 'web3.py block filter');
    assert.ok(seen.blocks.at(-1) >= endBlock);
  }

  // The stalled subscriber was cut off, and the node's memory did not follow its backlog.
  stalled.resume();
  for (let w = 0; w < 100 && !stalled.closed; ++w) await sleep(100);
  assert.ok(stalled.closed, 'the subscriber that stopped reading is still connected');
  const rssAfter = rssKiB();
  console.log(`# orvex-abci RSS ${rssBefore} KiB before the run, ${rssAfter} KiB after`);
  if (appPid && !sanitized())
    assert.ok(rssAfter - rssBefore < 96 * 1024, `RSS grew by ${rssAfter - rssBefore} KiB`);
});
