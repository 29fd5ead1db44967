// Render-level browser tests: the real front-end modules in headless Chromium, fed recorded
// server messages in wire form. They check what a person sees and can do: texts, roles,
// labels, focus, keyboard use, themes, and that server text never becomes markup.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';

import { launchBrowser } from './lib/browser.mjs';
import { startStaticServer } from './lib/static-server.mjs';
import { SOURCE_DIR, WEB_DIR, FIXTURE_DIR, artifactDir } from './lib/paths.mjs';
import { OP_TO_EVENT } from '../../web/js/opcodes.js';

const recorded = JSON.parse(await readFile(path.join(FIXTURE_DIR, 'chunks.json'), 'utf8'));
const navbarDark = await readFile(path.join(FIXTURE_DIR, 'navbar-dark.html'), 'utf8');
const navbarLight = await readFile(path.join(FIXTURE_DIR, 'navbar-light.html'), 'utf8');

let browser;
let closeBrowser;
let server;

before(async () => {
  server = await startStaticServer({ webRoot: WEB_DIR, testRoot: FIXTURE_DIR });
  ({ browser, close: closeBrowser } = await launchBrowser());
});

after(async () => {
  if (closeBrowser) await closeBrowser();
  if (server) await server.close();
});

// A fresh page with the harness loaded; every test gets its own context.
async function openHarness({ colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 900 }, colorScheme });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(`${server.url}/__test__/harness.html`);
  await page.waitForFunction(() => window.harness !== undefined);
  return { page, context, errors };
}

// Loads a page in the harness and feeds it the recorded messages of `names`, in order.
async function play(page, names, block = 'Page') {
  const messages = names.flatMap((name) => recorded[name]);
  return page.evaluate(
    ({ messages, block }) => {
      const rid = window.harness.load({ vVaFile: 'ui.main', vVaFolder: '@.UI', vBlock: block });
      for (const message of messages) {
        const copy = JSON.parse(JSON.stringify(message));
        if (copy._requestId === '$PAGE') copy._requestId = rid;
        window.harness.receive(copy);
      }
      return rid;
    },
    { messages, block },
  );
}

const receive = (page, message) => page.evaluate((m) => window.harness.receive(m), message);
const lastSent = (page, event) => page.evaluate((e) => window.harness.lastSent(e), event);

describe('wire form', () => {
  it('knows the same 35 op codes as the server', async () => {
    const source = await readFile(path.join(SOURCE_DIR, 'src/bridge/render/wire_opcodes.hpp'), 'utf8');
    const pairs = [...source.matchAll(/\{"([A-Za-z_]+)",\s*"([a-z]+)"\}/g)].map((m) => [m[2], m[1]]);
    assert.equal(pairs.length, 35, 'the server table has 35 entries');
    assert.deepEqual(Object.entries(OP_TO_EVENT), pairs);
  });

  it('the recorded chunks hold every op code', () => {
    const seen = new Set();
    const walk = (node) => {
      if (Array.isArray(node)) node.forEach(walk);
      else if (node && typeof node === 'object') {
        if (typeof node.e === 'string') seen.add(node.e);
        Object.values(node).forEach(walk);
      }
    };
    walk(recorded);
    const missing = Object.keys(OP_TO_EVENT).filter((op) => !seen.has(op));
    assert.deepEqual(missing, []);
  });
});

