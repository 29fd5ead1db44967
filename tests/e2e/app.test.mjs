// End-to-end browser tests of the app against a real `palvar serve` on an ephemeral loopback
// port, with a fresh copy of the demo app for each server. Headless Chromium plays the user.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, appendFileSync, existsSync, readFileSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { launchBrowser } from './lib/browser.mjs';
import { signInOnLoginPage } from './lib/sign-in.mjs';
import { serveApp, copyDemoTo } from './lib/serve.mjs';
import { SOURCE_DIR, artifactDir } from './lib/paths.mjs';

const USERS = {
  ada: { password: 'lovelace-demo', role: 'admin' },
  bob: { password: 'builder-demo', role: 'member' },
};

// Blocks the tests add to their copy of the demo's page file: a page that stops at a gate.
const TEST_BLOCKS = `
E2E_Gate:
  Intro:
    vH2: A page with a gate
  Ask!:
    vDialog:
      title: Your colour
      fields:
        - {name: colour, label: Favourite colour, required: true}
      onSubmit:
        vFunc: "&echo(ok)"
  After:
    vText: The page went on after the gate.
`;

// A copy of the demo app in a fresh folder (its own database), with the test blocks added.
function copyDemo() {
  const dir = mkdtempSync(path.join(tmpdir(), 'palvar-demo-'));
  copyDemoTo(dir);
  appendFileSync(path.join(dir, 'UI/ui.main.yaml'), TEST_BLOCKS);
  return dir;
}

// Starts `palvar serve` (on `port`, if given) and waits until /healthz answers.
function startServer(appDir, port) {
  return serveApp(appDir, { port });
}

let browser;
let closeBrowser;
let appDir;
let server;

before(async () => {
  // The browser starts for every run, so a machine without one fails here, never silently.
  ({ browser, close: closeBrowser } = await launchBrowser());
});

after(async () => {
  if (server) await server.stop();
  if (closeBrowser) await closeBrowser();
  if (appDir) rmSync(appDir, { recursive: true, force: true });
});

async function ensureServer() {
  if (!server) {
    appDir = copyDemo();
    server = await startServer(appDir);
  }
  return server;
}

// Every event the pages of these tests sent over their WebSockets.
const sentEvents = new Set();

