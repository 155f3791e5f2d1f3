// The client side of bench/ws_soak: N WebSocket subscribers to newHeads (every tenth also to
// logs) on one orvex-abci, a poller that notes when /rpc first answers each height, and a
// report every minute and at the end.
//   node bench/ws_soak.mjs WS_URL RPC_URL SUBSCRIBERS SECONDS APP_PID

import fs from 'node:fs';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'test', 'e2e', 'client', 'package.json'));
const WebSocket = require('ws');

const [wsUrl, rpcUrl, nText, secText, pid] = process.argv.slice(2);
const n = Number(nText);
const seconds = Number(secText);
const clkTck = 100;  // USER_HZ on Linux
const pageKiB = 4;

const committedAt = new Map();  // height -> ms when /rpc first answered it
const latencies = [];
const clients = [];
let closed = 0;

function procStat() {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const ticks = Number(f[11]) + Number(f[12]);  // utime + stime
  const rssKiB = Number(f[21]) * pageKiB;
  return { ticks, rssKiB };
}

async function pollHeight() {
  let last = 0;
  while (true) {
    try {
      const r = await fetch(rpcUrl, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: '{"jsonrpc":"2.0","id":1,"method":"eth_blockNumber","params":[]}',
      });
      const h = Number((await r.json()).result);
      const now = performance.now();
      for (let k = last + 1; k <= h; ++k) if (!committedAt.has(k)) committedAt.set(k, now);
      last = Math.max(last, h);
    } catch { /* the node is busy or gone; try again */ }
    await new Promise((r) => setTimeout(r, 5));
  }
}

function subscriber(i) {
  const c = { heads: [], missed: 0, repeated: 0, logs: 0, open: false };
  const ws = new WebSocket(wsUrl);
  ws.on('open', () => {
    c.open = true;
    ws.send(JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'eth_subscribe', params: ['newHeads'] }));
    if (i % 10 === 0)
      ws.send(JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'eth_subscribe', params: ['logs', {}] }));
  });
  ws.on('message', (data) => {
    const now = performance.now();
    const v = JSON.parse(data.toString());
    if (v.method !== 'eth_subscription') return;
    const r = v.params.result;
    if (r.transactionHash) { c.logs++; return; }
    const h = Number(r.number);
    const prev = c.heads.length ? c.heads[c.heads.length - 1] : h - 1;
    if (h <= prev) c.repeated++;
    else c.missed += h - prev - 1;
    c.heads.push(h);
    if (c.heads.length > 4) c.heads.shift();
    const at = committedAt.get(h);
    if (at !== undefined) latencies.push(Math.max(0, now - at));
  });
  ws.on('close', () => { if (c.open) closed++; c.open = false; });
  ws.on('error', () => {});
  c.ws = ws;
  return c;
}

function pct(sorted, p) {
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(sorted.length * p))] : NaN;
}

let lastStat = procStat();
let lastTime = performance.now();
const start = lastTime;
function report(final) {
  const s = procStat();
  const now = performance.now();
  const cpu = ((s.ticks - lastStat.ticks) / clkTck) / ((now - lastTime) / 1000) * 100;
  const sorted = latencies.slice().sort((a, b) => a - b);
  const missed = clients.reduce((a, c) => a + c.missed, 0);
  const repeated = clients.reduce((a, c) => a + c.repeated, 0);
  const logs = clients.reduce((a, c) => a + c.logs, 0);
  const open = clients.filter((c) => c.open).length;
  console.log(`${final ? 'final' : 't=' + Math.round((now - start) / 1000) + 's'} ` +
    `subscribers=${open}/${n} closed=${closed} heads=${latencies.length} missed=${missed} ` +
    `repeated=${repeated} logs=${logs} cpu=${cpu.toFixed(1)}% rss=${(s.rssKiB / 1024).toFixed(1)}MiB ` +
    `latency p50=${pct(sorted, 0.5).toFixed(1)}ms p99=${pct(sorted, 0.99).toFixed(1)}ms`);
  if (!final) { lastStat = s; lastTime = now; }
  return missed + repeated + closed;
}

pollHeight();
for (let i = 0; i < n; ++i) clients.push(subscriber(i));
const startStat = procStat();
const timer = setInterval(() => report(false), 60_000);
setTimeout(() => {
  clearInterval(timer);
  lastStat = startStat;
  lastTime = start;
  const bad = report(true);
  for (const c of clients) c.ws.terminate();
  process.exit(bad === 0 ? 0 : 1);
}, seconds * 1000);
