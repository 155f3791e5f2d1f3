#!/usr/bin/env bash
# Runs scripts/devnet as a developer would (real orvex-node, orvex-abci and CometBFT) in a
# temporary data directory: blocks come, /healthz agrees with CometBFT's application hash, every
# dev account can pay for a transfer, Ctrl-C (SIGINT) stops all three processes with status 0,
# a second run continues the same chain, --fresh starts a new one and never deletes a directory
# the script did not make.
#   devnet.sh <checkout> <build dir> <cometbft> <txgen>
set -euo pipefail

work_name=orvex-devnet-e2e
# shellcheck source=devnet_harness.sh
source "$(dirname "$0")/devnet_harness.sh"

# The published keys really belong to the published addresses.
accounts=()
while read -r _ addr key; do
  got=$("$txgen" addr "${key#0x}")
  [ "$got" = "${addr,,}" ] || fail "key of $addr gives $got"
  accounts+=("$addr ${key#0x}")
done < <(grep -v '^#' "$root/scripts/devnet-accounts.txt")
[ ${#accounts[@]} -ge 5 ] || fail "only ${#accounts[@]} dev accounts"

start_devnet_checked() {  # extra flags...: start_devnet, and what it prints
  start_devnet "$@"
  grep -q "http://127.0.0.1:$rpc/rpc" "$log" || fail "JSON-RPC URL not printed"
  grep -q "chain id      $chain_id" "$log" || fail "chain id not printed"
  grep -q "DEV ONLY" "$log" || fail "dev accounts not marked"
}

# Ctrl-C: the script, orvex-abci and CometBFT all end, the script with status 0.
stop_devnet() {
  kill -INT "$devnet_pid"
  local rc=0
  wait "$devnet_pid" || rc=$?
  devnet_pid=""
  [ "$rc" = 0 ] || fail "devnet exited with $rc after SIGINT"
  grep -q "signal interrupt received, shutting down" "$log" || fail "node did not see the interrupt"
  local p
  for p in "$abci_pid" "$comet_pid"; do
    ! kill -0 "$p" 2>/dev/null || fail "process $p still runs after the shut-down"
  done
  ! (exec 3<>"/dev/tcp/127.0.0.1/$rpc") 2>/dev/null || fail "port $rpc still open"
}

app_rpc() {  # method, JSON params -> the result
  curl -s --max-time 5 -H 'Content-Type: application/json' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$1\",\"params\":$2}" \
    "http://127.0.0.1:$rpc/rpc" | jq -r '.result // empty' 2>/dev/null || true
}

# Signs a transfer (EIP-1559 unless TYPE says otherwise) from dev account INDEX with NONCE,
# broadcasts it and waits for its block; prints "height hash".
send_and_wait() {  # index nonce [type]
  local acct=${accounts[$1]} raw res hash r
  raw=$("$txgen" tx "${3:-1559}" "${acct#* }" "$2" $chain_id | head -1)
  res=$(rpc_get "/broadcast_tx_sync?tx=$raw")
  [ "$(echo "$res" | jq -r .result.code)" = 0 ] || fail "account $1 nonce $2 refused: $res"
  hash=$(echo "$res" | jq -r .result.hash)
  for _ in $(seq 1 100); do
    r=$(rpc_get "/tx?hash=0x$hash")
    if [ -n "$(echo "$r" | jq -r '.result.height // empty')" ]; then
      [ "$(echo "$r" | jq -r .result.tx_result.code)" = 0 ] || fail "tx failed: $r"
      echo "$(echo "$r" | jq -r .result.height) $hash"
      return 0
    fi
    sleep 0.2
  done
  fail "account $1 nonce $2 not included"
}

# --- first run: a new chain -----------------------------------------------------------------
start_devnet_checked
[ -f "$dir/genesis.json" ] && [ -f "$dir/cometbft/config/genesis.json" ] || fail "data not under --data"
check_app_hash
for i in "${!accounts[@]}"; do
  read -r h0 hash0 <<<"$(send_and_wait "$i" 0)"
done
app_get /metrics | grep -q "^orvex_abci_tx_executed_total ${#accounts[@]}" ||
  fail "metrics: $(app_get /metrics | grep orvex_abci_tx_executed)"
check_app_hash
# The Ethereum endpoint, once it answers eth_chainId, must give the devnet's id.
cid=$(curl -s --max-time 5 -H 'Content-Type: application/json' \
  -d '{"jsonrpc":"2.0","id":1,"method":"eth_chainId","params":[]}' "http://127.0.0.1:$rpc/rpc" |
  jq -r '.result // empty' 2>/dev/null || true)
[ -z "$cid" ] || [ "$cid" = 0x2581 ] || fail "eth_chainId $cid"
# The dev genesis holds the reward contracts, a registry naming this node with the last dev
# account as operator (so it is the coinbase) and a stable-gas paymaster.
operator=${accounts[${#accounts[@]} - 1]%% *}
miner=$(app_rpc eth_getBlockByNumber "[\"$(printf '0x%x' "$h0")\",false]" | jq -r .miner)
[ "${miner,,}" = "${operator,,}" ] || fail "coinbase of block $h0 is $miner, want $operator"
[ "$(app_rpc eth_getBalance '["0x000000000000000000000000000000000000f001","latest"]')" != 0x0 ] ||
  fail "no tip share reached the sentinel reward contract"
send_and_wait 1 1 74 >/dev/null
[ "$(app_rpc eth_getStorageAt '["0x000000000000000000000000000000000000f004","0x0","latest"]')" = \
  0x0000000000000000000000000000000000000000000000000000000000000001 ] ||
  fail "the paymaster saw no prepay"
before=$(height_now)
stop_devnet

# --- second run: the same chain goes on -------------------------------------------------------
start_devnet_checked
# CometBFT may answer with the stored height before it makes the next block.
for _ in $(seq 1 100); do
  after=$(height_now)
  [ "$after" -gt "$before" ] && break
  sleep 0.1
done
[ "$after" -gt "$before" ] || fail "height $after after restart, was $before"
grep -q "wrote $dir/genesis.json" "$log" && fail "second run rewrote the genesis"
check_app_hash
[ -n "$(rpc_get "/tx?hash=0x$hash0" | jq -r '.result.height // empty')" ] || fail "old tx lost"
# Nonce 1 passes only if the replayed state has nonce 0 spent.
send_and_wait 0 1 >/dev/null
stale=$(rpc_get "/broadcast_tx_sync?tx=$("$txgen" tx 1559 "${accounts[0]#* }" 0 $chain_id | head -1)")
[ "$(echo "$stale" | jq -r .result.code)" != 0 ] || fail "spent nonce admitted after restart"
stop_devnet

# --- --fresh: a new chain, and only ever in a directory the script made --------------------
start_devnet_checked --fresh
[ "$(rpc_get "/tx?hash=0x$hash0" | jq -r '.result.height // empty')" = "" ] || fail "--fresh kept old txs"
send_and_wait 0 0 >/dev/null
stop_devnet

mkdir -p "$work/other" && echo keep >"$work/other/file"
rc=0
"$root/scripts/devnet" --no-setup --no-build --data "$work/other" --fresh >"$work/other.log" 2>&1 || rc=$?
[ "$rc" = 1 ] && [ -f "$work/other/file" ] || fail "--fresh on a foreign directory: rc $rc, $(cat "$work/other.log")"

echo "ok: ${#accounts[@]} dev accounts paid, restart $before -> $after, Ctrl-C clean, --fresh safe"
