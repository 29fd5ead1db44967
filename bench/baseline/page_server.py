#!/usr/bin/python3
"""Baseline for palvar_load's one-chunk page load: a plain Python server (asyncio and Debian's
python3-websockets) doing what `palvar serve` does for it, so that the two can be set side by
side on the same cores.

For each WebSocket connection it checks the session cookie (the SHA-256 digest of its token
against the signed-in sessions), greets with connection_info, and answers each "load_page"
request as palvar does for a page that arrives in one chunk: the message parsed as JSON and
checked (event, names of the page file, folder and block), the session's page state set, the
page file taken from a cache whose freshness is checked at most once a second, the block's steps
run in order (each value's {{ }} references rendered, each result kept), the chunk built from the
block's metadata and step keys, its display shorthands expanded, wire-encoded, and sent as a
"render_chunk" message followed by "completed". The replies are byte for byte those of palvar
(palvar_load checks that before timing).

    page_server.py --app DIR --session TOKEN [--workers N] [--host 127.0.0.1] [--port 0]

With --workers N it runs N processes, each its own event loop, on one port (SO_REUSEPORT), as
palvar runs N event loops. Its first line on standard output is
"page_server.py: serving on port P, workers PID,PID,...".
"""

import argparse
import asyncio
import hashlib
import json
import os
import re
import signal
import socket
import sys
import time

import websockets
import yaml

NAME = re.compile(r"^[A-Za-z0-9_-]{1,128}$")
BLOCK_NAME = re.compile(r"^\^*[A-Za-z0-9_.-]{1,128}$")
METADATA_KEYS = ("_vClass", "_vStyle", "_vHTML", "_vId")
NOT_STEPS = ("_data", "_transaction", "_vClass", "_vStyle", "_vId", "vRBAC")
TEMPLATE = re.compile(r"\{\{\s*([^}]+?)\s*\}\}")
EVENT_TO_OP = {"text": "tx", "header": "hd", "list": "ls"}
MAX_MESSAGE = 1024 * 1024
FRESHNESS = 1.0


