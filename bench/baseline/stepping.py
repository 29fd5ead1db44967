#!/usr/bin/python3
"""Baseline for bench/stepper_bench.cpp: the two execution strategies written as plain Python
loops (the blocking loop with its result rules, the progressive chunk sequence as a generator),
with the same block of 200 steps (a gate every 20), the same dispatch stand-in and a logger that
writes nothing, as the C++ benchmark.

  stepping.py blocking      BM_BlockingLoop: one run of the block per call
  stepping.py progressive   BM_ProgressiveSequence: the run's chunks drained per call

Prints "stepping.py <case>: <steps per second> items/s ...". Option --seconds sets the measuring
time (default 2). With --dump it prints, for both strategies, every log line (debug included),
every dispatched step and every chunk or answer, to compare with `stepper_bench --dump`.
"""

import argparse
import logging
import sys

from peer_support import measure

STEPS = 200
GATE_EVERY = 20

# Workflow constants the loops use.
SIGNAL_VBACK = "vBack"
SIGNAL_VBOUNCE = "vBounce"
NAVIGATION_SIGNALS = ["vBack", "exit", "stop", "error", ""]
RBAC_ACCESS_GRANTED = "access_granted"
RBAC_ACCESS_DENIED = "access_denied"
RBAC_ACCESS_DENIED_VGUEST = "access_denied_vguest"
VMODE_VPALVAR = "vPalvar"
LOG_MSG_PROCESSING_KEY = "Processing key: %s"
LOG_MSG_MENU_SELECTED = "Menu selected key: %s - jumping to it"
LOG_MSG_ACCESS_GRANTED = "[RBAC] Access granted for %s"
LOG_MSG_NO_AUTH_SUBSYSTEM = "[RBAC] No auth subsystem available, denying access"
MSG_VKEY_DISPLAY = "vKey: %s"
# The navigation signals and the callbacks that take them.
RESULT_MAP = {"vBack": "on_back", "exit": "on_exit", "stop": "on_stop", "error": "on_error", "": "on_error"}
METADATA_KEYS = ["_data", "_transaction", "_vClass", "_vStyle", "_vId", "vRBAC"]


def checkvRBAC_access(key, value, halcor, walker, logger, display):
    """The step access check; a step without access metadata is granted at once."""
    rbac = value.get("vRBAC") if isinstance(value, dict) else None
    if not rbac:
        return RBAC_ACCESS_GRANTED
    instance = walker.halcor if walker is not None else halcor
    auth = getattr(instance, "auth", None) if instance is not None else None
    if auth is None:
        logger.warning(LOG_MSG_NO_AUTH_SUBSYSTEM)
        return RBAC_ACCESS_DENIED
    # The benchmark's block holds no access metadata; the rules are not needed here.
    logger.debug(LOG_MSG_ACCESS_GRANTED, key)
    return RBAC_ACCESS_GRANTED


class ExecutionStrategy:
    def __init__(self, wizard):
        self.wizard = wizard
        self.logger = wizard.logger
        self.display = wizard.display
        self.halcor = wizard.halcor
        self.walker = wizard.walker
        self.vSession = wizard.vSession
        self.schema_cache = wizard.schema_cache

    def _extract_block(self, items_dict, block_name):
        if block_name and block_name in items_dict:
            self.logger.debug("[vWizard] Extracting block: " + block_name)
            return items_dict[block_name]
        if block_name:
            self.logger.warning("[vWizard] Block '" + block_name + "' not found, processing all keys")
        return items_dict

    def _check_block_rbac(self, items_dict):
        result = checkvRBAC_access(key="Block/Workflow", value=items_dict, halcor=self.halcor, walker=self.walker,
                                   logger=self.logger, display=self.display)
        if result == RBAC_ACCESS_DENIED:
            self.logger.warning("[vWizard] Block-level RBAC denied access")
            return SIGNAL_VBACK
        if result == RBAC_ACCESS_DENIED_VGUEST:
            self.logger.info("[vWizard] Block-level vGuest redirect (user authenticated)")
            return SIGNAL_VBACK
        return None

    def _get_dispatch_fn(self, dispatch_fn, context):
        if dispatch_fn is not None:
            return dispatch_fn
        raise RuntimeError("the benchmark always passes its dispatch function")

    @staticmethod
    def _check_arguments(items_dict, context, start_key, block_name):
        if not isinstance(items_dict, dict):
            raise TypeError("items_dict must be dict")
        if context is not None and not isinstance(context, dict):
            raise TypeError("context must be dict or None")
        if start_key is not None and not isinstance(start_key, str):
            raise TypeError("start_key must be str or None")
        if block_name is not None and not isinstance(block_name, str):
            raise TypeError("block_name must be str or None")


