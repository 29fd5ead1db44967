// A page stopped at its menu, in headless Chromium against a real `palvar serve`: a choice goes
// on to the chosen step, which reads what the page kept before its menu, and the page after it;
// a page left at its menu ends there, so a late click on that menu carries nothing of it into the
// page shown now, and coming back the page and its menu work as before; a dialog chosen from the
// menu waits for its answers, which a later choice reads under the dialog step's own name (as
// the terminal keeps them).
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { launchBrowser } from './lib/browser.mjs';
import { serveApp, eventually } from './lib/serve.mjs';
import { shownBefore, watchSocketMessages } from './lib/page-watch.mjs';

const APP_YAML = `name: Corner shop
navbar:
  brand: Corner shop
  items:
    - Other
settings:
  PALVAR_ALLOW_GUESTS: true
`;

const PAGES = `Root:
  Welcome:
    vH1: Corner shop
  Kept:
    vFunc: "&echo('a note kept before the menu')"
  ~Shop_Menu*:
    - Browse: Browse the shelves
    - Look: Look around
  Browse:
    vText: "You browse the shelves ({{ vHat.Kept }})."
  Closing:
    vText: The shop is closing.
Other:
  Hello:
    vText: Another page entirely.
Cafe:
  ~Cafe_Menu*:
    - Quick_Order: Order next to the menu
    - Last_Order: The last order
  Quick_Order:
    vDialog:
      fields: [name, drink]
  Confirm:
    vText: "Never shown: the dialog's answers take the run back to the menu."
  Last_Order:
    vText: "{{ vHat.Quick_Order.name }} ordered {{ vHat['Quick_Order'].drink }}."
  ^Tea_Note:
    if: "vHat['Quick_Order']['drink'] == 'tea'"
    vText: Tea it is.
`;

let browser;
let closeBrowser;
let server;
let appDir;

before(async () => {
  appDir = mkdtempSync(path.join(tmpdir(), 'palvar-menu-pause-'));
  mkdirSync(path.join(appDir, 'UI'));
  writeFileSync(path.join(appDir, 'app.yaml'), APP_YAML);
  writeFileSync(path.join(appDir, 'UI/ui.main.yaml'), PAGES);
  ({ browser, close: closeBrowser } = await launchBrowser());
  server = await serveApp(appDir);
});

after(async () => {
  if (server) await server.stop();
  if (closeBrowser) await closeBrowser();
  if (appDir) rmSync(appDir, { recursive: true, force: true });
});

// A guest's page at `/`, its WebSocket's frames collected in `sent` and `received` (in order,
// each with its place among all frames), and its socket at hand for a message the page itself
// would only send from a menu that is gone.
async function openShop() {
  const context = await browser.newContext({ baseURL: server.url, viewport: { width: 1000, height: 900 } });
  await context.addInitScript(() => {
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        window.__pvSocket = this;
      }
    };
  });
  const page = await context.newPage();
  const { sent, received } = watchSocketMessages(page);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto('/');
  await atTheMenu(page);
  return { page, context, sent, received, errors };
}

const menu = (page) => page.getByRole('navigation', { name: 'Shop Menu' });

async function atTheMenu(page) {
  await page.locator('#pv-page[data-state="complete"]').waitFor();
  await menu(page).waitFor();
}

// The request id of the last page load the browser sent.
function lastLoad(sent) {
  return sent.filter((m) => m.event === 'load_page').at(-1)._requestId;
}

