#!/usr/bin/env bash
# Builder relays end to end: orvex-abci under the real CometBFT with the builder market required
# (falling back to self-build) and a relay of this test's own on loopback.
#  1. The relay never answers: every proposal waits for the bids deadline and no longer than the
#     bids and assign deadlines together, and the chain keeps producing blocks.
#  2. The relay sells every height: the builder payment (the block's first transaction) closes
#     the assignment of its height, which is never reported; heights that stay unpaid past their
#     expiry are reported to the relay's /slash with the bearer token, which no log line shows.
#   builder_relays.sh <cometbft> <orvex-abci> <txgen>
set -euo pipefail

cometbft=$1
app=$2
txgen=$3
here=$(cd "$(dirname "$0")" && pwd)

if [ ! -x "$cometbft" ]; then
  echo "cometbft not found at $cometbft (run scripts/setup); skipping"
  exit 77
fi
command -v python3 >/dev/null || { echo "python3 is missing (run scripts/setup); skipping"; exit 77; }
command -v curl >/dev/null && command -v jq >/dev/null || { echo "curl and jq are needed"; exit 1; }

chain_id=7005
keys=(01)
work=$(mktemp -d "${TMPDIR:-/tmp}/orvex-relays-e2e.XXXXXX")
pids=()
transport=socket
dir="$work/chain"
# shellcheck source=chain.sh
source "$here/chain.sh"

init_chain

# The relay: its mode ("hang" or "sell") is read from $ctl at every request; every request is
# appended to $reqs as {method, path, auth, body}. Selling: one bid of 5 wei from b1 for any
# height, and a receipt expiring 2 s after the assignment.
ctl="$work/relay.ctl" reqs="$work/relay.jsonl"
echo hang >"$ctl"
: >"$reqs"
python3 - "$work/relay.port" "$reqs" "$ctl" <<'PY' 2>"$work/relay.err" &
import http.server, json, sys, time, urllib.parse
port_file, log_file, ctl_file = sys.argv[1:4]
class Relay(http.server.BaseHTTPRequestHandler):
    def handle_one(self, method):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0) or 0)).decode()
        with open(log_file, "a") as f:
            f.write(json.dumps({"method": method, "path": self.path,
                                "auth": self.headers.get("Authorization", ""),
                                "body": body}) + "\n")
        if open(ctl_file).read().strip() == "hang":
            time.sleep(30)
            return
        url = urllib.parse.urlparse(self.path)
        if url.path == "/bids":
            height = int(urllib.parse.parse_qs(url.query)["height"][0])
            out = {"height": height, "bids": [{"builder": "b1", "payAmount": "5",
                   "bundleCommitment": "0xc1", "expiresAt": 0, "assigned": False}]}
        elif url.path == "/assign":
            req = json.loads(body)
            out = {"receipt": {"height": req["height"], "builder": req["builder"],
                               "bundleCommitment": req["bundleCommitment"], "payAmount": "5",
                               "expiresAt": int(time.time()) + 2,
                               "bidId": "bid-%d" % req["height"]}, "signature": "0xsig"}
        else:
            out = {}
        data = json.dumps(out).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def do_GET(self):
        self.handle_one("GET")
    def do_POST(self):
        self.handle_one("POST")
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Relay)
open(port_file, "w").write(str(server.server_address[1]))
server.serve_forever()
PY
pids+=($!)
for _ in $(seq 1 50); do [ -s "$work/relay.port" ] && break; sleep 0.1; done
[ -s "$work/relay.port" ] || fail "relay did not start"

token=relay-e2e-secret-token
export ORVEX_PBS_REQUIRED=true ORVEX_BUILDER_AUTOMATION=true ORVEX_BUILDER_TOKEN=$token
export ORVEX_BUILDER_RELAY_URL="http://127.0.0.1:$(cat "$work/relay.port")/"
export ORVEX_BUILDER_ASSIGN_TIMEOUT_MS=400 ORVEX_BUILDER_SLASH_INTERVAL_SEC=1
start_app "$dir/app.log"
start_comet "$dir/cometbft.log"

