#!/usr/bin/python3
"""Baseline for BM_InterpolateMapping50Entries20References (bench/workflow_results_bench.cpp):
result templating written the plain Python way (a compiled regular expression and its sub, a
new dict or list per mapping or list walked, the "if" value taken over), on the same results and
the same step value as the C++ benchmark.

Prints "result_templating.py: <references per second> items/s ...". Option --seconds sets the
measuring time (default 2). With --dump it prints the interpolated step value and the warnings
logged, to compare with `workflow_results_bench --dump`.
"""

import argparse
import re
import sys

from peer_support import StepResults, measure

VHAT_PATTERN = re.compile(r"vHat\[(['\"]?\w+['\"]?)\]")
VHAT_FALLBACK = "None"
LOG_MSG_KEY_NOT_FOUND = "vHat key not found during interpolation: %s"
STR_QUOTE_CHARS = "'\""
REFERENCES = 20  # per step value


def interpolate_vhat(step_value, vHat, logger):
    def repl(match):
        key = match.group(1)
        if key.isdecimal():
            idx = int(key)
            if idx < len(vHat):
                return str(vHat[idx])
            return VHAT_FALLBACK
        key_clean = key.strip(STR_QUOTE_CHARS)
        if key_clean in vHat:
            return str(vHat[key_clean])
        logger.warning(LOG_MSG_KEY_NOT_FOUND, key_clean)
        return VHAT_FALLBACK

    if isinstance(step_value, str):
        return VHAT_PATTERN.sub(repl, step_value)
    if isinstance(step_value, dict):
        return {k: (v if k == "if" else interpolate_vhat(v, vHat, logger)) for k, v in step_value.items()}
    if isinstance(step_value, list):
        return [interpolate_vhat(item, vHat, logger) for item in step_value]
    return step_value


class Logger:
    """Keeps the warning lines (the C++ benchmark's logger writes nothing, and so does this one
    unless asked to keep)."""

    def __init__(self, keep):
        self.keep = keep
        self.lines = []

    def warning(self, message, *args):
        if self.keep:
            self.lines.append(message % args)


def make_results(n):
    r = StepResults()
    for i in range(n):
        r.add(f"step{i}", i if i % 2 else f"result {i}")
    return r


def make_step_value():
    """50 entries, 20 of which hold one reference each (by position, by bare key, by quoted
    key); the other 30 are plain texts, numbers and an "if" condition."""
    d = {}
    for i in range(50):
        key = f"field{i}"
        if i < 20:
            if i % 3 == 0:
                d[key] = f"position vHat[{i % 10}] here"
            elif i % 3 == 1:
                d[key] = f"key vHat[step{i % 10}]"
            else:
                d[key] = f"quoted vHat['step{i % 10}']"
        elif i == 20:
            d["if"] = "vHat[step1] == 1"
        elif i % 2:
            d[key] = f"plain text without references, number {i}"
        else:
            d[key] = i
    return d


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--dump", action="store_true")
    args = parser.parse_args()
    vHat = make_results(10)
    step_value = make_step_value()
    if args.dump:
        logger = Logger(keep=True)
        print(repr(interpolate_vhat(step_value, vHat, logger)))
        for line in logger.lines:
            print(f"WARNING {line}")
        return
    logger = Logger(keep=False)
    calls = measure(args.seconds, lambda: interpolate_vhat(step_value, vHat, logger), batch=100, warm_up=2000)
    rate = calls * REFERENCES
    print(f"result_templating.py: {rate:.1f} items/s ({1e9 / calls:.1f} ns per step value)")


if __name__ == "__main__":
    sys.exit(main())
