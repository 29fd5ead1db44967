// Server errors as a person reads them: the error's own text, never the JSON it came in.

const GENERIC = 'Something went wrong on the server. Please try again.';

export function readableError(value) {
  if (typeof value === 'string') return value.trim() || GENERIC;
  if (value && typeof value === 'object') {
    for (const key of ['message', 'error', 'detail', 'reason']) {
      if (typeof value[key] === 'string' && value[key].trim()) return value[key].trim();
    }
    if (Array.isArray(value)) {
      const texts = value.filter((item) => typeof item === 'string' && item.trim());
      if (texts.length) return texts.join(' ');
    }
  }
  return GENERIC;
}

// A server text with an internal tag ("[ok] ...", "[ACCESS DENIED] ...", "[warn] ...") as what it
// is: {kind, text, detail}, the tag gone, each further line of a tagged text on a line of its own
// (a denial's reason and tip). `kind` is one of success, info, warning, error, denied; an untagged
// text keeps `fallback` and stays whole.
const TAGS = [
  [/^\[(ok|success|done)\]\s*/i, 'success'],
  [/^\[access denied\]\s*/i, 'denied'],
  [/^\[(warn|warning)\]\s*/i, 'warning'],
  [/^\[(error|fail|failed)\]\s*/i, 'error'],
  [/^\[(info|note)\]\s*/i, 'info'],
];

export function serverNotice(value, fallback = 'info') {
  const raw = typeof value === 'string' ? value : readableError(value);
  const lines = raw.split('\n').map((line) => line.trim()).filter(Boolean);
  if (lines.length === 0) return { kind: fallback, text: raw.trim(), detail: [] };
  for (const [pattern, kind] of TAGS) {
    if (!pattern.test(lines[0])) continue;
    const first = lines[0].replace(pattern, '');
    // Good news inside a denial ("[ok] You're already logged in!") is a note, not a success.
    const shown = kind === 'success' && fallback === 'denied' ? 'info' : kind;
    return { kind: shown, text: first, detail: lines.slice(1) };
  }
  return { kind: fallback, text: raw.trim(), detail: [] };
}
