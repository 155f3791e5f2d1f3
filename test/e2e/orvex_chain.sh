#!/usr/bin/env bash
# Runs orvex-abci under the real CometBFT, one single-validator chain per ABCI transport:
# blocks are made and their application hash matches CometBFT's; signed legacy, EIP-1559 and
# stable-gas transactions are admitted, proposed in nonce order and executed; a stale nonce and
# garbage are refused by CheckTx; after orvex-abci is killed, CometBFT replays the chain into a
# fresh process to the same application hash and the chain goes on.
#   orvex_chain.sh <cometbft> <orvex-abci> <txgen> [socket|grpc ...]
set -euo pipefail

cometbft=$1
app=$2
txgen=$3
shift 3
transports=("$@")
[ ${#transports[@]} -gt 0 ] || transports=(socket grpc)

if [ ! -x "$cometbft" ]; then
  echo "cometbft not found at $cometbft (run scripts/setup); skipping"
  exit 77
fi
command -v curl >/dev/null && command -v jq >/dev/null || { echo "curl and jq are needed"; exit 1; }

chain_id=7000
keys=(01 02 03)
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-chain-e2e.XXXXXX")
pids=()
# shellcheck source=chain.sh
source "$(dirname "$0")/chain.sh"
# shellcheck source=app_hash.sh
source "$(dirname "$0")/app_hash.sh"

b64_to_hex() { base64 -d 2>/dev/null | od -An -tx1 | tr -d ' \n'; }

# Stable-gas (type 74) transactions are part of what this test sends.
genesis_extra=', "orvexTxTypeStableGasBlock": 0'

app_rpc() {  # method, JSON params -> JSON-RPC answer from the gateway's /rpc
  curl -s --max-time 5 -X POST -H 'Content-Type: application/json' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$1\",\"params\":$2}" \
    "http://127.0.0.1:$http/rpc" || true
}

# /rpc answers the head and the block, transaction and receipt of an included transaction.
check_gateway() {  # height, Ethereum transaction hash
  local hq bn blk rcpt
  hq=$(printf '0x%x' "$1")
  bn=$(app_rpc eth_blockNumber '[]' | jq -r .result)
  [ $((bn)) -ge "$1" ] || fail "eth_blockNumber $bn below height $1"
  blk=$(app_rpc eth_getBlockByNumber "[\"$hq\",false]")
  [ "$(echo "$blk" | jq -r .result.number)" = "$hq" ] || fail "eth_getBlockByNumber $hq: $blk"
  echo "$blk" | jq -e --arg h "$2" '.result.transactions | index($h) != null' >/dev/null ||
    fail "block $hq lacks $2: $blk"
  [ "$(app_rpc eth_getTransactionByHash "[\"$2\"]" | jq -r .result.blockNumber)" = "$hq" ] ||
    fail "eth_getTransactionByHash $2"
  rcpt=$(app_rpc eth_getTransactionReceipt "[\"$2\"]")
  [ "$(echo "$rcpt" | jq -r .result.status)/$(echo "$rcpt" | jq -r .result.gasUsed)" = "0x1/0x5208" ] ||
    fail "receipt of $2: $rcpt"
}

broadcast() {  # raw hex -> JSON result
  rpc_get "/broadcast_tx_sync?tx=$1"
}

wait_tx() {  # CometBFT hash -> "height index"
  local r
  for _ in $(seq 1 150); do
    r=$(rpc_get "/tx?hash=0x$1")
    if [ "$(echo "$r" | jq -r '.result.height // empty')" != "" ]; then
      echo "$(echo "$r" | jq -r .result.height) $(echo "$r" | jq -r .result.index) $(echo "$r" | jq -r .result.tx_result.code) $(echo "$r" | jq -r .result.tx_result.gas_used)"
      return 0
    fi
    sleep 0.2
  done
  echo ""
}

run_chain() {
  transport=$1
  dir="$work/$transport"
  init_chain

  start_app "$dir/app.log"
  # Before CometBFT has answered, the application cannot know it is at the chain's head.
  [ "$(app_get /healthz)" = '{"status":"syncing","height":0,"appHash":"","highestBlock":0}' ] || fail "fresh healthz: $(app_get /healthz)"
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$http/nope")" = 404 ] || fail "unknown path is not 404"
  start_comet "$dir/cometbft.log"
  wait_height 3
  check_app_hash

  # Nonce 1 before nonce 0: both are admitted and executed in nonce order.
  local t1 t0 t2 s0 s1 s2
  local t1out e1
  t1out=$("$txgen" tx 1559 01 1 $chain_id)
  t1=$(echo "$t1out" | head -1)
  e1=$(echo "$t1out" | sed -n 2p)
  t0=$("$txgen" tx legacy 01 0 $chain_id | head -1)
  t2=$("$txgen" tx 74 02 0 $chain_id | head -1)
  s1=$(broadcast "$t1"); s0=$(broadcast "$t0"); s2=$(broadcast "$t2")
  local r
  for r in "$s1" "$s0" "$s2"; do
    [ "$(echo "$r" | jq -r .result.code)" = 0 ] || fail "broadcast refused: $r"
  done
  local i1 i0 i2
  i1=$(wait_tx "$(echo "$s1" | jq -r .result.hash)")
  i0=$(wait_tx "$(echo "$s0" | jq -r .result.hash)")
  i2=$(wait_tx "$(echo "$s2" | jq -r .result.hash)")
  [ -n "$i0" ] && [ -n "$i1" ] && [ -n "$i2" ] || fail "transactions not included: '$i0' '$i1' '$i2'"
  local h0 x0 c0 g0 h1 x1 c1 g1 h2 x2 c2 g2
  read -r h0 x0 c0 g0 <<<"$i0"; read -r h1 x1 c1 g1 <<<"$i1"; read -r h2 x2 c2 g2 <<<"$i2"
  for v in "$c0:$g0" "$c1:$g1" "$c2:$g2"; do
    [ "$v" = "0:21000" ] || fail "result code:gas $v, want 0:21000"
  done
  if [ "$h0" -gt "$h1" ] || { [ "$h0" = "$h1" ] && [ "$x0" -gt "$x1" ]; }; then
    fail "nonce 1 ($h1/$x1) executed before nonce 0 ($h0/$x0)"
  fi
  local br
  br=$(rpc_get "/block_results?height=$h1")
  [ "$(echo "$br" | jq -r ".result.txs_results[$x1].code")" = 0 ] || fail "block_results: $br"
  check_gateway "$h1" "$e1"

  # A stale nonce and garbage are refused with their texts.
  local stale garbage
  stale=$(broadcast "$("$txgen" tx 1559 01 0 $chain_id 0x0000000000000000000000000000000000000042 5 | head -1)")
  [ "$(echo "$stale" | jq -r .result.code)" = 1 ] || fail "stale nonce admitted: $stale"
  [ "$(echo "$stale" | jq -r .result.log)" = "nonce too low: tx:0 state:2" ] || fail "stale nonce log: $stale"
  garbage=$(broadcast 0x05)
  [ "$(echo "$garbage" | jq -r .result.code)" = 1 ] || fail "garbage admitted: $garbage"
  case "$(echo "$garbage" | jq -r .result.log)" in
    "bad tx encoding: "*) ;;
    *) fail "garbage log: $garbage" ;;
  esac

  app_get /metrics | grep -q '^orvex_abci_tx_executed_total 3' || fail "metrics: $(app_get /metrics | grep orvex_abci_tx)"
  check_app_hash

  # Kill the application hard; CometBFT replays the chain into a fresh one.
  local before
  before=$(height_now)
  kill -KILL "$app_pid"
  wait "$app_pid" 2>/dev/null || true
  for _ in $(seq 1 50); do kill -0 "$comet_pid" 2>/dev/null || break; sleep 0.1; done
  stop_comet
  pids=()
  start_app "$dir/app2.log"
  start_comet "$dir/cometbft2.log"
  wait_height $((before + 3))
  check_app_hash
  check_gateway "$h1" "$e1"  # the replay refilled the index of the fresh process
  grep -q "Replay" "$dir/cometbft2.log" || grep -qi "replay" "$dir/cometbft2.log" || fail "no replay in the CometBFT log"

  stop_comet
  kill -TERM "$app_pid"
  local rc=0
  wait "$app_pid" || rc=$?
  pids=()
  [ "$rc" = 0 ] || fail "orvex-abci exited with $rc"
  echo "[$transport] ok: txs at $h0/$x0 $h1/$x1 $h2/$x2, replayed past height $before"
}

for t in "${transports[@]}"; do
  run_chain "$t"
done
echo "${#transports[@]} passed, 0 failed"
