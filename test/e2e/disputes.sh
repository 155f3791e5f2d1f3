#!/usr/bin/env bash
# The challenge window end to end: orvex-abci under the real CometBFT with a 3-second window and a
# slash webhook receiver of this test's own on loopback. Blocks are pending, then final; a signed
# /dispute/callback declaring a final block invalid marks it invalidated, moves the finalized head
# back and queues a slash that orvex_getSlashQueue returns and that the webhook receives with the
# right body; a receiver answering 500 gets the slash again later; a replayed nonce, a bad
# signature and a wrong token are refused and change nothing. After SIGKILL and a restart the
# dedupe and nonce files still hold what was accepted.
#   disputes.sh <cometbft> <orvex-abci> <txgen>
set -euo pipefail

cometbft=$1
app=$2
txgen=$3
here=$(cd "$(dirname "$0")" && pwd)
client="$here/client"

if [ ! -x "$cometbft" ]; then
  echo "cometbft not found at $cometbft (run scripts/setup); skipping"
  exit 77
fi
if ! command -v node >/dev/null || [ ! -d "$client/node_modules/ethers" ] ||
  ! command -v python3 >/dev/null; then
  echo "node, python3 or the client packages are missing (run scripts/setup); skipping"
  exit 77
fi
command -v curl >/dev/null && command -v jq >/dev/null || { echo "curl and jq are needed"; exit 1; }

chain_id=7003
keys=(01)
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-disputes-e2e.XXXXXX")
pids=()
transport=socket
dir="$work/chain"
# shellcheck source=chain.sh
source "$here/chain.sh"

# The genesis coinbase proposes every block: it holds 1 000 000 wei to slash.
genesis_alloc_extra=', "0x0000000000000000000000000000000000000000": {"balance": "1000000"}'
signer_key=0x000000000000000000000000000000000000000000000000000000000000000a
signer=$("$txgen" addr 0a)
challenger=0x52908400098527886e0f7030069857d2e4169ee7
challenger_cs=0x52908400098527886E0F7030069857D2E4169EE7

init_chain
# One block every two seconds: the finalized head then stays put long enough to be disputed
# before the next block's window closes.
sed -i 's|^timeout_commit = .*|timeout_commit = "2s"|' "$dir/node/config/config.toml"

# The webhook receiver: answers each post with the first status listed in $ctl (the last one
# listed stays) and appends {code, auth, body} to $hooks.
ctl="$work/hook.ctl" hooks="$work/hooks.jsonl"
echo 500 >"$ctl"
: >"$hooks"
python3 - "$work/hook.port" "$hooks" "$ctl" <<'PY' &
import http.server, json, sys
port_file, log_file, ctl_file = sys.argv[1:4]
class Hook(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        codes = open(ctl_file).read().split()
        if len(codes) > 1:
            open(ctl_file, "w").write(" ".join(codes[1:]))
        code = int(codes[0])
        with open(log_file, "a") as f:
            f.write(json.dumps({"code": code, "auth": self.headers.get("Authorization", ""),
                                "body": json.loads(body)}) + "\n")
        self.send_response(code)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Hook)
open(port_file, "w").write(str(server.server_address[1]))
server.serve_forever()
PY
pids+=($!)
for _ in $(seq 1 50); do [ -s "$work/hook.port" ] && break; sleep 0.1; done
[ -s "$work/hook.port" ] || fail "webhook receiver did not start"

# The window is three blocks long: a block is newest for one block interval plus the commit, and
# must still be pending when a loaded machine gets round to reading it.
export ORVEX_CHALLENGE_WINDOW_SEC=6 ORVEX_DISPUTE_TOKEN=tok-e2e ORVEX_DISPUTE_SIGNER=$signer
export ORVEX_SLASH_WEBHOOK="http://127.0.0.1:$(cat "$work/hook.port")/slash"
export ORVEX_SLASH_WEBHOOK_TOKEN=hook-e2e ORVEX_SLASH_WEBHOOK_INTERVAL_SEC=1 ORVEX_SLASH_BPS=2500
start_app "$dir/app.log"
start_comet "$dir/cometbft.log"

rpc_call() {  # method params-json
  curl -s --max-time 5 -H 'Content-Type: application/json' \
    -d "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"$1\",\"params\":$2}" "http://127.0.0.1:$http/rpc"
}
block() { rpc_call eth_getBlockByNumber "[\"$(printf '0x%x' "$1")\",false]" | jq -c .result; }
head_height() { rpc_call orvex_getFinalizedHead '[]' | jq -r '.result.blockNumber // "0x0"' | xargs printf '%d'; }
# The verifier's signature over "height|valid|checksummed challenger", r‖s‖v with v 0 or 1.
sign() {  # key height valid challenger
  NODE_PATH="$client/node_modules" node -e '
    const { ethers } = require("ethers");
    const [key, height, valid, who] = process.argv.slice(1);
    const msg = `${height}|${valid}|${ethers.getAddress(who)}`;
    const sig = new ethers.SigningKey(key).sign(ethers.keccak256(ethers.toUtf8Bytes(msg)));
    console.log(sig.r + sig.s.slice(2) + (sig.yParity ? "01" : "00"));' "$@"
}
callback() {  # body [extra curl args...] -> "status body"
  local body=$1
  shift
  curl -s --max-time 5 -o "$work/cb.out" -w '%{http_code}' -H 'Content-Type: application/json' \
    "$@" -d "$body" "http://127.0.0.1:$http/dispute/callback"
  printf ' %s' "$(cat "$work/cb.out")"
}
verdict() {  # height valid nonce signature -> JSON body
  printf '{"height":"0x%x","valid":%s,"challenger":"%s","nonce":"%s","signature":"%s"}' \
    "$1" "$2" "$challenger" "$3" "$4"
}

