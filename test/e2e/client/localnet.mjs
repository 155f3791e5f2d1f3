// Load and registry calls for test/e2e/localnet.sh, through every node's JSON-RPC.
//   node localnet.mjs load        RPC_URLS CHAIN_ID KEYS ACKED STOP SUMMARY
//   node localnet.mjs add KEY OPERATOR POWER    (RPC_URLS CHAIN_ID OWNER_KEY REGISTRY)
//   node localnet.mjs remove KEY                (same)
// load: each sender (KEYS, comma-separated) alternates signed transfers and ERC-20 calls on a
// token the first sender deploys, spreading them round-robin over RPC_URLS and moving to the
// next node when one does not answer. Every transaction a node acknowledged goes to ACKED as
// "hash sender nonce raw". When the file STOP appears the senders stop, resubmit whatever a
// restarted node's mempool lost, wait until every acknowledged nonce is mined and write SUMMARY.
// add/remove: the registry owner's call; prints the height of its block.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { ethers } from 'ethers';
import solc from 'solc';

const here = path.dirname(fileURLToPath(import.meta.url));
const env = process.env;
const urls = env.RPC_URLS.split(',');
const chainId = BigInt(env.CHAIN_ID);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const log = (...a) => console.error('[load]', ...a);

/// One JSON-RPC call to one node: {result} or {error}; throws when the node does not answer.
async function call(url, method, params) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
    signal: AbortSignal.timeout(4000),
  });
  return res.json();
}

let turn = 0;
/// The call on the next node that answers it, trying each node in turn until `deadline` ms.
async function any(method, params, deadline = 60000) {
  const until = Date.now() + deadline;
  for (;;) {
    const url = urls[turn++ % urls.length];
    try {
      const r = await call(url, method, params);
      if (!r.error) return r.result;
      if (Date.now() > until) throw new Error(`${method}: ${JSON.stringify(r.error)}`);
    } catch (e) {
      if (Date.now() > until) throw e;
    }
    await sleep(100);
  }
}

/// Sends a signed transaction until a node acknowledges it. A node that says the transaction is
/// already in its mempool, or that the nonce is used, saw it from an earlier attempt whose answer
/// was lost (every nonce of a sender is signed once).
async function submit(raw, hash, deadline = 60000) {
  const until = Date.now() + deadline;
  let last = '';
  while (Date.now() < until) {
    const url = urls[turn++ % urls.length];
    try {
      const r = await call(url, 'eth_sendRawTransaction', [raw]);
      if (r.result === hash) return;
      last = JSON.stringify(r.error ?? r.result);
      if (/already known|already exists|nonce too low/i.test(last)) return;
    } catch (e) {
      last = String(e.message ?? e);
    }
    await sleep(100);
  }
  throw new Error(`no node took ${hash}: ${last}`);
}

async function waitReceipt(hash, deadline = 60000) {
  const until = Date.now() + deadline;
  while (Date.now() < until) {
    const r = await any('eth_getTransactionReceipt', [hash]).catch(() => null);
    if (r) return r;
    await sleep(200);
  }
  throw new Error(`no receipt for ${hash}`);
}

const fees = { maxFeePerGas: 20n * 10n ** 9n, maxPriorityFeePerGas: 10n ** 9n };

async function sendOne(wallet, nonce, fields) {
  const raw = await wallet.signTransaction({ type: 2, chainId, nonce, ...fees, ...fields });
  const hash = ethers.keccak256(raw);
  await submit(raw, hash);
  return { raw, hash };
}

function compileToken() {
  const input = {
    language: 'Solidity',
    sources: { 'Token.sol': { content: fs.readFileSync(path.join(here, 'Token.sol'), 'utf8') } },
    settings: {
      evmVersion: 'london',
      optimizer: { enabled: true, runs: 200 },
      outputSelection: { '*': { Token: ['abi', 'evm.bytecode.object'] } },
    },
  };
  const out = JSON.parse(solc.compile(JSON.stringify(input)));
  const c = out.contracts['Token.sol'].Token;
  return { abi: c.abi, bytecode: '0x' + c.evm.bytecode.object };
}

