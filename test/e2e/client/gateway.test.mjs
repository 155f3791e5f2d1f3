// Drives the /rpc gateway of a running orvex-abci (under CometBFT) with ethers, as a wallet or
// a dapp would: network detection, balances and nonces, EIP-1559 and legacy transfers awaited
// with ethers' own wait, refused submissions, an ERC-20 compiled here with solc-js, its events
// (polled) and logs, Merkle-Patricia proofs checked against the block's state root, reverts
// decoded by ethers, batches and the HTTP rules of /rpc.
//
// Environment: ORVEX_RPC_URL (http://host:port/rpc), ORVEX_CHAIN_ID, ORVEX_RPC_MAX_BODY_BYTES
// (the limit the server was started with), ORVEX_KEYS (comma-separated funded secret keys).
// Tests run in file order and share what earlier ones made (the token, the receipts).

import { test as nodeTest, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ethers } from 'ethers';
import solc from 'solc';

const url = process.env.ORVEX_RPC_URL;
const chainId = BigInt(process.env.ORVEX_CHAIN_ID ?? '0');
const maxBody = Number(process.env.ORVEX_RPC_MAX_BODY_BYTES ?? '0');
const keys = (process.env.ORVEX_KEYS ?? '').split(',').filter(Boolean);
const here = path.dirname(fileURLToPath(import.meta.url));

const GENESIS_BALANCE = 10n ** 24n;
const SUPPLY = 10n ** 24n;
const ZERO_HASH = ethers.ZeroHash;

// No response cache: every read must reach the server. The network is given, so that a broken
// eth_chainId fails its own test instead of stalling ethers' start-up (which retries forever).
const provider = new ethers.JsonRpcProvider(url, undefined,
  { cacheTimeout: -1, pollingInterval: 200, staticNetwork: ethers.Network.from(chainId) });
const [alice, bob, carol] = keys.map((k) => new ethers.Wallet(k, provider));
const stranger = ethers.Wallet.createRandom().address;  // never funded
const shared = {};

/// One raw JSON-RPC exchange: the decoded answer (or the HTTP status and text when not 200).
async function post(body, { raw = false } = {}) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: raw ? body : JSON.stringify(body),
  });
  const text = await res.text();
  const json = res.status === 200 && text !== '' ? JSON.parse(text) : undefined;
  return { status: res.status, headers: res.headers, text, json };
}
async function rpc(method, params = [], id = 1) {
  const { status, json, text } = await post({ jsonrpc: '2.0', id, method, params });
  assert.equal(status, 200, `${method}: HTTP ${status} ${text}`);
  return json;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function withTimeout(p, ms, what) {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([p, expired]);
  } finally {
    clearTimeout(timer);
  }
}

function compileToken() {
  const input = {
    language: 'Solidity',
    sources: { 'Token.sol': { content: fs.readFileSync(path.join(here, 'Token.sol'), 'utf8') } },
    settings: {
      evmVersion: 'london',
      optimizer: { enabled: true, runs: 200 },
      outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object', 'evm.deployedBytecode.object'] } },
    },
  };
  const out = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (out.errors ?? []).filter((e) => e.severity === 'error');
  assert.deepEqual(errors.map((e) => e.formattedMessage), []);
  const c = out.contracts['Token.sol'].Token;
  return { abi: c.abi, bytecode: '0x' + c.evm.bytecode.object, runtime: '0x' + c.evm.deployedBytecode.object };
}

// ---- Merkle-Patricia proof walk -------------------------------------------------------------

function nibbles(hex) {
  return [...hex.slice(2)].map((c) => parseInt(c, 16));
}

/// The hex-prefix encoded path of a leaf or extension node: [nibbles, isLeaf].
function compactPath(hex) {
  const n = nibbles(hex);
  assert.ok(n.length > 0, 'empty node path');
  const flag = n[0];
  assert.ok(flag <= 3, `bad hex-prefix flag ${flag}`);
  return [n.slice(flag & 1 ? 1 : 2), flag >= 2];
}

