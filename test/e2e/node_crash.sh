#!/usr/bin/env bash
# A node whose application dies under load: scripts/devnet runs the real orvex-node, orvex-abci
# and CometBFT while five senders stream signed transfers through broadcast_tx_sync; orvex-abci is
# killed with SIGKILL. orvex-node must notice, stop CometBFT and exit non-zero within 10 s, leaving
# no process (nor zombie) behind, and scripts/devnet must fail with it. Started again on the same
# data, the chain goes on: every acknowledged transfer that made it into a block keeps its receipt,
# the ones lost with CometBFT's in-memory mempool are mined once resubmitted, and resubmitting a
# mined one is refused. During the replay /healthz never says "ok" below the head.
#   node_crash.sh <checkout> <build dir> <cometbft> <txgen>
set -euo pipefail

per_sender=60
load_pid=""
extra_cleanup='[ -z "$load_pid" ] || kill "$load_pid" 2>/dev/null'
work_name=orvex-crash-e2e
# shellcheck source=devnet_harness.sh
source "$(dirname "$0")/devnet_harness.sh"
# Height of a transaction by CometBFT's hash, empty while it is in no block.
tx_height() { rpc_get "/tx?hash=0x$1" | jq -r '.result.height // empty' 2>/dev/null || true; }
receipt() {  # eth hash -> "status blockNumber"
  curl -s --max-time 5 -H 'Content-Type: application/json' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"eth_getTransactionReceipt\",\"params\":[\"$1\"]}" \
    "http://127.0.0.1:$rpc/rpc" | jq -r '"\(.result.status) \(.result.blockNumber)"' 2>/dev/null || true
}

start_devnet_with_pid() {  # start_devnet, and the node's pid from the devnet's pid file
  start_devnet
  node_pid=$(cat "$dir/devnet.pid")
}

# True while PID exists, running or as a zombie not yet reaped.
alive_or_zombie() { [ -e "/proc/$1" ]; }

# Every sender's transfers, signed before the load starts so the loop only sends.
mapfile -t keys < <(awk '!/^#/ && NF == 3 {print $3}' "$root/scripts/devnet-accounts.txt")
signed="$work/signed"
: >"$signed"
for n in $(seq 0 $((per_sender - 1))); do
  for k in "${keys[@]}"; do
    mapfile -t out < <("$txgen" tx 1559 "${k#0x}" "$n" $chain_id)
    echo "${out[0]} ${out[1]}" >>"$signed"
  done
done

# --- first run: load, then SIGKILL of orvex-abci ----------------------------------------------
start_devnet_with_pid
acked="$work/acked"  # "comet hash, eth hash, raw" of every transfer broadcast_tx_sync accepted
: >"$acked"
(
  # Nonces go out in order per sender, and the loop ends at the first failure, so what was
  # acknowledged is a gap-free prefix of each sender's nonces.
  while read -r raw hash; do
    res=$(curl -s --max-time 2 "http://127.0.0.1:$comet/broadcast_tx_sync?tx=$raw") || exit 0
    [ "$(echo "$res" | jq -r .result.code 2>/dev/null)" = 0 ] || { echo "$res" >"$work/load.end"; exit 0; }
    echo "$(echo "$res" | jq -r .result.hash) $hash $raw" >>"$acked"
    sleep 0.01
  done <"$signed"
) &
load_pid=$!
start_height=$(height_now)
for _ in $(seq 1 150); do
  [ "$(height_now)" -ge $((start_height + 4)) ] && [ "$(wc -l <"$acked")" -ge 40 ] && break
  sleep 0.1
done
# Kill while transfers wait in the mempool, so some are lost with it.
for _ in $(seq 1 50); do
  [ "$(rpc_get /num_unconfirmed_txs | jq -r '.result.n_txs // 0')" -gt 0 ] && break
  sleep 0.02
done
kill_height=$(height_now)
kill -KILL "$abci_pid"
killed_at=$(date +%s%N)
for _ in $(seq 1 100); do
  alive_or_zombie "$node_pid" || break
  sleep 0.1
done
elapsed_ms=$(( ($(date +%s%N) - killed_at) / 1000000 ))
alive_or_zombie "$node_pid" && fail "orvex-node still there ${elapsed_ms} ms after orvex-abci was killed"
rc=0
wait "$devnet_pid" || rc=$?
devnet_pid=""
wait "$load_pid" 2>/dev/null || true
load_pid=""
[ "$rc" != 0 ] || fail "devnet exited with status 0 after orvex-abci died"
grep -q "abci exited unexpectedly (killed by signal SIGKILL); stopping cometbft" "$log" ||
  fail "orvex-node did not say which child ended and how; its own lines and any sanitizer report:
