# Sourced by the end-to-end scripts; needs their app_get (orvex-abci's HTTP), rpc_get
# (CometBFT's RPC) and fail.

# /healthz and CometBFT's /status agree on height and application hash.
check_app_hash() {
  local hz st hh sh ha sa
  for _ in $(seq 1 100); do
    hz=$(app_get /healthz)
    st=$(rpc_get /status)
    hh=$(echo "$hz" | jq -r .height)
    sh=$(echo "$st" | jq -r .result.sync_info.latest_block_height)
    ha=$(echo "$hz" | jq -r .appHash)
    sa=$(echo "$st" | jq -r .result.sync_info.latest_app_hash | tr 'A-F' 'a-f')
    # Between FinalizeBlock and Commit the application already holds the next block's hash at
    # the old height, so a mismatch is retried.
    if [ "$hh" = "$sh" ] && [ "$(echo "$hz" | jq -r .status)" = ok ]; then
      [ -n "$ha" ] && [ ${#ha} -eq 64 ] || fail "healthz app hash '$ha' ($hz)"
      [ "$ha" = "$sa" ] && return 0
    fi
    sleep 0.05
  done
  fail "healthz and /status never agreed ($hz / height $sh app hash $sa)"
}