/// Walks `proof` (RLP node texts, root first) for `key` under `root`. Answers the RLP value
/// stored at the key, or null when the proof shows the key absent. Every node must be reached
/// through its parent's reference and every node of the proof must be used.
function walkProof(root, key, proof) {
  let path = nibbles(ethers.keccak256(key));
  let want = root.toLowerCase();
  let node = null;
  let used = 0;
  for (;;) {
    if (node === null) {
      assert.ok(used < proof.length, `proof ends after ${used} nodes`);
      const enc = proof[used++];
      assert.equal(ethers.keccak256(enc), want, `proof node ${used - 1} does not hash to its reference`);
      node = ethers.decodeRlp(enc);
    }
    assert.ok(Array.isArray(node), 'proof node is not a list');
    let ref;
    if (node.length === 17) {
      if (path.length === 0) return finish(node[16] === '0x' ? null : node[16]);
      ref = node[path[0]];
      path = path.slice(1);
    } else if (node.length === 2) {
      const [p, leaf] = compactPath(node[0]);
      const matches = p.length <= path.length && p.every((x, i) => x === path[i]);
      if (leaf) return finish(matches && p.length === path.length ? node[1] : null);
      if (!matches) return finish(null);
      path = path.slice(p.length);
      ref = node[1];
    } else {
      assert.fail(`proof node with ${node.length} items`);
    }
    if (Array.isArray(ref)) {
      node = ref;  // embedded node (its encoding is under 32 bytes)
    } else if (ref === '0x') {
      return finish(null);
    } else {
      assert.equal(ethers.dataLength(ref), 32, 'node reference is neither a hash nor embedded');
      want = ref;
      node = null;
    }
  }
  function finish(value) {
    assert.equal(used, proof.length, `proof has ${proof.length - used} unused nodes`);
    return value;
  }
}

// Every case is bounded: a missing method must fail its case, never hang the run.
const test = (name, fn) => nodeTest(name, { timeout: 90000 }, fn);

// ---- receipt blooms ------------------------------------------------------------------------

function bloomOf(logs) {
  const bloom = new Uint8Array(256);
  for (const l of logs) {
    for (const item of [l.address, ...l.topics]) {
      const h = ethers.getBytes(ethers.keccak256(item));
      for (let i = 0; i < 6; i += 2) {
        const bit = ((h[i] << 8) | h[i + 1]) & 2047;
        bloom[255 - (bit >> 3)] |= 1 << (bit & 7);
      }
    }
  }
  return ethers.hexlify(bloom);
}

const big = (hex) => (hex === '0x' ? 0n : BigInt(hex));

// ---- tests ----------------------------------------------------------------------------------

before(() => {
  assert.ok(url, 'ORVEX_RPC_URL is not set');
  assert.ok(keys.length >= 3, 'ORVEX_KEYS needs three funded keys');
  shared.token = compileToken();
});
after(() => provider.destroy());

test('network: chain id, net_version, block number, latest block', async () => {
  assert.equal((await rpc('eth_chainId')).result, '0x' + chainId.toString(16));
  assert.equal((await rpc('net_version')).result, chainId.toString());
  const detecting = new ethers.JsonRpcProvider(url);  // detects the network with eth_chainId
  try {
    assert.equal((await withTimeout(detecting.getNetwork(), 10000, 'network detection')).chainId, chainId);
  } finally {
    detecting.destroy();
  }

  const n = await provider.getBlockNumber();
  assert.ok(n > 0, `block number ${n}`);
  const block = await provider.getBlock(n);
  assert.ok(block, `block ${n} not found`);
  assert.equal(block.number, n);
  assert.match(block.hash, /^0x[0-9a-f]{64}$/);
  assert.ok(block.baseFeePerGas > 0n, 'no base fee: ethers would not send EIP-1559 transactions');
  const again = await provider.getBlock(block.hash);
  assert.equal(again?.number, n, 'block by its own hash');

  const raw = (await rpc('eth_getBlockByNumber', ['0x' + n.toString(16), false])).result;
  assert.equal(raw.sha3Uncles, '0x1dcc4de8dec75d7aab85b567b6ccd41ad312451b948a7413f0a142fd40d49347');
  assert.equal(raw.logsBloom, '0x' + '0'.repeat(512));
  assert.match(raw.stateRoot, /^0x[0-9a-f]{64}$/);
  assert.equal(raw.miner, ethers.getAddress(raw.miner), 'miner is not in checksum form');
  assert.equal((await rpc('eth_getBlockByNumber', ['0x' + (n + 1000000).toString(16), false])).result, null);
});

