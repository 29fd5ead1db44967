// A real `palvar serve` on a free loopback port over a fresh copy of the demo app, with the
// server's output (its log) kept for the tests to read.
import { spawn } from 'node:child_process';
import { cpSync, mkdtempSync, existsSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { freePort } from './ports.mjs';
import { SOURCE_DIR } from './paths.mjs';

export const PALVAR_BIN = process.env.PALVAR_BIN || path.join(SOURCE_DIR, 'build/asan/apps/palvar');

// The demo's accounts (README.md).
export const DEMO_USERS = {
  ada: { password: 'lovelace-demo' },
  bob: { password: 'builder-demo' },
};

// Copies the demo app into `dir`, leaving out its database so the copy starts with one of its own.
export function copyDemoTo(dir) {
  cpSync(path.join(SOURCE_DIR, 'examples/demo'), dir, { recursive: true, filter: (src) => !/\.db(-journal|-wal|-shm)?$/.test(src) });
}

// Serves the app in `appDir` (left in place), with `env` added to the server's environment and
// `args` to its command line, on `port` (a free one by default), once /healthz answers.
// Returns {url, port, output(), stop()}. Its log shows info lines too (every request and what
// became of it), which the tests read.
export async function serveApp(appDir, { env = {}, args = [], port } = {}) {
  if (!existsSync(PALVAR_BIN)) throw new Error(`The server program ${PALVAR_BIN} is missing; build it first.`);
  port = port || (await freePort());
  const command = ['serve', appDir, '--host', '127.0.0.1', '--port', String(port), '--log-level', 'info', ...args];
  const child = spawn(PALVAR_BIN, command, {
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 30_000;
  for (;;) {
    if (hasEnded(child)) throw new Error(`palvar serve exited (${child.exitCode ?? child.signalCode}):\n${output}`);
    try {
      if ((await fetch(`${url}/healthz`)).ok) break;
    } catch {
      // Not listening yet.
    }
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`palvar serve did not answer /healthz within 30 s:\n${output}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  const stop = async () => {
    if (hasEnded(child)) return;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
    await exited;
    clearTimeout(timer);
  };
  return { url, port, output: () => output, stop };
}

// A server killed by a signal has no exit code, only a signal code: either means it has ended.
export function hasEnded(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

// Serves a copy of the demo (its own database), with `env` added to the server's environment and
// `args` to its command line. Returns {url, port, output(), stop()}; stop() also removes the copy.
export async function serveDemo({ env = {}, args = [] } = {}) {
  if (!existsSync(PALVAR_BIN)) throw new Error(`The server program ${PALVAR_BIN} is missing; build it first.`);
  const appDir = mkdtempSync(path.join(tmpdir(), 'palvar-demo-'));
  copyDemoTo(appDir);
  let server;
  try {
    server = await serveApp(appDir, { env, args });
  } catch (error) {
    rmSync(appDir, { recursive: true, force: true });
    throw error;
  }
  const stop = async () => {
    await server.stop();
    rmSync(appDir, { recursive: true, force: true });
  };
  return { ...server, stop };
}

// Waits until `check()` answers true (polled); throws `what` after `limit` ms.
export async function eventually(check, what, limit = 20_000) {
  const deadline = Date.now() + limit;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(`Not seen in time: ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