# --- 1. a relay that never answers --------------------------------------------------------------
wait_height 2
from=$(height_now)
wait_height $((from + 4))
grep -q "\[pbs\] failed to assign builder for height .*deadline exceeded" "$dir/app.log" ||
  fail "no failed assignment logged"
# Proposal times from the histogram (buckets double from 1 ms): every proposal took at least the
# bids deadline (0.4 s, so none ends within 0.256 s) and none more than both deadlines (0.8 s,
# so all end within 1.024 s).
metrics=$(app_get /metrics)
bucket() { echo "$metrics" | grep "prepare_proposal_seconds_bucket{le=\"$1\"}" | awk '{print $2}'; }
total=$(echo "$metrics" | grep 'prepare_proposal_seconds_count' | awk '{print $2}')
[ "${total:-0}" -ge 4 ] || fail "proposals counted: ${total:-none}"
[ "$(bucket 0.256)" = 0 ] || fail "proposals faster than the deadline: $(bucket 0.256) of $total"
[ "$(bucket 1.024)" = "$total" ] || fail "proposals slower than two deadlines: $total - $(bucket 1.024)"
sum=$(echo "$metrics" | grep 'prepare_proposal_seconds_sum' | awk '{print $2}')
echo "[e2e] relay never answering: $total proposals, all within 0.256..1.024 s (mean $(awk -v s="$sum" -v n="$total" 'BEGIN{printf "%.3f", s/n}') s); chain at $(height_now)"

# --- 2. a relay that sells every height ---------------------------------------------------------
echo sell >"$ctl"
for _ in $(seq 1 50); do grep -q "\[pbs\] assigned builder b1" "$dir/app.log" && break; sleep 0.1; done
grep -q "\[pbs\] assigned builder b1" "$dir/app.log" || fail "no assignment logged"
out=$("$txgen" tx 1559 01 0 $chain_id)
r=$(rpc_get "/broadcast_tx_sync?tx=$(echo "$out" | head -1)")
[ "$(echo "$r" | jq -r .result.code)" = 0 ] || fail "broadcast refused: $r"
paid=""
for _ in $(seq 1 100); do
  paid=$(rpc_get "/tx?hash=0x$(echo "$r" | jq -r .result.hash)" | jq -r '.result.height // empty')
  [ -n "$paid" ] && break
  sleep 0.1
done
[ -n "$paid" ] || fail "payment transaction not included"
grep -q "\[pbs\] builder payment confirmed at height $paid\$" "$dir/app.log" ||
  fail "assignment of height $paid not closed by its payment"

slashed() { jq -r 'select(.path == "/slash") | .body | fromjson | .height' "$reqs"; }
for _ in $(seq 1 100); do [ "$(slashed | awk -v p="$paid" '$1 > p' | wc -l)" -ge 1 ] && break; sleep 0.1; done
[ "$(slashed | awk -v p="$paid" '$1 > p' | wc -l)" -ge 1 ] || fail "no slash reached the relay"
slashed | grep -qx "$paid" && fail "the paid height $paid was reported for slashing"
first=$(jq -c 'select(.path == "/slash")' "$reqs" | tail -1)
h=$(echo "$first" | jq -r '.body | fromjson | .height')
[ "$(echo "$first" | jq -r .auth)" = "Bearer $token" ] || fail "slash request: $first"
[ "$(echo "$first" | jq -r .body)" = "{\"bidId\":\"bid-$h\",\"builder\":\"b1\",\"bundleCommitment\":\"0xc1\",\"height\":$h}" ] ||
  fail "slash body: $first"
for _ in $(seq 1 30); do grep -q "\[pbs\] slashed builder b1 for height" "$dir/app.log" && break; sleep 0.1; done
grep -q "\[pbs\] slashed builder b1 for height" "$dir/app.log" || fail "no slash logged"
grep -q "$token" "$dir/app.log" && fail "the relay token appears in the log"
echo "[e2e] payment at height $paid closed its assignment; slashes sent for heights $(slashed | sort -n | tr '\n' ' ')"
echo "[e2e] builder relays ok"