test('balances and nonces of genesis accounts and of a stranger', async () => {
  for (const w of [alice, bob, carol]) {
    assert.equal(await provider.getBalance(w.address), GENESIS_BALANCE, `balance of ${w.address}`);
    assert.equal(await provider.getTransactionCount(w.address), 0, `nonce of ${w.address}`);
  }
  assert.equal(await provider.getBalance(stranger), 0n);
  assert.equal(await provider.getTransactionCount(stranger), 0);
  assert.equal(await provider.getCode(stranger), '0x');
});

async function checkTransfer(wallet, request, wantType) {
  const recipient = ethers.Wallet.createRandom().address;
  const before = await provider.getBalance(wallet.address);
  const nonce = await provider.getTransactionCount(wallet.address);
  const sent = await wallet.sendTransaction({ to: recipient, value: 123456789n, ...request });
  assert.equal(sent.type, wantType);
  const receipt = await withTimeout(sent.wait(), 30000, `wait for ${sent.hash}`);
  assert.equal(receipt.status, 1);
  assert.equal(receipt.hash, sent.hash);
  assert.equal(receipt.from, wallet.address);
  assert.equal(receipt.to, recipient);
  assert.equal(receipt.type, wantType);
  assert.equal(receipt.gasUsed, 21000n);
  assert.equal(receipt.contractAddress, null);
  assert.ok(receipt.gasPrice > 0n, 'no effective gas price');

  assert.equal(await provider.getBalance(recipient), 123456789n);
  assert.equal(await provider.getTransactionCount(wallet.address), nonce + 1);
  assert.equal(await provider.getBalance(wallet.address), before - 123456789n - receipt.gasUsed * receipt.gasPrice,
    'sender pays value + gasUsed x effectiveGasPrice');

  const tx = await provider.getTransaction(sent.hash);
  assert.ok(tx, 'transaction by hash');
  assert.equal(tx.from, wallet.address);
  assert.equal(tx.to, recipient);
  assert.equal(tx.nonce, nonce);
  assert.equal(tx.value, 123456789n);
  assert.equal(tx.type, wantType);
  assert.equal(tx.blockNumber, receipt.blockNumber);
  assert.equal(tx.chainId, chainId);
  assert.equal(ethers.Transaction.from(tx).hash, sent.hash, 'the served fields re-sign to the same hash');

  // The block a wallet finds through the receipt holds the transaction.
  const block = await provider.getBlock(receipt.blockHash);
  assert.ok(block, `block by the receipt's hash ${receipt.blockHash}`);
  assert.equal(block.number, receipt.blockNumber);
  assert.ok(block.transactions.includes(sent.hash));
  const byNumber = await provider.getBlock(receipt.blockNumber, true);
  const member = byNumber.prefetchedTransactions.find((t) => t.hash === sent.hash);
  assert.equal(member?.from, wallet.address);
  assert.equal(ethers.Transaction.from(member).hash, sent.hash, 'the block member re-signs to the same hash');
  const byIndex = (await rpc('eth_getTransactionByBlockNumberAndIndex',
    ['0x' + receipt.blockNumber.toString(16), '0x' + receipt.index.toString(16)])).result;
  assert.equal(byIndex?.hash, sent.hash);
  return receipt;
}

test('EIP-1559 transfer signed by ethers, awaited by wait()', async () => {
  await checkTransfer(alice, {}, 2);
});

test('legacy transfer signed by ethers (EIP-155), awaited by wait()', async () => {
  const receipt = await checkTransfer(bob, { type: 0 }, 0);
  const raw = (await rpc('eth_getTransactionByHash', [receipt.hash])).result;
  assert.ok([chainId * 2n + 35n, chainId * 2n + 36n].includes(BigInt(raw.v)), `legacy v ${raw.v}`);
});

