// Page files in the terminal panel, in a real browser against a real `palvar serve` (a copy of the
// demo with VTERMINAL_MODE=sandboxed): the README's first app pasted into the panel runs as in a
// terminal: its question is answered in the panel, the answer echoed, the greeting shown.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';

import { launchBrowser } from './lib/browser.mjs';
import { signInOnLoginPage } from './lib/sign-in.mjs';
import { SOURCE_DIR, artifactDir } from './lib/paths.mjs';
import { serveDemo, DEMO_USERS } from './lib/serve.mjs';
import { skipWithoutIsolation } from './lib/isolation.mjs';

// The page of the README's "Your first app" (the text its shell lines write to ui.main.yaml).
function readmeFirstPage() {
  const readme = readFileSync(path.join(SOURCE_DIR, 'README.md'), 'utf8');
  const found = readme.match(/echo '(Root:\n[\s\S]*?)' > hello\/UI\/ui\.main\.yaml/);
  assert.ok(found, "README.md's first app writes its page with echo '...' > hello/UI/ui.main.yaml");
  return found[1];
}

let browser;
let closeBrowser;
let server;

before(async () => {
  ({ browser, close: closeBrowser } = await launchBrowser());
  server = await serveDemo({ env: { VTERMINAL_MODE: 'sandboxed' } });
});

after(async () => {
  if (server) await server.stop();
  if (closeBrowser) await closeBrowser();
});

async function signedInPage(user = 'ada') {
  const context = await browser.newContext({ baseURL: server.url, viewport: { width: 1000, height: 1100 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto('/');
  await signInOnLoginPage(page, user, DEMO_USERS[user].password);
  await page.locator('#pv-connection[data-state="connected"]').waitFor();
  await page.locator('#pv-page[data-state="complete"]').waitFor();
  return { page, context, errors };
}

// The panel opened with the page language chosen; null when the server's terminal is disabled.
async function pagePanel(page, t) {
  const panel = page.locator('#pv-terminal');
  if (await panel.isHidden()) {
    assert.match(server.output(), /\[vTerminal\] The terminal is disabled: runs cannot be isolated/);
    skipWithoutIsolation(t, 'bubblewrap cannot isolate runs on this machine: the terminal is disabled');
    return null;
  }
  await panel.getByText('Terminal', { exact: true }).click();
  await panel.getByLabel('Language').selectOption('vui');
  return panel;
}

// The lines the run's output shows, however its events were batched into blocks.
async function outputLines(run) {
  const blocks = await run.locator('pre.pv-terminal-stdout').allTextContents();
  return blocks.join('\n').split('\n');
}

async function lastRun(panel) {
  const run = panel.locator('.pv-terminal-run').last();
  await run.locator(':scope[data-state="done"], :scope[data-state="error"], :scope[data-state="timeout"]').waitFor();
  return run;
}

describe('page files in the terminal panel', () => {
  it("runs the README's first app: the question answered in the panel, the greeting shown", async (t) => {
    const { page, context, errors } = await signedInPage();
    const panel = await pagePanel(page, t);
    if (!panel) return context.close();
    await panel.getByLabel('Code').fill(readmeFirstPage());
    await panel.getByRole('button', { name: 'Run' }).click();

    const nameBox = panel.getByLabel('Your name?');
    await nameBox.waitFor();
    assert.equal(await nameBox.getAttribute('type'), 'text');
    await nameBox.fill('Ada');
    await panel.getByRole('button', { name: 'Send' }).click();

    const run = await lastRun(panel);
    assert.equal(await run.getAttribute('data-state'), 'done');
    assert.deepEqual(await outputLines(run), ['  \u21a9  Ada', 'Hello, Ada!']);
    // The answer shows once: the question stays, the run's own echo says what was answered.
    assert.equal(await run.locator('.pv-terminal-answer').innerText(), 'Your name?');
    const lines = (await run.innerText()).split('\n');
    assert.deepEqual(lines.filter((line) => line.includes('Ada')), ['  \u21a9  Ada', 'Hello, Ada!']);
    assert.equal(await run.getByText('Finished (no output).').count(), 0);
    await page.screenshot({ path: path.join(artifactDir(), 'terminal-vui-first-app.png'), fullPage: true });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('masks a password answer and shows a failing page as an error', async (t) => {
    const { page, context, errors } = await signedInPage();
    const panel = await pagePanel(page, t);
    if (!panel) return context.close();
    const code = panel.getByLabel('Code');
    await code.fill('vVaF:\n  Secret:\n    vDialog:\n      fields:\n        - {name: pw, label: Passphrase, type: password}\n  Done: {vText: Kept}');
    await panel.getByRole('button', { name: 'Run' }).click();
    const box = panel.getByLabel('Passphrase');
    await box.waitFor();
    assert.equal(await box.getAttribute('type'), 'password');
    await box.fill('correct horse');
    await panel.getByRole('button', { name: 'Send' }).click();
    let run = await lastRun(panel);
    assert.deepEqual(await outputLines(run), [
      '  \u21a9  \u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022',
      'Kept',
    ]);
    assert.equal(await run.getByText('correct horse').count(), 0);

    await code.fill('just words');
    await code.press('Control+Enter');
    run = await lastRun(panel);
    assert.equal(await run.getAttribute('data-state'), 'error');
    assert.equal(await run.getByRole('alert').textContent(), 'vUI error: The page file is not a mapping of blocks');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