def is_anchor_menu(key):
    return "~" in key and "*" in key


def core_name(key):
    return key.lstrip("^~").rstrip("*!")


class SequentialExecutor(ExecutionStrategy):
    def _resolve_block_data(self, items_dict, context):
        if "_data" not in items_dict:
            return context if context else {}
        raise RuntimeError("the benchmark's block has no _data")

    def _filter_keys(self, items_dict, _mode):
        return [k for k in items_dict if not k.startswith("_")]

    def _expand_shorthand(self, key, value):
        if not isinstance(value, dict) or "vDisplay" in value:
            return value
        fixed = None
        if key == "vImage":
            event = "image"
        elif key == "vURL":
            event = "vURL"
        elif len(key) == 3 and key.startswith("vH") and key[2].isdigit():
            level = int(key[2])
            if not 1 <= level <= 6:
                return value
            event, fixed = "header", ("indent", level)
        elif key == "vText":
            event = "text"
        elif key == "vUL" or key == "vOL":
            plural_shorthands = ["vURLs", "vTexts", "vH1s", "vH2s", "vH3s", "vH4s", "vH5s", "vH6s", "vImages", "vMDs"]
            for plural in plural_shorthands:
                if plural in value:
                    return value
            event, fixed = "list", ("style", "bullet" if key == "vUL" else "number")
        elif key == "vTable":
            event = "vTable"
        elif key == "vMD":
            event = "rich_text"
        else:
            return value
        expanded = {"event": event}
        if fixed is not None:
            expanded[fixed[0]] = fixed[1]
        expanded.update(value)
        return {"vDisplay": expanded}

    def _find_menu_index(self, keys_list, current_idx):
        for i in range(current_idx - 1, -1, -1):
            if is_anchor_menu(keys_list[i]):
                return i
        return None

    def _find_prev_anchor_in_trail(self, trail):
        for entry in reversed(trail[:-1]):
            if is_anchor_menu(entry):
                return entry
        return None

    def _handle_breadcrumb_tracking(self, current_key, selected_key, keys_list):
        source = self.halcor if self.halcor is not None else self.walker
        if source is None or not hasattr(source, "navigation"):
            return
        raise RuntimeError("the benchmark has no navigation")

    def _handle_dispatch_error(self, error, key, navigation_callbacks):
        self.logger.error("Error for key '%s': %s", key, error, exc_info=True)
        if navigation_callbacks and "on_error" in navigation_callbacks:
            return navigation_callbacks["on_error"](error, key)
        return None

    def _handle_navigation_result(self, result, key, navigation_callbacks):
        if isinstance(result, dict) and "vLink" in result:
            return self.wizard.dispatch.handle("vLink", result["vLink"], walker=self.walker)
        if isinstance(result, dict) and len(result) == 1:
            only = next(iter(result))
            if only in NAVIGATION_SIGNALS:
                self.logger.debug("[vWizard] Normalized dict signal " + str(result) + " -> '" + only + "'")
                result = only
        if isinstance(result, str) and result in RESULT_MAP:
            name = RESULT_MAP[result]
            if navigation_callbacks and name in navigation_callbacks:
                if name == "on_error":
                    return navigation_callbacks[name](result, key)
                return navigation_callbacks[name](result)
            return result
        return None

    def execute(self, items_dict, dispatch_fn, navigation_callbacks, context, start_key, ws_callback, block_name):
        self._check_arguments(items_dict, context, start_key, block_name)
        items_dict = self._extract_block(items_dict, block_name)
        rbac_signal = self._check_block_rbac(items_dict)
        if rbac_signal is not None:
            return rbac_signal
        context = self._resolve_block_data(items_dict, context)
        dispatch_fn = self._get_dispatch_fn(dispatch_fn, context)
        keys_list = self._filter_keys(items_dict, _mode="Kivel")
        idx = keys_list.index(start_key) if start_key and start_key in keys_list else 0
        _jumped_to = False
        callbacks = navigation_callbacks or {}

        while idx < len(keys_list):
            key = keys_list[idx]
            value = items_dict[key]
            self.logger.debug(LOG_MSG_PROCESSING_KEY, key)
            if self.display:
                self.display.vDeclare(MSG_VKEY_DISPLAY % key, color="MAIN", indent=2, style="single")
            expanded = self._expand_shorthand(key, value)

            rbac_check_result = checkvRBAC_access(key, value, self.halcor, self.walker, self.logger, self.display)
            if rbac_check_result == RBAC_ACCESS_DENIED or rbac_check_result == RBAC_ACCESS_DENIED_VGUEST:
                idx += 1
                continue

            try:
                result = dispatch_fn(key, expanded)
            except Exception as error:
                answer = self._handle_dispatch_error(error, key, navigation_callbacks)
                if answer is not None:
                    return answer
                idx += 1
                continue

            # a. Menu jump.
            if isinstance(result, str) and result not in NAVIGATION_SIGNALS:
                jump_key = result if result in keys_list else None
                if jump_key is None:
                    for k in keys_list:
                        if core_name(k) == result:
                            jump_key = k
                            break
                if jump_key is not None:
                    self.logger.debug(LOG_MSG_MENU_SELECTED, result)
                    self._handle_breadcrumb_tracking(key, jump_key, keys_list)
                    idx = keys_list.index(jump_key)
                    _jumped_to = True
                    continue
            # b. vBounce.
            if result == SIGNAL_VBOUNCE:
                menu_idx = self._find_menu_index(keys_list, idx)
                if menu_idx is not None:
                    self.logger.debug(f"vBounce: jumping back to menu at index {menu_idx}: {keys_list[menu_idx]}")
                    idx = menu_idx
                else:
                    idx += 1
                continue
            # c. Anchor-back.
            if result == SIGNAL_VBACK and is_anchor_menu(key):
                trail = callbacks["on_get_trail"]() if "on_get_trail" in callbacks else []
                has_arrival_marker = bool(trail) and isinstance(trail[0], str) and trail[0].startswith("$")
                prev_anchor = self._find_prev_anchor_in_trail(trail)
                if not has_arrival_marker and prev_anchor is not None and prev_anchor in keys_list:
                    self.logger.debug(f"[vWizard] Anchor-Back (trail): '{key}' vBack \u2192 '{prev_anchor}'")
                    if "on_anchor_return" in callbacks:
                        callbacks["on_anchor_return"](prev_anchor)
                    idx = keys_list.index(prev_anchor)
                    _jumped_to = False
                    continue
            # d. Navigation result.
            nav_result = self._handle_navigation_result(result, key, navigation_callbacks)
            if nav_result is not None:
                return nav_result
            # e. Block jump.
            if isinstance(result, str) and result.startswith("$"):
                self.logger.debug(f"[vWizard] vDelta detected: '{result}' \u2014 stopping execute loop")
                return result
            # f. Anchor loop.
            if not isinstance(result, (bool, int, str, type(None))):
                menu_idx = self._find_menu_index(keys_list, idx)
                if menu_idx is not None:
                    anchor_key = keys_list[menu_idx]
                    self.logger.debug(f"[vWizard] Anchor loop: returning to '{anchor_key}' at index {menu_idx}")
                    if "on_anchor_return" in callbacks:
                        callbacks["on_anchor_return"](anchor_key)
                    _jumped_to = False
                    idx = menu_idx
                    continue
            # g. Completion.
            if not _jumped_to and not is_anchor_menu(key) and "on_continue" in callbacks:
                callbacks["on_continue"](result, key)
            if self.display:
                self.display.vDeclare("process_keys => next vKey", color="MAIN", indent=1, style="single")
            _jumped_to = False
            idx += 1
        return None


