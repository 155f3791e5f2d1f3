#!/usr/bin/env bash
# Demand above the block gas limit under the real CometBFT: 300 calls that burn about one
# million gas each, from three senders, and transfers from three others, all broadcast at once.
# Proposals stop at the block's 30 M gas, so nothing is executed past it and dropped: every
# transaction is mined with a successful receipt.
#   full_blocks.sh <cometbft> <orvex-abci> <txgen>
set -euo pipefail

cometbft=$1
app=$2
txgen=$3

if [ ! -x "$cometbft" ]; then
  echo "cometbft not found at $cometbft (run scripts/setup); skipping"
  exit 77
fi
command -v curl >/dev/null && command -v jq >/dev/null || { echo "curl and jq are needed"; exit 1; }

chain_id=7002
heavy=(01 02 03)
light=(04 05 06)
keys=("${heavy[@]}" "${light[@]}")
calls_each=100
transfers_each=20
call_gas=1000000
# Full blocks raise the base fee by an eighth each: a fee cap far above it keeps every
# transaction executable until the last block.
fee_cap_gwei=100
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-full-blocks-e2e.XXXXXX")
pids=()
transport=socket
dir="$work/chain"
# shellcheck source=chain.sh
source "$(dirname "$0")/chain.sh"

# Loops while more than 10 000 gas is left: JUMPDEST PUSH2 0x2710 GAS GT PUSH1 0 JUMPI STOP.
burner=0x00000000000000000000000000000000000b0b0b
payee=0x0000000000000000000000000000000000000042
genesis_alloc_extra=", \"$burner\": {\"balance\": \"0\", \"code\": \"0x5b6127105a1160005700\"}"

init_chain
start_app "$dir/app.log"
start_comet "$dir/cometbft.log"
wait_height 2

# Signed up front, so that the broadcast is quick: senders interleaved, as a busy mempool has them.
raw=()
hashes=()
kinds=()
sign() {  # kind, txgen arguments...
  local out
  out=$("$txgen" tx "${@:2}")
  # No `| head` here: under pipefail a writer cut short by SIGPIPE fails the script.
  raw+=("${out%%$'\n'*}")
  hashes+=("${out#*$'\n'}")
  kinds+=("$1")
}
for n in $(seq 0 $((calls_each - 1))); do
  for k in "${heavy[@]}"; do sign call 1559 "$k" "$n" $chain_id $burner 0 $call_gas $fee_cap_gwei; done
  if [ "$n" -lt $transfers_each ]; then
    for k in "${light[@]}"; do
      sign transfer 1559 "$k" "$n" $chain_id "$payee" 1 21000 $fee_cap_gwei
    done
  fi
done

# One curl for all, over one kept-alive connection: the mempool fills much faster than blocks
# of 30 M gas drain it.
for r in "${raw[@]}"; do echo "url = \"http://127.0.0.1:$rpc/broadcast_tx_sync?tx=$r\""; done \
  >"$work/broadcast.curl"
start=$(height_now)
answers=$(curl -s --max-time 60 -K "$work/broadcast.curl" | jq -s -c '[.[] | .result.code]')
refused=$(echo "$answers" | jq '[.[] | select(. != 0)] | length')
[ "$(echo "$answers" | jq length)" = ${#raw[@]} ] && [ "$refused" = 0 ] ||
  fail "broadcast: $refused refused of $(echo "$answers" | jq length): $answers"
echo "broadcast ${#raw[@]} transactions from height $start to $(height_now)"

# Every transaction gets a receipt: asked for all at once, in one JSON-RPC batch.
batch=$(printf '%s\n' "${hashes[@]}" |
  jq -Rsc 'split("\n") | map(select(. != "")) | to_entries |
           map({jsonrpc: "2.0", id: .key, method: "eth_getTransactionReceipt", params: [.value]})')
deadline=$((SECONDS + 90))
while :; do
  receipts=$(curl -s --max-time 10 -X POST -H 'Content-Type: application/json' -d "$batch" \
    "http://127.0.0.1:$http/rpc" | jq -c 'sort_by(.id) | map(.result)' || echo '[]')
  mined=$(echo "$receipts" | jq '[.[] | select(. != null)] | length')
  [ "$mined" = ${#hashes[@]} ] && break
  [ $SECONDS -lt $deadline ] || fail "only $mined of ${#hashes[@]} transactions mined"
  sleep 0.5
done

# All succeeded, a call burned most of its gas, and the calls needed at least ten blocks of 30 M.
hex='def hex: ltrimstr("0x") | explode |
       reduce .[] as $c (0; . * 16 + if $c >= 97 then $c - 87 else $c - 48 end);'
printf '%s\n' "${kinds[@]}" | jq -Rsc 'split("\n") | map(select(. != ""))' >"$work/kinds.json"
bad=$(echo "$receipts" | jq -c --slurpfile k "$work/kinds.json" "$hex"'[to_entries[] |
  select(.value.status != "0x1" or ($k[0][.key] == "call" and (.value.gasUsed | hex) < 900000))
  | {i: .key, r: .value}] | .[:3]')
[ "$bad" = "[]" ] || fail "bad receipts: $bad"
heights=$(echo "$receipts" | jq -r "$hex"'[.[].blockNumber | hex] | unique | .[]')
count=$(echo "$heights" | wc -l)
[ "$count" -ge 10 ] || fail "mined in $count blocks: more gas than the blocks allow"

# No block was filled past its gas: CometBFT recorded no failed transaction in any of them.
for h in $heights; do
  br=$(rpc_get "/block_results?height=$h")
  failed=$(echo "$br" | jq '[.result.txs_results // [] | .[] | select(.code != 0)] | length')
  [ "$failed" = 0 ] || fail "height $h has failed transactions: $br"
done
echo "[$transport] ok: ${#hashes[@]} transactions mined in $count blocks from height $((start + 1))"
echo "1 passed, 0 failed"
