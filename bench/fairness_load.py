#!/usr/bin/python3
"""How much one member's load on the loops costs another user: ada's latency alone and beside bob.

Starts `palvar serve` (two loops by default) on a copy of the demo app with --users users and
--teams teams added, signs ada and bob in, and measures ada's `^GetUsers` command (not cached)
and the time from opening a socket to its connection_info greeting, first alone, then while bob
loads (in other processes):
  pages:   the demo's User_List on --sockets sockets, --in-flight loads at a time on each;
  fan-out: `^ListUsers` with --rows rows from one socket while --sockets other sockets of his
           read every copy of its result.
It prints ada's p50 and p90 in each case and bob's rate. The server runs on --server-cpus, the
clients on --load-cpus (ada on the first of them, bob on the others); every loop ends after --seconds.

  bench/fairness_load.py --server build/release/apps/palvar [--threads 2] [--seconds 8]
                         [--mode pages,fan-out] [--users 20000] [--teams 300000]

Needs python3-websockets (scripts/install-deps installs it).
"""

import argparse
import asyncio
import json
import multiprocessing
import os
import random
import shutil
import signal
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

import websockets

HERE = os.path.dirname(os.path.abspath(__file__))
DEMO = os.path.join(HERE, "..", "examples", "demo")


def make_app(folder, users, teams):
    app = os.path.join(folder, "demo")
    shutil.copytree(DEMO, app)
    os.makedirs(os.path.join(app, "data"), exist_ok=True)
    db = sqlite3.connect(os.path.join(app, "data", "app.db"))
    db.execute(
        "CREATE TABLE IF NOT EXISTS users (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT NOT NULL UNIQUE, "
        "role TEXT DEFAULT 'member', team_id INTEGER, active INTEGER DEFAULT 1, joined TEXT)")
    db.execute("CREATE TABLE IF NOT EXISTS teams (id INTEGER PRIMARY KEY, name TEXT NOT NULL, description TEXT, "
               "lead_id INTEGER)")
    db.executemany("INSERT INTO users (name, email, team_id, joined) VALUES (?, ?, ?, '2024-01-01')",
                   ((f"user {i:06d}", f"user{i}@example.org", i % 1000 + 1) for i in range(users)))
    db.executemany("INSERT INTO teams (name, description, lead_id) VALUES (?, ?, ?)",
                   ((f"team {i:07d}", "a team", i % users + 1) for i in range(teams)))
    # The pages list both tables by name: indexed, so that their reads are quick and the loops,
    # not the database, are what bob's load fills.
    db.execute("CREATE INDEX IF NOT EXISTS users_name ON users (name)")
    db.execute("CREATE INDEX IF NOT EXISTS teams_name ON teams (name)")
    db.commit()
    db.close()
    return app


def login(port, user, password):
    data = urllib.parse.urlencode({"username": user, "password": password}).encode()
    request = urllib.request.Request(f"http://127.0.0.1:{port}/login", data=data, method="POST")
    opener = urllib.request.build_opener(NoRedirect())
    with opener.open(request) as response:
        cookie = response.headers["Set-Cookie"]
    return cookie.split(";")[0]


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None

    def http_error_302(self, req, fp, code, msg, headers):
        return fp

    http_error_303 = http_error_302


def connect(port, cookie):
    return websockets.connect(f"ws://127.0.0.1:{port}/ws", extra_headers={"Cookie": cookie},
                              origin=f"http://127.0.0.1:{port}", max_size=None, ping_interval=None,
                              compression=None)


PAGE = json.dumps({"event": "load_page", "vVaFile": "ui.main", "vVaFolder": "@.UI", "vBlock": "User_List"})


async def bob_pages(port, cookie, sockets, in_flight, seconds, done):
    stop = time.monotonic() + seconds

    async def one(ws):
        await ws.recv()
        for _ in range(in_flight):
            await ws.send(PAGE)
        count = 0
        while time.monotonic() < stop:
            message = await ws.recv()
            if '"result":"completed"' in message or '"error"' in message:
                count += 1
                await ws.send(PAGE)
        return count

    clients = [await connect(port, cookie) for _ in range(sockets)]
    counts = await asyncio.gather(*(one(ws) for ws in clients))
    done.put(sum(counts))
    for ws in clients:
        await ws.close()


