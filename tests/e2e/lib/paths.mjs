// Where the tests find the sources, the build and the folder for screenshots.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { mkdirSync } from 'node:fs';

export const SOURCE_DIR = process.env.PALVAR_SOURCE_DIR || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const WEB_DIR = path.join(SOURCE_DIR, 'web');
export const FIXTURE_DIR = path.join(SOURCE_DIR, 'tests/e2e/fixtures');

// Screenshots go into the build folder (CTest sets PALVAR_ARTIFACT_DIR).
export function artifactDir() {
  const dir = process.env.PALVAR_ARTIFACT_DIR || path.join(SOURCE_DIR, 'build/e2e-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}
