#!/usr/bin/env bash
# Runs two validators, each orvex-abci under the real CometBFT, with vote extensions switched on
# from height 2 and quorum certificates not enforced: the chain keeps making blocks, CometBFT
# asks each orvex-abci to verify the (empty) extensions of the other's votes, and every one is
# accepted (orvex_abci_vote_extensions_verified_total on /metrics).
#   vote_extensions.sh <cometbft> <orvex-abci> <txgen>
set -euo pipefail

cometbft=$1
app=$2
txgen=$3
here=$(cd "$(dirname "$0")" && pwd)

if [ ! -x "$cometbft" ]; then
  echo "cometbft not found at $cometbft (run scripts/setup); skipping"
  exit 77
fi
command -v curl >/dev/null && command -v jq >/dev/null || { echo "curl and jq are needed"; exit 1; }

chain_id=7003
keys=(01)
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-voteext-e2e.XXXXXX")
pids=()
transport=socket
dir="$work/chain"
# shellcheck source=chain.sh
source "$here/chain.sh"
# shellcheck source=app_hash.sh
source "$here/app_hash.sh"

# Two validators of equal power: CometBFT verifies the extensions of the other's votes only,
# and neither can commit a block alone.
declare -A port_of
for n in a b; do
  dir="$work/$n"
  init_chain
  for p in rpc p2p abci http; do port_of[$n.$p]=${!p}; done
done
use() {  # node: points chain.sh's variables at it
  dir="$work/$1" rpc=${port_of[$1.rpc]} p2p=${port_of[$1.p2p]} abci=${port_of[$1.abci]}
  http=${port_of[$1.http]}
}
b_key=$(jq '{address, pub_key, power: "10", name: "b"}' \
  "$work/b/node/config/priv_validator_key.json")
jq --argjson v "$b_key" \
  '.validators += [$v] | .consensus_params.abci.vote_extensions_enable_height = "2"' \
  "$work/a/node/config/genesis.json" >"$work/g.json"
cp "$work/g.json" "$work/a/node/config/genesis.json"
cp "$work/g.json" "$work/b/node/config/genesis.json"
cp "$work/a/genesis.json" "$work/b/genesis.json"  # one EVM genesis for both
for n in a b; do
  other=b; [ $n = b ] && other=a
  peer="$("$cometbft" show-node-id --home "$work/$other/node")@127.0.0.1:${port_of[$other.p2p]}"
  sed -i -e "s|^persistent_peers = .*|persistent_peers = \"$peer\"|" \
    -e 's|^allow_duplicate_ip = .*|allow_duplicate_ip = true|' "$work/$n/node/config/config.toml"
done

declare -A app_of comet_of
for n in a b; do
  use $n
  start_app "$dir/app.log"  # ORVEX_QC_ENFORCE=false
  start_comet "$dir/cometbft.log"
  app_of[$n]=$app_pid comet_of[$n]=$comet_pid
done
use a
wait_height 6
check_app_hash

metric() {  # status
  app_get /metrics | sed -n "s/^orvex_abci_vote_extensions_verified_total{status=\"$1\"} //p"
}
counts=""
for n in a b; do
  use $n
  accepted=$(metric accept)
  counts+=" $n=$accepted"
  rejected=$(metric reject)
  [ "${accepted%.*}" -ge 1 ] 2>/dev/null ||
    fail "$n verified no vote extension (accepted='$accepted')"
  [ "${rejected%.*}" = 0 ] || fail "$n rejected vote extensions: $rejected"
  grep -q "\[qc\]" "$dir/app.log" && fail "$n logged: $(grep "\[qc\]" "$dir/app.log" | head -3)"
  check_app_hash
done
height=$(height_now)

for n in a b; do
  comet_pid=${comet_of[$n]}
  stop_comet
done
for n in a b; do
  kill -TERM "${app_of[$n]}"
  wait "${app_of[$n]}" || fail "orvex-abci of $n exited with $?"
done
pids=()
echo "[vote-extensions] ok: extensions verified and accepted ($counts ) up to height $height"