// The events the server's event map binds, read from its source.
function boundEvents() {
  const map = readFileSync(path.join(SOURCE_DIR, 'src/bridge_server/event_map.cpp'), 'utf8');
  const constants = readFileSync(path.join(SOURCE_DIR, 'src/host/server/palvar_constants.hpp'), 'utf8');
  const names = [...map.matchAll(/map\.emplace\(std::string\(pc::(EVENT_\w+)\)/g)].map((m) => m[1]);
  return new Set(names.map((name) => constants.match(new RegExp(`${name} = "([^"]+)"`))[1]));
}

async function newUserPage() {
  const { url } = await ensureServer();
  const context = await browser.newContext({ baseURL: url, viewport: { width: 1000, height: 900 } });
  const page = await context.newPage();
  page.on('websocket', (socket) =>
    socket.on('framesent', ({ payload }) => {
      try {
        sentEvents.add(JSON.parse(payload).event);
      } catch {
        sentEvents.add(`(unreadable frame ${String(payload).slice(0, 40)})`);
      }
    }),
  );
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  return { page, context, errors };
}

async function signIn(page, user) {
  await page.goto('/');
  await signInOnLoginPage(page, user, USERS[user].password);
  await page.locator('#pv-connection[data-state="connected"]').waitFor();
}

async function pageLoaded(page) {
  await page.locator('#pv-page[data-state="complete"], #pv-page[data-state="gate"]').waitFor();
}

async function chooseMenu(page, label) {
  await page.getByRole('button', { name: label }).click();
  await pageLoaded(page);
}

describe('signing in', () => {
  it('signs in and out', async () => {
    const { page, context } = await newUserPage();
    await signIn(page, 'ada');
    assert.match(await page.locator('#pv-user').textContent(), /ada/);
    // The top bar's button (the demo's menu has a "Sign out" option too).
    await page.locator('#pv-signout').getByRole('button', { name: 'Sign out' }).click();
    await page.waitForURL(/\/login/);
    await page.goto('/');
    await page.waitForURL(/\/login/);
    await context.close();
  });

  it('refuses a wrong password with a readable message', async () => {
    const { page, context } = await newUserPage();
    await page.goto('/login.html');
    await page.getByLabel('User name').fill('ada');
    await page.getByLabel('Password').fill('not-her-password');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL(/error=/);
    assert.equal(await page.getByRole('alert').textContent(), 'Wrong user name or password.');
    await page.goto('/');
    await page.waitForURL(/\/login/);
    await context.close();
  });
});

describe('pages', () => {
  it('walks the demo\'s menus', async () => {
    const { page, context, errors } = await newUserPage();
    await signIn(page, 'ada');
    await pageLoaded(page);
    assert.equal(await page.getByRole('heading', { name: 'Palvar demo', level: 1 }).isVisible(), true);
    const menu = page.getByRole('navigation', { name: 'Main Menu' });
    assert.ok((await menu.getByRole('button').count()) >= 8);
    await page.screenshot({ path: path.join(artifactDir(), 'app-main-page.png'), fullPage: true });

    await chooseMenu(page, 'Showcase of display shorthands');
    assert.equal(await page.getByRole('heading', { name: 'Display shorthands' }).isVisible(), true);
    assert.equal(await page.getByRole('table').getByRole('cell', { name: 'this table' }).isVisible(), true);
    await page.goBack();
    await pageLoaded(page);

    await chooseMenu(page, 'A quick tip (a bounce-back block)');
    // A bounce-back block stays until the user goes on, then returns to where it was opened from.
    await page.getByRole('heading', { name: 'Tip' }).waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('navigation', { name: 'Main Menu' }).waitFor();

    await chooseMenu(page, 'Users and teams (data steps on SQLite)');
    assert.equal(await page.getByRole('heading', { name: 'Users and teams' }).isVisible(), true);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a member is sent back from the staff room with the reason shown, until the next choice', async () => {
    const { page, context } = await newUserPage();
    await signIn(page, 'bob');
    await pageLoaded(page);
    await page.getByRole('button', { name: 'Staff room (admins only)' }).click();
    const denial = page.locator('#pv-flash [role="alert"]');
    await denial.waitFor();
    // Back on the page it came from, whose chunks arrive after the notice.
    await page.getByRole('navigation', { name: 'Main Menu' }).waitFor();
    await pageLoaded(page);
    assert.match(await denial.innerText(), /^Access denied: Staff Room/);
    // The next choice is shown without it.
    await page.getByRole('button', { name: 'About this demo (a step of this page)' }).click();
    await page.getByText('The Palvar demo shows the page language in a terminal and in a browser alike.').waitFor();
    assert.equal(await page.locator('#pv-flash').getByText('Access denied').count(), 0);
    await context.close();
  });

  it('the nested tour takes one Back a level: out of its workflow to its menu, then to the main menu', async () => {
    const { page, context, errors } = await newUserPage();
    await signIn(page, 'ada');
    await pageLoaded(page);
    await chooseMenu(page, 'A nested workflow');
    const tour = page.getByRole('navigation', { name: 'Tour Menu' });
    const intro = 'This menu belongs to the workflow inside the step Inside.';
    for (let entry = 1; entry <= 2; entry += 1) {
      await tour.getByRole('button', { name: 'Step inside' }).click();
      const stops = page.getByRole('navigation', { name: 'Stops' }).last();
      await stops.getByRole('button', { name: 'First stop' }).and(page.locator(':enabled')).waitFor();
      // Each time in, the workflow's text comes before its menu, at the end of the page.
      const order = await page.evaluate((text) => {
        const texts = [...document.querySelectorAll('#pv-page p')].filter((p) => p.textContent.startsWith(text));
        const menus = [...document.querySelectorAll('#pv-page nav[data-menu-key="~Stops*"]')];
        const lastText = texts[texts.length - 1];
        const lastMenu = menus[menus.length - 1];
        return [texts.length, menus.length, Boolean(lastText.compareDocumentPosition(lastMenu) & Node.DOCUMENT_POSITION_FOLLOWING)];
      }, intro);
      assert.deepEqual(order, [entry, entry, true]);
      // Back leaves the nested workflow: the tour's menu takes the next choice, on the same page.
      await stops.getByRole('button', { name: 'Back', exact: true }).click();
      await tour.getByRole('button', { name: 'Step inside' }).and(page.locator(':enabled')).waitFor();
      await pageLoaded(page);
      assert.equal(new URL(page.url()).pathname, '/Nested_Tour');
    }
    // The tour's Back returns to the main menu.
    await tour.getByRole('button', { name: 'Back', exact: true }).click();
    await page.waitForURL((url) => url.pathname === '/');
    await page.getByRole('navigation', { name: 'Main Menu' }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('rolls back a failed transaction: no team "Design" in the list', async () => {
    const { page, context } = await newUserPage();
    await signIn(page, 'ada');
    await page.goto('/Team_Setup');
    await pageLoaded(page);
    assert.equal(await page.getByText('The teams after the rolled-back transaction:').isVisible(), true);
    assert.equal(await page.getByRole('cell', { name: 'Design', exact: true }).count(), 0);
    await context.close();
  });

  it('shows the time the now() function gave where the nested tour says it is', async () => {
    const { page, context } = await newUserPage();
    await signIn(page, 'ada');
    await page.goto('/Second_Stop');
    await page.getByText(/^Second stop, at \d{4}-\d\d-\d\d \d\d:\d\d:\d\d: the time the now\(\) function gave\.$/).waitFor();
    await context.close();
  });

  it('answers an input request of a running page', async () => {
    const { page, context } = await newUserPage();
    await signIn(page, 'ada');
    await page.goto('/Survey');
    // The survey waits at its dialog (a gate); the question comes after it.
    await page.getByLabel('Your name').fill('Ada');
    await page.getByRole('button', { name: 'Submit' }).click();
    const prompt = page.locator('.pv-input-request');
    await prompt.waitFor();
    await prompt.getByRole('textbox').fill('Ada');
    await prompt.getByRole('button', { name: 'Send' }).click();
    await pageLoaded(page);
    assert.equal(await prompt.getByRole('status').textContent(), 'Answer sent: Ada');
    await context.close();
  });

  it('shows the navbar of the signed-in user and follows its links', async () => {
    const { page, context } = await newUserPage();
    await signIn(page, 'ada');
    const nav = page.locator('#pv-navbar nav.vNavbar');
    await nav.waitFor();
    assert.match(await page.evaluate(() => document.documentElement.dataset.theme), /^(light|dark)$/);
    // The admins' page is in an admin's bar only.
    assert.equal(await nav.getByRole('link', { name: 'Staff Room' }).count(), 1);
    await nav.getByRole('link', { name: 'Showcase' }).click();
    await pageLoaded(page);
    assert.equal(await page.getByRole('heading', { name: 'Display shorthands' }).isVisible(), true);
    // A dropdown opens from the keyboard and its entry loads the page.
    await nav.getByRole('link', { name: 'Data room' }).focus();
    await page.keyboard.press('ArrowDown');
    await nav.getByRole('link', { name: 'User List' }).click();
    await pageLoaded(page);
    assert.equal(await page.getByRole('heading', { name: 'Users', exact: true }).isVisible(), true);
    await context.close();

    const member = await newUserPage();
    await signIn(member.page, 'bob');
    const memberNav = member.page.locator('#pv-navbar nav.vNavbar');
    await memberNav.waitFor();
    assert.equal(await memberNav.getByRole('link', { name: 'Showcase' }).count(), 1);
    assert.equal(await memberNav.getByRole('link', { name: 'Staff Room' }).count(), 0);
    await member.context.close();
  });
});

describe('forms and gates', () => {
  it('a dialog with a validation error is corrected, sent, and its row shows in the list', async () => {
    const { page, context } = await newUserPage();
    await signIn(page, 'ada');
    await page.goto('/Data_Room');
    await pageLoaded(page);
    await chooseMenu(page, 'Sign up (a form the page waits at until it is sent)');
    const form = page.getByRole('form', { name: 'Sign up' });
    // The schema allows 80 characters: the server's check names the field.
    await form.getByLabel('Your name').fill('G'.repeat(81));
    await form.getByLabel('Email').fill('grace@example.org');
    await form.getByRole('button', { name: 'Submit' }).click();
    await form.locator('[data-field="name"] .pv-field-error:not([hidden])').waitFor();
    await page.locator('.pv-dialog').screenshot({ path: path.join(artifactDir(), 'app-dialog-error.png') });
    await form.getByLabel('Your name').fill('Grace Hopper');
    await form.getByRole('button', { name: 'Submit' }).click();
    await form.locator('.pv-form-message.pv-success').waitFor();
    await page.goto('/User_List');
    await pageLoaded(page);
    assert.equal(await page.getByRole('table', { name: /users/i }).or(page.getByRole('table').first()).getByRole('cell', { name: 'Grace Hopper' }).isVisible(), true);
    await context.close();
  });

  it('a page parked at a gate goes on after its form is sent', async () => {
    const { page, context } = await newUserPage();
    await signIn(page, 'ada');
    await page.goto('/E2E_Gate');
    await page.locator('#pv-page[data-state="gate"]').waitFor();
    assert.equal(await page.getByText('The page went on after the gate.').count(), 0);
    await page.getByLabel('Favourite colour').fill('blue');
    await page.getByRole('button', { name: 'Submit' }).click();
    await page.getByText('The page went on after the gate.').waitFor();
    await context.close();
  });

  it('a second user in another browser context sees none of the first user\'s data', async () => {
    const first = await newUserPage();
    const second = await newUserPage();
    await signIn(first.page, 'ada');
    await signIn(second.page, 'bob');
    await first.page.goto('/E2E_Gate');
    await first.page.locator('#pv-page[data-state="gate"]').waitFor();
    await first.page.getByLabel('Favourite colour').fill('ada-secret-colour');
    await first.page.getByRole('button', { name: 'Submit' }).click();
    await first.page.getByText('The page went on after the gate.').waitFor();
    await second.page.goto('/');
    await pageLoaded(second.page);
    assert.match(await second.page.locator('#pv-user').textContent(), /bob/);
    const seen = await second.page.locator('body').textContent();
    assert.doesNotMatch(seen, /ada-secret-colour|Signed in as ada/);
    await first.context.close();
    await second.context.close();
  });
});

describe('connection', () => {
  it('reconnects and reloads the page after the server restarts', async () => {
    const { page, context } = await newUserPage();
    await signIn(page, 'ada');
    await page.goto('/Showcase');
    await pageLoaded(page);
    // Marks the heading shown now, so that the page loaded again after the restart can be told from it.
    const heading = page.getByRole('heading', { name: 'Display shorthands' });
    await heading.evaluate((element) => { element.dataset.beforeRestart = ''; });
    const port = server.port;
    await server.stop();
    // The box turns to "connecting" at each try, so the state and its text are awaited together.
    await page.locator('#pv-connection[data-state="reconnecting"]', { hasText: 'Connection lost' }).waitFor({ timeout: 30_000 });
    server = await startServer(appDir, port);
    await page.locator('#pv-connection[data-state="connected"]').waitFor({ timeout: 30_000 });
    // "Connected" comes before the greeting that loads the page again, and until then the old
    // page still reads as complete: wait for the heading of the page loaded anew.
    await heading.and(page.locator(':not([data-before-restart])')).waitFor({ timeout: 30_000 });
    await pageLoaded(page);
    assert.equal(await heading.isVisible(), true);
    // Still signed in: the session outlived the server in its file, which keeps no token.
    assert.match(await page.locator('#pv-user').textContent(), /ada/);
    const sessionFile = path.join(appDir, 'data/sessions.db');
    assert.equal(statSync(sessionFile).mode & 0o777, 0o600);
    const [cookie] = (await context.cookies()).filter((c) => c.name === 'palvar_session');
    assert.match(cookie.value, /^[0-9a-f]{64}$/);
    for (const file of [sessionFile, `${sessionFile}-wal`]) {
      if (existsSync(file)) assert.equal(readFileSync(file).includes(cookie.value), false, `${file} holds the token`);
    }
    await context.close();
  });
});

describe('protocol', () => {
  // Runs last: the cases above sent what a user's pages send.
  it('the pages sent only events that the server binds', () => {
    const bound = boundEvents();
    assert.ok(bound.has('load_page') && bound.has('input_response'), `read the event map: ${[...bound]}`);
    assert.ok(sentEvents.has('load_page'));
    assert.deepEqual([...sentEvents].filter((event) => !bound.has(event)), []);
  });
});