async def bob_fan_out(port, cookie, sockets, rows, seconds, done):
    stop = time.monotonic() + seconds
    readers = [await connect(port, cookie) for _ in range(sockets)]
    sender = await connect(port, cookie)
    for ws in readers + [sender]:
        await ws.recv()

    async def read(ws):
        count = 0
        while time.monotonic() < stop:
            try:
                await asyncio.wait_for(ws.recv(), timeout=max(0.1, stop - time.monotonic()))
                count += 1
            except asyncio.TimeoutError:
                break
        return count

    async def send():
        sent = 0
        request = json.dumps({"event": "dispatch", "vKey": "^ListUsers", "limit": rows, "no_cache": True})
        while time.monotonic() < stop:
            await sender.send(request)
            await sender.recv()
            sent += 1
        return sent

    results = await asyncio.gather(send(), *(read(ws) for ws in readers))
    done.put(results[0])
    for ws in readers + [sender]:
        await ws.close()


def bob_process(kind, port, cookie, sockets, extra, seconds, done, cpus):
    os.sched_setaffinity(0, cpus)
    if kind == "pages":
        asyncio.run(bob_pages(port, cookie, sockets, extra, seconds, done))
    else:
        asyncio.run(bob_fan_out(port, cookie, sockets, extra, seconds, done))


async def ada(port, cookie, seconds):
    """Ada's command and greeting times in ms, one after the other, for `seconds`."""
    commands, greetings = [], []
    stop = time.monotonic() + seconds
    async with connect(port, cookie) as ws:
        await ws.recv()
        while time.monotonic() < stop:
            request = {"event": "dispatch", "vKey": "^GetUsers", "id": random.randint(1, 20000), "no_cache": True}
            started = time.perf_counter()
            await ws.send(json.dumps(request))
            await ws.recv()
            commands.append((time.perf_counter() - started) * 1000)
            started = time.perf_counter()
            async with connect(port, cookie) as other:
                await other.recv()
                greetings.append((time.perf_counter() - started) * 1000)
            await asyncio.sleep(0.01)
    return commands, greetings


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] if values else float("nan")


def report(name, commands, greetings, bob=""):
    print(f"{name:<28} command p50 {percentile(commands, 0.5):7.1f} ms  p90 {percentile(commands, 0.9):7.1f} ms  "
          f"connection_info p50 {percentile(greetings, 0.5):7.1f} ms  p90 {percentile(greetings, 0.9):7.1f} ms"
          f"  ({len(commands)} commands){bob}", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", default=os.path.join(HERE, "..", "build", "release", "apps", "palvar"))
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--seconds", type=float, default=8)
    parser.add_argument("--mode", default="pages,fan-out")
    parser.add_argument("--users", type=int, default=20000)
    parser.add_argument("--teams", type=int, default=300000)
    parser.add_argument("--sockets", type=int, default=20)
    parser.add_argument("--in-flight", type=int, default=4)
    parser.add_argument("--rows", type=int, default=1000)
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--server-cpus", default="0-3")
    parser.add_argument("--load-cpus", default="4-7")
    args = parser.parse_args()

    folder = tempfile.mkdtemp(prefix="palvar-fairness-")
    app = make_app(folder, args.users, args.teams)
    server = subprocess.Popen(["taskset", "-c", args.server_cpus, args.server, "serve", app, "--port", "0",
                               "--threads", str(args.threads)], stdout=subprocess.PIPE, text=True)
    try:
        first = server.stdout.readline()
        port = int(first.rsplit(":", 1)[1].split("/")[0].strip())
        # Ada has a core of her own, so that her times are the server's and not her client's.
        first, last = (int(c) for c in args.load_cpus.split("-"))
        os.sched_setaffinity(0, {first})
        bob_cpus = set(range(first + 1, last + 1)) or {first}
        ada_cookie = login(port, "ada", "lovelace-demo")
        bob_cookie = login(port, "bob", "builder-demo")
        # Warm: the first loads of the page and the tables.
        asyncio.run(ada(port, ada_cookie, 1))
        commands, greetings = asyncio.run(ada(port, ada_cookie, args.seconds))
        report("ada alone", commands, greetings)
        for mode in args.mode.split(","):
            done = multiprocessing.Queue()
            per = max(1, args.sockets // args.processes) if mode == "pages" else args.sockets
            processes = args.processes if mode == "pages" else 1
            extra = args.in_flight if mode == "pages" else args.rows
            bobs = [multiprocessing.Process(target=bob_process,
                                            args=(mode, port, bob_cookie, per, extra, args.seconds + 1, done, bob_cpus))
                    for _ in range(processes)]
            for p in bobs:
                p.start()
            time.sleep(1)
            commands, greetings = asyncio.run(ada(port, ada_cookie, args.seconds - 1))
            total = sum(done.get(timeout=120) for _ in bobs)
            for p in bobs:
                p.join()
            unit = "pages" if mode == "pages" else "commands"
            report(f"ada beside bob's {mode}", commands, greetings,
                   f"  bob: {total / args.seconds:.0f} {unit}/s")
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=30)
        except subprocess.TimeoutExpired:
            server.kill()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
