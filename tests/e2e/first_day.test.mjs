// What a new user meets in the browser on the first day, against a real `palvar serve`: a wrong
// password keeps where they were going and their name, a guest is offered "Sign in", the navbar
// shows readable names and addresses without a request failing or a policy refusing its markup,
// and the page file's own mistakes reach the server's log.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { launchBrowser } from './lib/browser.mjs';
import { serveApp, copyDemoTo } from './lib/serve.mjs';

const folders = [];
const servers = [];
let browser;
let closeBrowser;

before(async () => {
  ({ browser, close: closeBrowser } = await launchBrowser());
});

after(async () => {
  for (const server of servers) await server.stop();
  if (closeBrowser) await closeBrowser();
  for (const dir of folders) rmSync(dir, { recursive: true, force: true });
});

function tempFolder() {
  const dir = mkdtempSync(path.join(tmpdir(), 'palvar-first-day-'));
  folders.push(dir);
  return dir;
}

// A copy of the demo app, with a database of its own.
function copyDemo() {
  const dir = tempFolder();
  copyDemoTo(dir);
  return dir;
}

// Starts `palvar serve` (PALVAR_ALLOW_GUESTS from `env`) and waits until /healthz answers.
async function startServer(appDir, env = {}) {
  const server = await serveApp(appDir, { env });
  servers.push(server);
  return server;
}

// A page of a fresh browser context that records what went wrong: failed requests, console
// errors (a refused inline style among them) and page errors.
async function watchedPage(url) {
  const context = await browser.newContext({ baseURL: url, viewport: { width: 1000, height: 900 } });
  const page = await context.newPage();
  const problems = [];
  page.on('response', (response) => {
    if (response.status() >= 400) problems.push(`${response.status()} ${new URL(response.url()).pathname}`);
  });
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  return { page, context, problems };
}

async function pageLoaded(page) {
  await page.locator('#pv-page[data-state="complete"], #pv-page[data-state="gate"]').waitFor();
}

describe('signing in', () => {
  it('after a wrong password, keeps the address the user was going to and the user name', async () => {
    const server = await startServer(copyDemo());
    const { page, context } = await watchedPage(server.url);
    await page.goto('/Showcase');
    await page.waitForURL(/\/login\.html\?next=%2FShowcase$/);
    await page.getByLabel('User name').fill('ada');
    await page.getByLabel('Password').fill('not-her-password');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL(/error=invalid/);
    assert.equal(new URL(page.url()).searchParams.get('next'), '/Showcase');
    assert.equal(await page.getByRole('alert').textContent(), 'Wrong user name or password.');
    assert.equal(await page.getByLabel('User name').inputValue(), 'ada');
    assert.equal(await page.getByLabel('Password').inputValue(), '');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'pv-password');
    // The second try goes where the first was going.
    await page.getByLabel('Password').fill('lovelace-demo');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL((url) => url.pathname === '/Showcase');
    await page.getByRole('heading', { name: 'Display shorthands' }).waitFor();
    await context.close();
  });

  it('offers a guest "Sign in", which comes back to the page, not "Sign out"', async () => {
    const server = await startServer(copyDemo(), { PALVAR_ALLOW_GUESTS: 'true' });
    const { page, context } = await watchedPage(server.url);
    await page.goto('/Showcase');
    await pageLoaded(page);
    const corner = page.locator('.pv-session');
    assert.equal(await page.locator('#pv-user').textContent(), 'Guest');
    assert.doesNotMatch(await corner.innerText(), /anonymous|Sign out/);
    await corner.getByRole('link', { name: 'Sign in' }).click();
    await page.waitForURL(/\/login\.html\?next=%2FShowcase$/);
    await page.getByLabel('User name').fill('ada');
    await page.getByLabel('Password').fill('lovelace-demo');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL((url) => url.pathname === '/Showcase');
    await page.locator('#pv-connection[data-state="connected"]').waitFor();
    await page.getByText('Signed in as ada').waitFor();
    assert.equal(await corner.getByRole('button', { name: 'Sign out' }).isVisible(), true);
    assert.equal(await corner.getByRole('link', { name: 'Sign in' }).count(), 0);
    await context.close();
  });
});

