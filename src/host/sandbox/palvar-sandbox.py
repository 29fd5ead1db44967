# The driver of one terminal Python run. The server starts it as
#   /usr/bin/python3 -I -S /sandbox/driver.py RUN-TOKEN
# inside bubblewrap (no network, read-only system Python, a private empty working folder, its
# own process namespace, no environment, resource limits), one process per run.
#
# Channel: standard input and output carry JSON lines between the server and this driver.
#   server -> driver  {"code": text, "trusted": bool, "output_cap": int, "line_cap": int,
#                      "truncated_note": text} (first line)
#                     {"value": any} | {"timeout": true} | {"failed": text} (answers to input)
#   driver -> server  {"type": "output", "text": text}  (what the code printed, as it goes)
#                     {"type": "input", "fields": {...}, "prompt_repr": text, "type_repr": text}
#                     {"type": "result", "outcome": "ok" | "name_error" | "syntax_error" | "error"
#                      | "out_of_memory", "output": text, "error": text}
#                     ("output": printed text not yet sent; this driver sends it all before)
# No line is longer than "line_cap" bytes: the server ends a run that sends a longer one.
#
# What the code prints is written through to the server from the thread that prints it, each write
# at once, a part of a line too: nothing is held back for a later write, nor for a thread of this
# driver's, as a long call of the code (a sum over a huge range, a slow regular expression, an
# allocation) may hold the interpreter's lock until the run is stopped. So everything printed before
# such a call is in the server's hands when the run is stopped. The run's `print` makes one write of
# its whole text, so that a line is one message; the server joins the messages that come close
# together into one message to the browser.
#
# The code runs with a reduced builtins mapping and a short import list. Those restrictions are
# a convenience for honest code, not the security boundary: the process isolation is. Nothing of
# the server is reachable from here; "Halcor" and `v` are small stand-ins of this driver's.

import builtins
import io
import json
import os
import re
import sys
import threading

ALLOWED_IMPORTS = {"Halcor", "math", "random", "datetime", "json", "re", "collections", "itertools", "functools"}
_ESCAPES = re.compile(r"\x1b\[[0-9;]*[mK]")
_REAL_IMPORT = builtins.__import__
# The deepest an input request's fields may nest (the server reads a few levels more).
_MAX_FIELD_DEPTH = 12


class _Channel:
    def __init__(self):
        self._in = sys.stdin.buffer
        self._out = sys.stdout.buffer
        # Held across sends that must stay together and in order (see _StreamedOutput).
        self.lock = threading.RLock()

    @staticmethod
    def encode(message):
        return json.dumps(message, ensure_ascii=False, allow_nan=False).encode("utf-8", "replace") + b"\n"

    def send(self, message):
        self.send_line(self.encode(message))

    def send_line(self, line):
        with self.lock:
            self._out.write(line)
            self._out.flush()

    def receive(self):
        line = self._in.readline()
        if not line:
            raise RuntimeError("the server closed the channel")
        return json.loads(line)


