// Tests of the terminal's runs need a machine that can isolate them (bubblewrap's namespaces, a
// writable pids cgroup controller, root). Where it cannot, such a test is skipped, and
// run-node-tests reports the file as skipped. A run that must not skip them, as CI's (.ci/run),
// sets PALVAR_REQUIRE_ISOLATION=1: the same tests then fail, saying what is missing.

export function isolationRequired() {
  return process.env.PALVAR_REQUIRE_ISOLATION === '1';
}

// Skips the test `t` for `reason`, or throws where isolation is required; the caller returns.
export function skipWithoutIsolation(t, reason) {
  if (isolationRequired()) throw new Error(`PALVAR_REQUIRE_ISOLATION=1, but this machine cannot isolate the runs: ${reason}`);
  t.skip(reason);
}
