// The terminal panel in a real browser against a real `palvar serve` (a copy of the demo app):
// hidden while the server's terminal is disabled; with VTERMINAL_MODE=sandboxed, Python typed
// into the panel runs on the server, asks its questions inline and shows its output (what it
// printed before a question above that question) and errors.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { launchBrowser } from './lib/browser.mjs';
import { signInOnLoginPage } from './lib/sign-in.mjs';
import { serveApp, copyDemoTo } from './lib/serve.mjs';
import { artifactDir } from './lib/paths.mjs';
import { skipWithoutIsolation } from './lib/isolation.mjs';

function copyDemo() {
  const dir = mkdtempSync(path.join(tmpdir(), 'palvar-terminal-'));
  copyDemoTo(dir);
  return dir;
}

// Starts `palvar serve` with `env` added and waits until /healthz answers.
async function startServer(appDir, env, args = []) {
  return serveApp(appDir, { env, args });
}

let browser;
let closeBrowser;
const cleanups = [];

before(async () => {
  ({ browser, close: closeBrowser } = await launchBrowser());
});

after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
  if (closeBrowser) await closeBrowser();
});

async function serve(env, args) {
  const appDir = copyDemo();
  const server = await startServer(appDir, env, args);
  cleanups.push(async () => {
    await server.stop();
    rmSync(appDir, { recursive: true, force: true });
  });
  return server;
}