describe('page loading', () => {
  it('shows chunks as they arrive and a loading indicator until the page completes', async () => {
    const { page, context, errors } = await openHarness();
    const rid = await play(page, [], 'Showcase');
    const load = await lastSent(page, 'load_page');
    assert.deepEqual(load, { event: 'load_page', vVaFile: 'ui.main', vVaFolder: '@.UI', vBlock: 'Showcase', _requestId: rid });
    assert.equal(await page.isVisible('#pv-loading'), true, 'the indicator shows while nothing has come');
    assert.equal(await page.getAttribute('#pv-page', 'aria-busy'), 'true');

    await receive(page, { ...recorded.showcase[0], _requestId: rid });
    assert.equal(await page.getByRole('heading', { name: 'Display shorthands', level: 2 }).isVisible(), true);
    assert.equal(await page.isVisible('#pv-loading'), true, 'still loading after the first chunk');

    await receive(page, { ...recorded.showcase[1], _requestId: rid });
    await receive(page, { result: 'completed', _requestId: rid });
    assert.equal(await page.isVisible('#pv-loading'), false, 'the indicator goes once the page completed');
    assert.equal(await page.getAttribute('#pv-page', 'aria-busy'), 'false');
    assert.equal(await page.locator('.pv-chunk').count(), 2);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('ignores chunks of a page that was left, and unloads it', async () => {
    const { page, context } = await openHarness();
    const first = await play(page, [], 'Survey');
    const second = await play(page, [], 'Showcase');
    const sent = await page.evaluate(() => window.harness.sent.map((m) => m.event));
    assert.deepEqual(sent, ['load_page', 'page_unload', 'load_page']);
    assert.equal((await lastSent(page, 'page_unload')).reason, 'navigation');
    await receive(page, { ...recorded.resumed[0], _requestId: first });
    assert.equal(await page.locator('.pv-chunk').count(), 0, 'the old page sends nothing into the new one');
    await receive(page, { ...recorded.resumed[0], _requestId: second });
    assert.equal(await page.locator('.pv-chunk').count(), 1);
    await context.close();
  });

  it('keeps step order from "keys", also for number-like step keys', async () => {
    const { page, context } = await openHarness();
    const rid = await play(page, []);
    await receive(page, {
      event: 'render_chunk', chunk_num: 1, keys: ['b', '10', '2'], is_gate: false, gate_key: null, vBlock: 'Page', _requestId: rid,
      data: { b: { e: 'tx', content: 'first' }, 10: { e: 'tx', content: 'second' }, 2: { e: 'tx', content: 'third' } },
    });
    assert.deepEqual(await page.locator('.pv-text').allTextContents(), ['first', 'second', 'third']);
    await context.close();
  });
});

describe('display events', () => {
  it('renders texts, headers, rich text, lists and tables with their roles', async () => {
    const { page, context } = await openHarness();
    await play(page, ['showcase']);
    assert.equal(await page.getByText('Each step word shows one kind of output.').isVisible(), true);
    assert.equal(await page.locator('.pv-rich strong').textContent(), 'bold');
    assert.equal(await page.locator('.pv-rich code').textContent(), 'code');
    assert.deepEqual(await page.locator('ul.pv-list > li').allTextContents(), ['vText shows a line of text', 'vUL and vOL show lists']);
    assert.deepEqual(await page.locator('ol.pv-list > li').allTextContents(), ['Pick a page', 'Read it', 'Come back to the menu']);
    const table = page.getByRole('table', { name: 'Words' });
    assert.deepEqual(await table.getByRole('columnheader').allTextContents(), ['word', 'shows']);
    assert.equal(await table.getByRole('row').count(), 4);
    assert.deepEqual(await table.locator('tbody tr').nth(2).getByRole('cell').allTextContents(), ['vTable', 'this table']);
    assert.deepEqual(await page.locator('.pv-dl dt').allTextContents(), ['Owner', 'Status']);
    assert.equal(await page.locator('.pv-chunk').first().getAttribute('class'), 'pv-chunk showcase-page');
    await context.close();
  });

  it('renders notices, links, media, cards, progress, crumbs and slides', async () => {
    const { page, context } = await openHarness();
    await play(page, ['showcase']);
    const alerts = await page.getByRole('alert').allTextContents();
    assert.deepEqual(alerts, ['Error: The import failed.', 'Warning: Disk almost full.']);
    const statuses = await page.locator('.pv-notice[role="status"]').allTextContents();
    assert.deepEqual(statuses, ['Success: Saved.', 'Note: Three new members.']);
    assert.equal(await page.getByRole('img', { name: 'The team at work' }).count(), 1);
    assert.equal(await page.locator('.pv-icon-label').textContent(), 'Favourite');
    const external = page.getByRole('link', { name: /The documentation/ });
    assert.equal(await external.getAttribute('href'), 'https://example.org/docs');
    assert.equal(await external.getAttribute('rel'), 'noopener noreferrer');
    await page.getByRole('link', { name: 'Take the survey' }).click();
    assert.deepEqual(await page.evaluate(() => window.harness.navigations), ['/Survey']);
    assert.equal(await page.locator('hr.pv-separator').count(), 1);
    assert.equal(await page.getByRole('separator', { name: 'Details' }).count(), 1);
    assert.equal(await page.locator('pre.pv-code code').textContent(), 'palvar serve --port 8765');
    assert.equal(await page.locator('.pv-badge').getAttribute('class'), 'pv-badge pv-badge-warning');
    assert.deepEqual(JSON.parse(await page.locator('pre.pv-json').textContent()), { id: 7, name: 'Ada' });
    assert.equal(await page.getByRole('article', { name: 'Team Design' }).locator('.pv-card-footer').textContent(), '2 members');
    assert.deepEqual(await page.locator('.pv-dash .pv-dash-value').allTextContents(), ['12', '3']);
    const progress = page.getByRole('progressbar', { name: 'Import' });
    assert.equal(await progress.evaluate((el) => el.value === el.max), true, 'progress_complete fills its bar');
    assert.equal(await page.getByText('Import finished.').isVisible(), true);
    assert.equal(await page.locator('.pv-spinner-box').textContent(), ' Counting the votes');
    const crumbs = page.getByRole('navigation', { name: 'Breadcrumb' });
    assert.deepEqual(await crumbs.getByRole('listitem').allTextContents(), ['Root', 'Data Room', 'User List']);
    assert.equal(await crumbs.locator('[aria-current="page"]').textContent(), 'User List');
    const slides = page.locator('.pv-swiper');
    assert.equal(await slides.getByText('First slide').isVisible(), true);
    await slides.getByRole('button', { name: 'Next slide' }).click();
    assert.equal(await slides.getByText('Second slide').isVisible(), true);
    assert.equal(await slides.locator('.pv-slide-status').textContent(), 'Slide 2 of 2');
    await context.close();
  });

  it('never turns server text into markup', async () => {
    const { page, context, errors } = await openHarness();
    await play(page, ['markup']);
    // An image of the same kind, inserted as markup after the page's: once its handler has run,
    // any that the page's text had become would have run too.
    await page.evaluate(() => {
      const control = document.createElement('div');
      control.innerHTML = '<img src=x onerror="window.__control=1">';
      document.body.append(control);
    });
    await page.waitForFunction(() => window.__control === 1);
    const injected = await page.evaluate(() => ({
      pwned: window.__pwned,
      img: document.querySelectorAll('#pv-page img').length,
      script: document.querySelectorAll('#pv-page script, #pv-page iframe, #pv-page svg, #pv-page b, #pv-page i, #pv-page u, #pv-page em').length,
      hrefs: [...document.querySelectorAll('#pv-page a')].map((a) => a.getAttribute('href')),
    }));
    assert.equal(injected.pwned, undefined);
    assert.equal(injected.img, 0, 'no image element from text, and none for a javascript: source');
    assert.equal(injected.script, 0);
    assert.deepEqual(injected.hrefs, [], 'javascript: and protocol-relative links are not links');
    assert.equal(await page.getByText('<img src=x onerror="window.__pwned=1">plain').isVisible(), true);
    assert.equal(await page.getByRole('heading', { name: '<script>window.__pwned=2</script>Title' }).isVisible(), true);
    assert.equal(await page.getByRole('button', { name: '<img src=x onerror=window.__pwned=9>' }).isVisible(), true);
    assert.equal(await page.getByLabel('<img src=x onerror=window.__pwned=10>').isVisible(), true);
    assert.equal(await page.getByText('key with markup').isVisible(), true);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe('menus and navigation', () => {
  it('a menu is a list of buttons reachable and usable by keyboard', async () => {
    const { page, context } = await openHarness();
    await play(page, ['menu']);
    const menu = page.getByRole('navigation', { name: 'Main Menu' });
    const options = menu.getByRole('button');
    // The options, then Back (the terminal's "0").
    assert.deepEqual(await options.allTextContents(), ['Showcase of display shorthands', 'A short survey', 'A quick tip', 'Back']);
    await page.locator('#pv-main').focus();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Showcase of display shorthands');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'A short survey');
    await page.keyboard.press('End');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Showcase of display shorthands', 'the arrows wrap around');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Enter');
    // The server hears of the choice; a "$" option's block then loads as a page of its own, at
    // the address the bar shows: without the markers "$" and "^" (the server finds "^Quick_Tip").
    assert.deepEqual(await lastSent(page, 'menu_selection'), { event: 'menu_selection', menu_key: '~Main_Menu*', selected: '$^Quick_Tip' });
    assert.deepEqual(await page.evaluate(() => window.harness.navigations), ['/Quick_Tip']);
    await context.close();
  });

  it('the navbar: links navigate, dropdowns open by keyboard, the toggler expands, the theme follows', async () => {
    const { page, context } = await openHarness();
    assert.equal(await page.evaluate((html) => window.harness.installNavbar(html), navbarDark), 'dark');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(background, 'rgb(18, 22, 29)');

    await page.getByRole('link', { name: 'Survey' }).click();
    const toggle = page.getByRole('link', { name: 'Data_Room' });
    await toggle.focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'User_List');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Sign_Up');
    await page.keyboard.press('Escape');
    assert.equal(await toggle.getAttribute('aria-expanded'), 'false');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Data_Room');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('Enter');
    assert.equal(await page.getByRole('link', { name: 'Tom & <Jerry>' }).isVisible(), true, 'the escaped label reads as text');
    // The bar opens the block the markup names, at an address without its modifiers.
    assert.deepEqual(await page.evaluate(() => window.harness.navigations), ['/Survey', '/Data_Room/User_List']);

    await page.setViewportSize({ width: 500, height: 800 });
    const toggler = page.getByRole('button', { name: 'Toggle navigation' });
    assert.equal(await page.getByRole('link', { name: 'Survey' }).isVisible(), false);
    await toggler.click();
    assert.equal(await toggler.getAttribute('aria-expanded'), 'true');
    assert.equal(await page.getByRole('link', { name: 'Survey' }).isVisible(), true);

    assert.equal(await page.evaluate((html) => window.harness.installNavbar(html), navbarLight), 'light');
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(247, 248, 250)');
    await context.close();
  });

  it('after a denied page, goes back and shows the denial there', async () => {
    const { page, context } = await openHarness();
    const rid = await play(page, [], 'Staff_Room');
    await receive(page, { event: 'rbac_denied', message: 'Access denied.\nThis page needs the role admin.', _requestId: rid });
    await receive(page, { event: 'navigate_back', reason: 'rbac_denied', _requestId: rid });
    assert.equal(await page.evaluate(() => window.harness.backs), 1);
    await play(page, [], 'Root');
    assert.equal(await page.locator('#pv-flash').getByRole('alert').textContent(), 'Error: Access denied.\nThis page needs the role admin.');
    await context.close();
  });
});

describe('forms, inputs and functions', () => {
  it('a gate dialog checks its fields, shows the server\'s messages and continues the page', async () => {
    const { page, context } = await openHarness();
    const rid = await play(page, ['gate'], 'Survey');
    assert.equal(await page.isVisible('#pv-loading'), false, 'a page waiting at a gate is not loading');
    assert.equal(await page.evaluate(() => document.activeElement.id), await page.getByLabel('Your name').getAttribute('id'), 'focus goes to the first field');
    const form = page.getByRole('form', { name: 'About you' });
    assert.equal(await page.getByLabel('Cups of tea per day').inputValue(), '2');
    assert.equal(await page.getByRole('radio', { name: 'Yes' }).isChecked(), true);

    await form.getByRole('button', { name: 'Submit' }).click();
    assert.equal(await page.getByLabel('Your name').getAttribute('aria-invalid'), 'true');
    assert.equal(await page.locator('[data-field="name"] .pv-field-error').textContent(), 'This field is required.');
    assert.equal(await form.getByRole('alert').textContent(), 'Please correct the marked fields.');
    assert.equal(await lastSent(page, 'form_submit'), undefined, 'nothing is sent while a field is wrong');

    await page.getByLabel('Your name').fill('Ada');
    await page.getByLabel('Email').fill('not-an-email');
    await form.getByRole('button', { name: 'Submit' }).click();
    assert.equal(await page.locator('[data-field="email"] .pv-field-error').textContent(), 'Please enter an email address.');
    await page.getByLabel('Email').fill('ada@example.org');
    await page.getByLabel('Favourite colour').selectOption('blue');
    await page.getByLabel('Cups of tea per day').fill('3');
    await form.getByRole('button', { name: 'Submit' }).click();
    const submitted = await lastSent(page, 'form_submit');
    assert.deepEqual(submitted, {
      event: 'form_submit',
      data: { name: 'Ada', email: 'ada@example.org', colour: 'blue', cups: 3, active: 'true' },
      dialogId: '3f6c1f9e-0d7a-4bfa-9a77-1b8f0f1c2d3e',
      model: '@.schemas.users',
      _requestId: submitted._requestId,
    });
    assert.equal(await form.getByRole('button').textContent(), 'Sending…');

    await receive(page, { success: false, message: 'Validation failed. Please correct the errors and try again.', errors: ['email: already in use', 'Something else went wrong'], _requestId: submitted._requestId });
    await page.waitForFunction(() => document.querySelector('[data-field="email"] .pv-field-error').textContent === 'already in use');
    assert.equal(await form.getByRole('alert').textContent(), 'Validation failed. Please correct the errors and try again.Something else went wrong');
    assert.equal(await page.evaluate(() => document.activeElement.name), 'email');

    await page.getByLabel('Email').fill('ada.l@example.org');
    await form.getByRole('button', { name: 'Submit' }).click();
    const second = await lastSent(page, 'form_submit');
    await receive(page, { success: true, message: '[ok] Form submitted successfully!', _requestId: second._requestId });
    await page.waitForFunction(() => document.querySelector('.pv-dialog').dataset.state === 'done');
    // The server's tag is what the success box says: the text is shown without it.
    assert.equal(await form.getByRole('status').textContent(), 'Form submitted successfully!');
    assert.equal(await page.getByLabel('Your name').isDisabled(), true);

    await receive(page, { ...recorded.resumed[0], _requestId: rid });
    assert.equal(await page.getByText('Nice to meet you, Ada!').isVisible(), true);
    // A resumed page gets no "completed": once its gate's form was accepted it is shown, not loading.
    assert.equal(await page.isVisible('#pv-loading'), false, 'the resumed page is not left loading');
    assert.equal(await page.locator('#pv-page').getAttribute('data-state'), 'complete');
    await context.close();
  });

  it('answers an input request from its prompt', async () => {
    const { page, context } = await openHarness();
    await play(page, ['menu']);
    await receive(page, { event: 'request_input', requestId: '1b4e28ba-2fa1-11d2-883f-0016d3cca427', prompt: 'What is your name?' });
    const input = page.getByRole('textbox', { name: 'What is your name?' });
    assert.equal(await input.evaluate((el) => el === document.activeElement), true);
    await input.fill('Ada');
    await page.keyboard.press('Enter');
    assert.deepEqual(await lastSent(page, 'input_response'), { event: 'input_response', requestId: '1b4e28ba-2fa1-11d2-883f-0016d3cca427', value: 'Ada' });
    assert.equal(await input.isDisabled(), true);
    assert.equal(await page.getByText('Answer sent: Ada').isVisible(), true);

    await receive(page, { event: 'request_input', requestId: 'r2', prompt: 'Password:' });
    const secret = page.getByLabel('Password:');
    assert.equal(await secret.getAttribute('type'), 'password');
    await secret.fill('hunter2');
    await page.keyboard.press('Enter');
    assert.equal((await lastSent(page, 'input_response')).value, 'hunter2');
    assert.equal(await page.getByText('hunter2').count(), 0, 'a secret answer is not shown');
    await context.close();
  });

  it('function steps show their result and run again with a button', async () => {
    const { page, context } = await openHarness();
    await play(page, ['function']);
    const box = page.getByRole('group', { name: 'Function &now()' });
    assert.equal(await box.locator('output').textContent(), '2024-05-01 10:00');
    assert.equal(await box.locator('.pv-func-stdout').textContent(), 'clock read');
    await box.getByRole('button', { name: 'Run again' }).click();
    const call = await lastSent(page, 'execute_vfunc');
    assert.equal(call.vfunc, '&now()');
    await receive(page, { event: 'execute_vfunc_response', requestId: call.requestId, success: true, result: '2024-05-01 10:05' });
    await page.waitForFunction(() => document.querySelector('.pv-func output').textContent === '2024-05-01 10:05');
    await box.getByRole('button', { name: 'Run again' }).click();
    const failing = await lastSent(page, 'execute_vfunc');
    await receive(page, { event: 'execute_vfunc_response', requestId: failing.requestId, success: false, error: 'clock unavailable' });
    await page.waitForFunction(() => document.querySelector('.pv-func output').textContent === 'Failed: clock unavailable');
    await context.close();
  });

  it('page inputs are labelled; a button with a server action sends it with their values', async () => {
    const { page, context } = await openHarness();
    await play(page, ['inputs']);
    const unlabelled = await page.evaluate(() =>
      [...document.querySelectorAll('#pv-page input, #pv-page select, #pv-page textarea')]
        .filter((el) => el.type !== 'hidden' && el.labels.length === 0 && !el.getAttribute('aria-label'))
        .map((el) => el.outerHTML),
    );
    assert.deepEqual(unlabelled, []);
    await page.getByLabel('Search term').fill('ada');
    await page.getByRole('radio', { name: 'No', exact: true }).check();
    await page.getByLabel('Search in').selectOption('teams');
    // The button sends its action as the page showed it, with the page's inputs in page order.
    const search = page.getByRole('button', { name: 'Search now' });
    assert.equal(await search.isDisabled(), false);
    await search.click();
    const sent = await lastSent(page, 'button_action');
    assert.equal(sent.action, '&search.run(vHat[0], vHat[4])');
    assert.equal(sent.collected_values.length, 5);
    assert.equal(sent.collected_values[0], 'ada');
    assert.equal(sent.collected_values[4], 'teams');
    assert.equal(await page.locator('.pv-button-line', { has: search }).getByRole('status').textContent(), 'Sent.');
    assert.equal(await page.getByRole('form', { name: 'Feedback' }).getByLabel('comment').count(), 1);
    await context.close();
  });

  it('a terminal is shown switched off and sends no code', async () => {
    const { page, context } = await openHarness();
    await play(page, ['inputs']);
    const terminal = page.getByRole('region', { name: 'Console' });
    assert.equal(await terminal.getByLabel('Command').isDisabled(), true);
    assert.equal(await terminal.getByRole('button', { name: 'Run' }).isDisabled(), true);
    assert.match(await terminal.getByRole('log').textContent(), /The terminal is not available on this server\./);
    assert.equal(await lastSent(page, 'execute_code'), undefined);
    await context.close();
  });

  it('a workflow gate sends its answer and shows the steps after it', async () => {
    const { page, context } = await openHarness();
    await play(page, ['workflow']);
    assert.equal(await page.getByText('Pick a colour.').isVisible(), true);
    assert.equal(await page.getByText('Which colour do you like?').isVisible(), true);
    assert.equal(await page.getByText('You chose').count(), 0, 'steps after the gate wait for it');
    await page.getByLabel('Your answer').fill('blue');
    await page.getByRole('button', { name: 'Continue' }).click();
    const gate = await lastSent(page, 'wizard_gate_submit');
    assert.deepEqual({ ...gate, _requestId: undefined }, { event: 'wizard_gate_submit', wizardPath: 'Run.vWizard', gateKey: 'Colour', value: 'blue', _requestId: undefined });
    await receive(page, { event: 'wizard_gate_result', wizardPath: 'Run.vWizard', gateKey: 'Colour', data: { Show: { vText: 'You chose blue' } } });
    await page.waitForFunction(() => document.querySelector('.pv-gate-result') !== null);
    assert.equal(await page.getByText('You chose blue').isVisible(), true);
    await context.close();
  });

  it('a paged table turns its pages through the server, and in the browser while the connection is down', async () => {
    const { page, context } = await openHarness();
    await play(page, ['table_paged']);
    const table = page.getByRole('table', { name: 'Users' });
    assert.equal(await table.locator('tbody tr').count(), 2);
    assert.equal(await page.getByText('Page 1 of 2').isVisible(), true);
    // Connected: the command goes to the server with the whole table; its answer is the page shown.
    await page.getByRole('button', { name: 'Next' }).click();
    const sent = await lastSent(page, 'table_navigate');
    assert.deepEqual(sent.data, {
      command: 'n',
      title: 'Users',
      columns: ['id', 'name'],
      rows: [{ id: 1, name: 'Ada' }, { id: 2, name: 'Bob' }, { id: 3, name: 'Cy' }],
      limit: 2,
      offset: 0,
      totalRows: 3,
      _tableInstanceId: 'users-1',
    });
    assert.equal(await page.getByText('Page 1 of 2').isVisible(), true, 'nothing turns before the answer');
    await receive(page, { display_event: 'vTable', event: 'vTable', ...sent.data, offset: 2, vPages: true, timestamp: 1 });
    assert.deepEqual(await page.getByRole('table', { name: 'Users' }).locator('tbody td').allTextContents(), ['3', 'Cy']);
    assert.equal(await page.getByText('Page 2 of 2').isVisible(), true);
    assert.equal(await page.getByRole('button', { name: 'Next' }).isDisabled(), true);
    // Next is off on the last page: the focus moves to the first button still on.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'First');
    // Without a connection the page turns in the browser, keeping its place and the focus.
    await page.evaluate(() => (window.harness.connected = false));
    await page.getByRole('button', { name: 'First' }).click();
    assert.equal(await page.getByText('Page 1 of 2').isVisible(), true);
    // First and Previous are off on the first page: the focus moves to Next.
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Next');
    // A table the server sends again under the same id still takes the old one's place.
    await receive(page, { display_event: 'vTable', event: 'vTable', _tableInstanceId: 'users-1', title: 'Users', columns: ['id', 'name'], rows: [{ id: 9, name: 'Zed' }], timestamp: 1 });
    assert.deepEqual(await page.getByRole('table', { name: 'Users' }).locator('tbody td').allTextContents(), ['9', 'Zed']);
    await context.close();
  });
});

describe('errors', () => {
  it('shows server errors as readable text, never as JSON', async () => {
    const { page, context } = await openHarness();
    const rid = await play(page, [], 'Nowhere');
    await receive(page, { error: "Block 'Nowhere' not found in ui.main", _requestId: rid });
    assert.equal(await page.getByRole('alert').textContent(), "Error: The page could not be shown: Block 'Nowhere' not found in ui.main");
    assert.equal(await page.isVisible('#pv-loading'), false);
    await receive(page, { event: 'error', error: { code: 17, message: 'Failed to resume walker execution' } });
    await receive(page, { event: 'error', error: { code: 17 } });
    const texts = await page.getByRole('alert').allTextContents();
    assert.deepEqual(texts.slice(1), ['Error: Failed to resume walker execution', 'Error: Something went wrong on the server. Please try again.']);
    const shown = await page.locator('#pv-page').textContent();
    assert.doesNotMatch(shown, /[{}]|_requestId|"code"/);
    await context.close();
  });

  it('a form whose answer cannot come says so', async () => {
    const { page, context } = await openHarness();
    await play(page, ['gate'], 'Survey');
    await page.getByLabel('Your name').fill('Ada');
    await page.getByLabel('Email').fill('ada@example.org');
    await page.evaluate(() => (window.harness.connected = false));
    await page.getByRole('button', { name: 'Submit' }).click();
    await page.waitForFunction(() => document.querySelector('.pv-dialog').dataset.state === 'failed');
    assert.match(await page.getByRole('form', { name: 'About you' }).getByRole('alert').textContent(), /Not connected to the server/);
    await context.close();
  });
});

describe('app shell and login page', () => {
  it('boots without errors and shows that the connection is down', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    // The static server has no WebSocket: the app keeps trying, and says so.
    await page.goto(`${server.url}/index.html`);
    // The state, its text and its button are read in one look: the next attempt may start at
    // any moment and turn "reconnecting" into "connecting".
    await page.waitForFunction(() => {
      const state = document.querySelector('#pv-connection');
      const retry = [...state.querySelectorAll('button')].find((b) => b.textContent === 'Retry now');
      return (
        state.dataset.state === 'reconnecting' &&
        /Connection lost\. Trying again in \d+ s/.test(state.textContent) &&
        retry !== undefined &&
        retry.offsetParent !== null
      );
    });
    assert.equal(await page.getByRole('button', { name: 'Sign out' }).isVisible(), true);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Skip to content');
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('the login page names its fields, explains a failed attempt and keeps only local targets', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    await page.goto(`${server.url}/login.html?error=throttled&retry=30&next=//evil.example`);
    assert.equal(await page.getByRole('alert').textContent(), 'Too many attempts. Please try again in 30 s.');
    assert.equal(await page.getByLabel('User name').getAttribute('name'), 'username');
    assert.equal(await page.getByLabel('Password').getAttribute('name'), 'password');
    assert.equal(await page.locator('form').getAttribute('action'), '/login');
    assert.equal(await page.locator('#pv-next').inputValue(), '/');
    await page.goto(`${server.url}/login.html?error=<b>x</b>&next=/Survey`);
    assert.equal(await page.getByRole('alert').textContent(), 'Sign-in failed. Please try again.');
    assert.equal(await page.locator('#pv-next').inputValue(), '/Survey');
    await context.close();
  });
});

describe('screenshots', () => {
  it('writes a rendered page and a dialog into the build folder', async () => {
    const dir = artifactDir();
    const light = await openHarness();
    await light.page.evaluate((html) => window.harness.installNavbar(html), navbarLight);
    await play(light.page, ['showcase', 'menu']);
    await light.page.screenshot({ path: path.join(dir, 'render-page-light.png'), fullPage: true });
    await light.context.close();

    const dark = await openHarness({ colorScheme: 'dark' });
    await dark.page.evaluate((html) => window.harness.installNavbar(html), navbarDark);
    await play(dark.page, ['gate'], 'Survey');
    await dark.page.getByLabel('Email').fill('not-an-email');
    await dark.page.getByRole('button', { name: 'Submit' }).click();
    await dark.page.locator('.pv-dialog').screenshot({ path: path.join(dir, 'render-dialog-dark.png') });
    await dark.context.close();
  });
});
