#!/usr/bin/env bash
# Drives the ABCI servers with the real CometBFT: for each transport, a single-validator chain
# runs against the counter test application until it has made blocks and included a broadcast
# transaction.
#   abci_cometbft.sh <cometbft binary> <abci_echo_app binary> [socket|grpc ...]
set -euo pipefail

cometbft=$1
app=$2
shift 2
transports=("$@")
[ ${#transports[@]} -gt 0 ] || transports=(socket grpc)

if [ ! -x "$cometbft" ]; then
  echo "cometbft not found at $cometbft (run scripts/setup); skipping"
  exit 77
fi
command -v curl >/dev/null && command -v jq >/dev/null || { echo "curl and jq are needed"; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-abci-e2e.XXXXXX")
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    wait "$p" 2>/dev/null || true
  done
  pids=()
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=ports.sh
source "$(dirname "$0")/ports.sh"

rpc_get() {  # path -> JSON body (empty on failure)
  curl -s --max-time 5 "http://127.0.0.1:$rpc$1" || true
}

show_logs() {
  echo "--- application log"; tail -n 30 "$dir/app.log" || true
  echo "--- cometbft log"; tail -n 40 "$dir/cometbft.log" || true
}

run_chain() {
  local transport=$1
  dir="$work/$transport"
  mkdir -p "$dir"
  "$cometbft" init --home "$dir/node" >/dev/null 2>&1

  local p2p
  pick_ports rpc p2p
  local cfg="$dir/node/config/config.toml"
  sed -i \
    -e "s|^laddr = \"tcp://127.0.0.1:26657\"|laddr = \"tcp://127.0.0.1:$rpc\"|" \
    -e "s|^laddr = \"tcp://0.0.0.0:26656\"|laddr = \"tcp://127.0.0.1:$p2p\"|" \
    -e 's|^timeout_propose = .*|timeout_propose = "1s"|' \
    -e 's|^timeout_commit = .*|timeout_commit = "200ms"|' \
    -e 's|^addr_book_strict = .*|addr_book_strict = false|' \
    "$cfg"
  grep -q "127.0.0.1:$rpc" "$cfg" || { echo "could not set the RPC port in $cfg"; return 1; }

  # The application picks its own port and reports it.
  # Made here: the background job opens it only once it runs, which may be after the first read.
  : >"$dir/app.log"
  "$app" tcp://127.0.0.1:0 "$transport" 2>"$dir/app.log" &
  local app_pid=$!
  pids+=("$app_pid")
  local addr=""
  for _ in $(seq 1 100); do
    addr=$(sed -n 's/^serving on \([^ ]*\) .*/\1/p' "$dir/app.log")
    [ -n "$addr" ] && break
    sleep 0.1
  done
  [ -n "$addr" ] || { echo "[$transport] application did not start"; show_logs; return 1; }

  local flags=(--home "$dir/node" --proxy_app "$addr")
  # CometBFT's gRPC client takes a bare host:port, not a tcp:// address.
  [ "$transport" = grpc ] && flags=(--home "$dir/node" --proxy_app "${addr#tcp://}" --abci grpc)
  "$cometbft" start "${flags[@]}" >"$dir/cometbft.log" 2>&1 &
  local comet_pid=$!
  pids+=("$comet_pid")

  local height=0
  for _ in $(seq 1 300); do
    height=$(rpc_get /status | jq -r '.result.sync_info.latest_block_height // 0' 2>/dev/null || echo 0)
    [ "${height:-0}" -ge 3 ] && break
    kill -0 "$comet_pid" 2>/dev/null || break
    sleep 0.2
  done
  if [ "${height:-0}" -lt 3 ]; then
    echo "[$transport] chain did not reach height 3 (at ${height:-0})"; show_logs; return 1
  fi

  local tx="orvex-e2e-$transport-$$"
  local hex
  hex=$(printf '%s' "$tx" | od -An -tx1 | tr -d ' \n')
  local res
  res=$(rpc_get "/broadcast_tx_sync?tx=0x$hex")
  if [ "$(echo "$res" | jq -r '.result.code')" != 0 ]; then
    echo "[$transport] broadcast_tx_sync failed: $res"; show_logs; return 1
  fi
  local hash
  hash=$(echo "$res" | jq -r '.result.hash')

  local txh=""
  for _ in $(seq 1 150); do
    txh=$(rpc_get "/tx?hash=0x$hash" | jq -r '.result.height // empty' 2>/dev/null || true)
    [ -n "$txh" ] && break
    sleep 0.2
  done
  [ -n "$txh" ] || { echo "[$transport] transaction $hash never made it into a block"; show_logs; return 1; }

  local results code
  results=$(rpc_get "/block_results?height=$txh")
  code=$(echo "$results" | jq -r '.result.txs_results[0].code // 0')
  [ "$code" = 0 ] || { echo "[$transport] transaction result code $code"; return 1; }

  # The counter's application hash is the transaction count, 8 bytes big-endian.
  local apphash=""
  for _ in $(seq 1 50); do
    apphash=$(rpc_get /abci_info | jq -r '.result.response.last_block_app_hash // empty' 2>/dev/null || true)
    [ "$apphash" = "AAAAAAAAAAE=" ] && break
    sleep 0.2
  done
  [ "$apphash" = "AAAAAAAAAAE=" ] || { echo "[$transport] application hash $apphash, want count 1"; show_logs; return 1; }

  kill "$comet_pid"
  wait "$comet_pid" 2>/dev/null || true
  # The application stops gracefully once CometBFT has gone.
  kill -TERM "$app_pid"
  local rc=0
  wait "$app_pid" || rc=$?
  pids=()
  [ "$rc" = 0 ] || { echo "[$transport] application exited with $rc"; show_logs; return 1; }
  echo "[$transport] ok: height >= 3, tx $hash in block $txh"
}

for t in "${transports[@]}"; do
  run_chain "$t"
done
echo "${#transports[@]} passed, 0 failed"