async function load() {
  const wallets = env.KEYS.split(',').map((k) => new ethers.Wallet(k));
  const acked = fs.openSync(env.ACKED, 'a');
  const ack = (w, nonce, t) => fs.writeSync(acked, `${t.hash} ${w.address} ${nonce} ${t.raw}\n`);
  const nonces = await Promise.all(
    wallets.map(async (w) => Number(await any('eth_getTransactionCount', [w.address, 'latest']))));

  const token = compileToken();
  const iface = new ethers.Interface(token.abi);
  const deployer = wallets[0];
  const deploy = await sendOne(deployer, nonces[0], {
    data: token.bytecode + iface.encodeDeploy([10n ** 24n]).slice(2),
    gasLimit: 1_500_000n,
  });
  ack(deployer, nonces[0]++, deploy);
  const tokenAddr = (await waitReceipt(deploy.hash)).contractAddress;
  log(`token at ${tokenAddr}`);

  const stopped = () => fs.existsSync(env.STOP);
  const counts = { transfers: 0, tokenCalls: 0, resubmitted: 0 };
  const sender = async (w, i) => {
    const raws = new Map();  // nonce → raw, for resubmission
    let nonce = nonces[i];
    let mined = nonce;
    let minedAt = Date.now();
    const checkMined = async () => {
      const n = Number(await any('eth_getTransactionCount', [w.address, 'latest']));
      if (n > mined) [mined, minedAt] = [n, Date.now()];
      for (const k of raws.keys()) if (k < mined) raws.delete(k);
      // A nonce stuck for a while was lost with the mempool of a node that went down.
      if (nonce > mined && Date.now() - minedAt > 6000) {
        await submit(raws.get(mined), ethers.keccak256(raws.get(mined)));
        counts.resubmitted++;
        minedAt = Date.now();
      }
    };
    for (let k = 0; !stopped(); k++) {
      let fields;
      if (k % 2 === 0) {
        fields = { to: ethers.getAddress(ethers.toBeHex(0xabc000 + k, 20)), value: 1000n + BigInt(k), gasLimit: 21000n };
        counts.transfers++;
      } else {
        // The deployer moves tokens (Transfer events); the others approve (Approval events).
        const data = i === 0
          ? iface.encodeFunctionData('transfer', [wallets[1 + (k % (wallets.length - 1))].address, BigInt(k)])
          : iface.encodeFunctionData('approve', [deployer.address, BigInt(k)]);
        fields = { to: tokenAddr, data, gasLimit: 100_000n };
        counts.tokenCalls++;
      }
      const t = await sendOne(w, nonce, fields);
      ack(w, nonce, t);
      raws.set(nonce++, t.raw);
      if (k % 8 === 7) await checkMined();
      while (nonce - mined > 24 && !stopped()) {
        await sleep(300);
        await checkMined();
      }
      await sleep(Number(env.PACE_MS ?? 120));
    }
    const until = Date.now() + 90000;
    while (mined < nonce) {
      if (Date.now() > until) throw new Error(`${w.address}: nonces ${mined}..${nonce - 1} never mined`);
      await sleep(500);
      await checkMined();
    }
  };
  await Promise.all(wallets.map(sender));
  fs.closeSync(acked);
  fs.writeFileSync(env.SUMMARY, JSON.stringify({ token: tokenAddr, ...counts }) + '\n');
  log(`done: ${JSON.stringify(counts)}`);
}

async function registry(method, args) {
  const { contracts } = JSON.parse(
    fs.readFileSync(path.join(here, '../../contracts/contracts.json'), 'utf8'));
  const iface = new ethers.Interface(contracts.ValidatorRegistry.abi);
  const owner = new ethers.Wallet(env.OWNER_KEY);
  const nonce = Number(await any('eth_getTransactionCount', [owner.address, 'latest']));
  const t = await sendOne(owner, nonce, {
    to: env.REGISTRY, data: iface.encodeFunctionData(method, args), gasLimit: 500_000n,
  });
  const r = await waitReceipt(t.hash);
  if (r.status !== '0x1') throw new Error(`${method} reverted: ${JSON.stringify(r)}`);
  console.log(Number(r.blockNumber));
}

const [cmd, ...rest] = process.argv.slice(2);
try {
  if (cmd === 'load') await load();
  else if (cmd === 'add') await registry('addValidator', [rest[1], rest[0], Number(rest[2])]);
  else if (cmd === 'remove') await registry('removeValidator', [rest[0]]);
  else throw new Error(`unknown command ${cmd}`);
} catch (e) {
  console.error(`[load] ${e.stack ?? e}`);
  process.exit(1);
}
