#!/usr/bin/env bash
# The index on disk end to end: orvex-abci under the real CometBFT with the key-value index store
# (ORVEX_RPC_INDEX_DB=1) and receipts' logs kept out of memory (ORVEX_RPC_MEMORY_LOGS=false),
# a 2-second challenge window. Transactions that log go in; one block is invalidated by a verdict,
# others become final by the window. orvex-abci is killed with SIGKILL and started again: before
# CometBFT is back (nothing replayed yet) and after it has replayed its blocks, receipts and
# eth_getLogs answer the old blocks with their logs, and the blocks keep their final/invalidated
# flags.
#   index_persist.sh <cometbft> <orvex-abci> <txgen>
set -euo pipefail

cometbft=$1
app=$2
txgen=$3
here=$(cd "$(dirname "$0")" && pwd)

if [ ! -x "$cometbft" ]; then
  echo "cometbft not found at $cometbft (run scripts/setup); skipping"
  exit 77
fi
command -v curl >/dev/null && command -v jq >/dev/null || { echo "curl and jq are needed"; exit 1; }

chain_id=7005
keys=(01)
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-index-e2e.XXXXXX")
pids=()
transport=socket
dir="$work/chain"
# shellcheck source=chain.sh
source "$here/chain.sh"

# A contract that logs LOG1(topic 7, data 42) on every call.
logger=0x000000000000000000000000000000000000c0de
genesis_alloc_extra=", \"$logger\": {\"balance\": \"0\", \"code\": \"0x602a600052600760206000a100\"}"
init_chain

export ORVEX_RPC_INDEX_DB=1 ORVEX_RPC_MEMORY_LOGS=false ORVEX_CHALLENGE_WINDOW_SEC=2
export ORVEX_DISPUTE_TOKEN=tok-index
start_app "$dir/app.log"
start_comet "$dir/cometbft.log"
grep -q "\[rpc\] key-value index enabled at $dir/rpc-index.rocksdb" "$dir/app.log" ||
  fail "store not opened: $(grep '\[rpc\]' "$dir/app.log")"

rpc_call() {  # method params-json
  curl -s --max-time 5 -H 'Content-Type: application/json' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$1\",\"params\":$2}" "http://127.0.0.1:$http/rpc"
}
block_flags() { rpc_call eth_getBlockByNumber "[\"$(printf '0x%x' "$1")\",false]" | jq -c '[.result.finalized, .result.invalidated]'; }
receipt_of() { rpc_call eth_getTransactionReceipt "[\"$1\"]" | jq -c .result; }

wait_height 2
# Four calls of the logger, one block apart.
hashes=()
for n in 0 1 2 3; do
  mapfile -t out < <("$txgen" tx 1559 01 "$n" $chain_id $logger 0 100000)
  res=$(rpc_get "/broadcast_tx_commit?tx=${out[0]}")
  [ "$(echo "$res" | jq -r .result.tx_result.code)" = 0 ] || fail "call $n: $res"
  hashes+=("${out[1]}")
done
heights=()
for h in "${hashes[@]}"; do
  r=$(receipt_of "$h")
  [ "$(echo "$r" | jq -r '.logs | length')" = 1 ] || fail "receipt of $h before the crash: $r"
  heights+=("$(echo "$r" | jq -r .blockNumber | xargs printf '%d')")
done
first=${heights[0]} last=${heights[3]}
# The second call's block is invalidated; the others close their windows.
r=$(rpc_call orvex_setDisputeResult "[\"$(printf '0x%x' "${heights[1]}")\",false,\"tok-index\"]")
[ "$(echo "$r" | jq -r .error)" = null ] || fail "verdict: $r"
for _ in $(seq 1 50); do
  [ "$(block_flags "$last")" = "[true,false]" ] && break
  sleep 0.2
done
flags_before=()
for h in "${heights[@]}"; do flags_before+=("$(block_flags "$h")"); done
[ "$(echo "${flags_before[1]}" | jq ".[1]")" = true ] || fail "invalidated block: ${flags_before[1]}"
[ "${flags_before[3]}" = "[true,false]" ] || fail "final block: ${flags_before[3]}"
logs_query="[{\"fromBlock\":\"$(printf '0x%x' "$first")\",\"toBlock\":\"$(printf '0x%x' "$last")\",\"address\":\"$logger\"}]"
logs_before=$(rpc_call eth_getLogs "$logs_query" | jq -c .result)
[ "$(echo "$logs_before" | jq length)" = 4 ] || fail "eth_getLogs before the crash: $logs_before"

# --- SIGKILL, then the index as loaded from disk ------------------------------------------------
sleep 0.5  # the persistence task writes each block a moment after it is finalized
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
stop_comet
pids=()
start_app "$dir/app2.log"
grep -q "\[rpc\] key-value index enabled at $dir/rpc-index.rocksdb" "$dir/app2.log" ||
  fail "store not reopened: $(grep '\[rpc\]' "$dir/app2.log")"
check_index() {  # when
  local i h r
  for i in 0 1 2 3; do
    h=${hashes[$i]}
    r=$(receipt_of "$h")
    [ "$(echo "$r" | jq -r .blockNumber | xargs printf '%d')" = "${heights[$i]}" ] &&
      [ "$(echo "$r" | jq -r .status)" = 0x1 ] || fail "$1: receipt of $h: $r"
    [ "$(echo "$r" | jq -c '[.logs[] | .topics[0], .data, (.address | ascii_downcase)]')" = \
      "[\"0x$(printf '%064x' 7)\",\"0x$(printf '%064x' 42)\",\"$logger\"]" ] ||
      fail "$1: logs of $h: $r"
    [ "$(block_flags "${heights[$i]}")" = "${flags_before[$i]}" ] ||
      fail "$1: block ${heights[$i]} flags $(block_flags "${heights[$i]}"), were ${flags_before[$i]}"
  done
  r=$(rpc_call eth_getLogs "$logs_query" | jq -c .result)
  [ "$r" = "$logs_before" ] || fail "$1: eth_getLogs $r, was $logs_before"
}
check_index "loaded from the store"

# --- CometBFT replays its blocks into the new process ------------------------------------------
start_comet "$dir/cometbft2.log"
wait_height $((last + 3))
check_index "after the replay"
grep -q "persist queue full\|index store update failed" "$dir"/app*.log && fail "persistence dropped or failed"

stop_comet
kill -TERM "$app_pid"
wait "$app_pid" || fail "orvex-abci exited with $?"
echo "[index] ok: receipts, logs and finality flags of blocks $first..$last across SIGKILL and replay"
