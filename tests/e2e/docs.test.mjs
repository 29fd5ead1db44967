// The page-language guide's examples (docs/examples) in a real browser against `palvar serve`:
// what docs/pages.md says under "In the browser" holds. Headless Chromium plays the reader.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { launchBrowser } from './lib/browser.mjs';
import { signInOnLoginPage } from './lib/sign-in.mjs';
import { freePort } from './lib/ports.mjs';
import { SOURCE_DIR } from './lib/paths.mjs';
import { hasEnded, eventually } from './lib/serve.mjs';
import { shownBefore } from './lib/page-watch.mjs';

const PALVAR_BIN = process.env.PALVAR_BIN || path.join(SOURCE_DIR, 'build/asan/apps/palvar');

let browser;
let closeBrowser;
let appDir;
let server;
let url;

before(async () => {
  if (!existsSync(PALVAR_BIN)) throw new Error(`The server program ${PALVAR_BIN} is missing; build it first.`);
  ({ browser, close: closeBrowser } = await launchBrowser());
  appDir = mkdtempSync(path.join(tmpdir(), 'palvar-docs-'));
  cpSync(path.join(SOURCE_DIR, 'docs/examples'), appDir, { recursive: true, filter: (src) => !/\.db(-journal|-wal|-shm)?$/.test(src) });
  const port = await freePort();
  server = spawn(PALVAR_BIN, ['serve', appDir, '--host', '127.0.0.1', '--port', String(port)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let output = '';
  server.stderr.on('data', (d) => (output += d));
  url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30_000;
  for (;;) {
    if (hasEnded(server)) throw new Error(`palvar serve exited (${server.exitCode ?? server.signalCode}):\n${output}`);
    try {
      if ((await fetch(`${url}/healthz`)).ok) break;
    } catch {
      // Not listening yet.
    }
    if (Date.now() > deadline) throw new Error(`palvar serve did not answer /healthz within 30 s:\n${output}`);
    await new Promise((r) => setTimeout(r, 100));
  }
});

after(async () => {
  if (server && !hasEnded(server)) {
    const exited = new Promise((resolve) => server.once('exit', resolve));
    server.kill('SIGTERM');
    const timer = setTimeout(() => server.kill('SIGKILL'), 10_000);
    await exited;
    clearTimeout(timer);
  }
  if (closeBrowser) await closeBrowser();
  if (appDir) rmSync(appDir, { recursive: true, force: true });
});

// A signed-in reader (ada) on the address `address`, typed into the browser as the guide says.
async function open(address) {
  const context = await browser.newContext({ baseURL: url });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  // The server's messages, as parsed JSON.
  const received = [];
  page.on('websocket', (socket) =>
    socket.on('framereceived', ({ payload }) => {
      try {
        received.push(JSON.parse(payload));
      } catch {
        // Not JSON: not a message of the page's.
      }
    }),
  );
  await page.goto(address);
  await signInOnLoginPage(page, 'ada', 'lovelace-demo');
  await loaded(page);
  return { page, context, errors, received };
}

async function loaded(page) {
  await page.locator('#pv-page[data-state="complete"], #pv-page[data-state="gate"]').waitFor();
}

describe('the guide in the browser', () => {
  it('opens an example by its address after signing in, and shows its display words', async () => {
    const { page, context, errors } = await open('/@.UI.steps.Hello');
    assert.equal(new URL(page.url()).pathname, '/@.UI.steps.Hello');
    assert.equal(await page.getByRole('heading', { name: 'Hello', level: 1 }).isVisible(), true);
    assert.equal(await page.getByRole('heading', { name: 'Display words', level: 2 }).isVisible(), true);
    assert.equal(await page.getByRole('cell', { name: 'a line of text' }).isVisible(), true);
    assert.equal(await page.getByText('A step whose value is a plain text shows that text.').isVisible(), true);
    await page.reload();
    await loaded(page);
    assert.equal(await page.getByRole('heading', { name: 'Hello', level: 1 }).isVisible(), true);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a "$" option opens its block as a page, and Back returns to the menu', async () => {
    const { page, context } = await open('/@.UI.menus.Shop');
    await page.getByRole('button', { name: 'Go to the checkout (another block)' }).click();
    await page.getByText('Nothing to pay.').waitFor();
    assert.equal(new URL(page.url()).pathname, '/@.UI.menus.Checkout');
    await page.goBack();
    await page.getByRole('button', { name: 'Browse the shelves (runs on into the steps after it)' }).waitFor();
    await context.close();
  });

  it('an option naming a step of the same block goes on with the page there, with the path at the top', async () => {
    const { page, context } = await open('/@.UI.menus.Shop');
    await page.getByRole('button', { name: 'Look in the basket (comes back to the menu)' }).click();
    await page.getByText('Your basket is empty.').waitFor();
    // The crumbs name the page file's own blocks: the address was typed, so no "Root" of ui.main.
    assert.deepEqual(await page.getByRole('navigation', { name: 'Breadcrumb' }).getByRole('listitem').allTextContents(), ['Page language examples', 'menus', 'Shop', 'Shop Menu', 'Basket']);
    const menus = page.getByRole('navigation', { name: 'Shop Menu' });
    // The menu came back as the one above the step, not as a copy below it.
    await loaded(page);
    assert.equal(await menus.count(), 1);
    await menus.first().getByRole('button', { name: 'Browse the shelves (runs on into the steps after it)' }).click();
    await page.getByText('The shop is closing.').waitFor();
    assert.equal(await page.getByText('You browse the shelves.').isVisible(), true);
    assert.match(page.url(), /Shop$/);
    await context.close();
  });

  it('a step that comes back to its anchor menu brings it back; an answered menu keeps its choice marked', async () => {
    const { page, context, errors } = await open('/@.UI.menus.Counter');
    const menus = page.getByRole('navigation', { name: 'Count Menu' });
    await menus.first().getByRole('button', { name: 'Count', exact: true }).click();
    await page.getByText('three', { exact: true }).waitFor();
    await loaded(page);
    // The menu that comes back is the one above: it takes the next choice where it stands.
    assert.equal(await menus.count(), 1);
    assert.ok(await shownBefore(page, 'Count Menu', 'three'));
    assert.equal(await menus.first().getByRole('button', { name: 'Leave', exact: true }).isDisabled(), false);
    await menus.first().getByRole('button', { name: 'Leave', exact: true }).click();
    await page.getByText('You leave the counter.').waitFor();
    await loaded(page);
    // "Leave" runs on to the block's end: the menu keeps that choice marked.
    assert.equal(await menus.count(), 1);
    const answered = menus.first().getByRole('button', { name: 'Leave', exact: true });
    assert.equal(await answered.getAttribute('aria-current'), 'true');
    assert.equal(await menus.first().getByRole('button', { name: 'Count', exact: true }).isDisabled(), true);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a menu's Back goes back, to the first page when it was opened directly", async () => {
    const { page, context, errors } = await open('/@.UI.menus.Doors');
    const menu = page.getByRole('navigation', { name: 'Two doors. Which one?' });
    await menu.getByRole('button', { name: 'Back', exact: true }).click();
    await page.waitForURL((at) => at.pathname === '/');
    await page.getByRole('heading', { name: 'The page language, by example' }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("the app's first page is a menu of the examples; each opens at its own address, and Back comes back", async () => {
    const { page, context, errors } = await open('/');
    const menu = page.getByRole('navigation', { name: 'Examples' });
    assert.equal(await menu.getByRole('button').count(), 15);
    // The first page has nothing to go back to.
    assert.equal(await menu.getByRole('button', { name: 'Back', exact: true }).count(), 0);
    await menu.getByRole('button', { name: 'Menus, ^ and $ (menus: Shop)' }).click();
    await page.waitForURL((at) => at.pathname === '/@.UI.menus.Shop');
    await loaded(page);
    await page.getByRole('heading', { name: 'The shop' }).waitFor();
    // Each page file before its own blocks.
    assert.deepEqual(await page.getByRole('navigation', { name: 'Breadcrumb' }).getByRole('listitem').allTextContents(), ['Page language examples', 'ui.main', 'Root', 'menus', 'Shop']);
    await page.getByRole('navigation', { name: 'Shop Menu' }).getByRole('button', { name: 'Back', exact: true }).click();
    await page.waitForURL((at) => at.pathname === '/');
    await menu.getByRole('button', { name: 'Functions (functions: Clock)' }).click();
    await page.getByText(/^It is \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.$/).waitFor();
    assert.equal(new URL(page.url()).pathname, '/@.UI.functions.Clock');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a nested workflow's Back returns to the enclosing menu, on the same page", async () => {
    const { page, context, errors, received } = await open('/@.UI.nested.Tour');
    const tour = page.getByRole('navigation', { name: 'Tour Menu' });
    await tour.getByRole('button', { name: 'Step into a nested workflow' }).click();
    await page.getByRole('navigation', { name: 'Inner Menu' }).getByRole('button', { name: 'Back', exact: true }).click();
    // Inside again: the workflow's first step, then its menu, below what the first visit showed.
    await tour.getByRole('button', { name: 'Step into a nested workflow' }).and(page.locator(':enabled')).click();
    const inner = page.getByRole('navigation', { name: 'Inner Menu' });
    await inner.nth(1).waitFor();
    const hello = page.getByText('A workflow inside the step Inside, with results of its own.');
    assert.equal(await hello.count(), 2);
    assert.ok(await hello.nth(1).evaluate((text, menu) => Boolean(text.compareDocumentPosition(menu) & Node.DOCUMENT_POSITION_FOLLOWING), await inner.nth(1).elementHandle()));
    await inner.nth(1).getByRole('button', { name: 'Back', exact: true }).click();
    // The enclosing menu takes the next choice where it stands (as the terminal's 0 does there).
    await tour.getByRole('button', { name: 'Leave the tour' }).click();
    await page.getByText('The tour is over.').waitFor();
    assert.equal(new URL(page.url()).pathname, '/@.UI.nested.Tour');
    assert.equal(received.some((m) => m.event === 'navigate_back'), false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a dialog next to an anchor menu waits for its answers, which take the page back to the menu', async () => {
    const { page, context, errors } = await open('/@.UI.dialogs.Cafe');
    const menu = page.getByRole('navigation', { name: 'Cafe Menu' });
    const crumbs = page.getByRole('navigation', { name: 'Breadcrumb' }).getByRole('listitem');
    for (const [name, drink] of [['Ada', 'tea'], ['Bob', 'coffee']]) {
      // The menu offers its options again each time.
      await menu.getByRole('button', { name: 'Order next to the menu' }).click();
      await page.locator('#pv-page[data-state="gate"]').waitFor();
      const form = page.getByRole('form', { name: 'Quick Order' }).last();
      await form.getByLabel('name').fill(name);
      await form.getByLabel('drink').fill(drink);
      await form.getByRole('button', { name: 'Submit' }).click();
      await form.locator('.pv-form-message.pv-success').waitFor();
      await loaded(page);
      // Back at the menu: the crumbs end at it, not at the order that was sent.
      await crumbs.filter({ hasText: 'Quick Order' }).waitFor({ state: 'detached' });
      assert.deepEqual(await crumbs.allTextContents(), ['Page language examples', 'dialogs', 'Cafe', 'Cafe Menu']);
    }
    assert.equal(await page.getByText('Form configuration error', { exact: false }).count(), 0);
    assert.equal(await page.getByText("Never shown: the dialog's answers take the run back to the menu.").count(), 0);
    assert.equal(await menu.getByRole('button', { name: 'Order on a page of its own' }).isDisabled(), false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a signed-in member's denial names the page, without the tip to log in", async () => {
    const context = await browser.newContext({ baseURL: url });
    const page = await context.newPage();
    const denials = [];
    page.on('websocket', (socket) =>
      socket.on('framereceived', ({ payload }) => {
        const message = JSON.parse(payload);
        if (message.event === 'rbac_denied') denials.push(message.message);
      }),
    );
    await page.goto('/@.UI.access.Club');
    await signInOnLoginPage(page, 'bob', 'builder-demo');
    await loaded(page);
    await page.getByRole('button', { name: 'Office (role admin)' }).click();
    const denial = page.locator('#pv-flash [role="alert"]');
    await denial.waitFor();
    assert.deepEqual((await denial.innerText()).split('\n'), ['Access denied: Office', 'Reason: Role required: admin']);
    // The server words it so, as the terminal does (palvar run shows the same lines).
    assert.deepEqual(denials, ['\n[ACCESS DENIED] Office\nReason: Role required: admin\n']);
    await context.close();
  });

  it("a choice's notice goes when the next choice is shown", async () => {
    const { page, context, errors } = await open('/@.UI.access.Club');
    const menu = page.getByRole('navigation', { name: 'Club Menu' });
    await menu.getByRole('button', { name: "Visitors' desk (not signed in)" }).click();
    const note = page.locator('#pv-flash').getByText("You're already logged in!");
    await note.waitFor();
    await loaded(page);
    await menu.getByRole('button', { name: 'Sign in', exact: true }).and(page.locator(':enabled')).click();
    await page.getByText('Welcome, ada.').waitFor();
    assert.equal(await note.count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a table of more rows than its limit shows a page at a time, each page answered by the server', async () => {
    const { page, context, errors, received } = await open('/@.UI.steps.Hello');
    const pager = page.getByRole('navigation', { name: 'Pages of the table' });
    const words = () => page.locator('.pv-table tbody tr td:first-child').allTextContents();
    assert.equal(await pager.getByText('Page 1 of 2').isVisible(), true);
    assert.deepEqual(await words(), ['vText', 'vH2']);
    await pager.getByRole('button', { name: 'Next' }).click();
    await pager.getByText('Page 2 of 2').waitFor();
    assert.deepEqual(await words(), ['vTable']);
    assert.deepEqual(received.filter((m) => m.event === 'vTable').map((m) => m.offset), [2]);
    assert.equal(await pager.getByRole('button', { name: 'Last' }).isDisabled(), true);
    await pager.getByRole('button', { name: 'Previous' }).click();
    await pager.getByText('Page 1 of 2').waitFor();
    assert.deepEqual(await words(), ['vText', 'vH2']);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a link is followed when it is clicked, within the linked page file too', async () => {
    const { page, context } = await open('/@.UI.garden.Garden');
    await page.getByText('Flowers everywhere.').waitFor();
    // Labelled with the block it opens, not the raw target.
    await page.getByRole('link', { name: 'Lobby', exact: true }).click();
    await page.getByText('You are in the lobby.').waitFor();
    await page.goto('/@.UI.links.Reading');
    await loaded(page);
    await page.getByRole('link', { name: 'Lobby' }).click();
    await page.getByText('You are in the lobby.').waitFor();
    assert.match(decodeURIComponent(page.url()), /@\.UI\.links\.Lobby$/);
    await context.close();
  });

  it('a link in a page file other than ui.main has the address of the block it names, in a new tab too', async () => {
    const { page, context, errors } = await open('/@.UI.links.Reading');
    const link = page.getByRole('link', { name: 'Lobby', exact: true });
    assert.equal(await link.getAttribute('href'), '/@.UI.links.Lobby');
    // Opened in a new tab: the lobby, not a block of ui.main.
    const tab = await context.newPage();
    await tab.goto(await link.getAttribute('href'));
    await tab.getByText('You are in the lobby.').waitFor();
    assert.equal(await tab.getByText('not found in ui.main', { exact: false }).count(), 0);
    await page.goto('/@.UI.garden.Garden');
    await loaded(page);
    assert.equal(await page.getByRole('link', { name: 'Lobby', exact: true }).getAttribute('href'), '/@.UI.links.Lobby');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("a menu option whose step is a link follows it, to this page file or another one", async () => {
    const { page, context, errors } = await open('/@.UI.links.Lobby');
    const menu = () => page.getByRole('navigation', { name: 'Lobby Menu' });
    await menu().getByRole('button', { name: 'The reading room (a block of this file)' }).click();
    await page.getByText('Rows of books.').waitFor();
    assert.match(decodeURIComponent(page.url()), /@\.UI\.links\.Reading$/);
    await page.goBack();
    await menu().getByRole('button', { name: 'The garden (a block of another file)' }).click();
    await page.getByText('Flowers everywhere.').waitFor();
    assert.match(decodeURIComponent(page.url()), /@\.UI\.garden\.Garden$/);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a page waits at a gate until its form is sent, and goes on after it', async () => {
    const { page, context } = await open('/@.UI.dialogs.First_Note');
    assert.equal(await page.locator('#pv-page').getAttribute('data-state'), 'gate');
    const form = page.getByRole('form', { name: 'Your first note' });
    await form.getByLabel('Title').fill('Milk');
    await form.getByRole('button', { name: 'Submit' }).click();
    await form.locator('.pv-form-message.pv-success').waitFor();
    await page.getByText('Saved: Milk.').waitFor();
    // The note is in the app's database.
    await page.goto('/@.UI.data.Note_List');
    await loaded(page);
    assert.equal(await page.getByRole('cell', { name: 'Milk', exact: true }).isVisible(), true);
    await context.close();
  });

  it('shows a function\'s result where the page says it is', async () => {
    const { page, context } = await open('/@.UI.functions.Clock');
    await page.getByText(/^It is \d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.$/).waitFor();
    await page.getByText("ada's email is ada@example.org.").waitFor();
    await context.close();
  });

  it('a function step written as a mapping shows its result and runs again, as one written as a call', async () => {
    const { page, context, errors, received } = await open('/@.UI.functions.Clock');
    // Echo: {vFunc: {function: echo, args: [hello, 3]}}
    const echo = page.getByRole('group', { name: "Function &echo('hello', 3)" });
    await echo.locator('output', { hasText: '["hello",3]' }).waitFor();
    await echo.getByRole('button', { name: 'Run again' }).click();
    await echo.locator('output', { hasText: '["hello",3]' }).waitFor();
    const answers = () => received.filter((m) => m.event === 'execute_vfunc_response');
    await eventually(() => answers().length > 0, 'the answer of Run again');
    assert.deepEqual(answers().map((m) => [m.success, m.result]), [[true, ['hello', 3]]]);
    assert.equal(await echo.getAttribute('data-state'), 'done');
    assert.deepEqual(errors, []);
    await context.close();
  });
});
