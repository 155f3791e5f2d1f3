#!/usr/bin/env bash
# Four validators of scripts/localnet (each a real orvex-node running orvex-abci and CometBFT)
# under load and faults. Signed transfers and ERC-20 calls go through all four JSON-RPC endpoints
# (client/localnet.mjs) while, one node at a time: node 1 is SIGKILLed and restarted, node 2 is
# SIGSTOPped for several blocks and resumed, node 4 (a full node) joins the validators through
# the registry, node 3 is stopped with SIGTERM and restarted, and node 4 leaves again. Then:
# every node reaches the same height with the same application hash (CometBFT's /status, our
# /healthz and the next block's header agree), every acknowledged transaction is in exactly one
# block, the nodes answer the same blocks, receipts and eth_getLogs, and no restarted node lost
# a block it had served before. Last, node 5 starts from the genesis and replays the chain: its
# application hash matches the chain's at every height.
#   localnet.sh <checkout> <build dir> <cometbft>
set -euo pipefail

root=$1
build=$2
cometbft=$3
client="$root/test/e2e/client"
started=$(date +%s)

if [ ! -x "$cometbft" ]; then
  echo "cometbft not found at $cometbft (run scripts/setup); skipping"
  exit 77
fi
if ! command -v node >/dev/null || [ ! -d "$client/node_modules/ethers" ]; then
  echo "node or the client packages are missing (run scripts/setup); skipping"
  exit 77
