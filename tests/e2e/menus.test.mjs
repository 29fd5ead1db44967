// Menus and paged tables in a real browser against a real `palvar serve` on the demo: the anchor
// menu's option that names a step of the same page goes on with the page there (the crumbs show
// the path, the menu comes back), a "$" option opens its page and the menu's Back goes back, and
// a paged table turns its pages through the server, to its last page and back.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';

import { launchBrowser } from './lib/browser.mjs';
import { signInOnLoginPage } from './lib/sign-in.mjs';
import { serveDemo, DEMO_USERS } from './lib/serve.mjs';
import { watchSocketMessages, shownBefore } from './lib/page-watch.mjs';

let browser;
let closeBrowser;
let server;

before(async () => {
  ({ browser, close: closeBrowser } = await launchBrowser());
  server = await serveDemo();
});

after(async () => {
  if (server) await server.stop();
  if (closeBrowser) await closeBrowser();
});

// A signed-in page; `sent` and `received` collect its WebSocket's messages.
async function signedInPage(user = 'ada') {
  const context = await browser.newContext({ baseURL: server.url, viewport: { width: 1000, height: 900 } });
  const page = await context.newPage();
  const { sent, received } = watchSocketMessages(page);
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto('/');
  await signInOnLoginPage(page, user, DEMO_USERS[user].password);
  await loaded(page);
  return { page, context, sent, received, errors };
}

async function loaded(page) {
  await page.locator('#pv-page[data-state="complete"], #pv-page[data-state="gate"]').waitFor();
}

function artifact(name) {
  return path.join(process.env.PALVAR_ARTIFACT_DIR || path.join(process.cwd(), 'e2e-artifacts'), name);
}

