# Sourced by the end-to-end scripts that run orvex-abci under the real CometBFT: one
# single-validator chain in "$dir", with ports picked fresh.
#
# The caller sets: cometbft, app (orvex-abci), txgen, keys and chain_id (the funded accounts),
# work (scratch folder, removed on exit unless KEEP_E2E is set), pids=() (processes to stop on
# exit) and, per chain, transport (socket or grpc) and dir. init_chain picks the ports rpc p2p
# abci http, makes CometBFT's home and writes "$dir/genesis.json".

# shellcheck source=ports.sh
source "$(dirname "${BASH_SOURCE[0]}")/ports.sh"

cleanup() {
  local p i
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  # A process that does not stop on SIGTERM is reported with its threads' stacks, then killed,
  # so that a shutdown hang shows in the log instead of as a time-out of the whole test.
  for p in "${pids[@]}"; do
    for ((i = 0; i < 300; i++)); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$p" 2>/dev/null; then
      echo "[e2e] $(cat "/proc/$p/comm" 2>/dev/null) (pid $p) still runs 30 s after SIGTERM"
      command -v gdb >/dev/null && timeout 60 gdb -p "$p" -batch -ex 'thread apply all bt' \
        2>/dev/null | grep -E '^(Thread|#)' | head -n 200
      kill -9 "$p" 2>/dev/null || true
    fi
    wait "$p" 2>/dev/null || true
  done
  pids=()
  [ -n "${KEEP_E2E:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
  echo "[$transport] FAIL: $*"
  echo "--- application log"; tail -n 40 "$dir"/app*.log || true
  echo "--- cometbft log"; tail -n 40 "$dir"/cometbft*.log || true
  exit 1
}

rpc_get() { curl -s --max-time 5 "http://127.0.0.1:$rpc$1" || true; }
app_get() { curl -s --max-time 5 "http://127.0.0.1:$http$1" || true; }

# An EVM genesis funding every key in $keys on chain $chain_id, London from block 0;
# $genesis_extra adds members to "config", $genesis_alloc_extra accounts to "alloc".
write_genesis() {
  local alloc="" sep="" k
  for k in "${keys[@]}"; do
    alloc+="$sep\"$("$txgen" addr "$k")\": {\"balance\": \"1000000000000000000000000\"}"
    sep=", "
  done
  cat >"$1" <<JSON
{
  "config": {
    "chainId": $chain_id, "homesteadBlock": 0, "eip150Block": 0, "eip155Block": 0,
    "eip158Block": 0, "byzantiumBlock": 0, "constantinopleBlock": 0, "petersburgBlock": 0,
    "istanbulBlock": 0, "berlinBlock": 0, "londonBlock": 0${genesis_extra:-}
  },
  "gasLimit": "0x1c9c380",
  "difficulty": "0x0",
  "baseFeePerGas": 1000000000,
  "alloc": { $alloc${genesis_alloc_extra:-} }
}
JSON
}

init_chain() {
  mkdir -p "$dir"
  "$cometbft" init --home "$dir/node" >/dev/null 2>&1
  write_genesis "$dir/genesis.json"
  pick_ports rpc p2p abci http
  sed -i \
    -e "s|^laddr = \"tcp://127.0.0.1:26657\"|laddr = \"tcp://127.0.0.1:$rpc\"|" \
    -e "s|^laddr = \"tcp://0.0.0.0:26656\"|laddr = \"tcp://127.0.0.1:$p2p\"|" \
    -e 's|^timeout_propose = .*|timeout_propose = "1s"|' \
    -e 's|^timeout_commit = .*|timeout_commit = "300ms"|' \
    -e 's|^addr_book_strict = .*|addr_book_strict = false|' \
    "$dir/node/config/config.toml"
}

start_app() {  # log file; further ORVEX_ settings come from the caller's environment
  ORVEX_GENESIS="$dir/genesis.json" ORVEX_QC_ENFORCE=false \
    ORVEX_PBS_REQUIRED="${ORVEX_PBS_REQUIRED:-false}" \
    ORVEX_RPC_INDEX="$dir/rpc-index.json" ORVEX_DISPUTE_DEDUPE="$dir/dedupe.json" \
    ORVEX_DISPUTE_NONCES="$dir/nonces.json" COMETBFT_RPC="http://127.0.0.1:$rpc" \
    "$app" -abci.laddr "tcp://127.0.0.1:$abci" -abci.transport "$transport" \
    -http.addr "127.0.0.1:$http" 2>"$1" &
  app_pid=$!
  pids+=("$app_pid")
  for _ in $(seq 1 100); do
    grep -qs "orvex-abci serving on" "$1" && [ "$(app_get /health)" = ok ] && return 0
    sleep 0.1
  done
  fail "orvex-abci did not start"
}

start_comet() {  # log file
  local flags=(--home "$dir/node" --proxy_app "tcp://127.0.0.1:$abci")
  # CometBFT's gRPC client takes a bare host:port.
  [ "$transport" = grpc ] && flags=(--home "$dir/node" --proxy_app "127.0.0.1:$abci" --abci grpc)
  "$cometbft" start "${flags[@]}" >"$1" 2>&1 &
  comet_pid=$!
  pids+=("$comet_pid")
}

# CometBFT's gRPC client keeps redialling a vanished application and can hold up the shut-down.
stop_comet() {
  kill "$comet_pid" 2>/dev/null || true
  for _ in $(seq 1 100); do kill -0 "$comet_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$comet_pid" 2>/dev/null || true
  wait "$comet_pid" 2>/dev/null || true
}

height_now() { rpc_get /status | jq -r '.result.sync_info.latest_block_height // 0' 2>/dev/null || echo 0; }

wait_height() {  # minimum height
  local h=0
  for _ in $(seq 1 300); do
    h=$(height_now)
    [ "${h:-0}" -ge "$1" ] && return 0
    sleep 0.2
  done
  fail "chain did not reach height $1 (at ${h:-0})"
}
