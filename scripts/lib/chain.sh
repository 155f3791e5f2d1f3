# Sourced by scripts/devnet and scripts/localnet: the pieces both chains set up the same way. The
# caller defines die (message → exit).

# Contracts of the dev genesis (test/contracts): the fee split's two reward contracts, the
# validator registry and the stable-gas paymaster.
sentinel_rewards=0x000000000000000000000000000000000000f001
validator_rewards=0x000000000000000000000000000000000000f002
validator_registry=0x000000000000000000000000000000000000f003
paymaster=0x000000000000000000000000000000000000f004
# 10 000 coins of 10^18 wei each (too large for shell arithmetic: kept as text).
coins=10000
balance=${coins}000000000000000000

# The dev accounts as "address key" lines.
read_dev_accounts() {  # accounts file → sets the array accounts
  mapfile -t accounts < <(awk '!/^#/ && NF == 3 {print $2 " " $3}' "$1")
  [ ${#accounts[@]} -gt 0 ] || die "no accounts in $1"
}

# Writes the EVM genesis: London and every chain extension from block 0, each dev account
# prefunded, and (when node and the client packages are there) the reward contracts, a
# validator registry owned by OWNER listing the given validators, and the paymaster. The settings
# that point orvex-abci at the contracts go to contracts.env beside it.
write_genesis() {  # root genesis chain-id owner validator(OPERATOR:KEY:POWER)...
  local root=$1 genesis=$2 chain_id=$3 owner=$4
  shift 4
  local dir alloc="" sep="" a addr v
  dir=$(dirname "$genesis")
  for a in "${accounts[@]}"; do
    addr=${a%% *}
    alloc+="$sep    \"${addr,,}\": {\"balance\": \"$balance\"}"
    sep=$',\n'
  done
  cat >"$genesis.tmp" <<JSON
{
  "config": {
    "chainId": $chain_id,
    "homesteadBlock": 0, "eip150Block": 0, "eip155Block": 0, "eip158Block": 0,
    "byzantiumBlock": 0, "constantinopleBlock": 0, "petersburgBlock": 0, "istanbulBlock": 0,
    "muirGlacierBlock": 0, "berlinBlock": 0, "londonBlock": 0,
    "orvexNativeMinterBlock": 0, "orvexTxTypeStableGasBlock": 0,
    "orvexPrecompileCodeSizeBlock": 0, "orvexStableGasV2Block": 0
  },
  "gasLimit": "0x1c9c380",
  "difficulty": "0x0",
  "baseFeePerGas": 1000000000,
  "alloc": {
$alloc
  }
}
JSON
  if command -v node >/dev/null && [ -d "$root/test/e2e/client/node_modules/ethers" ]; then
    local args=()
    for v in "$@"; do args+=(--validator "$v"); done
    node "$root/test/contracts/genesis.mjs" --sentinel "$sentinel_rewards" \
      --validator-rewards "$validator_rewards" --registry "$validator_registry" \
      --owner "$owner" "${args[@]}" \
      --contract "TestPaymaster:$paymaster" >"$dir/contracts-alloc.json" ||
      die "could not write the contracts' genesis accounts"
    jq --slurpfile c "$dir/contracts-alloc.json" '.alloc += $c[0]' "$genesis.tmp" >"$genesis.tmp2"
    mv "$genesis.tmp2" "$genesis.tmp"
    rm -f "$dir/contracts-alloc.json"
    printf '{"ProtocolPaymaster": "%s"}\n' "$paymaster" >"$dir/system-addresses.json"
    cat >"$dir/contracts.env" <<ENV
ORVEX_SENTINEL_REWARDS=$sentinel_rewards
ORVEX_VALIDATOR_REWARDS=$validator_rewards
ORVEX_VALIDATOR_REGISTRY=$validator_registry
ORVEX_BASEFEE_DELAY_SEC=10
ORVEX_SYSTEM_ADDRESSES=$dir/system-addresses.json
ENV
  else
    echo "warning: node or the client packages are missing (run scripts/setup): no reward contracts, registry or paymaster in this genesis" >&2
  fi
  mv "$genesis.tmp" "$genesis"
}

# Exports the settings of contracts.env in DIR, unless the environment sets them.
load_contract_settings() {  # dir
  [ -f "$1/contracts.env" ] || return 0
  local name value
  while IFS='=' read -r name value; do
    if [ -n "$name" ] && [ -z "${!name:-}" ]; then export "$name=$value"; fi
  done <"$1/contracts.env"
}

# Sets KEY in [SECTION] of a TOML file ("" = the top, before any section) to a raw TOML value.
toml_set() {  # file section key value
  awk -v sec="$2" -v key="$3" -v val="$4" '
    /^\[/ { cur = substr($0, 2, index($0, "]") - 2) }
    cur == sec && !done && $0 ~ ("^" key "[ \t]*=") { print key " = " val; done = 1; next }
    { print }
    END { if (!done) exit 3 }' "$1" >"$1.tmp" || { rm -f "$1.tmp"; die "$1: no $3 in [$2]"; }
  mv "$1.tmp" "$1"
}

# Builds orvex-node and orvex-abci in the same tree and compiler cache as scripts/test, so
# neither rebuilds what the other built.
build_node() {  # root build-dir
  export CCACHE_BASEDIR="$1"
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
  export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
  if [ ! -f "$2/build.ninja" ]; then
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release
  fi
  cmake --build "$2" -j "$(nproc)" --target orvex-node orvex-abci
}

# The CometBFT binary: $COMETBFT, else the one scripts/setup installs, else the search path.
find_cometbft() {  # root → prints the path
  local c=${COMETBFT:-}
  if [ -z "$c" ]; then
    if [ -x "$1/.tools/bin/cometbft" ]; then c="$1/.tools/bin/cometbft"
    else c=$(command -v cometbft || true)
    fi
  fi
  [ -n "$c" ] && [ -x "$c" ] || die "cometbft not found (run scripts/setup or set COMETBFT)"
  echo "$c"
}