# --- pending, then final ----------------------------------------------------------------------
wait_height 3
# The first blocks carry the genesis time and may be final on arrival: take the newest pending one.
# One answer is both checked and judged: asked twice, a slow machine can carry the block past its
# window in between.
for _ in $(seq 1 50); do
  pending=$(height_now)
  seen=$(block "$pending")
  [ "$(echo "$seen" | jq -r .finalized)" = false ] && break
  sleep 0.2
done
[ "$(echo "$seen" | jq -r .finalized)" = false ] || fail "block $pending final at once: $seen"
for _ in $(seq 1 100); do [ "$(head_height)" -ge "$pending" ] && break; sleep 0.2; done
[ "$(head_height)" -ge "$pending" ] || fail "finalized head below $pending after the window"
[ "$(block "$pending" | jq -r .finalized)" = true ] || fail "block $pending not final: $(block "$pending")"
final_head=$(rpc_call orvex_getFinalizedHead '[]' | jq -c .result)
[ "$(echo "$final_head" | jq -r .finalized)" = true ] || fail "head object: $final_head"

# --- a signed verdict invalidates a final block; its slash reaches the queue ------------------
# Signed ahead for the next head, sent the moment it becomes the head.
h1=$(($(head_height) + 1))
sig1=$(sign $signer_key "$h1" false $challenger)
for _ in $(seq 1 100); do [ "$(head_height)" -ge "$h1" ] && break; sleep 0.02; done
[ "$(head_height)" = "$h1" ] || fail "head $(head_height), expected $h1"
r=$(callback "$(verdict "$h1" false n-1 "$sig1")")
[ "$r" = "200 ok" ] || fail "signed callback: $r"
[ "$(block "$h1" | jq -r .invalidated)" = true ] || fail "block $h1 not invalidated: $(block "$h1")"
[ "$(head_height)" -lt "$h1" ] || fail "finalized head did not move back below $h1"
events=$(rpc_call orvex_getDisputeEvents '[]' | jq -c .result)
[ "$(echo "$events" | jq 'length')" = 1 ] && [ "$(echo "$events" | jq -r '.[0].challenger')" = $challenger_cs ] ||
  fail "dispute events: $events"
# The receiver refuses with 500: the slash is posted and stays queued until orvex_getSlashQueue
# takes it.
for _ in $(seq 1 50); do [ -s "$hooks" ] && break; sleep 0.1; done
[ -s "$hooks" ] || fail "the webhook received nothing"
# The webhook task may hold the slash for a moment while it posts it; it requeues it after.
for _ in $(seq 1 30); do
  queue=$(rpc_call orvex_getSlashQueue '[]' | jq -c .result)
  [ "$queue" != "[]" ] && break
  sleep 0.05
done
[ "$(echo "$queue" | jq 'length')" = 1 ] || fail "slash queue: $queue"
[ "$(echo "$queue" | jq -r '.[0].height')" = "$(printf '0x%x' "$h1")" ] || fail "slash queue: $queue"
[ "$(echo "$queue" | jq -r '.[0].amount')" = 0x3d090 ] || fail "slash amount: $queue"  # 25% of 1e6
[ "$(echo "$queue" | jq -r '.[0].challenger')" = $challenger_cs ] || fail "slash queue: $queue"
want=$(jq -cn --argjson h "$h1" --arg c $challenger_cs \
  '{amount:"0x3d090",bps:2500,challenger:$c,height:$h,proposer:"0x0000000000000000000000000000000000000000",reason:"fault_proof",reward:"0x1e848"}')
got=$(head -1 "$hooks" | jq -c '.body | del(.when)')
[ "$got" = "$want" ] || fail "webhook body $got, want $want"
[ "$(head -1 "$hooks" | jq -r .auth)" = "Bearer hook-e2e" ] || fail "webhook auth: $(head -1 "$hooks")"
[ "$(head -1 "$hooks" | jq -r .body.when)" -gt 0 ] || fail "webhook when: $(head -1 "$hooks")"

# --- a receiver answering 500 gets the slash again, until it takes it ---------------------------
echo "500 500 204" >"$ctl"
: >"$hooks"
h2=$((h1 - 1))
r=$(callback "{\"height\":\"$(printf '0x%x' $h2)\",\"valid\":false,\"nonce\":\"n-2\"}" \
  -H "Authorization: Bearer tok-e2e")
