// The client events in a real browser against a real `palvar serve` on the demo: a button whose
// server action the page rendered runs it with what the user typed; the "Connection" panel shows
// what the server answers; a tab closed while its page waits at a gate makes the server drop
// that page.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';

import { launchBrowser } from './lib/browser.mjs';
import { signInOnLoginPage } from './lib/sign-in.mjs';
import { serveDemo, eventually, DEMO_USERS } from './lib/serve.mjs';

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

// A signed-in page; `sent` collects the messages its WebSocket sends.
async function signedInPage(user = 'ada') {
  const context = await browser.newContext({ baseURL: server.url, viewport: { width: 1000, height: 900 } });
  const page = await context.newPage();
  const sent = [];
  page.on('websocket', (socket) =>
    socket.on('framesent', ({ payload }) => {
      try {
        sent.push(JSON.parse(payload));
      } catch {
        sent.push({ unreadable: String(payload) });
      }
    }),
  );
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto('/');
  await signInOnLoginPage(page, user, DEMO_USERS[user].password);
  await page.locator('#pv-connection[data-state="connected"]').waitFor();
  await page.locator('#pv-page[data-state="complete"], #pv-page[data-state="gate"]').waitFor();
  return { page, context, sent, errors };
}

const logged = (part) => server.output().includes(part);

describe('client events', () => {
  it('a button runs the server action its page showed, with what the user typed', async () => {
    const { page, context, sent, errors } = await signedInPage();
    await page.getByRole('button', { name: 'Look up a user (a button with a server action)' }).click();
    await page.locator('#pv-page[data-state="complete"]').waitFor();
    assert.equal(new URL(page.url()).pathname, '/Look_Up');
    // The page says where its result shows: the default log level keeps it out of the log.
    await page.getByText("which shows it when the server was started with --log-level info", { exact: false }).waitFor();
    // Quotes and parentheses stay inside the one argument the function receives.
    await page.getByLabel('User name').fill("bob') (x");
    await page.getByRole('button', { name: 'Look up', exact: true }).click();
    const line = page.locator('.pv-button-line', { has: page.getByRole('button', { name: 'Look up', exact: true }) });
    assert.equal(await line.getByRole('status').textContent(), 'Sent.');
    // The browser reports a sent frame a moment after the click that sent it.
    await eventually(() => sent.some((m) => m.event === 'button_action'), 'the button action sent');
    const message = sent.find((m) => m.event === 'button_action');
    assert.deepEqual(message, { event: 'button_action', action: '&fetch_user_details(vHat[0])', collected_values: ["bob') (x"] });
    await eventually(() => logged("[Input] Substituted action: &fetch_user_details(vHat[0]) → &fetch_user_details('bob\\') (x')"), 'the substituted action');

    await page.getByLabel('User name').fill('ada');
    await page.getByRole('button', { name: 'Look up', exact: true }).click();
    // fetch_user_details found ada in app.yaml: its result is in the server's log.
    await eventually(() => logged("Plugin executed successfully | User: 1 | Result: {'id': 1, 'username': 'ada', 'email': 'ada@example.org'}"), "the plugin's result");
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('the Connection panel shows what the server answers', async () => {
    const { page, context, sent } = await signedInPage();
    const toggle = page.getByRole('button', { name: 'Connection', exact: true });
    await toggle.click();
    const panel = page.getByRole('region', { name: 'Connection' });
    await panel.getByText('Data models (2)').waitFor();
    assert.ok(sent.some((m) => m.event === 'connection_info'));
    assert.equal(await panel.locator('dt', { hasText: 'App' }).locator('xpath=following-sibling::dd[1]').textContent(), 'Palvar demo');
    assert.equal(await panel.locator('dt', { hasText: 'Signed in as' }).locator('xpath=following-sibling::dd[1]').textContent(), 'ada');
    assert.equal(await panel.getByRole('listitem').filter({ hasText: /^users/ }).count(), 1);
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    await page.keyboard.press('Escape');
    assert.equal(await panel.isHidden(), true);
    await context.close();
  });

  it('closing a tab that waits at a gate makes the server drop its page', async () => {
    const { page, context } = await signedInPage();
    await page.goto('/%5ESign_Up');
    await page.locator('#pv-page[data-state="gate"]').waitFor();
    assert.equal(logged('Cleaned up paused generator for block: ^Sign_Up'), false);
    await page.close();
    await eventually(() => logged('Page unload | User: 1 | App: Palvar demo | Reason: unload'), 'the page unload');
    await eventually(() => logged('[ClientEvents] Cleaned up paused generator for block: ^Sign_Up | User: 1'), 'the parked page dropped');
    const metrics = await (await fetch(`${server.url}/metrics`)).text();
    assert.match(metrics, /vpalvar_messages_received_total\{event_type="page_unload"\} [1-9]/);
    await context.close();
  });
});
