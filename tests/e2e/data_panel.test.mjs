// The data panel in headless Chromium against a real `palvar serve` on a fresh copy of the demo
// (guests admitted): an admin adds, pages, changes and deletes team rows, her second tab follows
// along, a value the table refuses is named under its field, a member is offered no write his
// role may not make, and a guest is offered no panel.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { launchBrowser } from './lib/browser.mjs';
import { serveApp, copyDemoTo } from './lib/serve.mjs';
import { SOURCE_DIR, artifactDir } from './lib/paths.mjs';

const PASSWORDS = { ada: 'lovelace-demo', bob: 'builder-demo' };

let browser;
let closeBrowser;
let appDir;
let server;
const sentEvents = new Set();

async function startServer() {
  appDir = mkdtempSync(path.join(tmpdir(), 'palvar-data-panel-'));
  copyDemoTo(appDir);
  return serveApp(appDir, { env: { PALVAR_ALLOW_GUESTS: 'true' } });
}

before(async () => {
  ({ browser, close: closeBrowser } = await launchBrowser());
  server = await startServer();
});

after(async () => {
  if (server) await server.stop();
  if (closeBrowser) await closeBrowser();
  if (appDir) rmSync(appDir, { recursive: true, force: true });
});

async function newPage(context) {
  const page = await context.newPage();
  page.on('websocket', (socket) =>
    socket.on('framesent', ({ payload }) => {
      try {
        sentEvents.add(JSON.parse(payload).event);
      } catch {
        sentEvents.add('(unreadable frame)');
      }
    }),
  );
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  page.errors = errors;
  return page;
}

async function signedInContext(user) {
  const context = await browser.newContext({ baseURL: server.url, viewport: { width: 1100, height: 900 } });
  const page = await newPage(context);
  await page.goto('/login.html');
  await page.getByLabel('User name').fill(user);
  await page.getByLabel('Password').fill(PASSWORDS[user]);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL((url) => !url.pathname.startsWith('/login'));
  await page.locator('#pv-connection[data-state="connected"]').waitFor();
  return { context, page };
}

async function openModel(page, model) {
  const panel = page.locator('#pv-data');
  if (await panel.isHidden()) await page.locator('#pv-data-toggle').click();
  await panel.getByRole('button', { name: model, exact: true }).click();
  await panel.locator('.pv-data-model-title').filter({ hasText: new RegExp(`^${model}$`) }).waitFor();
  await panel.getByRole('region', { name: `Rows of ${model}` }).waitFor();
  await panel.locator('.pv-pager-status').waitFor();
  return panel;
}

const openTeams = (page) => openModel(page, 'teams');

// The pager is drawn again only when the rows read after a change arrive, a moment after the
// panel says the change was done: wait until it reads `text`.
async function pagerReads(panel, text) {
  const status = panel.locator('.pv-pager-status');
  try {
    await status.filter({ hasText: new RegExp(`^${text}$`) }).waitFor({ timeout: 15_000 });
  } catch {
    // Timed out: the comparison below names what the pager reads instead.
  }
  assert.equal(await status.textContent(), text);
}

async function addTeam(panel, name) {
  await panel.getByRole('button', { name: 'Add a row' }).click();
  const form = panel.getByRole('form', { name: 'A new row of teams' });
  await form.getByLabel('name').fill(name);
  await form.getByRole('button', { name: 'Add' }).click();
}

