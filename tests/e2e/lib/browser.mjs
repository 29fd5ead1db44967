// Starts Debian's chromium headless with a fresh profile and connects playwright-core to it
// over the DevTools protocol. Every failure to start throws an error that says what to do:
// a browser test never passes without a browser.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const CHROMIUM_PATH = process.env.PALVAR_CHROMIUM || '/usr/bin/chromium';

export const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

const START_TIMEOUT_MS = 30_000;

async function loadPlaywright() {
  try {
    return await import('playwright-core');
  } catch (error) {
    throw new Error(
      `playwright-core is not installed (${error.message}). ` +
        'Run scripts/install-deps (it runs "npm ci" in the source folder).',
    );
  }
}

// Returns { browser, close() }. `close` ends the browser process and removes its profile.
export async function launchBrowser() {
  const { chromium } = await loadPlaywright();
  if (!existsSync(CHROMIUM_PATH)) {
    throw new Error(
      `The browser cannot start: ${CHROMIUM_PATH} does not exist. ` +
        'Install Debian\'s "chromium" package (scripts/install-deps does).',
    );
  }
  const profile = mkdtempSync(path.join(tmpdir(), 'palvar-chromium-'));
  const args = [...CHROMIUM_FLAGS, `--user-data-dir=${profile}`, '--remote-debugging-port=0', 'about:blank'];
  const child = spawn(CHROMIUM_PATH, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  const removeProfile = () => rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });

  const endpoint = await new Promise((resolve, reject) => {
    const fail = (why) => {
      clearTimeout(timer);
      child.kill('SIGKILL');
      reject(
        new Error(
          `The browser cannot start (${CHROMIUM_PATH}): ${why}\n` +
            `Last lines of its error output:\n${stderr.split('\n').slice(-15).join('\n')}`,
        ),
      );
    };
    const timer = setTimeout(() => fail(`no DevTools endpoint within ${START_TIMEOUT_MS / 1000} s`), START_TIMEOUT_MS);
    child.on('error', (error) => fail(error.message));
    child.on('exit', (code, signal) => fail(`it exited early (code ${code}, signal ${signal})`));
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (text) => {
      stderr += text;
      const match = stderr.match(/DevTools listening on (ws:\/\/\S+)/);
      if (match) {
        clearTimeout(timer);
        child.removeAllListeners('exit');
        resolve(match[1]);
      }
    });
  }).catch((error) => {
    removeProfile();
    throw error;
  });

  let browser;
  try {
    browser = await chromium.connectOverCDP(endpoint);
  } catch (error) {
    child.kill('SIGKILL');
    removeProfile();
    throw new Error(`The browser started but playwright-core could not connect to it: ${error.message}`);
  }

  const close = async () => {
    await browser.close().catch(() => {});
    if (child.exitCode === null && child.signalCode === null) {
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    removeProfile();
  };
  return { browser, close };
}