describe("the demo's sign-in and sign-out pages", () => {
  it('signs a guest in and shows the page\'s next step after it; signing out needs no second click', async () => {
    const server = await startServer(copyDemo(), { PALVAR_ALLOW_GUESTS: 'true' });
    const { page, context, problems } = await watchedPage(server.url);
    await page.goto('/Sign_In');
    await pageLoaded(page);
    const shown = page.locator('#pv-page');
    await shown.getByRole('link', { name: 'Sign in', exact: true }).click();
    await page.waitForURL(/\/login\.html\?next=%2FSign_In$/);
    await page.getByLabel('User name').fill('bob');
    await page.getByLabel('Password').fill('builder-demo');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL((url) => url.pathname === '/Sign_In');
    await pageLoaded(page);
    // Back on the page, signed in: the step is done, as in the terminal ("Success: Welcome, bob."),
    // and the page goes on with its next step, its Back.
    assert.equal(await page.locator('#pv-user').textContent(), 'Signed in as bob');
    assert.deepEqual(await shown.locator('.pv-notice').allInnerTexts(), ['Success: Welcome, bob.']);
    assert.equal(await shown.getByRole('link', { name: 'Sign in', exact: true }).count(), 0);
    assert.equal(await shown.getByRole('button', { name: 'Back' }).isVisible(), true);
    // The sign-out page signs out as it is shown: the browser's session has ended.
    await page.goto('/Sign_Out');
    await page.waitForURL(/\/login\.html\?signedout$/);
    await page.goto('/Showcase');
    await pageLoaded(page);
    assert.equal(await page.locator('#pv-user').textContent(), 'Guest');
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('the navigation bar', () => {
  it('shows labels and readable addresses, and nothing fails or is refused', async () => {
    const server = await startServer(copyDemo());
    const { page, context, problems } = await watchedPage(server.url);
    await page.goto('/login.html');
    await page.getByLabel('User name').fill('ada');
    await page.getByLabel('Password').fill('lovelace-demo');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL((url) => url.pathname === '/');
    const nav = page.locator('#pv-navbar nav.vNavbar');
    await nav.waitFor();
    await pageLoaded(page);
    const names = await nav.locator('.vNav-link, .vDropdown-item').allTextContents();
    assert.deepEqual(names, ['Showcase', 'Survey', 'Data room', 'User List', 'Sign up', 'Team Setup', 'Staff Room']);
    // A dropdown entry of a "^" block: a readable address that opens the block, and reopens it.
    await nav.getByRole('link', { name: 'Data room' }).click();
    await nav.getByRole('link', { name: 'Sign up' }).click();
    await page.waitForURL((url) => url.pathname === '/Data_Room/Sign_Up');
    await page.getByRole('form', { name: 'Sign up' }).waitFor();
    assert.equal(await nav.locator('a.vDropdown-item', { hasText: 'Sign up' }).getAttribute('href'), '/Data_Room/Sign_Up');
    await page.reload();
    await page.getByRole('form', { name: 'Sign up' }).waitFor();
    // The toggler's inline style (the markup's own) is applied, not refused by the policy.
    const size = await page.locator('.vNavbar-toggler i.bi').evaluate((icon) => getComputedStyle(icon).fontSize);
    assert.equal(size, '24px');
    // The tab has an icon, and a client that asks for /favicon.ico gets one.
    assert.equal(await page.locator('link[rel="icon"]').getAttribute('href'), '/favicon.svg');
    for (const [file, type] of [['/favicon.svg', 'image/svg+xml'], ['/favicon.ico', 'image/vnd.microsoft.icon']]) {
      const response = await context.request.get(file);
      assert.equal(response.status(), 200, file);
      assert.equal(response.headers()['content-type'], type);
    }
    assert.deepEqual(problems, []);
    await context.close();
  });

  it('an app without one loads without a failed request', async () => {
    const dir = tempFolder();
    mkdirSync(path.join(dir, 'UI'));
    writeFileSync(path.join(dir, 'app.yaml'), 'name: Hello\nsettings:\n  PALVAR_ALLOW_GUESTS: true\n');
    writeFileSync(
      path.join(dir, 'UI/ui.main.yaml'),
      'Root:\n  Greet:\n    vText: "Hello, {{ vHat.Nope }}!"\n    colour: red\n',
    );
    const server = await startServer(dir);
    const { page, context, problems } = await watchedPage(server.url);
    await page.goto('/');
    await pageLoaded(page);
    await page.getByText('Hello, None!').waitFor();
    assert.equal(await page.locator('#pv-navbar').isHidden(), true);
    await page.reload();
    await pageLoaded(page);
    assert.deepEqual(problems, []);
    // The page file's mistakes are in the server's log, as the terminal shows them.
    assert.match(server.output(), /\[warning\] \[Page check\] UI\/ui\.main\.yaml, block Root, step Greet: unknown key 'colour'/);
    assert.match(server.output(), /\[warning\] Template reference reads nothing, shown as None: \{\{ vHat\.Nope \}\}/);
    await context.close();
  });
});
