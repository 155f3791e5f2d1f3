#!/usr/bin/env bash
# Runs orvex-abci under the real CometBFT with the test reward contracts and a validator registry
# naming this node in the genesis. Fee-paying legacy, EIP-1559 and stable-gas transactions are
# included; orvex-abci is killed hard while their base-fee shares are still held back, and
# CometBFT's replay must rebuild them (and the application hash) in a fresh process. Then
# client/rewards.test.mjs checks the coinbase, the deposits and CometBFT's validator set through
# registry changes.
#   rewards_validators.sh <cometbft> <orvex-abci> <txgen>
set -euo pipefail

cometbft=$1
app=$2
txgen=$3
here=$(cd "$(dirname "$0")" && pwd)
client="$here/client"
contracts="$here/../contracts"

if [ ! -x "$cometbft" ]; then
  echo "cometbft not found at $cometbft (run scripts/setup); skipping"
  exit 77
fi
if ! command -v node >/dev/null || [ ! -d "$client/node_modules/ethers" ]; then
  echo "node or the client packages are missing (run scripts/setup); skipping"
  exit 77
fi
command -v curl >/dev/null && command -v jq >/dev/null || { echo "curl and jq are needed"; exit 1; }

chain_id=7002
keys=(01 02 03)
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-rewards-e2e.XXXXXX")
pids=()
transport=socket
dir="$work/chain"
# shellcheck source=chain.sh
source "$here/chain.sh"
# shellcheck source=app_hash.sh
source "$here/app_hash.sh"
genesis_extra=', "orvexTxTypeStableGasBlock": 0'

sentinel=0x00000000000000000000000000000000005e0001
vrewards=0x00000000000000000000000000000000005e0002
registry=0x00000000000000000000000000000000005e0003
owner=$("$txgen" addr 01)
operator=$("$txgen" addr 0c)  # sends nothing: its balance is what it collects
delay=4

init_chain
node_key=$(jq -r .pub_key.value "$dir/node/config/priv_validator_key.json")
node "$contracts/genesis.mjs" --sentinel $sentinel --validator-rewards $vrewards \
  --registry $registry --owner "$owner" --validator "$operator:$node_key:10" >"$work/alloc.json"
jq --slurpfile a "$work/alloc.json" '.alloc += $a[0]' "$dir/genesis.json" >"$work/g.json"
mv "$work/g.json" "$dir/genesis.json"

export ORVEX_SENTINEL_REWARDS=$sentinel ORVEX_VALIDATOR_REWARDS=$vrewards
export ORVEX_VALIDATOR_REGISTRY=$registry ORVEX_BASEFEE_DELAY_SEC=$delay
start_app "$dir/app.log"
start_comet "$dir/cometbft.log"
wait_height 2
check_app_hash

fee_txs=() comet_hashes=()
for spec in "legacy 02 0" "1559 02 1" "74 03 0"; do
  # shellcheck disable=SC2086
  out=$("$txgen" tx $spec $chain_id)
  r=$(rpc_get "/broadcast_tx_sync?tx=$(echo "$out" | head -1)")
  [ "$(echo "$r" | jq -r .result.code)" = 0 ] || fail "broadcast refused: $r"
  fee_txs+=("$(echo "$out" | sed -n 2p)")
  comet_hashes+=("$(echo "$r" | jq -r .result.hash)")
done
last=0
for h in "${comet_hashes[@]}"; do
  for _ in $(seq 1 100); do
    at=$(rpc_get "/tx?hash=0x$h" | jq -r '.result.height // empty')
    [ -n "$at" ] && break
    sleep 0.1
  done
  [ -n "$at" ] || fail "transaction $h not included"
  [ "$at" -gt "$last" ] && last=$at
done

# Killed while the base-fee shares of block $last are still held back.
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
stop_comet
pids=()
grep -q "\[fees\]" "$dir/app.log" && fail "fee split errors before the restart"
start_app "$dir/app2.log"
start_comet "$dir/cometbft2.log"
wait_height $((last + 3))
check_app_hash

rc=0
ORVEX_RPC_URL="http://127.0.0.1:$http/rpc" COMET_RPC_URL="http://127.0.0.1:$rpc" \
  ORVEX_CHAIN_ID=$chain_id OWNER_KEY=0x0000000000000000000000000000000000000000000000000000000000000001 \
  OPERATOR="$operator" SENTINEL=$sentinel VALIDATOR_REWARDS=$vrewards REGISTRY=$registry \
  NODE_PUBKEY="$node_key" BASE_DELAY=$delay FEE_TXS="$(IFS=,; echo "${fee_txs[*]}")" \
  timeout -k 5 150 node --test --test-reporter=spec "$client/rewards.test.mjs" || rc=$?
[ "$rc" = 0 ] || fail "the rewards client test failed (exit $rc)"
grep -q "\[fees\]\|\[validators\]" "$dir/app2.log" && fail "fee split or validator errors: $(grep "\[fees\]\|\[validators\]" "$dir/app2.log" | head -3)"
check_app_hash

stop_comet
kill -TERM "$app_pid"
wait "$app_pid" || fail "orvex-abci exited with $?"
pids=()
echo "[rewards] ok: fees of block $last split across a restart, validator set followed the registry"
