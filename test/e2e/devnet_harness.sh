# Sourced by the end-to-end scripts that run scripts/devnet: their arguments, a temporary data
# directory, free ports for the devnet, and the helpers every such script uses. The caller sets
# $work_name first and may add to cleanup through $extra_cleanup (a command).
#   <script> <checkout> <build dir> <cometbft> <txgen>

root=$1
build=$2
cometbft=$3
txgen=$4

if [ ! -x "$cometbft" ]; then
  echo "cometbft not found at $cometbft (run scripts/setup); skipping"
  exit 77
fi
command -v curl >/dev/null && command -v jq >/dev/null || { echo "curl and jq are needed"; exit 1; }

chain_id=9601
work=$(mktemp -d "${TMPDIR:-/tmp}/$work_name.XXXXXX")
dir="$work/chain"
devnet_pid="" log="" run=0
extra_cleanup=${extra_cleanup:-true}
cleanup() {
  eval "$extra_cleanup" || true
  if [ -n "$devnet_pid" ]; then
    kill -TERM "$devnet_pid" 2>/dev/null || true
    wait "$devnet_pid" 2>/dev/null || true
  fi
  [ -n "${KEEP_E2E:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# shellcheck source=ports.sh
source "$(dirname "${BASH_SOURCE[0]}")/ports.sh"
# shellcheck source=app_hash.sh
source "$(dirname "${BASH_SOURCE[0]}")/app_hash.sh"
pick_ports rpc comet p2p abci
export ORVEX_DEVNET_RPC_PORT=$rpc ORVEX_DEVNET_COMET_PORT=$comet ORVEX_DEVNET_P2P_PORT=$p2p
export ORVEX_DEVNET_ABCI_PORT=$abci ORVEX_DEVNET_BUILD_DIR=$build COMETBFT=$cometbft
export ORVEX_DEVNET_BLOCK_TIME=300ms

fail() {
  echo "FAIL: $*"
  [ -n "$log" ] && { echo "--- devnet log (run $run)"; tail -n 60 "$log"; }
  exit 1
}

rpc_get() { curl -s --max-time 5 "http://127.0.0.1:$comet$1" || true; }
app_get() { curl -s --max-time 5 "http://127.0.0.1:$rpc$1" || true; }
height_now() { rpc_get /status | jq -r '.result.sync_info.latest_block_height // 0' 2>/dev/null || echo 0; }

# Starts scripts/devnet on $dir with any extra flags, its log in $log, and waits for its first
# block; sets devnet_pid, abci_pid and comet_pid.
start_devnet() {  # extra flags...
  run=$((run + 1))
  log="$work/devnet$run.log"
  # Job control gives the run its own process group and leaves SIGINT deliverable to it (a
  # background job of a non-interactive shell ignores SIGINT otherwise).
  set -m
  "$root/scripts/devnet" --no-setup --no-build --data "$dir" "$@" >"$log" 2>&1 &
  devnet_pid=$!
  set +m
  for _ in $(seq 1 300); do
    grep -qs "ready: block" "$log" && break
    kill -0 "$devnet_pid" 2>/dev/null || fail "devnet exited before its first block"
    sleep 0.2
  done
  grep -q "ready: block" "$log" || fail "no block within 60 s"
  abci_pid=$(sed -n 's/.*started abci pid=\([0-9]*\).*/\1/p' "$log" | tail -1)
  comet_pid=$(sed -n 's/.*started cometbft pid=\([0-9]*\).*/\1/p' "$log" | tail -1)
  [ -n "$abci_pid" ] && [ -n "$comet_pid" ] || fail "child pids not logged"
}
