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
  // Its own process group, so that closing it also ends the renderer and helper processes,
  // which otherwise keep the error pipe (and with it this test process) alive, and keep
  // writing into the profile while it is being removed.
  const child = spawn(CHROMIUM_PATH, args, { stdio: ['ignore', 'ignore', 'pipe'], detached: true });
  let stderr = '';
  const killGroup = (signal) => {
    try {
      process.kill(-child.pid, signal);
    } catch {
      // The group is gone already.
    }
  };
  const removeProfile = () => {
    try {
      rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (error) {
      console.error(`Could not remove the browser profile ${profile}: ${error.message}`);
    }
  };

  const endpoint = await new Promise((resolve, reject) => {
    const fail = (why) => {
      clearTimeout(timer);
      killGroup('SIGKILL');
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
    killGroup('SIGKILL');
    child.stderr.destroy();
    removeProfile();
    throw new Error(`The browser started but playwright-core could not connect to it: ${error.message}`);
  }

  const close = async () => {
    await browser.close().catch(() => {});
    // Wait for the exit by looking at the exit status: under load the 'exit' event of a
    // process that ends while the browser closes is sometimes never delivered.
    const exited = () => child.exitCode !== null || child.signalCode !== null;
    killGroup('SIGTERM');
    for (let waited = 0; !exited() && waited < 10_000; waited += 50) {
      if (waited === 5000) killGroup('SIGKILL');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    // Helpers of the browser that outlived the main process.
    killGroup('SIGKILL');
    child.stderr.destroy();
    removeProfile();
  };
  return { browser, close };
}