async function signedInPage(server, user = 'ada', password = 'lovelace-demo') {
  const context = await browser.newContext({ baseURL: server.url, viewport: { width: 1000, height: 1000 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto('/');
  await signInOnLoginPage(page, user, password);
  await page.locator('#pv-connection[data-state="connected"]').waitFor();
  return { page, context, errors };
}

// A signed-in page of a server started with `env` and `args`, and its terminal panel; null, the
// test skipped, where bubblewrap cannot isolate runs (the server then disables the terminal, and
// says why).
async function openTerminal(t, env, args) {
  const server = await serve(env, args);
  const { page, context, errors } = await signedInPage(server);
  const panel = page.locator('#pv-terminal');
  await page.locator('#pv-page[data-state="complete"]').waitFor();
  if (await panel.isHidden()) {
    assert.match(server.output(), /\[vTerminal\] The terminal is disabled: runs cannot be isolated/);
    await context.close();
    skipWithoutIsolation(t, 'bubblewrap cannot isolate runs on this machine: the terminal is disabled');
    return null;
  }
  return { server, page, context, errors, panel };
}

describe('the terminal panel', () => {
  it('is hidden while the server\'s terminal is disabled', async () => {
    const server = await serve({ VTERMINAL_MODE: 'disabled' });
    const { page, context, errors } = await signedInPage(server);
    await page.locator('#pv-page[data-state="complete"]').waitFor();
    assert.equal(await page.locator('#pv-terminal').isHidden(), true);
    assert.equal(await page.getByRole('group').filter({ hasText: 'Terminal' }).count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('is not offered to a guest, whose every run the server refuses', async (t) => {
    const server = await serve({ VTERMINAL_MODE: 'sandboxed', PALVAR_ALLOW_GUESTS: 'true' });
    const context = await browser.newContext({ baseURL: server.url });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto('/');
    await page.locator('#pv-page[data-state="complete"]').waitFor();
    assert.equal(await page.getByText('Guest', { exact: true }).first().isVisible(), true);
    assert.equal(await page.locator('#pv-terminal').isHidden(), true);
    assert.equal(await page.getByRole('button', { name: 'Run' }).count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
    // A user who signs in on the same server is offered it (where runs can be isolated).
    const member = await browser.newContext({ baseURL: server.url });
    const signed = await member.newPage();
    await signed.goto('/login.html?next=%2F');
    await signInOnLoginPage(signed, 'bob', 'builder-demo');
    await signed.locator('#pv-page[data-state="complete"]').waitFor();
    if (await signed.locator('#pv-terminal').isHidden()) {
      assert.match(server.output(), /\[vTerminal\] The terminal is disabled: runs cannot be isolated/);
      await member.close();
      skipWithoutIsolation(t, 'bubblewrap cannot isolate runs on this machine: the terminal is disabled');
      return;
    }
    const panel = signed.locator('#pv-terminal');
    await panel.getByText('Terminal', { exact: true }).click();
    assert.equal(await panel.getByRole('button', { name: 'Run' }).isVisible(), true);
    await member.close();
  });

  it('runs Python, answers its questions inline and shows output and errors', async (t) => {
    const opened = await openTerminal(t, { VTERMINAL_MODE: 'sandboxed' });
    if (!opened) return;
    const { page, context, panel, errors } = opened;
    await panel.getByText('Terminal', { exact: true }).click();
    const languages = panel.getByLabel('Language');
    assert.deepEqual(await languages.locator('option').allTextContents(), ['Python', 'Page file (vUI)']);

    const code = panel.getByLabel('Code');
    await code.fill("name = input('Your name?')\nword = v.display.read_password('Your password?')\nprint('Hello,', name)\nv.display.line('The password has ' + str(len(word)) + ' letters')");
    await panel.getByRole('button', { name: 'Run' }).click();

    const nameBox = panel.getByLabel('Your name?');
    await nameBox.waitFor();
    assert.equal(await nameBox.getAttribute('type'), 'text');
    await nameBox.fill('Ada');
    await panel.getByRole('button', { name: 'Send' }).click();

    const passwordBox = panel.getByLabel('Your password?');
    await passwordBox.waitFor();
    assert.equal(await passwordBox.getAttribute('type'), 'password');
    await passwordBox.fill('s3cret!');
    await panel.getByRole('button', { name: 'Send' }).click();

    const output = panel.getByRole('log', { name: 'Terminal output' });
    await output.getByText('Hello, Ada').waitFor();
    await output.getByText('The password has 7 letters').waitFor();
    assert.equal(await output.getByText('s3cret!').count(), 0);
    // The password answer is masked as a page run's echo masks it: eight dots, whatever its length.
    assert.deepEqual(await output.locator('.pv-terminal-answer-value').allTextContents(), ['Ada', '\u2022'.repeat(8)]);
    await page.screenshot({ path: path.join(artifactDir(), 'terminal-python-run.png'), fullPage: true });

    // An error of the code is shown as an error, with the server's text.
    await code.fill('print(open("/etc/passwd").read())');
    await code.press('Control+Enter');
    const alert = output.getByRole('alert').last();
    await alert.waitFor();
    assert.equal(await alert.textContent(), "Sandbox Error: name 'open' is not defined (blocked for security)");
    assert.ok((await alert.getAttribute('class')).includes('pv-error'));
    await panel.getByRole('button', { name: 'Run' }).isEnabled();
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('shows what the code printed before the question that follows it, once', async (t) => {
    const opened = await openTerminal(t, { VTERMINAL_MODE: 'sandboxed' });
    if (!opened) return;
    const { context, panel, errors } = opened;
    await panel.getByText('Terminal', { exact: true }).click();
    await panel.getByLabel('Code').fill("print('Instructions: answer with one word.')\nword = input('Word?')\nprint('You chose', word)");
    await panel.getByRole('button', { name: 'Run' }).click();
    const box = panel.getByLabel('Word?');
    await box.waitFor();
    const output = panel.getByRole('log', { name: 'Terminal output' });
    const run = output.locator('.pv-terminal-run').last();
    // The instructions stand above the question while it waits.
    const before = await run.evaluate((entry) => [...entry.children].map((child) => child.className));
    assert.deepEqual(before, ['pv-terminal-echo', 'pv-terminal-stdout', 'pv-terminal-ask']);
    assert.equal(await run.locator('pre.pv-terminal-stdout').textContent(), 'Instructions: answer with one word.\n');
    await box.fill('tea');
    await panel.getByRole('button', { name: 'Send' }).click();
    await output.locator('.pv-terminal-run[data-state="done"]').waitFor();
    const shown = await run.locator('pre.pv-terminal-stdout').allTextContents();
    assert.deepEqual(shown, ['Instructions: answer with one word.\n', 'You chose tea\n']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('offers shell commands only in the trusted mode in effect', async (t) => {
    // Without --allow-trusted-terminal the trusted mode acts as the sandboxed one, and the
    // greeting says so: no shell is offered.
    const opened = await openTerminal(t, { VTERMINAL_MODE: 'trusted' });
    if (!opened) return;
    const { context, panel } = opened;
    assert.equal(await panel.getAttribute('data-mode'), 'sandboxed');
    await panel.getByText('Terminal', { exact: true }).click();
    assert.deepEqual(await panel.getByLabel('Language').locator('option').allTextContents(), ['Python', 'Page file (vUI)']);
    await context.close();
  });

  it('runs shell commands with --allow-trusted-terminal for a user with the permission', async (t) => {
    const opened = await openTerminal(t, { VTERMINAL_MODE: 'trusted' }, ['--allow-trusted-terminal']);
    if (!opened) return;
    const { context, panel } = opened;
    assert.equal(await panel.getAttribute('data-mode'), 'trusted');
    await panel.getByText('Terminal', { exact: true }).click();
    assert.deepEqual(await panel.getByLabel('Language').locator('option').allTextContents(), ['Python', 'Page file (vUI)', 'Shell (bash)']);
    await panel.getByLabel('Language').selectOption('bash');
    await panel.getByLabel('Code').fill('echo "hello from $0"; echo warned >&2; read line; echo "read: [$line]"');
    await panel.getByRole('button', { name: 'Run' }).click();
    const output = panel.getByRole('log', { name: 'Terminal output' });
    // Standard error after standard output; standard input is empty.
    await output.getByText('hello from /bin/sh\nread: []\n\nwarned').waitFor();
    await context.close();
  });
});