fi
command -v curl >/dev/null && command -v jq >/dev/null || { echo "curl and jq are needed"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-localnet-e2e.XXXXXX")
dir="$work/chain"
nodes=6 validators=4
pids=() load_pid=""
cleanup() {
  local p
  [ -z "$load_pid" ] || kill "$load_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do
    [ -n "$p" ] || continue
    kill -CONT -- "-$p" 2>/dev/null || true
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do [ -z "$p" ] || wait "$p" 2>/dev/null || true; done
  [ -n "${KEEP_E2E:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "[localnet-e2e $(($(date +%s) - started))s] $*"; }
fail() {
  echo "FAIL: $*"
  local i
  for i in $(seq 0 $((nodes - 1))); do
    [ -f "$work/node$i.log" ] && { echo "--- node $i"; tail -n 15 "$work/node$i.log"; }
  done
  [ -f "$work/load.log" ] && { echo "--- load"; tail -n 15 "$work/load.log"; }
  exit 1
}

# Port bases with every port of every node free: node I takes rpc_base + I and
# comet_base + 10 I .. + 2.
top=$(awk '{print $1 - 1}' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32767)
[ "${top:-0}" -gt 12000 ] || top=32767
free_range() {  # first count stride
  local i
  for i in $(seq 0 $(($2 - 1))); do
    for p in $(($1 + $3 * i)) $(($1 + $3 * i + 1)) $(($1 + $3 * i + 2)); do
      (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null && return 1
    done
  done
  return 0
}
for _ in $(seq 1 50); do
  rpc_base=$((10000 + RANDOM % (top - 10100)))
  comet_base=$((10000 + RANDOM % (top - 10100)))
  [ $((rpc_base - comet_base)) -gt 70 ] || [ $((comet_base - rpc_base)) -gt 70 ] || continue
  free_range "$rpc_base" 3 3 && free_range "$comet_base" "$nodes" 10 && break
done
export ORVEX_LOCALNET_RPC_PORT=$rpc_base ORVEX_LOCALNET_COMET_PORT=$comet_base
export ORVEX_LOCALNET_BUILD_DIR=$build COMETBFT=$cometbft ORVEX_LOCALNET_BLOCK_TIME=300ms

rpc_url() { echo "http://127.0.0.1:$((rpc_base + $1))/rpc"; }
comet_get() { curl -s --max-time 5 "http://127.0.0.1:$((comet_base + 10 * $1 + 1))$2" || true; }
healthz() { curl -s --max-time 5 "http://127.0.0.1:$((rpc_base + $1))/healthz" || true; }
rpc() {  # node body
  curl -s --max-time 30 -H 'Content-Type: application/json' -d @- "$(rpc_url "$1")" <<<"$2" || true
}
height_of() { comet_get "$1" /status | jq -r '.result.sync_info.latest_block_height // 0' 2>/dev/null || echo 0; }
app_height() { healthz "$1" | jq -r 'select(.status == "ok") | .height' 2>/dev/null || true; }

"$root/scripts/localnet" --no-setup --no-build --data "$dir" --full-nodes 2 --prepare \
  >"$work/prepare.log" 2>&1 || { cat "$work/prepare.log"; fail "scripts/localnet --prepare"; }

start_node() {  # index [extra environment...]
  local i=$1
  shift
  # Own process group per node (job control), so a signal can reach orvex-node and both of
  # its children at once, as a machine's crash or pause would.
  set -m
  env "$@" "$root/scripts/localnet" --no-setup --no-build --data "$dir" --node "$i" \
    >>"$work/node$i.log" 2>&1 &
  pids[i]=$!
  set +m
}
# Waits until node I's application is caught up at or above height H.
wait_ready() {  # index height [seconds]
  local h
  for _ in $(seq 1 $((${3:-60} * 5))); do
    h=$(app_height "$1")
    [ -n "$h" ] && [ "$h" -ge "$2" ] && return 0
    [ -n "${pids[$1]}" ] && kill -0 "${pids[$1]}" 2>/dev/null || fail "node $1 exited"
    sleep 0.2
  done
  fail "node $1 not at height $2 within ${3:-60} s (healthz: $(healthz "$1"))"
}
head_height() {  # the highest height any running validator reports
  local i h best=0
  for i in 0 1 2 3; do
    h=$(height_of "$i")
    [ "${h:-0}" -gt "$best" ] 2>/dev/null && best=$h
  done
  echo "$best"
}
wait_progress() {  # blocks: the chain makes that many more blocks
  local from
  from=$(head_height)
  for _ in $(seq 1 150); do
    [ "$(head_height)" -ge $((from + $1)) ] && return 0
    sleep 0.2
  done
  fail "the chain stalled at $from"
}
stop_node() {  # index signal [group]: waits for orvex-node's exit, answers its status
  local s=0
  if [ -n "${3:-}" ]; then kill "-$2" -- "-${pids[$1]}"; else kill "-$2" "${pids[$1]}"; fi
  # Quietly: the shell would report a killed job on the test's output.
  { wait "${pids[$1]}"; } 2>/dev/null || s=$?
  pids[$1]=""
  return "$s"
}
# Blocks 1..H (hashes and transaction hashes) as node I's index answers them, one batch per
# 200 heights.
blocks_of() {  # index height → lines "height hash tx..."
  local from to h hx body sep
  for ((from = 1; from <= $2; from += 200)); do
    to=$((from + 199 > $2 ? $2 : from + 199))
    body="[" sep=""
    for ((h = from; h <= to; h++)); do
      printf -v hx '0x%x' "$h"
      body+="$sep{\"jsonrpc\":\"2.0\",\"id\":$h,\"method\":\"eth_getBlockByNumber\",\"params\":[\"$hx\",false]}"
      sep=,
    done
    rpc "$1" "$body]" |
      jq -r 'sort_by(.id)[] | "\(.id) \(.result.hash // "missing") \((.result.transactions // []) | join(" "))"'
  done
}
# Answers the heights served by node I as "height hash" lines, for the check after a restart.
served_blocks() { blocks_of "$1" "$2" | cut -d' ' -f1,2; }

# --- start: four validators and node 4 (a full node until it joins) ----------------------------
for i in 0 1 2 3 4; do start_node "$i"; done
for i in 0 1 2 3 4; do wait_ready "$i" 2 120; done
say "5 nodes up at height $(head_height)"

mapfile -t keys < <(awk '!/^#/ && NF == 3 {print $3}' "$root/scripts/devnet-accounts.txt")
registry=$(sed -n 's/^ORVEX_VALIDATOR_REGISTRY=//p' "$dir/contracts.env")
urls=$(for i in 0 1 2 3; do printf '%s,' "$(rpc_url "$i")"; done)
urls=${urls%,}
export RPC_URLS=$urls CHAIN_ID=9602
# Dev account 0 owns the registry; the others send the load.
RPC_URLS=$urls CHAIN_ID=9602 KEYS="$(IFS=,; echo "${keys[*]:1}")" ACKED="$work/acked" \
  STOP="$work/stop" SUMMARY="$work/summary" \
  node "$client/localnet.mjs" load >"$work/load.log" 2>&1 &
load_pid=$!
: >>"$work/acked"
for _ in $(seq 1 300); do
  [ "$(wc -l <"$work/acked" 2>/dev/null || echo 0)" -ge 20 ] && break
  kill -0 "$load_pid" 2>/dev/null || fail "the load ended early"
  sleep 0.2
done
say "load running: $(wc -l <"$work/acked") acknowledged"

# Before a node goes down: what it serves, checked again once it is back.
remember() { served_blocks "$1" "$(app_height "$1")" >"$work/served$1"; }
check_kept() {  # index: every block served before is served again, with the same hash
  local n
  n=$(wc -l <"$work/served$1")
  [ "$n" -gt 0 ] || fail "node $1 served no block before its restart"
  served_blocks "$1" "$n" | diff -q - "$work/served$1" >/dev/null ||
    fail "node $1 lost or changed a block it served before: $(served_blocks "$1" "$n" | diff - "$work/served$1" | head -3)"
}

# --- 1: SIGKILL of node 1 (orvex-node, orvex-abci and CometBFT at once), restart ---------------
remember 1
stop_node 1 KILL group && fail "node 1 survived SIGKILL"
wait_progress 3
start_node 1
wait_ready 1 "$(head_height)" 90
check_kept 1
say "1: node 1 killed and restarted, at height $(height_of 1)"

# --- 2: SIGSTOP of node 2 for several blocks, SIGCONT -------------------------------------------
kill -STOP -- "-${pids[2]}"
wait_progress 5
kill -CONT -- "-${pids[2]}"
wait_ready 2 "$(head_height)" 60
say "2: node 2 paused and resumed, at height $(height_of 2)"

# --- 3: node 4 joins the validators through the registry ---------------------------------------
export OWNER_KEY=${keys[0]} REGISTRY=$registry
node4_key=0x$(jq -r .pub_key.value "$dir/node4/cometbft/config/priv_validator_key.json" |
  base64 -d | od -An -tx1 -v | tr -d ' \n')
validator_count() { comet_get 0 "/validators?per_page=100" | jq -r '.result.total // 0'; }
# Its operator: the registry owner (dev account 0); power 5 keeps a quorum with one node down.
owner=$(awk '!/^#/ && NF == 3 {print $2; exit}' "$root/scripts/devnet-accounts.txt")
h=$(node "$client/localnet.mjs" add "$node4_key" "$owner" 5 2>>"$work/load.log") ||
  fail "addValidator failed"
for _ in $(seq 1 100); do [ "$(validator_count)" = 5 ] && break; sleep 0.2; done
[ "$(validator_count)" = 5 ] || fail "node 4 not in CometBFT's validators after block $h"
wait_progress 3
say "3: node 4 a validator from block $h"

# --- 4: SIGTERM of node 3, restart (five validators, one down) ---------------------------------
remember 3
stop_node 3 TERM || fail "node 3 exited with $? after SIGTERM"
grep -q "signal terminated received, shutting down" "$work/node3.log" || fail "node 3 did not log its shut-down"
wait_progress 3
start_node 3
wait_ready 3 "$(head_height)" 90
check_kept 3
say "4: node 3 stopped and restarted, at height $(height_of 3)"

# --- 5: node 4 leaves the validators -----------------------------------------------------------
h=$(node "$client/localnet.mjs" remove "$node4_key" 2>>"$work/load.log") || fail "removeValidator failed"
for _ in $(seq 1 100); do [ "$(validator_count)" = 4 ] && break; sleep 0.2; done
[ "$(validator_count)" = 4 ] || fail "node 4 still a validator after block $h"
say "5: node 4 removed at block $h"

# --- the load ends: every acknowledged transaction mined ----------------------------------------
touch "$work/stop"
rc=0
wait "$load_pid" || rc=$?
load_pid=""
[ "$rc" = 0 ] || fail "the load failed (exit $rc)"
acked=$(wc -l <"$work/acked")
say "load done: $acked acknowledged, $(cat "$work/summary")"

# --- same height, same application hash --------------------------------------------------------
H=$(head_height)
for i in 0 1 2 3 4; do wait_ready "$i" "$H" 60; done
# For each node: /healthz and CometBFT's /status name the same hash at the same height, and it
# is the one in the header of the chain's next block.
for i in 0 1 2 3 4; do
  ok=0
  for _ in $(seq 1 50); do
    hz=$(healthz "$i")
    st=$(comet_get "$i" /status)
    hh=$(echo "$hz" | jq -r .height)
    if [ "$hh" = "$(echo "$st" | jq -r .result.sync_info.latest_block_height)" ] &&
      [ "$(echo "$hz" | jq -r .appHash)" = "$(echo "$st" | jq -r .result.sync_info.latest_app_hash | tr 'A-F' 'a-f')" ]; then
      ok=1
      break
    fi
    sleep 0.1
  done
  [ "$ok" = 1 ] || fail "node $i: /healthz ($hz) and /status disagree"
  wait_ready 0 $((hh + 1)) 30
  next=$(comet_get 0 "/block?height=$((hh + 1))" | jq -r .result.block.header.app_hash | tr 'A-F' 'a-f')
  [ "$(echo "$hz" | jq -r .appHash)" = "$next" ] ||
    fail "node $i: app hash at $hh is $(echo "$hz" | jq -r .appHash), the chain says $next"
done
say "5 nodes agree on the application hash (checked at heights up to $hh)"

# --- every acknowledged transaction in exactly one block; the nodes serve the same blocks -------
for i in 0 1 2 3 4; do blocks_of "$i" "$H" >"$work/blocks$i"; done
grep -q " missing" "$work/blocks0" && fail "node 0 has no block $(grep -m1 " missing" "$work/blocks0")"
for i in 1 2 3 4; do
  cmp -s "$work/blocks0" "$work/blocks$i" ||
    fail "node $i serves other blocks than node 0: $(diff "$work/blocks0" "$work/blocks$i" | head -3)"
done
cut -d' ' -f3- "$work/blocks0" | tr ' ' '\n' | sed '/^$/d' | sort | uniq -c >"$work/included"
dups=$(awk '$1 > 1' "$work/included" | head -3)
[ -z "$dups" ] || fail "transactions in more than one block: $dups"
cut -d' ' -f1 "$work/acked" | sort -u >"$work/acked-hashes"
missing=$(awk '{print $2}' "$work/included" | sort | comm -23 "$work/acked-hashes" - | head -3)
[ -z "$missing" ] || fail "acknowledged transactions in no block: $missing"
txs=$(wc -l <"$work/acked-hashes")

# --- receipts and logs agree -------------------------------------------------------------------
for i in 0 1 2 3 4; do
  : >"$work/receipts$i"
  split -l 400 "$work/acked-hashes" "$work/chunk$i."
  for c in "$work/chunk$i".*; do
    rpc "$i" "$(jq -Rn '[inputs | {jsonrpc: "2.0", id: ., method: "eth_getTransactionReceipt", params: [.]}]' <"$c")" |
      jq -S -c 'sort_by(.id)[] | .result' >>"$work/receipts$i"
  done
  rm -f "$work/chunk$i".*
  token=$(jq -r .token "$work/summary")
  rpc "$i" "$(jq -cn --arg to "$(printf '0x%x' "$H")" --arg a "$token" \
    '{jsonrpc: "2.0", id: 1, method: "eth_getLogs", params: [{fromBlock: "0x1", toBlock: $to, address: $a}]}')" |
    jq -S -c .result >"$work/logs$i"
done
[ "$(grep -c '"status":"0x1"' "$work/receipts0")" = "$txs" ] ||
  fail "$(grep -vc '"status":"0x1"' "$work/receipts0") of $txs receipts missing or failed on node 0"
logs=$(jq length "$work/logs0")
[ "$logs" -gt 0 ] || fail "no token logs: $(head -c 300 "$work/logs0")"
for i in 1 2 3 4; do
  cmp -s "$work/receipts0" "$work/receipts$i" || fail "node $i answers other receipts than node 0"
  cmp -s "$work/logs0" "$work/logs$i" || fail "node $i answers other logs than node 0"
done
say "$txs transactions in exactly one block each; receipts and $logs logs agree on 5 nodes"

# --- a fresh node replays the chain: the same application hash at every height ------------------
start_node 5
wait_ready 5 "$H" 120
# Header of block h + 1 carries the application hash after block h.
for ((from = 2; from <= H; from += 20)); do
  comet_get 0 "/blockchain?minHeight=$from&maxHeight=$((from + 19 > H ? H : from + 19))" |
    jq -r '.result.block_metas[] | "\((.header.height | tonumber) - 1) \(.header.app_hash | ascii_downcase)"'
done | sort -n >"$work/chain-hashes"
# CometBFT logs the hash the application answered for each block it executed.
sed -n 's/.*finalized block .* height=\([0-9]*\) .*block_app_hash=\([0-9A-F]*\).*/\1 \2/p' "$work/node5.log" |
  tr 'A-F' 'a-f' | sort -n | awk -v h="$H" '$1 < h' >"$work/replayed"
[ "$(wc -l <"$work/chain-hashes")" = $((H - 1)) ] || fail "chain hashes: $(wc -l <"$work/chain-hashes") of $((H - 1))"
diff -q "$work/chain-hashes" "$work/replayed" >/dev/null ||
  fail "replayed application hashes differ: $(diff "$work/chain-hashes" "$work/replayed" | head -4)"
say "node 5 replayed heights 1..$((H - 1)) with the chain's application hash at each"

# --- SIGTERM stops every node cleanly ------------------------------------------------------------
for i in 0 1 2 3 4 5; do
  stop_node "$i" TERM || fail "node $i exited with $? after SIGTERM"
done
left=$(pgrep -f -- "$dir/" || true)
[ -z "$left" ] || fail "processes left behind: $left"
echo "ok: height $H, $txs transactions ($acked acknowledged), perturbations survived: SIGKILL," \
  "SIGSTOP/SIGCONT, validator added, SIGTERM, validator removed; replay matched; $(($(date +%s) - started)) s"