// The events the server's event map binds, read from its source.
function boundEvents() {
  const map = readFileSync(path.join(SOURCE_DIR, 'src/bridge_server/event_map.cpp'), 'utf8');
  const constants = readFileSync(path.join(SOURCE_DIR, 'src/host/server/palvar_constants.hpp'), 'utf8');
  const names = [...map.matchAll(/map\.emplace\(std::string\(pc::(EVENT_\w+)\)/g)].map((m) => m[1]);
  return new Set(names.map((name) => constants.match(new RegExp(`${name} = "([^"]+)"`))[1]));
}

describe('the data panel', () => {
  it('lets an admin add, page, change and delete rows while her other tab follows', async () => {
    const { context, page } = await signedInContext('ada');
    const panel = await openTeams(page);
    assert.deepEqual(await panel.getByRole('navigation', { name: 'Models' }).getByRole('button').allTextContents(), ['teams', 'users']);
    assert.equal(await panel.getByRole('table', { name: 'Fields' }).getByRole('rowheader', { name: 'description' }).isVisible(), true);
    // An empty table says so.
    await pagerReads(panel, 'No rows');

    // A second tab of the same user, showing the same table.
    const other = await newPage(context);
    await other.goto('/');
    await other.locator('#pv-connection[data-state="connected"]').waitFor();
    const otherPanel = await openTeams(other);

    await addTeam(panel, 'Chess club');
    await panel.getByText('The row was added.').waitFor();
    const rows = panel.getByRole('region', { name: 'Rows of teams' });
    await rows.getByRole('cell', { name: 'Chess club' }).waitFor();
    await pagerReads(panel, 'Rows 1–1 of 1');
    // The other tab heard of the change and shows the row too.
    await otherPanel.getByRole('region', { name: 'Rows of teams' }).getByRole('cell', { name: 'Chess club' }).waitFor();
    await other.close();

    // Ten rows a page: the eleventh row is on the second.
    for (let n = 2; n <= 11; n += 1) {
      await addTeam(panel, `Team ${n}`);
      await rows.getByRole('cell', { name: `Team ${n}`, exact: true }).waitFor();
    }
    await pagerReads(panel, 'Rows 11–11 of 11');
    await panel.getByRole('button', { name: 'Previous' }).click();
    await rows.getByRole('cell', { name: 'Chess club' }).waitFor();
    await pagerReads(panel, 'Rows 1–10 of 11');
    assert.equal(await panel.getByRole('button', { name: 'Previous' }).isDisabled(), true);

    // Change the first row, then delete it.
    const chess = rows.getByRole('row').filter({ hasText: 'Chess club' });
    await chess.getByRole('button', { name: 'Change' }).click();
    const edit = panel.getByRole('form', { name: 'Change row 1' });
    await edit.getByLabel('name').fill('Chess and Go club');
    await edit.getByRole('button', { name: 'Save' }).click();
    await rows.getByRole('cell', { name: 'Chess and Go club' }).waitFor();
    const renamed = rows.getByRole('row').filter({ hasText: 'Chess and Go club' });
    await renamed.getByRole('button', { name: 'Delete' }).click();
    await renamed.getByRole('button', { name: 'Delete it' }).click();
    await panel.getByText('The row was deleted.').waitFor();
    await pagerReads(panel, 'Rows 1–10 of 10');
    assert.equal(await rows.getByRole('cell', { name: 'Chess and Go club' }).count(), 0);

    // A row the server refuses is not added, and the panel says why.
    await panel.getByRole('button', { name: 'Add a row' }).click();
    const form = panel.getByRole('form', { name: 'A new row of teams' });
    await form.getByLabel('description').fill('A team without a name');
    await form.getByRole('button', { name: 'Add' }).click();
    // The reason stands under the field it is about, which takes the focus.
    const nameInput = form.locator('input[name="name"]');
    const nameError = form.locator('.pv-field:has(input[name="name"]) .pv-field-error');
    await nameError.filter({ hasText: 'This field is required' }).waitFor();
    assert.equal(await nameError.textContent(), 'This field is required');
    assert.equal(await nameInput.getAttribute('aria-invalid'), 'true');
    assert.equal(await nameInput.evaluate((el) => el === document.activeElement), true);
    assert.equal(await panel.locator('.pv-data-status').textContent(), '');
    assert.equal(await form.getByLabel('description').inputValue(), 'A team without a name');

    // A user with an email that is none: the reason under the email field, nothing stored.
    const users = await openModel(page, 'users');
    await users.getByRole('button', { name: 'Add a row' }).click();
    const userForm = users.getByRole('form', { name: 'A new row of users' });
    await userForm.getByLabel('name').fill('Grace');
    await userForm.getByLabel('email').fill('grace-at-example');
    await userForm.getByRole('button', { name: 'Add' }).click();
    const emailField = userForm.locator('.pv-field:has(input[name="email"])');
    await emailField.locator('.pv-field-error').filter({ hasText: 'Must be a valid email address' }).waitFor();
    assert.equal(await emailField.getAttribute('class'), 'pv-field pv-invalid');
    assert.equal(await userForm.locator('.pv-field-error:not([hidden])').count(), 1);
    assert.equal(await users.locator('.pv-data-status').textContent(), '');
    // Mended, the row is added and the form goes.
    await userForm.getByLabel('email').fill('grace@example.org');
    await userForm.getByRole('button', { name: 'Add' }).click();
    await users.getByText('The row was added.').waitFor();
    await users.getByRole('region', { name: 'Rows of users' }).getByRole('cell', { name: 'grace@example.org' }).waitFor();
    // The same email again: one refusal, under its field, in the validator's whole words.
    await users.getByRole('button', { name: 'Add a row' }).click();
    const twinForm = users.getByRole('form', { name: 'A new row of users' });
    await twinForm.getByLabel('name').fill('Grace Twin');
    await twinForm.getByLabel('email').fill('grace@example.org');
    await twinForm.getByRole('button', { name: 'Add' }).click();
    const twinEmail = twinForm.locator('.pv-field:has(input[name="email"]) .pv-field-error');
    await twinEmail.filter({ hasText: 'Must be unique' }).waitFor();
    assert.equal(await twinEmail.textContent(), 'Must be unique; this value is already in use');
    assert.equal(await twinForm.locator('.pv-field-error:not([hidden])').count(), 1);
    assert.equal(await users.locator('.pv-data-status').textContent(), '');
    assert.equal(await users.locator('[role="alert"]').filter({ hasText: 'Command execution failed' }).count(), 0);
    await page.screenshot({ path: path.join(artifactDir(), 'data-panel-admin.png'), fullPage: true });
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  it('shows a member the rows and offers no write his role may not make', async () => {
    const { context, page } = await signedInContext('bob');
    // The demo's teams and users are read by signed-in users and written by admins only.
    for (const [model, shown] of [['teams', 'Team 2'], ['users', 'Grace']]) {
      const panel = await openModel(page, model);
      const rows = panel.getByRole('region', { name: `Rows of ${model}` });
      await rows.getByRole('cell', { name: shown, exact: true }).waitFor();
      assert.equal(await panel.getByRole('button', { name: 'Add a row' }).count(), 0, model);
      assert.equal(await rows.getByRole('button').count(), 0, model);
      assert.equal(await rows.getByRole('columnheader', { name: 'Actions' }).count(), 0, model);
      assert.equal(await panel.locator('.pv-data-status').textContent(), '', model);
    }
    await page.screenshot({ path: path.join(artifactDir(), 'data-panel-member.png'), fullPage: true });
    assert.deepEqual(page.errors, []);
    await context.close();
  });

  it('offers a guest no data panel', async () => {
    const context = await browser.newContext({ baseURL: server.url });
    const page = await newPage(context);
    await page.goto('/');
    await page.locator('#pv-connection[data-state="connected"]').waitFor();
    assert.equal(await page.locator('#pv-data-toggle').isHidden(), true);
    await context.close();
  });

  it('sends only events the server binds', () => {
    const bound = boundEvents();
    for (const event of ['dispatch', 'discover', 'introspect']) assert.ok(sentEvents.has(event), event);
    for (const event of sentEvents) assert.ok(bound.has(event), `the page sent "${event}", which the server does not bind`);
  });
});