describe('a page stopped at its menu', () => {
  it('goes on to the chosen step, which reads what came before the menu, and to the page after it', async () => {
    const { page, context, received, errors } = await openShop();
    await menu(page).getByRole('button', { name: 'Browse the shelves' }).click();
    await page.getByText('You browse the shelves (a note kept before the menu).').waitFor();
    await page.getByText('The shop is closing.').waitFor();
    await page.locator('#pv-page[data-state="complete"]').waitFor();
    // Below the menu, in the page's order; the menu keeps its choice.
    assert.equal(await shownBefore(page, 'Look around', 'You browse the shelves'), true);
    assert.equal(await shownBefore(page, 'You browse the shelves', 'The shop is closing.'), true);
    const chosen = menu(page).getByRole('button', { name: 'Browse the shelves' });
    assert.equal(await chosen.getAttribute('aria-current'), 'true');
    // The crumbs name the menu and the step chosen there.
    const crumbs = page.getByRole('navigation', { name: 'Breadcrumb' });
    const labels = await crumbs.getByRole('listitem').allTextContents();
    assert.deepEqual(labels.slice(-2), ['Shop Menu', 'Browse']);
    // The crumbs came before the chosen step's chunk.
    const events = received.map((m) => m.event);
    assert.ok(events.indexOf('crumbs') >= 0 && events.indexOf('crumbs') < events.lastIndexOf('render_chunk'), JSON.stringify(events));
    assert.equal(await page.locator('.pv-notice.pv-error').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it("keeps a dialog's answers under the step's own name, for a later choice of the menu to read", async () => {
    const context = await browser.newContext({ baseURL: server.url, viewport: { width: 1000, height: 900 } });
    const page = await context.newPage();
    const { received } = watchSocketMessages(page);
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto('/Cafe');
    await page.locator('#pv-page[data-state="complete"]').waitFor();
    const cafeMenu = page.getByRole('navigation', { name: 'Cafe Menu' });
    for (const [name, drink] of [['Ada', 'tea'], ['Bob', 'tea']]) {
      await cafeMenu.getByRole('button', { name: 'Order next to the menu' }).click();
      await page.locator('#pv-page[data-state="gate"]').waitFor();
      const form = page.getByRole('form', { name: 'Quick Order' }).last();
      await form.getByLabel('name').fill(name);
      await form.getByLabel('drink').fill(drink);
      await form.getByRole('button', { name: 'Submit' }).click();
      await form.locator('.pv-form-message.pv-success').waitFor();
      // The answers take the page back to its menu, which takes the next choice.
      await page.locator('#pv-page[data-state="complete"]').waitFor();
      await cafeMenu.getByRole('button', { name: 'The last order' }).click();
      await page.getByText(`${name} ordered ${drink}.`).waitFor();
      await page.locator('#pv-page[data-state="complete"]').waitFor();
      assert.equal(await cafeMenu.getByRole('button', { name: 'Order next to the menu' }).isDisabled(), false);
    }
    assert.equal(await page.getByText('Tea it is.').count(), 2);
    assert.equal(await page.getByText('Never shown').count(), 0);
    // The page waited at the dialog under its own name.
    const gates = received.filter((m) => m.event === 'render_chunk' && m.is_gate).map((m) => m.gate_key);
    assert.deepEqual(gates, ['Quick_Order', 'Quick_Order']);
    assert.equal(await page.locator('.pv-notice.pv-error').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('ends where its page is left: a late click on its menu shows nothing, and the page works when the user comes back', async () => {
    const { page, context, sent, received, errors } = await openShop();
    const shopLoad = lastLoad(sent);

    // The user leaves the page at its menu for another page of the app.
    await page.locator('#pv-navbar').getByRole('link', { name: 'Other' }).click();
    await page.getByText('Another page entirely.').waitFor();
    await page.locator('#pv-page[data-state="complete"]').waitFor();
    assert.ok(sent.some((m) => m.event === 'page_unload'));

    // A click on the left page's menu that reaches the server only now carries nothing on (the
    // server answers it with nothing at all, or else with the old page's messages).
    const before = received.length;
    await page.evaluate(() => window.__pvSocket.send(JSON.stringify({ event: 'menu_selection', menu_key: '~Shop_Menu*', selected: 'Browse' })));
    const dropped = "The menu's page was left: the selection is dropped";
    await eventually(() => server.output().includes(dropped) || received.length > before, 'the late choice handled');
    const late = received.slice(before);
    assert.deepEqual(late.filter((m) => m._requestId === shopLoad || ['menu_selected', 'crumbs', 'error'].includes(m.event)), []);
    assert.match(server.output(), /The page was left at its menu ~Shop_Menu\*: its pause has ended/);
    await eventually(() => server.output().includes(dropped), 'the late choice dropped');
    assert.equal(await page.getByText('You browse the shelves').count(), 0);
    assert.equal(await page.locator('.pv-notice.pv-error').count(), 0);

    // Back at the shop, the page and its menu work as before.
    await page.goBack();
    await atTheMenu(page);
    const backLoad = lastLoad(sent);
    assert.notEqual(backLoad, shopLoad);
    const fromBack = received.length;
    await menu(page).getByRole('button', { name: 'Browse the shelves' }).click();
    await page.getByText('You browse the shelves (a note kept before the menu).').waitFor();
    await page.getByText('The shop is closing.').waitFor();
    await page.locator('#pv-page[data-state="complete"]').waitFor();
    assert.equal(await page.getByText('You browse the shelves').count(), 1);
    // Every chunk and crumb trail since belongs to the page shown now.
    const shown = received.slice(fromBack).filter((m) => m.event === 'render_chunk' || m.event === 'crumbs');
    assert.ok(shown.length >= 2, JSON.stringify(shown));
    assert.deepEqual(shown.filter((m) => m._requestId !== backLoad), []);
    assert.equal(await page.locator('.pv-notice.pv-error').count(), 0);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