class _StreamedOutput(io.TextIOBase):
    """The run's standard output: keeps the first `cap` characters (then `truncated_note`, when
    one is given) and writes them through to the server (see the top of this file)."""

    def __init__(self, channel, cap, line_cap, truncated_note):
        super().__init__()
        self._channel = channel
        self._cap = cap
        self._note = "\n" + truncated_note + "\n" if truncated_note else ""
        # Each message stays far below the server's line limit, whatever the characters.
        self._chunk = max(1, min(16384, line_cap // 8))
        self._kept = 0
        self._truncated = False

    def writable(self):
        return True

    def write(self, content):
        if not isinstance(content, str):
            raise TypeError("write() argument must be str, not " + type(content).__name__)
        # Under the channel's lock, as code given the trusted mode may print from threads of its own.
        with self._channel.lock:
            if self._truncated or not content:
                return len(content)
            kept = content[:max(0, self._cap - self._kept)]
            if len(kept) < len(content):
                self._truncated = True
                kept += self._note
            self._kept += len(kept)
            for start in range(0, len(kept), self._chunk):
                self._channel.send({"type": "output", "text": kept[start:start + self._chunk]})
        return len(content)

    def flush(self):
        pass


def _make_print(output):
    """The run's `print`: the text of one call goes to the run's output in one write."""

    def sandbox_print(*values, sep=" ", end="\n", file=None, flush=False):
        target = sys.stdout if file is None else file
        if target is not output:
            return builtins.print(*values, sep=sep, end=end, file=target, flush=flush)
        text = io.StringIO()
        try:
            builtins.print(*values, sep=sep, end=end, file=text)
        finally:
            output.write(text.getvalue())

    sandbox_print.__name__ = sandbox_print.__qualname__ = "print"
    return sandbox_print


def _depth(value):
    """How deep a JSON-like value nests (a scalar 0, [] or {} 1), counted up to past the limit."""
    deepest, stack = 0, [(value, 1)]
    while stack:
        item, level = stack.pop()
        if isinstance(item, dict):
            children = item.values()
        elif isinstance(item, (list, tuple)):
            children = item
        else:
            continue
        deepest = max(deepest, level)
        if deepest > _MAX_FIELD_DEPTH:
            return deepest
        stack.extend((child, level + 1) for child in children)
    return deepest


def _make_input(channel, line_cap):
    def sandbox_input(prompt="", input_type="text", required=False, is_password=False, default_value="",
                      readonly=False, disabled=False, placeholder="", datalist=None, min_val=None, max_val=None,
                      step=None, multiple=False):
        prompt_repr, type_repr = repr(prompt), repr(input_type)
        cleaned = _ESCAPES.sub("", prompt)
        fields = {
            "prompt": cleaned,
            "inputType": input_type,
            "required": required,
            "isPassword": is_password,
            "defaultValue": default_value if default_value else "",
            "isReadonly": readonly,
            "isDisabled": disabled,
            "placeholder": placeholder if placeholder else "",
            "datalist": datalist if datalist else [],
            "min": min_val,
            "max": max_val,
            "step": step,
            "multiple": multiple,
        }
        if _depth(fields) > _MAX_FIELD_DEPTH:
            raise RuntimeError("Failed to send input request: it nests deeper than " + str(_MAX_FIELD_DEPTH)
                               + " levels")
        try:
            line = channel.encode({"type": "input", "fields": fields, "prompt_repr": prompt_repr,
                                   "type_repr": type_repr})
        except Exception as error:
            raise RuntimeError("Failed to send input request: " + str(error)) from error
        if len(line) > line_cap:
            raise RuntimeError("Failed to send input request: it is " + str(len(line)) + " bytes long, more than the "
                               + str(line_cap) + " bytes a message may hold")
        channel.send_line(line)
        answer = channel.receive()
        if answer.get("timeout"):
            raise TimeoutError("Input timeout - no response received")
        if "failed" in answer:
            raise RuntimeError("Failed to send input request: " + str(answer["failed"]))
        return answer.get("value")

    return sandbox_input


class SandboxDisplayWrapper:
    """The display calls of `v.display`: output goes to the run's standard output, input to the browser."""

    def __init__(self, blocking_input_fn):
        self._blocking_input = blocking_input_fn

    def raw(self, content, flush=True):
        sys.stdout.write(str(content))
        if flush:
            sys.stdout.flush()

    def line(self, content=""):
        sys.stdout.write(str(content) + "\n")

    def block(self, content=""):
        sys.stdout.write(str(content) + "\n")

    def write_raw(self, content, flush=True):
        return self.raw(content, flush)

    def write_line(self, content=""):
        return self.line(content)

    def write_block(self, content=""):
        return self.block(content)

    def read_string(self, prompt="", **kwargs):
        return self._blocking_input(prompt, is_password=False)

    def read_password(self, prompt="", **kwargs):
        return self._blocking_input(prompt, is_password=True)


class SandboxVWrapper:
    """The run's `v`: its display, nothing else of a framework."""

    def __init__(self, display_wrapper):
        self._display_wrapper = display_wrapper

    @property
    def display(self):
        return self._display_wrapper


def _make_halcor_module(display):
    module = type(sys)("Halcor")
    module.display = display
    return module


def _make_import(trusted, halcor_module):
    def safe_import(name, globs=None, locs=None, fromlist=(), level=0):
        if name == "Halcor" and level == 0:
            return halcor_module
        if trusted or name in ALLOWED_IMPORTS:
            return _REAL_IMPORT(name, globs, locs, fromlist, level)
        allowed_str = ", ".join(sorted(ALLOWED_IMPORTS))
        raise ImportError("Import of '" + str(name) + "' is not allowed in sandbox. Allowed: " + allowed_str)

    return safe_import


_BUILTIN_NAMES = (
    "int", "float", "str", "bool", "list", "dict", "tuple", "set", "bytes", "bytearray", "range", "enumerate",
    "zip", "map", "filter", "reversed", "sorted", "len", "min", "max", "sum", "all", "any", "abs", "round", "pow",
    "divmod", "chr", "ord", "repr", "format", "type", "isinstance", "issubclass", "hasattr", "getattr", "callable",
    "id", "hash", "Exception", "TypeError", "ValueError", "KeyError", "IndexError", "AttributeError", "RuntimeError",
    "StopIteration", "ZeroDivisionError", "ImportError", "TimeoutError", "True", "False", "None",
)


def _safe_builtins(safe_import, sandbox_input, sandbox_print):
    table = {"__import__": safe_import, "print": sandbox_print, "input": sandbox_input}
    for name in _BUILTIN_NAMES:
        table[name] = getattr(builtins, name)
    return table


def _run(code, exec_globals, output):
    """Runs the code with `output` as its standard output; answers its outcome and error text."""
    real_stdout = sys.stdout
    sys.stdout = output
    try:
        exec(compile(code, "<string>", "exec"), exec_globals, {})
    except NameError as error:
        return "name_error", str(error)
    except SyntaxError as error:
        return "syntax_error", str(error)
    except MemoryError:
        # Whichever limit it met (one allocation past the address space, or many): the server
        # tells the run's memory.
        return "out_of_memory", ""
    except Exception as error:
        return "error", str(error)
    except BaseException:
        pass
    finally:
        sys.stdout = real_stdout
    return "ok", ""


def _finish(channel, outcome, error_text, line_cap):
    """Sends the run's result, after what it printed, and ends the driver."""
    # An error's text is cut so that the result stays a line the server accepts.
    room = max(1, line_cap // 8)
    if len(error_text) > room:
        error_text = error_text[:room] + "..."
    # What the code printed has left already, from the thread that printed it.
    channel.send({"type": "result", "outcome": outcome, "output": "", "error": error_text})
    # Threads or children the code may have left behind do not keep the run alive.
    os._exit(0)


def main():
    channel = _Channel()
    try:
        setup = channel.receive()
    except MemoryError:
        _finish(channel, "out_of_memory", "", 1 << 20)
    code = setup.get("code", "")
    output_cap = int(setup.get("output_cap", 1 << 20))
    line_cap = int(setup.get("line_cap", output_cap))
    output = _StreamedOutput(channel, output_cap, line_cap, str(setup.get("truncated_note", "")))
    sandbox_input = _make_input(channel, line_cap)
    display = SandboxDisplayWrapper(sandbox_input)
    safe_import = _make_import(bool(setup.get("trusted")), _make_halcor_module(display))
    exec_globals = {"__builtins__": _safe_builtins(safe_import, sandbox_input, _make_print(output)), "v": SandboxVWrapper(display)}
    # Nothing of the channel stays where the code looks first.
    sys.stdin = io.StringIO()
    outcome, error_text = _run(code, exec_globals, output)
    _finish(channel, outcome, error_text, line_cap)


if __name__ == "__main__":
    main()