describe('menus in the browser', () => {
  it("walks the demo's anchor menu: a step of the same page, a page of its own, and Back", async () => {
    const { page, context, sent, errors } = await signedInPage();
    const menus = page.getByRole('navigation', { name: 'Main Menu' });
    assert.equal(await menus.count(), 1);

    // The app's first page has nothing to go back to: its menu offers no Back.
    assert.equal(await menus.getByRole('button', { name: 'Back', exact: true }).count(), 0);

    // An option naming a step of this page: the page goes on there, below the menu.
    await menus.first().getByRole('button', { name: 'About this demo (a step of this page)' }).click();
    await page.getByText('The Palvar demo shows the page language in a terminal and in a browser alike.').waitFor();
    await loaded(page);
    assert.equal(new URL(page.url()).pathname, '/');
    assert.deepEqual(sent.filter((m) => m.event === 'menu_selection'), [{ event: 'menu_selection', menu_key: '~Main_Menu*', selected: '^About' }]);
    // The crumbs show the path; "^" brings the menu back: the one above the step, not a second
    // copy of it below.
    const crumbs = page.getByRole('navigation', { name: 'Breadcrumb' });
    assert.deepEqual(await crumbs.getByRole('listitem').allTextContents(), ['Palvar demo', 'ui.main', 'Root', 'Main Menu', 'About']);
    assert.equal(await menus.count(), 1);
    assert.equal(await page.getByRole('button', { name: 'Showcase of display shorthands' }).count(), 1);
    assert.ok(await shownBefore(page, 'Look up a user (a button with a server action)', 'The Palvar demo shows the page language'));
    // The menu takes the next choice where it stands; the choice made keeps the focus.
    const chosen = menus.first().getByRole('button', { name: 'About this demo (a step of this page)' });
    assert.equal(await chosen.getAttribute('aria-disabled'), null);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'About this demo (a step of this page)');
    assert.equal(await menus.first().getByRole('button', { name: 'Showcase of display shorthands' }).isDisabled(), false);
    await page.screenshot({ path: artifact('menus-same-page-step.png'), fullPage: true });

    // The same choice again shows the step once more, still below the one menu.
    await chosen.click();
    await page.getByText('The Palvar demo shows the page language in a terminal and in a browser alike.').nth(1).waitFor();
    await loaded(page);
    assert.equal(await menus.count(), 1);
    assert.equal(sent.filter((m) => m.event === 'menu_selection').length, 2);

    // The menu takes the next choice: a "$" option opens its page.
    await menus.first().getByRole('button', { name: 'Users and teams (data steps on SQLite)' }).click();
    await page.waitForURL((url) => url.pathname === '/Data_Room');
    await loaded(page);
    const dataMenu = page.getByRole('navigation', { name: 'Data Menu' });
    await dataMenu.waitFor();

    // Back (the terminal's "0") goes back to the page the menu was opened from.
    await dataMenu.getByRole('button', { name: 'Back', exact: true }).click();
    await page.waitForURL((url) => url.pathname === '/');
    await loaded(page);
    await page.getByRole('navigation', { name: 'Main Menu' }).waitFor();
    assert.deepEqual(sent.filter((m) => m.event === 'menu_selection').slice(2), [
      { event: 'menu_selection', menu_key: '~Main_Menu*', selected: '$Data_Room' },
      { event: 'menu_selection', menu_key: '~Data_Menu*', selected: 'vBack' },
    ]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('a page opened from a menu has the address the guide shows, which reloads to the same page', async () => {
    const { page, context, errors } = await signedInPage();
    // A bounce-back block: its address leaves out the "^" that an address bar writes "%5E".
    await page.getByRole('button', { name: 'A quick tip (a bounce-back block)' }).click();
    await page.waitForURL((url) => url.pathname === '/Quick_Tip');
    await page.getByRole('heading', { name: 'Tip' }).waitFor();
    await page.reload();
    await page.getByRole('heading', { name: 'Tip' }).waitFor();
    assert.equal(page.url(), `${server.url}/Quick_Tip`);
    // The same from a page's own menu, and the sign-up form opened by its address (a bookmark).
    await page.goto('/Data_Room');
    await page.getByRole('navigation', { name: 'Data Menu' }).getByRole('button', { name: /^Sign up/ }).click();
    await page.waitForURL((url) => url.pathname === '/Sign_Up');
    await page.locator('#pv-page[data-state="gate"]').waitFor();
    await page.goto('/Sign_Up');
    await page.getByRole('form', { name: 'Sign up' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/Sign_Up');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('the top bar at 390 px wraps and shows Sign out whole', async () => {
    const { page, context, errors } = await signedInPage();
    await page.setViewportSize({ width: 390, height: 844 });
    const signOut = page.getByRole('button', { name: 'Sign out' }).first();
    await signOut.waitFor();
    const box = await signOut.boundingBox();
    const width = await page.evaluate(() => document.documentElement.clientWidth);
    assert.ok(box.x >= 0 && box.x + box.width <= width, `Sign out at ${box.x}..${box.x + box.width}, the page is ${width} px wide`);
    // Nothing of the page runs past its right edge, so it does not scroll sideways.
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth), true);
    for (const name of ['Connection', 'Data']) {
      const other = await page.locator('.pv-session').getByRole('button', { name, exact: true }).boundingBox();
      assert.ok(other.x + other.width <= width, `${name} is cut off`);
    }
    await page.screenshot({ path: artifact('top-bar-390.png') });
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('pages a table through the server to its last page and back', async () => {
    const { page, context, sent, received, errors } = await signedInPage();
    await page.getByRole('button', { name: 'Showcase of display shorthands' }).click();
    await page.waitForURL((url) => url.pathname === '/Showcase');
    await loaded(page);
    const table = () => page.getByRole('table', { name: 'Step words, three at a time' });
    const pager = page.getByRole('navigation', { name: 'Pages of Step words, three at a time' });
    assert.equal(await pager.getByText('Page 1 of 3').isVisible(), true);
    assert.deepEqual(await table().locator('tbody tr td:first-child').allTextContents(), ['vText', 'vH1', 'vUL']);

    await pager.getByRole('button', { name: 'Last' }).click();
    await pager.getByText('Page 3 of 3').waitFor();
    assert.deepEqual(await table().locator('tbody tr td:first-child').allTextContents(), ['vURL']);
    // The page shown is the server's answer.
    const asked = sent.filter((m) => m.event === 'table_navigate');
    assert.equal(asked.length, 1);
    assert.equal(asked[0].data.command, 'l');
    assert.equal(asked[0].data.rows.length, 7);
    const answer = received.find((m) => m.event === 'vTable');
    assert.equal(answer.offset, 6);
    assert.equal(answer.vPages, true);
    // Last and Next are off on the last page: the focus stays on the pager.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'First');

    await pager.getByRole('button', { name: 'First' }).click();
    await pager.getByText('Page 1 of 3').waitFor();
    assert.deepEqual(await table().locator('tbody tr td:first-child').allTextContents(), ['vText', 'vH1', 'vUL']);
    assert.deepEqual(sent.filter((m) => m.event === 'table_navigate').map((m) => m.data.command), ['l', 'f']);
    assert.deepEqual(errors, []);
    await context.close();
  });
});
