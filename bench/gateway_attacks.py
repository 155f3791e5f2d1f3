"""Attacks on the JSON-RPC gateway for bench/gateway_attacks (which starts the devnet).

Each attack runs for a fixed time in worker processes while a separate process measures an
ordinary client (eth_getBalance over keep-alive connections opened before the attack) and this
process samples orvex-abci's resident memory. Only 127.0.0.1 is ever contacted.
"""

import argparse
import json
import multiprocessing as mp
import os
import signal
import socket
import threading
import time

HOST = "127.0.0.1"


def request(body: bytes) -> bytes:
    return (b"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n" + body)


def read_answer(s: socket.socket) -> int:
    """Reads one answer (Content-Length framing); returns its status, 0 on failure."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = s.recv(65536)
        if not chunk:
            return 0
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    got = len(rest)
    while got < length:
        chunk = s.recv(min(1 << 20, length - got))
        if not chunk:
            return 0
        got += len(chunk)
    return status


def latency_client(port, account, stop_at, out):
    """Four keep-alive connections, each calling eth_getBalance every 10 ms."""
    body = request(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "eth_getBalance",
                               "params": [account, "latest"]}).encode())
    samples, errors = [], [0]
    lock = threading.Lock()

    def run():
        s = None
        while time.time() < stop_at:
            try:
                if s is None:
                    s = socket.create_connection((HOST, port), timeout=10)
                t0 = time.perf_counter()
                s.sendall(body)
                ok = read_answer(s) == 200
                dt = time.perf_counter() - t0
                with lock:
                    if ok:
                        samples.append(dt)
                    else:
                        errors[0] += 1
                if not ok:
                    s.close()
                    s = None
            except OSError:
                with lock:
                    errors[0] += 1
                s = None
            time.sleep(0.01)

    threads = [threading.Thread(target=run) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    out.put((samples, errors[0]))


# ---- attacks (each runs in its own process until stop_at) ----------------------------------

def post_until(port, stop_at, body, timeout):
    """Posts `body` again and again over one kept-alive connection, opening a new one when the
    server closes it."""
    s = None
    while time.time() < stop_at:
        try:
            s = s or socket.create_connection((HOST, port), timeout=timeout)
            s.sendall(body)
            if read_answer(s) == 0:
                s.close()
                s = None
        except OSError:
            s = None


def fee_history_batches(port, stop_at, _):
    calls = [{"jsonrpc": "2.0", "id": i, "method": "eth_feeHistory",
              "params": ["0x400", "latest", list(range(100))]} for i in range(400)]
    post_until(port, stop_at, request(json.dumps(calls).encode()), 30)


def idle_connections(port, stop_at, count):
    held = []
    while time.time() < stop_at:
        while len(held) < count and time.time() < stop_at:
            try:
                held.append(socket.create_connection((HOST, port), timeout=5))
            except OSError:
                time.sleep(0.05)
                break
        # Connections the server closed are opened again.
        alive = []
        for s in held:
            try:
                s.setblocking(False)
                if s.recv(1) == b"":
                    s.close()
                    continue
            except BlockingIOError:
                pass
            except OSError:
                s.close()
                continue
            alive.append(s)
        held = alive
        time.sleep(0.2)
    for s in held:
        s.close()


def big_bodies(port, stop_at, _):
    head = (b"POST /rpc HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            b"Content-Length: 10000000\r\n\r\n")
    chunk = b" " * (1 << 20)
    while time.time() < stop_at:
        try:
            s = socket.create_connection((HOST, port), timeout=30)
            s.sendall(head)
            sent = 0
            while sent < 10_000_000 - len(b"null"):
                n = min(len(chunk), 10_000_000 - len(b"null") - sent)
                s.sendall(chunk[:n])
                sent += n
            s.sendall(b"null")
            read_answer(s)
            s.close()
        except OSError:
            time.sleep(0.01)


def heavy_executions(port, stop_at, _):
    # Init code: JUMPDEST PUSH2 0x8000 PUSH1 0 KECCAK256 POP PUSH1 0 JUMP (hashes 32 KiB until
    # the gas runs out).
    body = request(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "eth_estimateGas",
                               "params": [{"data": "0x5b61800060002050600056"}]}).encode())
    post_until(port, stop_at, body, 60)


def broadcast(port, stop_at, raw):
    body = request(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "eth_sendRawTransaction",
                               "params": [raw]}).encode())
    while time.time() < stop_at:
        try:
            s = socket.create_connection((HOST, port), timeout=60)
            s.sendall(body)
            read_answer(s)
            s.close()
        except OSError:
            time.sleep(0.05)


def rss_kb(pid, field="VmRSS"):
    """A memory figure of /proc/<pid>/status, in kB: resident now, or VmHWM (the peak)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def run_attack(name, args, workers, before=None, after=None):
    stop_at = time.time() + args.seconds
    out = mp.Queue()
    client = mp.Process(target=latency_client, args=(args.port, args.account, stop_at, out))
    client.start()
    time.sleep(0.3)  # the client's connections are open before the attack starts
    if before:
        before()
    procs = [mp.Process(target=fn, args=(args.port, stop_at, arg)) for fn, arg in workers]
    for p in procs:
        p.start()
    peak = 0
    while time.time() < stop_at:
        peak = max(peak, rss_kb(args.pid))
        time.sleep(0.1)
    samples, errors = out.get()
    client.join()
    if after:
        after()
    for p in procs:
        p.join(timeout=30)
        if p.is_alive():
            p.kill()
    samples.sort()
    def pick(q):
        if not samples:
            return float("nan")
        return samples[min(len(samples) - 1, int(q * len(samples)))] * 1000
    print(f"{name:42s} peak RSS {peak / 1024:7.1f} MB   eth_getBalance p50 {pick(0.5):7.1f} ms  "
          f"p99 {pick(0.99):7.1f} ms  ({len(samples)} calls, {errors} failed)", flush=True)
    time.sleep(2)  # let the node settle


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--comet-pid", type=int, required=True)
    ap.add_argument("--account", required=True)
    ap.add_argument("--txs", required=True)
    ap.add_argument("--seconds", type=float, default=15)
    args = ap.parse_args()
    txs = [l.strip() for l in open(args.txs) if l.strip()]

    print(f"orvex-abci pid {args.pid}: RSS {rss_kb(args.pid) / 1024:.1f} MB before the attacks")
    run_attack("no attack", args, [])
    run_attack("feeHistory batches (400 x 0x400 x 100), 4 conns", args,
               [(fee_history_batches, None)] * 4)
    run_attack("19 000 idle connections", args, [(idle_connections, 9500)] * 2)
    run_attack("50 x 10 MB bodies", args, [(big_bodies, None)] * 50)
    run_attack("16 heavy executions at once", args, [(heavy_executions, None)] * 16)
    run_attack("20 broadcasts, CometBFT stopped", args,
               [(broadcast, raw) for raw in txs[:20]],
               before=lambda: os.kill(args.comet_pid, signal.SIGSTOP),
               after=lambda: os.kill(args.comet_pid, signal.SIGCONT))
    hwm = rss_kb(args.pid, "VmHWM")
    print(f"orvex-abci peak RSS over the whole run (VmHWM): {hwm / 1024:.1f} MB")


if __name__ == "__main__":
    main()
