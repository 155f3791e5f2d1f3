#!/usr/bin/env bash
# Runs orvex-abci under the real CometBFT and drives its JSON-RPC gateway with a test of real
# Ethereum client libraries (ethers and viem, contracts compiled by solc-js) from client/.
# NAME=VALUE settings go to orvex-abci and, as the same variables, to the client test.
#   client_test.sh <cometbft> <orvex-abci> <txgen> <test file in client/> <chain id> [NAME=VALUE ...]
#     client/gateway.test.mjs: the ordinary client flows (with a small body limit)
#     client/truthful.test.mjs: the answers Ethereum tools take on trust (with a short index
#       window, so that a block whose state is gone can be asked for)
#     client/developer.test.mjs: tracing, access lists and state overrides (debug methods on)
#     client/live.test.mjs: subscriptions over /ws and polling filters (ethers, viem, web3.py)
set -euo pipefail

cometbft=$1
app=$2
txgen=$3
test_file=$4
chain_id=$5
shift 5
settings=("$@")
client=$(cd "$(dirname "$0")/client" && pwd)

if [ ! -x "$cometbft" ]; then
  echo "cometbft not found at $cometbft (run scripts/setup); skipping"
  exit 77
fi
for pkg in ethers viem solc; do
  if ! command -v node >/dev/null || [ ! -d "$client/node_modules/$pkg" ]; then
    echo "node or the client package $pkg is missing (run scripts/setup); skipping"
    exit 77
  fi
done
command -v curl >/dev/null && command -v jq >/dev/null || { echo "curl and jq are needed"; exit 1; }

keys=(0x0000000000000000000000000000000000000000000000000000000000000a11
      0x0000000000000000000000000000000000000000000000000000000000000b0b
      0x0000000000000000000000000000000000000000000000000000000000000ca7)
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-client-e2e.XXXXXX")
pids=()
transport=socket
dir="$work/chain"
# shellcheck source=chain.sh
source "$(dirname "$0")/chain.sh"

init_chain
for s in "${settings[@]}"; do export "${s?}"; done
start_app "$dir/app.log"
start_comet "$dir/cometbft.log"
wait_height 2

rc=0
ORVEX_RPC_URL="http://127.0.0.1:$http/rpc" ORVEX_CHAIN_ID=$chain_id ORVEX_APP_PID=$app_pid \
  ORVEX_KEYS="$(IFS=,; echo "${keys[*]}")" \
  timeout -k 5 600 node --test --test-reporter=spec "$client/$test_file" || rc=$?
if [ "$rc" != 0 ]; then
  fail "the client test failed (exit $rc)"
fi
stop_comet
kill -TERM "$app_pid"
wait "$app_pid" || fail "orvex-abci exited with $?"
pids=()
