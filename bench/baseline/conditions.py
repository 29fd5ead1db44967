#!/usr/bin/python3
"""Baseline for bench/conditions_bench.cpp: step conditions evaluated the plain Python way, with
eval over a scope of the results container and its step keys, on the same results and the same
condition texts as the C++ benchmark.

  conditions.py warm   the same condition again: eval of code compiled once
  conditions.py cold   a new text every time: compile, then eval

Prints "conditions.py <case>: <evaluations per second> items/s ...". Option --seconds sets the
measuring time (default 2). With --dump it prints, for every condition the benchmark evaluates,
the debug line of the evaluation and its truth, to compare with `conditions_bench --dump`.
"""

import argparse
import sys

from peer_support import StepResults, measure

COLD_COUNT = 1 << 14


def make_results():
    """20 results: position 0 is an empty text (so `not vHat[0]` holds), "step_a" is 'x'."""
    r = StepResults()
    r.add("step_0", "")
    r.add("step_a", "x")
    for i in range(2, 20):
        r.add(f"step_{i}", i if i % 2 else f"result {i}")
    return r


WARM = "vHat[step_a] == 'x' and not vHat[0]"


def cold_conditions():
    # != keeps the same work as the warm case: both operands of "and" are evaluated.
    return [f"vHat[step_a] != 'x{i}' and not vHat[0]" for i in range(COLD_COUNT)]


NO_BUILTINS = {"__builtins__": {}}


def evaluate(code, vHat):
    """The value of a condition: vHat and every step key (bound to its own text) in scope."""
    scope = {"vHat": vHat}
    for key in vHat._dict:
        scope[key] = key
    return eval(code, NO_BUILTINS, scope)


def evaluate_condition(code, vHat):
    try:
        return bool(evaluate(code, vHat))
    except Exception:
        return False


def dump(vHat):
    for text in [WARM] + cold_conditions():
        value = evaluate(compile(text, "<condition>", "eval"), vHat)
        print(f"[if] Condition '{text}' \u2192 {value} | {bool(value)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", nargs="?", choices=["warm", "cold"], default="warm")
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--dump", action="store_true")
    args = parser.parse_args()
    vHat = make_results()
    if args.dump:
        dump(vHat)
        return
    if args.case == "warm":
        code = compile(WARM, "<condition>", "eval")
        rate = measure(args.seconds, lambda: evaluate_condition(code, vHat), batch=1000, warm_up=2000)
    else:
        texts = cold_conditions()
        state = [0]

        def step():
            i = state[0]
            state[0] = (i + 1) % COLD_COUNT
            evaluate_condition(compile(texts[i], "<condition>", "eval"), vHat)

        rate = measure(args.seconds, step, batch=1000, warm_up=2000)
    print(f"conditions.py {args.case}: {rate:.1f} items/s ({1e9 / rate:.1f} ns per evaluation)")


if __name__ == "__main__":
    sys.exit(main())
