"""web3.py's polling filters against the gateway: a Transfer event filter made by
contract.events.Transfer.create_filter and a block filter from w3.eth.filter("latest"), both read
with get_new_entries() until ORVEX_EXPECT Transfers were seen. Prints "ready" once both filters
are installed, then one JSON object: {"events": [{transactionHash, logIndex}], "blocks": [...]}.

Environment: ORVEX_RPC_URL, ORVEX_TOKEN (address), ORVEX_TOKEN_ABI (JSON), ORVEX_EXPECT."""

import json
import os
import sys
import time

from web3 import Web3


def main() -> int:
    w3 = Web3(Web3.HTTPProvider(os.environ["ORVEX_RPC_URL"]))
    token = w3.eth.contract(
        address=Web3.to_checksum_address(os.environ["ORVEX_TOKEN"]),
        abi=json.loads(os.environ["ORVEX_TOKEN_ABI"]),
    )
    expect = int(os.environ["ORVEX_EXPECT"])
    events_filter = token.events.Transfer.create_filter(from_block="latest")
    blocks_filter = w3.eth.filter("latest")
    print("ready", flush=True)

    events, blocks = [], []
    deadline = time.time() + 140
    while len(events) < expect and time.time() < deadline:
        for e in events_filter.get_new_entries():
            events.append({"transactionHash": Web3.to_hex(e["transactionHash"]),
                           "logIndex": e["logIndex"]})
        for h in blocks_filter.get_new_entries():
            blocks.append(w3.eth.get_block(h)["number"])
        time.sleep(0.3)
    print(json.dumps({"events": events, "blocks": blocks}), flush=True)
    return 0 if len(events) >= expect else 1


if __name__ == "__main__":
    sys.exit(main())