def to_json(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


class PageFiles:
    """Framework paths to parsed page files, cached; a file is checked on disk at most once a
    second (its real path inside the app folder, its modification time and size)."""

    def __init__(self, app_dir):
        self.app_dir = os.path.realpath(app_dir)
        self.cache = {}  # framework path -> [checked_at, file, mtime, size, value]

    def handle(self, path):
        entry = self.cache.get(path)
        now = time.monotonic()
        if entry and now - entry[0] < FRESHNESS:
            return entry[4]
        names = path[2:].split(".")
        for name in names:
            if not NAME.match(name):
                raise ValueError("Path refused, it would leave the app folder or holds an invalid name: " + path)
        for file_parts in range(1, len(names) + 1):
            folder = names[:len(names) - file_parts]
            candidate = os.path.join(self.app_dir, *folder, ".".join(names[len(names) - file_parts:]) + ".yaml")
            if not os.path.isfile(candidate):
                continue
            real = os.path.realpath(candidate)
            if not real.startswith(self.app_dir + os.sep):
                raise ValueError("Path refused, it leaves the app folder: " + path)
            status = os.stat(real)
            if entry and entry[1] == real and entry[2] == status.st_mtime_ns and entry[3] == status.st_size:
                entry[0] = now
                return entry[4]
            with open(real, encoding="utf-8") as stream:
                value = yaml.load(stream, Loader=yaml.CSafeLoader) or {}
            self.cache[path] = [now, real, status.st_mtime_ns, status.st_size, value]
            return value
        return None


def render(value, context):
    """A step value with its {{ name }} references filled in from the run's context."""
    if isinstance(value, str):
        if "{{" not in value:
            return value
        return TEMPLATE.sub(lambda m: str(context.get(m.group(1), "")), value)
    if isinstance(value, dict):
        return {key: render(item, context) for key, item in value.items()}
    if isinstance(value, list):
        return [render(item, context) for item in value]
    return value


def display_event(value):
    """A step's display shorthand as its display event ({vH2: text}, {vText: text}, {vUL: [...]})."""
    if not isinstance(value, dict) or len(value) != 1:
        return value
    (word, content), = value.items()
    if len(word) == 3 and word.startswith("vH") and word[2] in "123456":
        return {"event": "header", "indent": int(word[2]), "content": content}
    if word == "vText":
        return {"event": "text", "content": content}
    if word == "vUL":
        return {"event": "list", "style": "bullet", "items": list(content)}
    return value


def encode(node):
    if isinstance(node, dict):
        op = EVENT_TO_OP.get(node.get("event")) if "event" in node else None
        if op:
            out = {"e": op}
            for key, value in node.items():
                if key != "event":
                    out[key] = encode(value)
            return out
        return {key: encode(value) for key, value in node.items()}
    if isinstance(node, list):
        return [encode(item) for item in node]
    return node


class Connection:
    def __init__(self, pages, user):
        self.pages = pages
        self.session = {"vAuth": {"authenticated": True, "username": user}, "vMode": "vPalvar"}
        self.busy = asyncio.Lock()  # one page load at a time

    def error(self, request, text):
        reply = {"error": text}
        if isinstance(request, dict) and "_requestId" in request:
            reply["_requestId"] = request["_requestId"]
        return to_json(reply)

    async def load_page(self, ws, request):
        async with self.busy:
            file = request.get("vVaFile")
            folder = request.get("vVaFolder", "@.UI")
            block_name = request.get("vBlock", "vVaF")
            if not isinstance(file, str) or not file:
                return await ws.send(self.error(request, "Missing vVaFile parameter"))
            if not isinstance(folder, str) or not isinstance(block_name, str) or not BLOCK_NAME.match(block_name):
                return await ws.send(self.error(request, "Invalid page name"))
            folder_part = folder[2:] if folder.startswith("@.") else folder
            session = self.session
            session.update({"_chunk_mode": True, "_vtable_buffer": [], "vVaFile": file, "vVaFolder": folder,
                            "vBlock": block_name})
            loader_path = "@." + folder_part + "." + file
            try:
                page = self.pages.handle(loader_path)
            except ValueError as error:
                return await ws.send(self.error(request, "Walker execution failed: " + str(error)))
            if not page:
                return await ws.send(self.error(request, "Failed to load page file"))
            if block_name not in page:
                return await ws.send(self.error(request, f"Block '{block_name}' not found in {file}"))
            meta = page.get("vMeta", {})
            session["vVaFile_meta"] = meta if isinstance(meta, dict) else {}
            crumbs = session.setdefault("vCrumbs", {"trails": {}, "_context": {}, "_depth_map": {}})
            crumbs["trails"][loader_path + "." + block_name] = []
            block = page[block_name]
            # The steps, in order: each value rendered right before it runs, each result kept.
            results = {}
            keys = []
            for key, value in block.items():
                if key in NOT_STEPS:
                    continue
                results[key] = render(value, results)
                keys.append(key)
            data = {key: block[key] for key in METADATA_KEYS if key in block}
            for key in keys:
                if not key.startswith("~"):
                    data[key] = display_event(results[key])
            request_id = request.get("_requestId")
            await ws.send(to_json({"event": "render_chunk", "chunk_num": 1, "keys": keys, "data": encode(data),
                                   "is_gate": False, "gate_key": None, "vBlock": block_name,
                                   "_requestId": request_id}))
            await ws.send(to_json({"result": "completed", "_requestId": request_id}))


async def load_until_closed(connection, ws, request):
    # A load in flight when its connection closes ends quietly, as palvar's does.
    try:
        await connection.load_page(ws, request)
    except websockets.ConnectionClosed:
        pass


async def serve_connection(ws, pages, sessions, greeting):
    # As palvar does: a message goes out as soon as it is written.
    ws.transport.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        await serve_messages(ws, pages, sessions, greeting)
    except websockets.ConnectionClosed:
        pass


async def serve_messages(ws, pages, sessions, greeting):
    cookie = ws.request_headers.get("Cookie", "")
    token = ""
    for part in cookie.split(";"):
        name, _, value = part.strip().partition("=")
        if name == "palvar_session":
            token = value
    user = sessions.get(hashlib.sha256(token.encode()).hexdigest())
    if user is None:
        await ws.close(4401, "Authentication required")
        return
    await ws.send(greeting)
    connection = Connection(pages, user)
    tasks = set()
    async for text in ws:
        try:
            request = json.loads(text)
        except ValueError as error:
            await ws.send(to_json({"event": "error", "error": "Invalid message: " + str(error)}))
            continue
        if not isinstance(request, dict) or request.get("event") not in ("load_page", "execute_walker"):
            await ws.send(to_json({"event": "error", "error": "Unknown event"}))
            continue
        # Each message is its own task, as palvar runs each as its own handler.
        task = asyncio.ensure_future(load_until_closed(connection, ws, request))
        tasks.add(task)
        task.add_done_callback(tasks.discard)


async def worker_main(sock, app_dir, sessions):
    pages = PageFiles(app_dir)
    port = sock.getsockname()[1]
    greeting = to_json({"event": "connection_info", "palvar_core_url": f"http://127.0.0.1:{port}",
                        "data": {"server": "page_server.py"}})
    async with websockets.serve(lambda ws: serve_connection(ws, pages, sessions, greeting), sock=sock,
                                max_size=MAX_MESSAGE, compression=None):
        await asyncio.Future()


def listening_socket(host, port):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    sock.bind((host, port))
    return sock


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--session", required=True, help="the token of the one signed-in session (user ada)")
    parser.add_argument("--workers", type=int, default=1)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    sessions = {hashlib.sha256(args.session.encode()).hexdigest(): "ada"}
    # Bound, not listening: it holds the port while each worker listens on it with its own socket.
    holder = listening_socket(args.host, args.port)
    port = holder.getsockname()[1]
    children = []
    ready_read, ready_write = os.pipe()
    for _ in range(max(1, args.workers)):
        pid = os.fork()
        if pid == 0:
            os.close(ready_read)
            sock = listening_socket(args.host, port)
            sock.listen(1024)
            os.write(ready_write, b".")
            asyncio.run(worker_main(sock, args.app, sessions))
            os._exit(0)
        children.append(pid)
    os.close(ready_write)
    for _ in children:
        os.read(ready_read, 1)
    print(f"page_server.py: serving on port {port}, workers {','.join(map(str, children))}", flush=True)

    def stop(*_):
        for pid in children:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    for pid in children:
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