class ChunkedExecutor(ExecutionStrategy):
    def _filter_keys(self, items_dict, _mode):
        METADATA_KEYS = ["_data", "_transaction", "_vClass", "_vStyle", "_vId", "vRBAC"]
        return [k for k in items_dict if k not in METADATA_KEYS]

    def execute(self, items_dict, dispatch_fn, navigation_callbacks, context, start_key, ws_callback, block_name):
        self._check_arguments(items_dict, context, start_key, block_name)
        return self._chunks(items_dict, dispatch_fn, context, start_key, block_name)

    def _chunks(self, items_dict, dispatch_fn, context, start_key, block_name):
        self.logger.info("[vWizard] \u26a1 Generator-based chunked execution for Palvar")
        items_dict = self._extract_block(items_dict, block_name)
        rbac_signal = self._check_block_rbac(items_dict)
        if rbac_signal is not None:
            self.logger.info("[vWizard] Yielding RBAC denial chunk with buffered events")
            yield ([], False, {"vRBAC_denied": True, "_signal": "navigate_back"})
            return rbac_signal
        dispatch_fn = self._get_dispatch_fn(dispatch_fn, context)
        keys_list = self._filter_keys(items_dict, _mode=VMODE_VPALVAR)
        idx = keys_list.index(start_key) if start_key and start_key in keys_list else 0
        current_chunk = []

        while idx < len(keys_list):
            key = keys_list[idx]
            value = items_dict[key]
            self.logger.debug("[vWizard.chunked] Processing key: " + str(key))
            if checkvRBAC_access(key, value, self.halcor, self.walker, self.logger, self.display) == RBAC_ACCESS_DENIED:
                idx += 1
                continue
            try:
                result = dispatch_fn(key, value)
                if "*" in key and result is None:
                    self.logger.info("[vWizard.chunked] \u23f8\ufe0f  Menu '" + key +
                                     "' returned None - pausing for user interaction")
                    current_chunk.append(key)
                    yield (current_chunk, False, {"_paused": True})
                    return None
            except Exception as error:
                self.logger.error("[vWizard.chunked] Error executing " + key + ": " + str(error))
                idx += 1
                continue
            current_chunk.append(key)
            if "!" in key:
                self.logger.info("[vWizard.chunked] \U0001f6aa Gate: " + key + " - yielding chunk of " +
                                 str(len(current_chunk)) + " keys")
                yield (current_chunk, True, value)
                self.logger.info("[vWizard.chunked] \u23f8\ufe0f  Gate yielded - post-gate content will be sent after "
                                 "form submission")
                current_chunk = []
            idx += 1

        if current_chunk:
            self.logger.info("[vWizard.chunked] Final chunk: " + str(current_chunk))
            yield (current_chunk, False, None)
        return None