test('refused submissions reach ethers as its own error kinds', async () => {
  // A nonce already used: CometBFT's admission check refuses it, ethers reads "nonce too low".
  const nonce = await provider.getTransactionCount(alice.address);
  assert.ok(nonce >= 1, 'needs a transfer from alice first');
  const feeData = await provider.getFeeData();
  const stale = await alice.signTransaction({ to: stranger, value: 1n, nonce: 0, gasLimit: 21000, chainId,
    maxFeePerGas: feeData.maxFeePerGas, maxPriorityFeePerGas: feeData.maxPriorityFeePerGas, type: 2 });
  const answer = await rpc('eth_sendRawTransaction', [stale]);
  assert.deepEqual(answer.error, { code: -32000, message: `check_tx code=1 log=nonce too low: tx:0 state:${nonce}` });
  await assert.rejects(provider.broadcastTransaction(stale), (e) => e.code === 'NONCE_EXPIRED');

  const garbage = await rpc('eth_sendRawTransaction', ['0x05']);
  assert.equal(garbage.error?.code, -32000);
  assert.match(garbage.error?.message ?? '', /^bad tx encoding: /);
  assert.equal((await rpc('eth_sendRawTransaction', [])).error?.message, 'missing param');
});

test('ERC-20: deploy, transfer, balanceOf through eth_call', async () => {
  const { abi, bytecode, runtime } = shared.token;
  const factory = new ethers.ContractFactory(abi, bytecode, carol);
  // No gas limit of our own: ethers takes the gateway's estimate, found by running the deployment.
  const token = await factory.deploy(SUPPLY);
  const deployReceipt = await withTimeout(token.deploymentTransaction().wait(), 30000, 'deployment');
  assert.equal(deployReceipt.status, 1);
  assert.ok(deployReceipt.gasUsed > 300000n, `deployment used ${deployReceipt.gasUsed} gas`);
  assert.ok(token.deploymentTransaction().gasLimit >= deployReceipt.gasUsed);
  const address = await token.getAddress();
  assert.equal(deployReceipt.contractAddress, address);
  assert.equal(deployReceipt.to, null);
  assert.equal(address, ethers.getCreateAddress({ from: carol.address, nonce: 0 }));
  assert.equal(await provider.getCode(address), runtime);
  assert.equal(await token.totalSupply(), SUPPLY);
  assert.equal(await token.symbol(), 'OTT');
  assert.equal(await token.balanceOf(carol.address), SUPPLY);

  // A dapp listening for the event: the gateway has no filter ids (eth_newFilter), so ethers
  // is told to poll, which it does with eth_blockNumber and eth_getLogs.
  const recipient = ethers.Wallet.createRandom().address;
  const watcher = new ethers.JsonRpcProvider(url, undefined,
    { polling: true, pollingInterval: 200, cacheTimeout: -1, staticNetwork: ethers.Network.from(chainId) });
  let heard;
  const event = new Promise((resolve) => { heard = resolve; });
  const watched = new ethers.Contract(address, abi, watcher);
  // With a topic filter ethers hands the listener the payload alone, its args decoded there.
  await watched.on(watched.filters.Transfer(null, recipient), (ev) => heard([...ev.args, ev.log.transactionHash]));
  const sent = await token.transfer(recipient, 1000n);
  const receipt = await withTimeout(sent.wait(), 30000, 'token transfer');
  try {
    assert.deepEqual(await withTimeout(event, 30000, 'Transfer event'), [carol.address, recipient, 1000n, sent.hash]);
  } finally {
    // Stop the poller and let a poll in flight land before destroying the provider: a getLogs
    // cancelled by destroy() would reject with no one to catch it.
    await watched.removeAllListeners();
    await sleep(1000);
    watcher.destroy();
  }
  assert.equal(receipt.status, 1);
  assert.equal(receipt.logs.length, 1);
  const ev = token.interface.parseLog(receipt.logs[0]);
  assert.equal(ev.name, 'Transfer');
  assert.deepEqual([...ev.args], [carol.address, recipient, 1000n]);
  assert.equal(await token.balanceOf(recipient), 1000n);
  assert.equal(await token.balanceOf(carol.address), SUPPLY - 1000n);
  Object.assign(shared, { address, token: { ...shared.token, contract: token }, deployReceipt, receipt, recipient });
});