$(grep -Ev '^[0-9/]+ [0-9:]+ \[(cometbft|abci)\] [^=]' "$log" | grep -v '^ ' | tail -n 20)"
grep -q "error: the node failed (orvex-node exit status 1)" "$log" || fail "devnet did not report the failure"
for p in "$abci_pid" "$comet_pid"; do
  ! alive_or_zombie "$p" || fail "child $p left behind: $(cat "/proc/$p/stat" 2>/dev/null)"
done
acked_count=$(wc -l <"$acked")
[ "$acked_count" -gt 0 ] || fail "no transfer acknowledged before the kill"

# --- second run: the same chain goes on ---------------------------------------------------------
# While CometBFT replays its blocks into the new orvex-abci, /healthz must not say "ok" at an
# old height: watch it from before the start until the node is ready.
healthz_seen="$work/healthz"
: >"$healthz_seen"
(for _ in $(seq 1 1500); do
  curl -s --max-time 1 "http://127.0.0.1:$rpc/healthz" >>"$healthz_seen" 2>/dev/null && echo >>"$healthz_seen"
  sleep 0.01
done) &
healthz_pid=$!
start_devnet_with_pid
kill "$healthz_pid" 2>/dev/null || true
wait "$healthz_pid" 2>/dev/null || true
early=$(jq -r --argjson h "$kill_height" 'select(.status == "ok" and .height < $h) | .height' \
  "$healthz_seen" | head -n 1)
[ -z "$early" ] || fail "/healthz said ok at height $early during the replay (head was $kill_height)"
grep -q '"status":"ok"' "$healthz_seen" || fail "/healthz never said ok: $(tail -n 3 "$healthz_seen")"
after=0
for _ in $(seq 1 100); do
  after=$(height_now)
  [ "$after" -gt "$kill_height" ] && break
  sleep 0.1
done
[ "$after" -gt "$kill_height" ] || fail "height $after after restart, was $kill_height at the kill"
check_app_hash
syncing=$(curl -s --max-time 5 -H 'Content-Type: application/json' \
  -d '{"jsonrpc":"2.0","id":1,"method":"eth_syncing","params":[]}' "http://127.0.0.1:$rpc/rpc" | jq -c .result)
[ "$syncing" = false ] || fail "eth_syncing after catching up: $syncing"

mined=0 before_kill=0 lost=()
while read -r chash ehash raw; do
  h=$(tx_height "$chash")
  if [ -z "$h" ]; then
    lost+=("$chash $ehash $raw")
    continue
  fi
  mined=$((mined + 1))
  [ "$h" -le "$kill_height" ] && before_kill=$((before_kill + 1))
  read -r st bn <<<"$(receipt "$ehash")"
  [ "$st" = 0x1 ] && [ "$bn" = "$(printf '0x%x' "$h")" ] ||
    fail "receipt of $ehash (block $h): status $st block $bn"
done <"$acked"
[ "$before_kill" -gt 0 ] || fail "no acknowledged transfer was in a block before the kill"

# The lost ones go again, in the order they were first sent (nonce order per sender).
for entry in "${lost[@]}"; do
  read -r chash _ raw <<<"$entry"
  res=$(rpc_get "/broadcast_tx_sync?tx=$raw")
  [ "$(echo "$res" | jq -r .result.code)" = 0 ] || fail "resubmission refused: $res"
done
for entry in "${lost[@]}"; do
  read -r chash ehash _ <<<"$entry"
  for _ in $(seq 1 100); do
    [ -n "$(tx_height "$chash")" ] && break
    sleep 0.1
  done
  [ -n "$(tx_height "$chash")" ] || fail "resubmitted $ehash not mined"
  [ "$(receipt "$ehash" | cut -d' ' -f1)" = 0x1 ] || fail "resubmitted $ehash failed"
done

# A transfer already in a block cannot be sent twice.
read -r _ _ raw < <(head -1 "$acked")
res=$(rpc_get "/broadcast_tx_sync?tx=$raw")
[ "$(echo "$res" | jq -r .result.code)" != 0 ] || fail "a mined transfer was admitted again: $res"
echo "$res" | jq -r .result.log | grep -Eq "nonce too low|already known|already exists" ||
  fail "resubmission of a mined transfer refused for another reason: $res"

kill -INT "$devnet_pid"
rc=0
wait "$devnet_pid" || rc=$?
devnet_pid=""
[ "$rc" = 0 ] || fail "devnet exited with $rc after SIGINT"

echo "ok: node gone ${elapsed_ms} ms after the kill; $acked_count acknowledged, $mined mined" \
  "($before_kill before the kill), ${#lost[@]} lost with the mempool and mined on resubmission;" \
  "height $kill_height -> $after"