class Wizard:
    """The engine host of the benchmark: a logger and no other service."""

    def __init__(self, logger):
        self.logger = logger
        self.display = None
        self.halcor = None
        self.walker = None
        self.vSession = None
        self.schema_cache = None
        self.dispatch = None


def make_block():
    """"s000" ... "s199"; every 20th key is a gate ("s019!", "s039!", ...)."""
    block = {}
    for i in range(STEPS):
        key = f"s{i:03d}"
        if (i + 1) % GATE_EVERY == 0:
            key += "!"
        block[key] = {"event": "text", "content": key}
    return block


def no_op(key, value):
    return True


class PrintHandler(logging.Handler):
    def emit(self, record):
        print(f"{record.levelname} {record.getMessage()}")


def make_logger(dump):
    logger = logging.getLogger("stepping")
    logger.propagate = False
    if dump:
        logger.setLevel(logging.DEBUG)
        logger.addHandler(PrintHandler())
    else:
        # As the C++ benchmark's logger: nothing is written.
        logger.setLevel(logging.CRITICAL + 1)
    return logger


def dump():
    wizard = Wizard(make_logger(True))
    block = make_block()

    def dispatch(key, value):
        print(f"dispatch {key} {value!r}")
        return True

    print("== blocking")
    answer = SequentialExecutor(wizard).execute(block, dispatch, None, None, None, None, None)
    print(f"answer {answer!r}")
    print("== progressive")
    chunks = ChunkedExecutor(wizard).execute(block, dispatch, None, None, None, None, None)
    while True:
        try:
            chunk = next(chunks)
        except StopIteration as end:
            print(f"end {end.value!r}")
            break
        print(f"chunk {chunk!r}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", nargs="?", choices=["blocking", "progressive"], default="blocking")
    parser.add_argument("--seconds", type=float, default=2.0)
    parser.add_argument("--dump", action="store_true")
    args = parser.parse_args()
    if args.dump:
        dump()
        return
    wizard = Wizard(make_logger(False))
    block = make_block()
    if args.case == "blocking":
        strategy = SequentialExecutor(wizard)

        def run():
            strategy.execute(block, no_op, None, None, None, None, None)
    else:
        strategy = ChunkedExecutor(wizard)

        def run():
            for chunk in strategy.execute(block, no_op, None, None, None, None, None):
                pass

    runs = measure(args.seconds, run, batch=10, warm_up=20)
    rate = runs * STEPS
    print(f"stepping.py {args.case}: {rate:.1f} items/s ({1e9 / rate:.1f} ns per step)")


if __name__ == "__main__":
    sys.exit(main())
