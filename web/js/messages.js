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
