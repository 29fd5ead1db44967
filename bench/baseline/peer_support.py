"""What the Python peers share: the results container (what the C++ StepResults is to the
benchmarks) and the timing loop."""

import time


class StepResults:
    """The results container: a list of every result and a dict of the latest result per key."""

    def __init__(self):
        self._list = []
        self._dict = {}

    def add(self, key, value):
        if not isinstance(key, str):
            raise TypeError(f"key must be str, not {type(key).__name__}")
        self._list.append(value)
        self._dict[key] = value

    def __getitem__(self, key):
        if isinstance(key, int):
            return self._list[key]
        if isinstance(key, str):
            if key in self._dict:
                return self._dict[key]
            raise KeyError(f"vHat key not found: {key}")
        raise KeyError(f"Invalid vHat key type: {type(key)}")

    def __len__(self):
        return len(self._list)

    def __contains__(self, key):
        if isinstance(key, int):
            return 0 <= key < len(self._list)
        if isinstance(key, str):
            return key in self._dict
        return False

    def __repr__(self):
        return f"StepResults(steps={len(self._list)}, keys={list(self._dict)})"


def measure(seconds, step, batch, warm_up):
    """Calls of `step` per second: `warm_up` calls first, then batches of `batch` calls until
    `seconds` have passed."""
    for _ in range(warm_up):
        step()
    count = 0
    start = time.perf_counter()
    elapsed = 0.0
    while elapsed < seconds:
        for _ in range(batch):
            step()
        count += batch
        elapsed = time.perf_counter() - start
    return count / elapsed
