// One page file, one behaviour: what the page language promises in the terminal holds in the
// browser. Against a real `palvar serve` in headless Chromium: what a user answers at a gate
// reaches the steps after it, a page never stays "Loading…" after its form, a question comes
// after the steps before it, a bounce-back page stays until the user goes on, a page has a way
// back, crumbs and a title, failures are shown in their place, the server's tags are presented
// as what they are, and the server's log names a form's fields without their values.
import { describe, it, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { cpSync, mkdtempSync, mkdirSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { launchBrowser } from './lib/browser.mjs';
import { signInOnLoginPage } from './lib/sign-in.mjs';
import { serveApp, copyDemoTo, eventually } from './lib/serve.mjs';
import { SOURCE_DIR } from './lib/paths.mjs';
import { shownBefore } from './lib/page-watch.mjs';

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
  const dir = mkdtempSync(path.join(tmpdir(), 'palvar-promises-'));
  folders.push(dir);
  return dir;
}

function copyDemo() {
  const dir = tempFolder();
  copyDemoTo(dir);
  return dir;
}

// The README's first app, its page file taken from the README itself, admitting guests.
function readmeApp() {
  const readme = readFileSync(path.join(SOURCE_DIR, 'README.md'), 'utf8');
  const script = /```sh\n([\s\S]*?)```/.exec(readme.slice(readme.indexOf('(your first app)')))[1];
  const yaml = /echo '(Root:[\s\S]*?)' > hello\/UI\/ui\.main\.yaml/.exec(script)[1];
  const dir = tempFolder();
  mkdirSync(path.join(dir, 'UI'));
  writeFileSync(path.join(dir, 'app.yaml'), 'name: Hello\nsettings:\n  PALVAR_ALLOW_GUESTS: true\n');
  writeFileSync(path.join(dir, 'UI/ui.main.yaml'), `${yaml}\n`);
  return dir;
}

async function startServer(appDir) {
  const server = await serveApp(appDir);
  servers.push(server);
  return server;
}

const PASSWORDS = { ada: 'lovelace-demo', bob: 'builder-demo' };

async function openPage(url, address, user) {
  const context = await browser.newContext({ baseURL: url });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(address);
  if (user) {
    await signInOnLoginPage(page, user, PASSWORDS[user]);
  }
  return { page, context, errors };
}

const state = (page) => page.locator('#pv-page').getAttribute('data-state');
const waitState = (page, name) => page.locator(`#pv-page[data-state="${name}"]`).waitFor();

describe("the README's first app in the browser", () => {
  it('waits at its gate, greets with the answer, ends shown (not loading), and logs no answer', async () => {
    const server = await startServer(readmeApp());
    const { page, context, errors } = await openPage(server.url, '/');
    await waitState(page, 'gate');
    assert.equal(await page.title(), 'Root · Hello');
    await page.getByLabel('Your name?').fill('Ada');
    await page.getByRole('button', { name: 'Submit' }).click();
    await page.getByText('Hello, Ada!').waitFor();
    await waitState(page, 'complete');
    assert.equal(await page.isVisible('#pv-loading'), false);
    // The form's answer is a success without the server's tag.
    assert.equal(await page.locator('.pv-dialog [role="status"]').textContent(), 'Form submitted successfully!');
    // At the default level the server names the form's fields, never what was typed.
    assert.match(server.output(), /\[RECV\] Received: \{"event":"form_submit","data":\{"fields":\["Ask"\]\}/);
    assert.doesNotMatch(server.output(), /Ada/);
    assert.deepEqual(errors, []);
    await context.close();
  });
});

describe("the demo's pages in the browser", () => {
  let server;
  before(async () => {
    server = await startServer(copyDemo());
  });

  it('the survey: heading first, the answers reach the templates and conditions, the question follows them', async () => {
    const { page, context, errors } = await openPage(server.url, '/Survey', 'ada');
    await waitState(page, 'gate');
    assert.ok(await shownBefore(page, 'A short survey', 'Your name'), 'the heading stands before the form');
    assert.equal(await page.locator('.pv-input-request').count(), 0, 'no question before the form was sent');
    await page.getByLabel('Your name').fill('Ada');
    await page.getByLabel('Favourite colour').selectOption('blue');
    await page.getByRole('button', { name: 'Submit' }).click();
    const prompt = page.locator('.pv-input-request');
    await prompt.waitFor();
    assert.equal(await page.getByText('Nice to meet you, Ada!').isVisible(), true);
    assert.equal(await page.getByText('Blue it is: calm and clear.').isVisible(), true);
    assert.equal(await page.getByText('is a fine choice too').count(), 0);
    assert.ok(await shownBefore(page, 'Nice to meet you, Ada!', 'A nickname for the road?'), 'the question follows the steps before it');
    assert.equal(await state(page), 'complete');
    await prompt.getByRole('textbox').fill('Ace');
    await prompt.getByRole('button', { name: 'Send' }).click();
    await page.getByText('Goodbye for now, Ace.').waitFor();
    assert.equal(await state(page), 'complete');
    assert.equal(await page.isVisible('#pv-loading'), false);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('an empty required answer is asked again', async () => {
    const { page, context } = await openPage(server.url, '/Survey', 'ada');
    await waitState(page, 'gate');
    await page.getByRole('button', { name: 'Submit' }).click();
    assert.equal(await page.locator('[data-field="name"] .pv-field-error').textContent(), 'This field is required.');
    assert.equal(await state(page), 'gate');
    await context.close();
  });

  it('a bounce-back page stays until the user goes on, also after its gate', async () => {
    const { page, context } = await openPage(server.url, '/', 'ada');
    await waitState(page, 'complete');
    await page.getByRole('button', { name: 'A quick tip (a bounce-back block)' }).click();
    await page.getByRole('heading', { name: 'Tip' }).waitFor();
    await page.getByRole('button', { name: 'Back' }).waitFor();
    // The address is the readable one, and reloading it shows the page again.
    assert.equal(new URL(page.url()).pathname, '/Quick_Tip');
    await page.reload();
    await page.getByRole('heading', { name: 'Tip' }).waitFor();
    await page.getByRole('button', { name: 'Back' }).waitFor();
    await page.goBack();
    await page.getByRole('navigation', { name: 'Main Menu' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/');
    await page.getByRole('button', { name: 'A quick tip (a bounce-back block)' }).click();
    await page.getByRole('heading', { name: 'Tip' }).waitFor();
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('navigation', { name: 'Main Menu' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/');

    // The sign-up form is a gate of a bounce-back block: its "navigate_back" follows the form's
    // answer, and the page waits for the user there too.
    await page.goto('/Data_Room');
    await waitState(page, 'complete');
    await page.getByRole('button', { name: /Sign up/ }).click();
    await waitState(page, 'gate');
    await page.getByLabel('Your name').fill('Grace');
    await page.getByLabel('Email').fill('grace@example.org');
    await page.getByRole('button', { name: 'Submit' }).click();
    await page.getByText('Thank you for signing up.').waitFor();
    await page.getByRole('button', { name: 'Back' }).waitFor();
    assert.equal(await state(page), 'complete');
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('heading', { name: 'Users and teams' }).waitFor();
    await context.close();
  });

  it('vBack is a back button, the crumbs lead back, the title is the page\'s', async () => {
    const { page, context } = await openPage(server.url, '/', 'ada');
    await waitState(page, 'complete');
    assert.equal(await page.title(), 'Palvar demo');
    await page.getByRole('button', { name: 'Showcase of display shorthands' }).click();
    await page.getByRole('heading', { name: 'Display shorthands' }).waitFor();
    await waitState(page, 'complete');
    assert.equal(await page.title(), 'Display shorthands · Palvar demo');
    const crumbs = page.getByRole('navigation', { name: 'Breadcrumb' });
    assert.deepEqual(await crumbs.locator('li').allInnerTexts(), ['Palvar demo', 'ui.main', 'Root', 'Showcase']);
    assert.equal(await crumbs.getByRole('link', { name: 'Root' }).count(), 1);
    await page.getByRole('button', { name: 'Back' }).click();
    await page.getByRole('navigation', { name: 'Main Menu' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/');
    await context.close();
  });

  it('a failing step is shown in its place, with the rollback it caused', async () => {
    const { page, context } = await openPage(server.url, '/Team_Setup', 'ada');
    await waitState(page, 'complete');
    const failure = page.locator('.pv-step[data-step="add_member"] [role="alert"]');
    assert.match(await failure.textContent(), /^Error: add_member failed: email: This field is required\nThe transaction was rolled back/);
    assert.ok(await shownBefore(page, 'add_member failed', 'The teams after the rolled-back transaction:'));
    await context.close();
  });

  it("the server's tags are presented: a guest page's notice, a denial with its reason", async () => {
    const { page, context } = await openPage(server.url, '/Guest_Corner', 'ada');
    const flash = page.locator('#pv-flash .pv-notice');
    await flash.waitFor();
    assert.equal(await flash.getAttribute('class'), 'pv-notice pv-info');
    assert.equal(await flash.innerText(), "Note: You're already logged in!\nThis page is for guests only.");
    await page.getByRole('navigation', { name: 'Main Menu' }).waitFor();

    await context.close();

    // A member sent back from the admins' page: the denial names the page, and its reason stands
    // on a line of its own; a signed-in user is not told to log in.
    const member = await openPage(server.url, '/Staff_Room', 'bob');
    const denial = member.page.locator('#pv-flash [role="alert"]');
    await denial.waitFor();
    assert.equal(await denial.getAttribute('class'), 'pv-notice pv-denied');
    assert.deepEqual((await denial.innerText()).split('\n'), ['Access denied: Staff Room', 'Reason: Role required: admin']);
    // The same from the main menu's option.
    await member.page.getByRole('navigation', { name: 'Main Menu' }).waitFor();
    await member.page.getByRole('button', { name: 'Staff room (admins only)' }).click();
    await member.page.waitForURL((url) => url.pathname === '/');
    await denial.waitFor();
    assert.deepEqual((await denial.innerText()).split('\n'), ['Access denied: Staff Room', 'Reason: Role required: admin']);
    await member.context.close();
  });

  it("a function step shows its result, not the call; Run again shows the new result in the sentence too", async () => {
    const { page, context } = await openPage(server.url, '/', 'ada');
    await page.goto('/Second_Stop');
    await waitState(page, 'complete');
    await page.getByText(/^Second stop, at \d{4}-/).waitFor();
    assert.equal(await page.getByText('&now()').count(), 0, 'no raw call is shown');
    const result = page.locator('.pv-func-result');
    const first = await result.textContent();
    // now() answers the time to the second: run it again until it answers another time.
    await eventually(async () => {
      await page.getByRole('button', { name: 'Run again' }).click();
      // The answer is in once the button can be pressed again.
      await page.waitForFunction(() => !document.querySelector('.pv-func button').disabled);
      return (await result.textContent()) !== first;
    }, 'a new result of now()');
    const again = await result.textContent();
    assert.match(again, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
    await page.getByText(`Second stop, at ${again}: the time the now() function gave.`).waitFor();
    assert.equal(await page.getByText(first).count(), 0, 'the earlier time is gone');
    await context.close();
  });
});

describe("the guide's examples in the browser", () => {
  let server;
  before(async () => {
    const dir = tempFolder();
    cpSync(path.join(SOURCE_DIR, 'docs/examples'), dir, { recursive: true, filter: (src) => !/\.db(-journal|-wal|-shm)?$/.test(src) });
    server = await startServer(dir);
  });

  it('dialogs: the order is read back from its gate, the nickname from the next one', async () => {
    const { page, context, errors } = await openPage(server.url, '/@.UI.dialogs.Order', 'ada');
    await waitState(page, 'gate');
    await page.getByLabel('Your name').fill('Ann');
    await page.getByLabel('Litres of milk').fill('1.5');
    await page.getByRole('button', { name: 'Submit' }).click();
    await page.getByText('Ann: 1 cups, 1.5 l of none milk.').waitFor();
    await waitState(page, 'gate');
    await page.getByLabel('A nickname for the road?').fill('Annie');
    await page.getByRole('button', { name: 'Submit' }).last().click();
    await page.getByText('Goodbye, Annie.').waitFor();
    await waitState(page, 'complete');
    await page.getByRole('button', { name: 'Back' }).waitFor();
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('conditions and templates read a gate\'s answers as the terminal does', async () => {
    const { page, context } = await openPage(server.url, '/@.UI.conditions.Drinks', 'ada');
    await waitState(page, 'gate');
    await page.getByLabel('Tea or coffee').selectOption('tea');
    await page.getByLabel('Cups').fill('3');
    await page.getByRole('button', { name: 'Submit' }).click();
    await page.getByText('3 cups coming.').waitFor();
    for (const line of ['A pot of tea it is.', 'That is a lot of cups.', 'More than one cup of tea.']) {
      assert.equal(await page.getByText(line).isVisible(), true, line);
    }
    assert.equal(await page.getByText('Coffee, then.').count(), 0);

    await page.goto('/@.UI.templates.Visitor');
    await waitState(page, 'gate');
    await page.getByLabel('First name').fill('Ann');
    await page.getByLabel('City').fill('Oslo');
    await page.getByRole('button', { name: 'Submit' }).click();
    await page.getByText('Not answered yet: None.').waitFor();
    for (const line of ['Hello Ann from Oslo.', 'The first step answered Ann.', "The answers: {'first': 'Ann', 'city': 'Oslo'}"]) {
      assert.equal(await page.getByText(line).isVisible(), true, line);
    }
    await context.close();
  });
});

describe('failures in the browser', () => {
  it('an unknown word, function or model is shown in its place, and the page goes on', async () => {
    const dir = tempFolder();
    mkdirSync(path.join(dir, 'UI'));
    writeFileSync(path.join(dir, 'app.yaml'), 'name: Fails\nsettings:\n  PALVAR_ALLOW_GUESTS: true\n');
    writeFileSync(
      path.join(dir, 'UI/ui.main.yaml'),
      [
        'Root:',
        '  Before: {vText: Before the failures.}',
        '  Unknown_Word: {vBogus: hello}',
        '  Unknown_Function: "&no_such_function()"',
        '  Unknown_Model:',
        '    vData: {model: "@.schemas.missing", operation: read}',
        '  After: {vText: After the failures.}',
        '',
      ].join('\n'),
    );
    const server = await startServer(dir);
    const { page, context, errors } = await openPage(server.url, '/');
    await waitState(page, 'complete');
    const failures = {
      Unknown_Word: /Unknown step word 'vBogus'/,
      Unknown_Function: /Unknown function: no_such_function/,
      Unknown_Model: /^Error: Unknown_Model failed: Data step failed: Schema not found: '@\.schemas\.missing'$/,
    };
    for (const [step, reason] of Object.entries(failures)) {
      const alert = page.locator(`.pv-step[data-step="${step}"] [role="alert"]`);
      assert.match(await alert.textContent(), reason, step);
    }
    assert.ok(await shownBefore(page, 'Before the failures.', "Unknown step word 'vBogus'"));
    assert.ok(await shownBefore(page, 'Unknown function: no_such_function', 'After the failures.'));
    assert.deepEqual(errors, []);
    await context.close();
  });
});