test('Transfer logs through eth_getLogs by range, by topic and by block hash', async () => {
  const { address, deployReceipt, receipt, recipient } = shared;
  assert.ok(receipt, 'needs the token transfer');
  const iface = shared.token.contract.interface;
  const topic = iface.getEvent('Transfer').topicHash;

  const logs = await provider.getLogs({ address, fromBlock: deployReceipt.blockNumber, toBlock: receipt.blockNumber, topics: [topic] });
  assert.deepEqual(logs.map((l) => [l.blockNumber, l.transactionHash]),
    [[deployReceipt.blockNumber, deployReceipt.hash], [receipt.blockNumber, receipt.hash]]);
  const mint = iface.parseLog(logs[0]);
  assert.deepEqual([...mint.args], [ethers.ZeroAddress, carol.address, SUPPLY]);
  assert.equal(logs[1].data, ethers.toBeHex(1000n, 32));
  assert.equal(logs[1].index, 0);
  assert.equal(logs[1].removed, false);

  // By the recipient in the third topic: only the transfer.
  const toRecipient = await provider.getLogs({ fromBlock: deployReceipt.blockNumber, toBlock: 'latest',
    topics: [null, null, ethers.zeroPadValue(recipient, 32)] });
  assert.deepEqual(toRecipient.map((l) => l.transactionHash), [receipt.hash]);
  // Another address: nothing.
  assert.deepEqual(await provider.getLogs({ address: stranger, fromBlock: deployReceipt.blockNumber, toBlock: receipt.blockNumber }), []);

  // By block hash: the hash a receipt names and the hash the block itself answers.
  const block = await provider.getBlock(receipt.blockNumber);
  for (const blockHash of new Set([receipt.blockHash, block.hash])) {
    const got = await provider.getLogs({ blockHash, address });
    assert.deepEqual(got.map((l) => [l.transactionHash, l.blockNumber, l.index]), [[receipt.hash, receipt.blockNumber, 0]],
      `logs by block hash ${blockHash}`);
  }
  const tooWide = await rpc('eth_getLogs', [{ fromBlock: '0x0', toBlock: '0x' + (100000).toString(16) }]);
  assert.equal(tooWide.error?.code, -32000);
  assert.match(tooWide.error?.message ?? '', /^log range too large \(max \d+ blocks\)$/);
});

test('receipts of a block: blooms, indices and gas add up', async () => {
  const { deployReceipt, receipt } = shared;
  assert.ok(receipt, 'needs the token transfer');
  for (const number of new Set([deployReceipt.blockNumber, receipt.blockNumber])) {
    const block = (await rpc('eth_getBlockByNumber', ['0x' + number.toString(16), false])).result;
    const receipts = [];
    for (const hash of block.transactions) receipts.push((await rpc('eth_getTransactionReceipt', [hash])).result);
    let cumulative = 0n;
    receipts.forEach((r, i) => {
      assert.equal(BigInt(r.transactionIndex), BigInt(i), `receipt ${r.transactionHash} index`);
      cumulative += BigInt(r.gasUsed);
      assert.equal(BigInt(r.cumulativeGasUsed), cumulative, `cumulativeGasUsed of ${r.transactionHash}`);
      assert.equal(r.logsBloom, bloomOf(r.logs), `logsBloom of ${r.transactionHash}`);
    });
    assert.equal(BigInt(block.gasUsed), cumulative, `gasUsed of block ${number}`);
    // The executor keeps no receipts trie: the header field is the zero hash.
    assert.equal(block.receiptsRoot, ZERO_HASH);
  }
});

