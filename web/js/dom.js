// Small DOM helpers. Every text goes in as a text node; nothing here parses markup.

// h('p', {class: 'x', 'aria-label': 'y'}, 'text', childNode, ...). Attribute values are set with
// setAttribute (never as markup); `on*` functions become listeners; null/false attributes are left out.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') {
      el.addEventListener(name.slice(2).toLowerCase(), value);
    } else if (name === 'dataset') {
      Object.assign(el.dataset, value);
    } else if (name === 'hidden' || name === 'disabled' || name === 'required' || name === 'checked' || name === 'multiple') {
      el[name] = Boolean(value);
    } else if (name === 'value') {
      el.value = String(value);
    } else {
      el.setAttribute(name, value === true ? '' : String(value));
    }
  }
  append(el, ...children);
  return el;
}

export function append(parent, ...children) {
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    parent.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return parent;
}

// The text a person reads for a value: texts as they are, numbers in their usual form,
// true/false as "true"/"false", null as "", containers as compact JSON.
export function textOf(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean' || typeof value === 'bigint') return String(value);
  try {
    return JSON.stringify(value);
  } catch {
    return String(value);
  }
}

let idCounter = 0;
// A fresh id for label/description links inside this document.
export function uid(prefix = 'pv') {
  idCounter += 1;
  return `${prefix}-${idCounter}`;
}

// "$^Quick_Tip*" -> "Quick Tip": a step or option key as a person reads it.
export function readable(key) {
  return String(key)
    .replace(/^[$^~]+/, '')
    .replace(/[*!]+$/, '')
    .replace(/_/g, ' ')
    .trim();
}

// A link target that is safe to put into href: same-site paths, http(s) and mailto. Anything else
// (javascript:, data:, protocol-relative //host) gives null.
export function safeHref(value) {
  if (typeof value !== 'string') return null;
  const href = value.trim();
  if (href === '') return null;
  if (href.startsWith('//') || href.startsWith('/\\')) return null;
  if (href.startsWith('/') || href.startsWith('#') || href.startsWith('?')) return href;
  let url;
  try {
    url = new URL(href, window.location.href);
  } catch {
    return null;
  }
  return ['http:', 'https:', 'mailto:'].includes(url.protocol) ? url.href : null;
}

// A class name list from server text, keeping only safe class tokens.
export function safeClasses(value) {
  if (typeof value !== 'string') return [];
  return value.split(/\s+/).filter((token) => /^[A-Za-z_][A-Za-z0-9_-]{0,63}$/.test(token));
}
