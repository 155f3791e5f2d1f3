#!/usr/bin/env bash
# Runs orvex-abci under the real CometBFT and drives its JSON-RPC gateway with a real Ethereum
# client library (ethers, with contracts compiled by solc-js): client/gateway.test.mjs.
#   rpc_clients.sh <cometbft> <orvex-abci> <txgen>
set -euo pipefail

cometbft=$1
app=$2
txgen=$3
client=$(cd "$(dirname "$0")/client" && pwd)

if [ ! -x "$cometbft" ]; then
  echo "cometbft not found at $cometbft (run scripts/setup); skipping"
  exit 77
fi
if ! command -v node >/dev/null || [ ! -d "$client/node_modules/ethers" ] || [ ! -d "$client/node_modules/solc" ]; then
  echo "node or the client packages are missing (run scripts/setup); skipping"
  exit 77
fi
command -v curl >/dev/null && command -v jq >/dev/null || { echo "curl and jq are needed"; exit 1; }

chain_id=7001
keys=(0x0000000000000000000000000000000000000000000000000000000000000a11
      0x0000000000000000000000000000000000000000000000000000000000000b0b
      0x0000000000000000000000000000000000000000000000000000000000000ca7)
max_body=200000
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-rpc-clients-e2e.XXXXXX")
pids=()
transport=socket
dir="$work/chain"
# shellcheck source=chain.sh
source "$(dirname "$0")/chain.sh"

init_chain
ORVEX_RPC_MAX_BODY_BYTES=$max_body start_app "$dir/app.log"
start_comet "$dir/cometbft.log"
wait_height 2

rc=0
ORVEX_RPC_URL="http://127.0.0.1:$http/rpc" ORVEX_CHAIN_ID=$chain_id ORVEX_RPC_MAX_BODY_BYTES=$max_body \
  ORVEX_KEYS="$(IFS=,; echo "${keys[*]}")" \
  timeout -k 5 600 node --test --test-reporter=spec "$client/gateway.test.mjs" || rc=$?
if [ "$rc" != 0 ]; then
  fail "the client test failed (exit $rc)"
fi
stop_comet
kill -TERM "$app_pid"
wait "$app_pid" || fail "orvex-abci exited with $?"
pids=()