test('eth_getProof for the token account and a balance slot, checked against stateRoot', async () => {
  const { address, recipient } = shared;
  assert.ok(address, 'needs the token');
  // balanceOf lives in the mapping at slot 1: keccak256(abi.encode(holder, 1)).
  const slot = ethers.keccak256(ethers.AbiCoder.defaultAbiCoder().encode(['address', 'uint256'], [recipient, 1n]));
  const unset = ethers.keccak256(ethers.AbiCoder.defaultAbiCoder().encode(['address', 'uint256'], [stranger, 1n]));

  // A proof and a block describe the same state only when no block landed in between.
  let proof, none, block, last = '';
  for (let i = 0; i < 40 && !block; i++) {
    const n1 = await provider.getBlockNumber();
    const p = (await rpc('eth_getProof', [address, [slot, unset], 'latest'])).result;
    const q = (await rpc('eth_getProof', [stranger, [], 'latest'])).result;
    const n2 = await provider.getBlockNumber();
    const b = (await rpc('eth_getBlockByNumber', ['0x' + n1.toString(16), false])).result;
    assert.ok(p && p.accountProof?.length > 0, `eth_getProof answered ${JSON.stringify(p)}`);
    last = `block ${n1} stateRoot ${b?.stateRoot}, proof root hash ${ethers.keccak256(p.accountProof[0])}`;
    const root = (x) => x?.accountProof?.length ? ethers.keccak256(x.accountProof[0]) : '';
    if (n1 === n2 && b && root(p) === b.stateRoot && root(q) === b.stateRoot) [proof, none, block] = [p, q, b];
    else await sleep(100);
  }
  assert.ok(block, `no proof matched its block's stateRoot (${last})`);

  assert.equal(proof.address, address);
  assert.equal(proof.nonce, '0x1');  // a contract starts at nonce 1
  assert.equal(proof.balance, '0x0');
  assert.equal(proof.codeHash, ethers.keccak256(shared.token.runtime));
  const account = walkProof(block.stateRoot, address, proof.accountProof);
  // The walk itself must refuse a proof cut short or hung under another root.
  assert.throws(() => walkProof(block.stateRoot, address, proof.accountProof.slice(0, -1)), /proof ends/);
  assert.throws(() => walkProof(ZERO_HASH, address, proof.accountProof), /does not hash/);
  assert.ok(account, 'the account proof shows the token absent');
  const [nonce, balance, storageRoot, codeHash] = ethers.decodeRlp(account);
  assert.equal(big(nonce), BigInt(proof.nonce));
  assert.equal(big(balance), BigInt(proof.balance));
  assert.equal(storageRoot, proof.storageHash);
  assert.equal(codeHash, proof.codeHash);

  assert.equal(proof.storageProof.length, 2);
  const [held, empty] = proof.storageProof;
  assert.equal(held.key, slot);
  assert.equal(BigInt(held.value), 1000n);
  const stored = walkProof(proof.storageHash, slot, held.proof);
  assert.ok(stored, 'the storage proof shows the slot absent');
  assert.equal(big(ethers.decodeRlp(stored)), 1000n);
  assert.equal(empty.key, unset);
  assert.equal(empty.value, '0x0');
  assert.equal(walkProof(proof.storageHash, unset, empty.proof), null, 'an unset slot is proven absent');

  // An account nobody funded: zero fields and an absence proof under the same root.
  assert.equal(walkProof(block.stateRoot, stranger, none.accountProof), null);
  assert.deepEqual([none.balance, none.nonce, none.codeHash, none.storageHash, none.storageProof],
    ['0x0', '0x0', ZERO_HASH, ZERO_HASH, []]);
  // At block 1, before the deployment, the same account is absent.
  const early = (await rpc('eth_getProof', [address, [], '0x1'])).result;
  assert.deepEqual([early?.nonce, early?.codeHash], ['0x0', ZERO_HASH]);
});

