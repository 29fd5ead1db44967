// The display-event op codes of the wire form. A display event arrives as a mapping whose first
// key "e" holds its op code; an event the server has no code for keeps its "event" name.

export const OP_TO_EVENT = Object.freeze({
  tx: 'text',
  hd: 'header',
  im: 'image',
  rt: 'rich_text',
  ic: 'icon',
  vu: 'vURL',
  vt: 'vTable',
  er: 'error',
  wr: 'warning',
  su: 'success',
  inf: 'info',
  rs: 'read_string',
  pb: 'progress_bar',
  mn: 'vMenu',
  vd: 'vDash',
  vdl: 'vDialog',
  vi: 'vInput',
  sep: 'separator',
  cod: 'code',
  lnk: 'link',
  bdg: 'badge',
  spn: 'spinner',
  ls: 'list',
  dl: 'dl',
  btn: 'button',
  rb: 'read_bool',
  rp: 'read_password',
  jsn: 'json',
  div: 'divider',
  crd: 'card',
  vtrm: 'vTerminal',
  sel: 'selection',
  vcr: 'vCrumbs',
  pc: 'progress_complete',
  swi: 'swiper_init',
});

export const EVENT_TO_OP = Object.freeze(Object.fromEntries(Object.entries(OP_TO_EVENT).map(([op, name]) => [name, op])));

const hasOwn = (object, key) => Object.prototype.hasOwnProperty.call(object, key);

export function isPlainObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The display event name of a node: from its op code, or from an "event" entry (plain form, or
// an event the op table does not know). Null for anything that is not a display event.
export function eventName(node) {
  if (!isPlainObject(node)) return null;
  if (typeof node.e === 'string' && hasOwn(OP_TO_EVENT, node.e)) return OP_TO_EVENT[node.e];
  if (typeof node.event === 'string' && node.event !== '') return node.event;
  return null;
}

// The fields of a display event without its "e" or "event" entry.
export function eventFields(node) {
  const fields = {};
  for (const [key, value] of Object.entries(node)) {
    if (key !== 'e' && key !== 'event') fields[key] = value;
  }
  return fields;
}
