#!/usr/bin/env bash
# Runs orvex-abci under the real CometBFT and checks, with viem and ethers, the answers Ethereum
# tools take on trust: client/truthful.test.mjs. The index keeps a short window of blocks so
# that a block whose state is gone can be asked for.
#   truthful_answers.sh <cometbft> <orvex-abci> <txgen>
set -euo pipefail

cometbft=$1
app=$2
txgen=$3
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

chain_id=7002
keys=(0x0000000000000000000000000000000000000000000000000000000000000a11
      0x0000000000000000000000000000000000000000000000000000000000000b0b)
retention=12
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-truthful-e2e.XXXXXX")
pids=()
transport=socket
dir="$work/chain"
# shellcheck source=chain.sh
source "$(dirname "$0")/chain.sh"

init_chain
ORVEX_RPC_RETENTION=$retention start_app "$dir/app.log"
start_comet "$dir/cometbft.log"
wait_height 2

rc=0
ORVEX_RPC_URL="http://127.0.0.1:$http/rpc" ORVEX_CHAIN_ID=$chain_id ORVEX_RPC_RETENTION=$retention \
  ORVEX_KEYS="$(IFS=,; echo "${keys[*]}")" \
  timeout -k 5 600 node --test --test-reporter=spec "$client/truthful.test.mjs" || rc=$?
if [ "$rc" != 0 ]; then
  fail "the client test failed (exit $rc)"
fi
stop_comet
kill -TERM "$app_pid"
wait "$app_pid" || fail "orvex-abci exited with $?"
pids=()
