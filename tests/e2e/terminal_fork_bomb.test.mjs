// Two users at the terminal panel of one real `palvar serve` (VTERMINAL_MODE=sandboxed): while
// ada's code forks until its process limit refuses, bob's code still runs and shows its output,
// because each run has a process limit of its own. When ada leaves, nothing of her run is left.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { launchBrowser } from './lib/browser.mjs';
import { signInOnLoginPage } from './lib/sign-in.mjs';
import { serveApp, copyDemoTo, eventually, DEMO_USERS } from './lib/serve.mjs';
import { skipWithoutIsolation } from './lib/isolation.mjs';

// Where the server keeps its runs' process groups when it can (the pids controller, cgroup v1
// or v2), by its default setting.
const RUN_PARENTS = ['/sys/fs/cgroup/pids/palvar-runs', '/sys/fs/cgroup/palvar-runs'];

// The code escapes the sandbox's import list the way an attacker would, then forks for ever.
const FORK_BOMB = [
  "os = getattr.__self__.__import__('os')",
  "time = getattr.__self__.__import__('time')",
  'while True:',
  '    try:',
  '        os.fork()',
  '    except Exception:',
  '        time.sleep(0.05)',
].join('\n');

// The run groups of `parent` whose limit has refused a fork (its pids.events counts "max").
function runsAtTheirLimit(parent) {
  const full = [];
  for (const server of existsSync(parent) ? readdirSync(parent) : []) {
    const serverDir = path.join(parent, server);
    let runs = [];
    try {
      runs = readdirSync(serverDir, { withFileTypes: true }).filter((e) => e.isDirectory());
    } catch {
      continue;
    }
    for (const run of runs) {
      try {
        const events = readFileSync(path.join(serverDir, run.name, 'pids.events'), 'utf8');
        if (Number(/max (\d+)/.exec(events)?.[1] ?? 0) > 0) full.push(path.join(serverDir, run.name));
      } catch {
        // The run ended meanwhile.
      }
    }
  }
  return full;
}

let browser;
let closeBrowser;
let server;
let appDir;

before(async () => {
  ({ browser, close: closeBrowser } = await launchBrowser());
  appDir = mkdtempSync(path.join(tmpdir(), 'palvar-fork-bomb-'));
  copyDemoTo(appDir);
  server = await serveApp(appDir, { env: { VTERMINAL_MODE: 'sandboxed' } });
});

after(async () => {
  if (server) await server.stop();
  if (appDir) rmSync(appDir, { recursive: true, force: true });
  if (closeBrowser) await closeBrowser();
});

async function terminalOf(user) {
  const context = await browser.newContext({ baseURL: server.url, viewport: { width: 1000, height: 1000 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto('/');
  await signInOnLoginPage(page, user, DEMO_USERS[user].password);
  await page.locator('#pv-page[data-state="complete"]').waitFor();
  return { page, context, errors, panel: page.locator('#pv-terminal') };
}

describe("one user's fork bomb at the terminal", () => {
  it("leaves another user's code running, and nothing of it once its user has left", async (t) => {
    const ada = await terminalOf('ada');
    if (await ada.panel.isHidden()) {
      await ada.context.close();
      skipWithoutIsolation(t, 'bubblewrap cannot isolate runs on this machine: the terminal is disabled');
      return;
    }
    if (/\[vTerminal\] Runs (share one process limit|have no process limit)/.test(server.output())) {
      await ada.context.close();
      skipWithoutIsolation(t, 'no process group can be made for each run here: runs share one limit');
      return;
    }
    const parent = RUN_PARENTS.find((dir) => existsSync(dir));
    assert.ok(parent, `the server keeps its runs' process groups in one of ${RUN_PARENTS.join(', ')}`);

    await ada.panel.getByText('Terminal', { exact: true }).click();
    await ada.panel.getByLabel('Code').fill(FORK_BOMB);
    await ada.panel.getByRole('button', { name: 'Run' }).click();
    await eventually(() => runsAtTheirLimit(parent).length > 0, "ada's run at its process limit");
    const bombRun = runsAtTheirLimit(parent)[0];

    // bob runs while ada's run still forks against its limit.
    const bob = await terminalOf('bob');
    await bob.panel.getByText('Terminal', { exact: true }).click();
    await bob.panel.getByLabel('Code').fill('print(6 * 7)');
    await bob.panel.getByRole('button', { name: 'Run' }).click();
    const output = bob.panel.getByRole('log', { name: 'Terminal output' });
    await output.getByText('42').waitFor();
    assert.equal(await output.getByRole('alert').count(), 0, 'bob sees no error');
    assert.ok(existsSync(bombRun), "ada's run was still going when bob's had its answer");

    // ada leaves: her run ends with everything it started.
    await ada.context.close();
    await eventually(() => !existsSync(bombRun), "ada's run group removed once she left");
    assert.deepEqual(bob.errors, []);
    assert.deepEqual(ada.errors, []);
    await bob.context.close();
  });
});
