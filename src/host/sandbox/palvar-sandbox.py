# The driver of one terminal Python run. The server starts it as
#   /usr/bin/python3 -I -S /sandbox/driver.py RUN-TOKEN
# inside bubblewrap (no network, read-only system Python, a private empty working folder, its
# own process namespace, no environment, resource limits), one process per run.
#
# Channel: standard input and output carry JSON lines between the server and this driver.
#   server -> driver  {"code": text, "trusted": bool, "output_cap": int}  (first line)
#                     {"value": any} | {"timeout": true} | {"failed": text} (answers to input)
#   driver -> server  {"type": "input", "fields": {...}, "prompt_repr": text, "type_repr": text}
#                     {"type": "result", "outcome": "ok" | "name_error" | "syntax_error" | "error",
#                      "output": text, "error": text}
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

ALLOWED_IMPORTS = {"Halcor", "math", "random", "datetime", "json", "re", "collections", "itertools", "functools"}
_ESCAPES = re.compile(r"\x1b\[[0-9;]*[mK]")
_REAL_IMPORT = builtins.__import__


class _Channel:
    def __init__(self):
        self._in = sys.stdin.buffer
        self._out = sys.stdout.buffer

    def send(self, message):
        self._out.write(json.dumps(message, ensure_ascii=False, allow_nan=False).encode("utf-8", "replace") + b"\n")
        self._out.flush()

    def receive(self):
        line = self._in.readline()
        if not line:
            raise RuntimeError("the server closed the channel")
        return json.loads(line)


class _CappedOutput(io.StringIO):
    """The run's standard output: keeps the first `cap` characters and notes what was dropped."""

    def __init__(self, cap):
        super().__init__()
        self._cap = cap
        self._kept = 0
        self.truncated = False

    def write(self, content):
        if not isinstance(content, str):
            raise TypeError("write() argument must be str, not " + type(content).__name__)
        room = self._cap - self._kept
        if room <= 0:
            self.truncated = self.truncated or bool(content)
            return len(content)
        kept = content[:room]
        self._kept += len(kept)
        if len(kept) < len(content):
            self.truncated = True
        super().write(kept)
        return len(content)


def _make_input(channel):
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
        try:
            json.dumps(fields, allow_nan=False)
        except Exception as error:
            raise RuntimeError("Failed to send input request: " + str(error)) from error
        channel.send({"type": "input", "fields": fields, "prompt_repr": prompt_repr, "type_repr": type_repr})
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


def _safe_builtins(safe_import, sandbox_input):
    table = {"__import__": safe_import, "print": builtins.print, "input": sandbox_input}
    for name in _BUILTIN_NAMES:
        table[name] = getattr(builtins, name)
    return table


def main():
    channel = _Channel()
    setup = channel.receive()
    code = setup.get("code", "")
    output = _CappedOutput(int(setup.get("output_cap", 1 << 20)))
    sandbox_input = _make_input(channel)
    display = SandboxDisplayWrapper(sandbox_input)
    safe_import = _make_import(bool(setup.get("trusted")), _make_halcor_module(display))
    exec_globals = {"__builtins__": _safe_builtins(safe_import, sandbox_input), "v": SandboxVWrapper(display)}
    # Nothing of the channel stays where the code looks first.
    sys.stdin = io.StringIO()
    outcome, error_text = "ok", ""
    real_stdout = sys.stdout
    sys.stdout = output
    try:
        exec(compile(code, "<string>", "exec"), exec_globals, {})
    except NameError as error:
        outcome, error_text = "name_error", str(error)
    except SyntaxError as error:
        outcome, error_text = "syntax_error", str(error)
    except Exception as error:
        outcome, error_text = "error", str(error)
    except BaseException:
        pass
    finally:
        sys.stdout = real_stdout
    text = output.getvalue()
    if output.truncated:
        text += "\n[output truncated]\n"
    channel.send({"type": "result", "outcome": outcome, "output": text, "error": error_text})
    # Threads or children the code may have left behind do not keep the run alive.
    os._exit(0)


if __name__ == "__main__":
    main()