test('reverting calls answer code 3 with revert data that ethers decodes', async () => {
  const token = shared.token.contract;
  assert.ok(token, 'needs the token');
  const address = shared.address;
  const poor = new ethers.VoidSigner(stranger, provider);

  // A custom error.
  const data = token.interface.encodeFunctionData('transfer', [carol.address, 5n]);
  const answer = await rpc('eth_call', [{ from: stranger, to: address, data }, 'latest'], 7);
  assert.equal(answer.id, 7);
  assert.equal(answer.result, undefined);
  assert.equal(answer.error?.code, 3, JSON.stringify(answer));
  assert.equal(typeof answer.error.message, 'string');
  const decoded = token.interface.parseError(answer.error.data);
  assert.equal(decoded?.name, 'InsufficientBalance');
  assert.deepEqual([...decoded.args], [0n, 5n]);
  await assert.rejects(token.connect(poor).transfer.staticCall(carol.address, 5n), (e) => {
    assert.equal(e.code, 'CALL_EXCEPTION');
    assert.equal(e.revert?.name, 'InsufficientBalance');
    assert.deepEqual([...e.revert.args], [0n, 5n]);
    return true;
  });

  // A transaction that would revert gets no gas estimate, so a wallet does not send it.
  await assert.rejects(token.connect(poor).transfer.estimateGas(carol.address, 5n), (e) => {
    assert.equal(e.code, 'CALL_EXCEPTION');
    assert.equal(token.interface.parseError(e.data)?.name, 'InsufficientBalance');
    return true;
  });

  // Error(string).
  await assert.rejects(token.connect(poor).transferFrom.staticCall(carol.address, stranger, 1n), (e) => {
    assert.equal(e.code, 'CALL_EXCEPTION');
    assert.equal(e.reason, 'Token: insufficient allowance');
    return true;
  });

  // A successful call of the same contract still answers data.
  assert.equal((await rpc('eth_call', [{ to: address, data: token.interface.encodeFunctionData('decimals') }, 'latest'])).result,
    ethers.toBeHex(18n, 32));
});

test('batch: answers in order, one per request with an id, errors inline', async () => {
  const { status, json } = await post([
    { jsonrpc: '2.0', id: 1, method: 'eth_chainId', params: [] },
    { jsonrpc: '2.0', id: 'two', method: 'eth_getBalance', params: [stranger, 'latest'] },
    { jsonrpc: '2.0', id: 3, method: 'no_suchMethod', params: [] },
    { jsonrpc: '2.0', method: 'eth_blockNumber' },
  ]);
  assert.equal(status, 200);
  // The element without an id is a notification: it runs and gets no answer.
  assert.ok(Array.isArray(json) && json.length === 3, JSON.stringify(json));
  assert.deepEqual(json[0], { jsonrpc: '2.0', result: '0x' + chainId.toString(16), id: 1 });
  assert.deepEqual(json[1], { jsonrpc: '2.0', result: '0x0', id: 'two' });
  assert.deepEqual(json[2], { jsonrpc: '2.0', error: { code: -32601, message: 'method not found' }, id: 3 });
  const notifications = await post([{ jsonrpc: '2.0', method: 'eth_blockNumber' }]);
  assert.equal(notifications.status, 200);
  assert.equal(notifications.text, '');
  const invalid = await post([1, { jsonrpc: '2.0', id: 9, method: 'eth_getBlockByNumber', params: ['-0x1', false] }]);
  assert.deepEqual(invalid.json, [
    { jsonrpc: '2.0', error: { code: -32600, message: 'invalid request' }, id: null },
    { jsonrpc: '2.0', error: { code: -32602, message: 'invalid argument 0: invalid block number or tag: -0x1' }, id: 9 },
  ]);
  const empty = await post(' [ ] ', { raw: true });
  assert.deepEqual(empty.json, { jsonrpc: '2.0', error: { code: -32600, message: 'invalid request' }, id: null });
  const bad = await post('{"jsonrpc":', { raw: true });
  assert.deepEqual(bad.json, { jsonrpc: '2.0', error: { code: -32700, message: 'parse error' }, id: null });
});

test('HTTP rules: body limit (413 over it, served at it) and 405 for GET', async () => {
  assert.ok(maxBody > 100, 'ORVEX_RPC_MAX_BODY_BYTES is not set');
  const request = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'eth_chainId', params: [] });
  const atLimit = request + ' '.repeat(maxBody - request.length);
  assert.equal(Buffer.byteLength(atLimit), maxBody);
  const ok = await post(atLimit, { raw: true });
  assert.equal(ok.status, 200);
  assert.equal(ok.json.result, '0x' + chainId.toString(16));
  const over = await post(atLimit + ' ', { raw: true });
  assert.equal(over.status, 413);
  assert.equal(over.text, 'request_too_large\n');

  const get = await fetch(url);
  assert.equal(get.status, 405);
  assert.equal(get.headers.get('allow'), 'POST');
  assert.equal(await get.text(), 'method_not_allowed\n');
});