[ "$r" = "200 ok" ] || fail "bearer callback: $r"
for _ in $(seq 1 80); do grep -q '"code": 204' "$hooks" && break; sleep 0.1; done
grep -q '"code": 204' "$hooks" || fail "the webhook never took the slash: $(cat "$hooks")"
[ "$(jq -r .code "$hooks" | tr '\n' ' ')" = "500 500 204 " ] || fail "deliveries: $(cat "$hooks")"
[ "$(jq -c .body "$hooks" | sort -u | wc -l)" = 1 ] || fail "the retried bodies differ: $(cat "$hooks")"
[ "$(jq -r .body.height "$hooks" | head -1)" = "$h2" ] || fail "retried slash: $(cat "$hooks")"
sleep 1.5
[ "$(rpc_call orvex_getSlashQueue '[]' | jq -c .result)" = "[]" ] || fail "a taken slash stayed queued"
[ "$(wc -l <"$hooks")" = 3 ] || fail "a taken slash was posted again: $(cat "$hooks")"
rpc_call orvex_getDisputeEvents '[]' >/dev/null

# --- refusals change nothing ------------------------------------------------------------------
h3=$((h2 - 1))
r=$(callback "$(verdict "$h3" false n-1 "$(sign $signer_key "$h3" false $challenger)")")
[ "$r" = "400 replay" ] || fail "replayed nonce: $r"
other_key=0x000000000000000000000000000000000000000000000000000000000000000b
r=$(callback "$(verdict "$h3" false n-3 "$(sign $other_key "$h3" false $challenger)")")
[ "$r" = "401 unauthorized" ] || fail "bad signature: $r"
r=$(callback "{\"height\":\"$(printf '0x%x' $h3)\",\"valid\":false,\"token\":\"tok-e2\",\"nonce\":\"n-4\"}")
[ "$r" = "401 unauthorized" ] || fail "wrong token: $r"
r=$(callback "{\"height\":\"$(printf '0x%x' $h3)\",\"valid\":false}" -H "Authorization: Bearer nope")
[ "$r" = "401 unauthorized" ] || fail "wrong bearer token: $r"
[ "$(block "$h3" | jq -r .invalidated)" = false ] || fail "a refused verdict invalidated $h3"
[ "$(rpc_call orvex_getDisputeEvents '[]' | jq -c .result)" = "[]" ] || fail "a refused verdict left an event"
[ "$(rpc_call orvex_setDisputeResult "[\"0x1\",true,\"nope\"]" | jq -r .error.message)" = unauthorized ] ||
  fail "orvex_setDisputeResult with a wrong token"
[ "$(rpc_call orvex_setRetention '[5]' | jq -r .error.message)" = unauthorized ] ||
  fail "orvex_setRetention without a token"
grep -q "tok-e2e\|hook-e2e" "$dir/app.log" && fail "a token was logged"

# --- SIGKILL and restart: the files hold what was accepted ----------------------------------
kill -KILL "$app_pid"
wait "$app_pid" 2>/dev/null || true
stop_comet
pids=("${pids[0]}")  # the receiver stays
want_dedupe=$(printf '%s|false|%s\n%s|false|0x0000000000000000000000000000000000000000' "$h1" $challenger "$h2" | sort)
[ "$(jq -r 'keys[]' "$dir/dedupe.json" | sort)" = "$want_dedupe" ] || fail "dedupe file: $(cat "$dir/dedupe.json")"
[ "$(jq -r 'keys | join(" ")' "$dir/nonces.json")" = "n-1 n-2" ] || fail "nonce file: $(cat "$dir/nonces.json")"
ls "$dir"/*.tmp 2>/dev/null && fail "a temporary file was left behind"
start_app "$dir/app2.log"
start_comet "$dir/cometbft2.log"
wait_height $((pending + 3))
grep -q "\[dispute\] nonce cache entries=2" "$dir/app2.log" || fail "nonces not reloaded: $(grep '\[dispute\]' "$dir/app2.log")"
grep -q "\[dispute\] dedupe file=.* entries=2" "$dir/app2.log" || fail "dedupe not reloaded: $(grep '\[dispute\]' "$dir/app2.log")"
r=$(callback "$(verdict "$h3" false n-2 "$(sign $signer_key "$h3" false $challenger)")")
[ "$r" = "400 replay" ] || fail "nonce forgotten across the restart: $r"
# The verdict already applied is not applied again.
r=$(callback "$(verdict "$h1" false n-5 "$(sign $signer_key "$h1" false $challenger)")")
[ "$r" = "200 ok" ] || fail "repeated verdict: $r"
[ "$(rpc_call orvex_getDisputeEvents '[]' | jq -c .result)" = "[]" ] || fail "a repeated verdict was applied again"

stop_comet
kill -TERM "$app_pid"
wait "$app_pid" || fail "orvex-abci exited with $?"
echo "[disputes] ok: window, signed verdicts, slashes to the webhook with retries, files across SIGKILL"
