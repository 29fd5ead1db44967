#!/usr/bin/python3
"""Baseline for bench/wire_encode_bench.cpp: the same wire-encoding walk and JSON serialisation,
written plainly in Python, over the same deterministically generated chunk.

Prints "wire_encode.py: <MB/s> MB/s ..." (megabytes of JSON per second, 1 MB = 10^6 bytes).
Option --seconds sets the measuring time (default 2). With --dump-chunk it prints the encoded
chunk's JSON instead.
"""

import argparse
import json
import sys
import time

EVENT_TO_OP = {
    "text": "tx", "header": "hd", "image": "im", "rich_text": "rt", "icon": "ic", "vURL": "vu",
    "vTable": "vt", "error": "er", "warning": "wr", "success": "su", "info": "inf",
    "read_string": "rs", "progress_bar": "pb", "vMenu": "mn", "vDash": "vd", "vDialog": "vdl",
    "vInput": "vi", "separator": "sep", "code": "cod", "link": "lnk", "badge": "bdg",
    "spinner": "spn", "list": "ls", "dl": "dl", "button": "btn", "read_bool": "rb",
    "read_password": "rp", "json": "jsn", "divider": "div", "card": "crd", "vTerminal": "vtrm",
    "selection": "sel", "vCrumbs": "vcr", "progress_complete": "pc", "swiper_init": "swi",
}


def encode_node(node):
    if isinstance(node, dict):
        op = EVENT_TO_OP.get(node["event"]) if "event" in node else None
        if op:
            out = {"e": op}
            for key, value in node.items():
                if key != "event":
                    out[key] = encode_node(value)
            return out
        return {key: encode_node(value) for key, value in node.items()}
    if isinstance(node, list):
        return [encode_node(item) for item in node]
    return node


def encode(chunk_data):
    if not isinstance(chunk_data, dict):
        raise TypeError("chunk_data must be dict")
    return encode_node(chunk_data)


def to_json(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def table_event():
    roles = ["admin", "editor", "viewer"]
    rows = []
    for r in range(100):
        rows.append({
            "id": r + 1,
            "name": f"User {r + 1}",
            "email": f"user{r + 1}@example.com",
            "role": roles[r % 3],
            "active": r % 2 == 0,
            "score": (r * 37 % 1000) / 8.0,
        })
    return {
        "event": "vTable",
        "title": "Users",
        "columns": ["id", "name", "email", "role", "active", "score"],
        "rows": rows,
        "page": 1,
        "page_size": 100,
        "total": 100,
    }


def dialog_event():
    def field(name, type_, required, label):
        return {"event": "vInput", "name": name, "type": type_, "required": required, "label": label}

    return {
        "event": "vDialog",
        "title": "Edit user",
        "fields": [field("username", "text", True, "User name"), field("email", "email", True, "E-mail"),
                   field("bio", "textarea", False, "About you")],
        "actions": [{"event": "button", "label": "Save", "action": "save"},
                    {"event": "button", "label": "Cancel", "action": "cancel"}],
    }


def make_chunk():
    events = []
    for i in range(50):
        if i == 0:
            events.append({"event": "header", "label": "Quarterly report", "color": "primary", "indent": 0})
        elif i == 25:
            events.append(table_event())
        elif i == 49:
            events.append(dialog_event())
        elif i % 10 == 5:
            events.append({"event": "header", "label": f"Section {i}", "color": "info", "indent": 1})
        else:
            events.append({
                "event": "text",
                "content": f"Line {i}: the quick brown fox jumps over the lazy dog",
                "indent": i % 3,
                "color": None,
            })
    return {"chunk": 3, "gate": None, "display": events}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--dump-chunk", action="store_true")
    args = parser.parse_args()
    chunk = make_chunk()
    if args.dump_chunk:
        sys.stdout.write(to_json(encode(chunk)))
        return
    size = len(to_json(encode(chunk)).encode("utf-8"))
    for _ in range(20):  # warm-up
        to_json(encode(chunk))
    iterations = 0
    start = time.perf_counter()
    elapsed = 0.0
    while elapsed < args.seconds:
        for _ in range(50):
            to_json(encode(chunk))
        iterations += 50
        elapsed = time.perf_counter() - start
    mb_per_s = size * iterations / elapsed / 1e6
    print(f"wire_encode.py: {mb_per_s:.2f} MB/s (chunk JSON {size} bytes, {iterations} iterations)")


if __name__ == "__main__":
    main()
