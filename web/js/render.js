// The page renderer: turns the data of "render_chunk" messages into DOM, one display event at a
// time. Every server text goes in as text (textContent or text nodes); nothing here parses markup.
//
// Chunk data maps step keys to step values. A step value may be a display event in wire form
// ({"e": op, ...fields}), a list of them, or a step as the page file wrote it ({"vDialog": ...},
// {"vText": ...}, "&now()", a menu list, a nested "vWizard"); all of these are rendered.

import { h, append, textOf, uid, readable, safeHref, safeClasses } from './dom.js';
import { eventName, eventFields, isPlainObject } from './opcodes.js';
import { renderDialog, renderInputControl, renderWorkflowGate } from './forms.js';
import { renderRichText } from './richtext.js';
import { serverNotice } from './messages.js';

const METADATA_KEYS = ['_vClass', '_vStyle', '_vHTML', '_vId'];
const NAVIGATION_SIGNALS = new Set(['vBack', 'exit', 'stop', 'error', '', 'vBounce']);
const SHORTHAND_EVENTS = {
  vText: 'text',
  vH1: 'header',
  vH2: 'header',
  vH3: 'header',
  vH4: 'header',
  vH5: 'header',
  vH6: 'header',
  vUL: 'list',
  vOL: 'list',
  vTable: 'vTable',
  vMD: 'rich_text',
  vImage: 'image',
  vURL: 'vURL',
};
// Keys of a step mapping that carry no output of their own.
const SILENT_KEYS = new Set(['if', 'vRBAC', 'vData', 'type']);

// The first field present among `keys`, or undefined.
function pick(fields, ...keys) {
  for (const key of keys) {
    if (fields[key] !== undefined && fields[key] !== null) return fields[key];
  }
  return undefined;
}

function mainText(fields) {
  return textOf(pick(fields, 'content', 'text', 'label', 'message', 'title', 'value'));
}

function indentClass(fields) {
  const indent = Number(fields.indent);
  return Number.isInteger(indent) && indent > 0 ? `pv-indent-${Math.min(indent, 6)}` : null;
}

function isNavigationSignal(text) {
  return NAVIGATION_SIGNALS.has(text) || text.startsWith('$');
}

// Options of a menu or a choice in any of the shapes a page may give them:
// [{key, label}], ["Key"], [{"Key": "Label"}], {"Key": "Label"}.
export function normaliseOptions(options) {
  const out = [];
  if (Array.isArray(options)) {
    for (const option of options) {
      if (isPlainObject(option)) {
        if ('key' in option || 'value' in option) {
          const key = textOf(pick(option, 'key', 'value'));
          out.push({ key, label: textOf(pick(option, 'label', 'title', 'text') ?? readable(key)) });
        } else {
          const entries = Object.entries(option);
          if (entries.length > 0) {
            const [key, label] = entries[0];
            out.push({ key, label: typeof label === 'string' ? label : readable(key) });
          }
        }
      } else if (option !== null && option !== undefined) {
        const key = textOf(option);
        out.push({ key, label: readable(key) || key });
      }
    }
  } else if (isPlainObject(options)) {
    for (const [key, label] of Object.entries(options)) {
      out.push({ key, label: typeof label === 'string' ? label : readable(key) });
    }
  }
  return out;
}

// The block a link's target names: its last name when it names a block of a page file
// ("@.UI.links.Lobby": "Lobby"), else the target itself.
function blockOfKey(key) {
  return key.startsWith('@.') ? key.slice(key.lastIndexOf('.') + 1) : key;
}

// The path a menu option, link or crumb leads to: "/" and the block's name as the address bar
// shows it, without the jump marker "$" and the bounce-back marker "^" (which a browser would
// write "%5E"): "$^Quick_Tip" leads to "/Quick_Tip", and the server finds the block "^Quick_Tip"
// by it. A link to a block of another page file keeps its whole target, "@" as it is
// ("/@.UI.menus.Checkout"); the app reads it back (see app.js).
export function pathForKey(key) {
  const name = String(key).replace(/^\$+/, '').replace(/[*!]+$/, '');
  const shown = name.startsWith('@.') ? name.replace(/\.\^+([^.]*)$/, '.$1') : name.replace(/^\^+/, '');
  return '/' + encodeURIComponent(shown).replace(/%40/g, '@');
}

function notice(kind, fields) {
  const labels = { error: 'Error', warning: 'Warning', success: 'Success', info: 'Note' };
  const role = kind === 'error' || kind === 'warning' ? 'alert' : 'status';
  return h(
    'div',
    { class: `pv-notice pv-${kind} ${indentClass(fields) || ''}`.trim(), role },
    h('strong', { class: 'pv-notice-label' }, `${labels[kind]}: `),
    h('span', { class: 'pv-notice-text' }, mainText(fields)),
  );
}

function cellNode(value, ctx) {
  if (eventName(value)) return ctx.renderer.renderNode(value, ctx);
  return document.createTextNode(textOf(value));
}

export class PageRenderer {
  // root: the element that holds the page. actions: what the page may ask of the app
  // (see app.js): navigate, selectMenu, submitForm, answerInput, callFunction, buttonAction,
  // tableNavigate, submitWizardGate, executeCode.
  constructor(root, actions = {}) {
    this.root = root;
    this.actions = actions;
    this.terminals = new Map();
  }

  clear() {
    this.root.replaceChildren();
    this.terminals.clear();
  }

  // Appends one "render_chunk" message and returns its element.
  appendChunk(message) {
    const data = isPlainObject(message.data) ? message.data : {};
    const section = h('section', {
      class: 'pv-chunk',
      dataset: { chunk: textOf(message.chunk_num) },
      'aria-label': message.is_gate ? 'Waiting for your answer' : null,
    });
    if (message.is_gate) section.classList.add('pv-gate');
    for (const name of safeClasses(data._vClass)) section.classList.add(name);
    if (typeof data._vId === 'string') section.dataset.vid = data._vId;

    const keys = this.orderedKeys(data, message.keys);
    const ctx = {
      renderer: this,
      actions: this.actions,
      path: [],
      isGate: Boolean(message.is_gate),
      gateKey: typeof message.gate_key === 'string' ? message.gate_key : null,
      // The chunk's one step (a menu that comes back on its own), or null.
      onlyStep: keys.filter((key) => !key.startsWith('_')).length === 1 ? keys.find((key) => !key.startsWith('_')) : null,
    };
    for (const key of keys) {
      const node = this.renderStep(key, data[key], ctx);
      if (node) section.append(node);
    }
    this.root.append(section);
    return section;
  }

  // The keys of the chunk data in page order: "keys" of the message when it has them (JSON
  // objects lose the order of number-like keys), then the keys it did not list.
  orderedKeys(data, keys) {
    const present = Object.keys(data).filter((key) => !METADATA_KEYS.includes(key));
    if (!Array.isArray(keys)) return present;
    const ordered = [];
    for (const key of keys) {
      if (typeof key === 'string' && Object.prototype.hasOwnProperty.call(data, key) && !ordered.includes(key)) {
        ordered.push(key);
      }
    }
    for (const key of present) if (!ordered.includes(key)) ordered.push(key);
    return ordered.filter((key) => !METADATA_KEYS.includes(key));
  }

  // One step of a page or workflow.
  renderStep(key, value, ctx) {
    if (typeof key !== 'string' || key.startsWith('~') && !key.includes('*')) return null;
    if (key.startsWith('_')) return null;
    const stepCtx = { ...ctx, path: [...ctx.path, key], stepKey: key };
    let node;
    if (key.includes('*') && !eventName(value) && (Array.isArray(value) || (isPlainObject(value) && 'options' in value))) {
      const options = Array.isArray(value) ? value : value.options;
      const title = isPlainObject(value) && typeof value.title === 'string' ? value.title : readable(key);
      node = this.renderEvent('vMenu', { menu_key: key, title, options }, stepCtx);
    } else {
      node = this.renderNode(value, stepCtx);
    }
    if (!node) return null;
    const wrapper = h('div', { class: 'pv-step', dataset: { step: key } }, node);
    return wrapper;
  }

  // Any value of the chunk data.
  renderNode(value, ctx) {
    if (value === null || value === undefined) return null;
    if (typeof value === 'string') {
      // "vBack" is the terminal's way back: here a button that goes back.
      if (value === 'vBack' && ctx.actions.back) {
        const button = h('button', { type: 'button', class: 'pv-button pv-secondary pv-back' }, 'Back');
        button.addEventListener('click', () => ctx.actions.back());
        return h('div', { class: 'pv-back-step' }, button);
      }
      if (isNavigationSignal(value)) return null;
      if (value.trim().startsWith('&')) return this.renderFunctionCall(value.trim(), ctx);
      return this.renderEvent('text', { content: value }, ctx);
    }
    if (typeof value !== 'object') return null;
    if (Array.isArray(value)) {
      const nodes = value.map((item) => this.renderNode(item, ctx)).filter(Boolean);
      if (nodes.length === 0) return null;
      return nodes.length === 1 ? nodes[0] : h('div', { class: 'pv-group' }, nodes);
    }
    const name = eventName(value);
    if (name) return this.renderEvent(name, eventFields(value), ctx);
    return this.renderStepMapping(value, ctx);
  }

  // A step as the page file wrote it: step words ("vDialog", "vText", ...) and plain mappings.
  renderStepMapping(value, ctx) {
    if (typeof value.type === 'string' && ['vDisplay', 'vDialog', 'vFunc'].includes(value.type)) {
      const fields = Object.fromEntries(Object.entries(value).filter(([k]) => k !== 'type' && k !== 'if' && k !== 'vRBAC'));
      return this.renderStepMapping({ [value.type]: fields }, ctx);
    }
    const nodes = [];
    for (const [key, inner] of Object.entries(value)) {
      if (SILENT_KEYS.has(key) || key.startsWith('_')) continue;
      const node = this.renderStepWord(key, inner, ctx);
      if (node) nodes.push(node);
    }
    if (nodes.length === 0) return null;
    return nodes.length === 1 ? nodes[0] : h('div', { class: 'pv-group' }, nodes);
  }

  renderStepWord(word, value, ctx) {
    switch (word) {
      case 'vDisplay':
        if (isPlainObject(value) && !eventName(value)) return this.renderEvent('text', value, ctx);
        return this.renderNode(value, ctx);
      case 'vDialog':
        return this.renderEvent('vDialog', isPlainObject(value) ? { dialog: value } : { dialog: { prompt: value } }, ctx);
      case 'vFunc':
        if (typeof value === 'string') return this.renderFunctionCall(value.trim(), ctx);
        return null;
      case 'vLink':
        return this.renderLinkStep(value, ctx);
      case 'vLogin':
        return this.renderLoginStep(ctx);
      case 'vLogout':
        return this.renderLogoutStep(ctx);
      case 'vWizard':
        return isPlainObject(value) ? this.renderWorkflow(value, { ...ctx, path: [...ctx.path, 'vWizard'] }) : null;
      default:
        break;
    }
    const singular = SHORTHAND_EVENTS[word] ? word : word.endsWith('s') && SHORTHAND_EVENTS[word.slice(0, -1)] ? word.slice(0, -1) : null;
    if (singular) {
      if (singular !== word) {
        const items = Array.isArray(value) ? value : [value];
        const nodes = items.map((item) => this.renderShorthand(singular, item, ctx)).filter(Boolean);
        return nodes.length ? h('div', { class: 'pv-group' }, nodes) : null;
      }
      return this.renderShorthand(word, value, ctx);
    }
    if (word.includes('*') && (Array.isArray(value) || (isPlainObject(value) && 'options' in value))) {
      return this.renderStep(word, value, ctx);
    }
    if (word.includes('!')) return null;
    if (typeof value === 'object') return this.renderNode(value, ctx);
    return null;
  }

  renderShorthand(word, value, ctx) {
    const name = SHORTHAND_EVENTS[word];
    if (eventName(value)) return this.renderNode(value, ctx);
    const fields = {};
    if (name === 'header') fields.indent = Number(word.slice(2));
    if (word === 'vOL') fields.style = 'number';
    if (isPlainObject(value)) Object.assign(fields, value);
    else if (Array.isArray(value)) fields[name === 'list' ? 'items' : 'rows'] = value;
    else if (name === 'image') fields.src = value;
    else if (name === 'vURL') fields.href = value;
    else fields.content = value;
    return this.renderEvent(name, fields, ctx);
  }

  // A login step. Signing in is the login page's (it opens the browser's session), which brings
  // the user back to this page: a signed-in user finds the step done, welcomed as the terminal
  // welcomes after a login, and the page's next steps after it.
  renderLoginStep(ctx) {
    const user = ctx.actions.signedInUser ? ctx.actions.signedInUser() : '';
    const link = (text) => h('a', { href: `/login.html?next=${encodeURIComponent(window.location.pathname)}` }, text);
    if (!user) return h('p', { class: 'pv-auth-link' }, link('Sign in'));
    return h('div', { class: 'pv-auth-step' }, notice('success', { content: `Welcome, ${user}.` }), h('p', { class: 'pv-auth-link' }, link('Sign in as someone else')));
  }

  // A logout step: the server has signed the page out, and the browser's session ends with it,
  // as the top bar's Sign out ends it (a visitor who was not signed in has none to end).
  renderLogoutStep(ctx) {
    const user = ctx.actions.signedInUser ? ctx.actions.signedInUser() : '';
    if (!user || !ctx.actions.signOut) return notice('info', { content: 'You are signed out.' });
    queueMicrotask(() => ctx.actions.signOut());
    return h('p', { class: 'pv-auth-link', role: 'status' }, 'Signing out…');
  }

  // A link step: its address is the block it names, of this page file unless it names another
  // one ("@.UI.links.Lobby"), so that it opens that block in a new tab too; its label is the
  // block's readable name.
  renderLinkStep(value, ctx) {
    const target = isPlainObject(value) ? pick(value, 'href', 'url', 'target', 'block') : value;
    const label = isPlainObject(value) ? pick(value, 'label', 'content', 'text') : undefined;
    if (typeof target !== 'string' || target === '') return null;
    const external = target.startsWith('/') || /^[a-z]+:/i.test(target);
    const href = external ? target : ctx.actions.address ? ctx.actions.address(pathForKey(target)) : pathForKey(target);
    return this.renderEvent('link', { href, content: label ?? (external ? target : readable(blockOfKey(target))) }, ctx);
  }

  // A nested workflow: its steps up to the first gate; the gate shows its form, and what
  // follows it comes back from the server as the gate's result.
  renderWorkflow(workflow, ctx) {
    const box = h('div', { class: 'pv-workflow' });
    for (const [key, value] of Object.entries(workflow)) {
      if (key.startsWith('_')) continue;
      if (key.includes('!')) {
        box.append(renderWorkflowGate(key, value, { ...ctx, stepKey: key }));
        break;
      }
      const node = this.renderStep(key, value, ctx);
      if (node) box.append(node);
    }
    return box.childNodes.length ? box : null;
  }

  // The result of a workflow gate: each following step's value, keyed by its clean key.
  renderGateResult(data, ctx) {
    const box = h('div', { class: 'pv-gate-result' });
    if (isPlainObject(data)) {
      for (const [key, value] of Object.entries(data)) {
        const node = this.renderStep(key, value, ctx);
        if (node) box.append(node);
      }
    }
    return box;
  }

  // A function-call step: its result arrives as "vfunc_exec"; the button runs it again.
  renderFunctionCall(spec, ctx) {
    const output = h('output', { class: 'pv-func-result', 'aria-live': 'polite' }, 'Waiting for the result…');
    const button = h('button', { type: 'button', class: 'pv-button pv-secondary' }, 'Run again');
    const box = h(
      'div',
      { class: 'pv-func', role: 'group', 'aria-label': `Function ${spec}`, dataset: { spec, state: 'waiting' } },
      output,
      ' ',
      button,
    );
    button.addEventListener('click', async () => {
      if (!ctx.actions.callFunction) return;
      button.disabled = true;
      output.textContent = 'Running…';
      const before = box.dataset.state === 'done' ? box.dataset.result : null;
      try {
        const reply = await ctx.actions.callFunction(spec);
        this.showFunctionResult(box, reply.success !== false, reply.success === false ? reply.error : reply.result);
        if (reply.success !== false && before) this.refreshTemplates(box, before, textOf(reply.result));
      } catch (error) {
        this.showFunctionResult(box, false, error.message);
      } finally {
        button.disabled = false;
      }
    });
    return box;
  }

  // A function run again: the texts after it in its part of the page that showed its earlier
  // result through a template ("Second stop, at {{ vHat.Time }}") show the new one.
  refreshTemplates(box, before, after) {
    if (before === after) return;
    const chunk = box.closest('.pv-chunk') || this.root;
    const walker = document.createTreeWalker(chunk, NodeFilter.SHOW_TEXT);
    const changed = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (box.contains(node) || !(box.compareDocumentPosition(node) & Node.DOCUMENT_POSITION_FOLLOWING)) continue;
      if (node.parentElement.closest('.pv-func, form, .pv-menu')) continue;
      if (node.nodeValue.includes(before)) changed.push(node);
    }
    for (const node of changed) node.nodeValue = node.nodeValue.split(before).join(after);
  }

  showFunctionResult(box, success, value, stdout) {
    const output = box.querySelector('.pv-func-result');
    box.dataset.state = success ? 'done' : 'failed';
    box.dataset.result = success ? textOf(value) : '';
    output.classList.toggle('pv-failed', !success);
    output.textContent = success ? textOf(value) : `Failed: ${textOf(value)}`;
    const old = box.querySelector('.pv-func-stdout');
    if (old) old.remove();
    if (stdout) box.append(h('pre', { class: 'pv-func-stdout' }, textOf(stdout)));
  }

  // A "vfunc_exec" signal: fills the first function step of that spec still waiting, or adds a
  // line to the page's function log.
  applyFunctionSignal(message) {
    const spec = textOf(message.spec);
    for (const box of this.root.querySelectorAll('.pv-func[data-state="waiting"]')) {
      if (box.dataset.spec === spec) {
        this.showFunctionResult(box, message.success !== false, message.result, message.stdout);
        return box;
      }
    }
    let log = this.root.querySelector('.pv-func-log');
    if (!log) {
      log = h('section', { class: 'pv-func-log', 'aria-label': 'Function results' }, h('h2', { class: 'pv-small-heading' }, 'Function results'), h('ul'));
      this.root.append(log);
    }
    const item = h('li', {}, h('code', {}, spec), ' → ', textOf(message.result));
    if (message.stdout) item.append(h('pre', { class: 'pv-func-stdout' }, textOf(message.stdout)));
    log.querySelector('ul').append(item);
    return item;
  }

  // A paged table sent again by the server ("vTable" event): replaces the table of the same id.
  replaceTable(fields) {
    const id = fields._tableInstanceId;
    if (typeof id !== 'string') return false;
    for (const old of this.root.querySelectorAll('.pv-table-box')) {
      if (old.dataset.tableId === id) {
        const ctx = { renderer: this, actions: this.actions, path: [] };
        old.replaceWith(this.renderEvent('vTable', fields, ctx));
        return true;
      }
    }
    return false;
  }

  // "output" and "execute_code_response" of a terminal run.
  applyTerminalMessage(message) {
    const terminal = this.terminals.get(message.requestId);
    if (!terminal) return false;
    if (message.event === 'output') terminal.write(textOf(message.content));
    else if (message.success) {
      if (message.output) terminal.write(textOf(message.output));
      terminal.done();
    } else {
      terminal.write(`Error: ${textOf(message.error)}`, true);
      terminal.done();
    }
    return true;
  }

  renderEvent(name, fields, ctx) {
    const render = RENDERERS[name];
    if (render) return render(fields || {}, ctx);
    return renderUnknown(name, fields || {});
  }
}

function renderUnknown(name, fields) {
  const text = mainText(fields);
  if (name === 'vDeclare') return text ? h('p', { class: `pv-declare ${indentClass(fields) || ''}`.trim() }, text) : null;
  if (!text) return null;
  return h('p', { class: 'pv-unknown', dataset: { event: name } }, text);
}

function renderTable(fields, ctx) {
  let rows = pick(fields, 'rows', 'data', 'items');
  if (!Array.isArray(rows)) rows = [];
  let columns = Array.isArray(fields.columns) ? fields.columns.map((c) => (isPlainObject(c) ? { key: textOf(pick(c, 'key', 'name')), label: textOf(pick(c, 'label', 'title', 'key', 'name')) } : { key: textOf(c), label: textOf(c) })) : null;
  if (!columns) {
    const keys = [];
    for (const row of rows) if (isPlainObject(row)) for (const key of Object.keys(row)) if (!keys.includes(key)) keys.push(key);
    columns = keys.map((key) => ({ key, label: key }));
  }
  const paged = fields.vPages === true || Number(fields.limit) > 0 && fields.vPages !== false && rows.length > Number(fields.limit);
  const limit = Number(fields.limit) > 0 ? Math.floor(Number(fields.limit)) : rows.length || 1;
  const offset = paged ? Math.max(0, Math.floor(Number(fields.offset) || 0)) : 0;
  const shown = paged ? rows.slice(offset, offset + limit) : rows;

  const table = h('table', { class: 'pv-table' });
  if (fields.title !== undefined && fields.title !== null) table.append(h('caption', {}, textOf(fields.title)));
  if (columns.length) {
    table.append(h('thead', {}, h('tr', {}, columns.map((c) => h('th', { scope: 'col' }, c.label)))));
  }
  const body = h('tbody');
  for (const row of shown) {
    let cells;
    if (isPlainObject(row) && !eventName(row)) cells = columns.map((c) => row[c.key]);
    else if (Array.isArray(row)) cells = row;
    else cells = [row];
    body.append(h('tr', {}, cells.map((cell) => h('td', {}, cellNode(cell, ctx)))));
  }
  table.append(body);
  const box = h('div', { class: `pv-table-box ${indentClass(fields) || ''}`.trim() }, h('div', { class: 'pv-table-scroll', tabindex: '0', role: 'region', 'aria-label': textOf(fields.title) || 'Table' }, table));
  const id = typeof fields._tableInstanceId === 'string' ? fields._tableInstanceId : uid('table');
  box.dataset.tableId = id;
  if (rows.length === 0) box.append(h('p', { class: 'pv-muted' }, 'No rows.'));

  if (paged) {
    const total = Number(fields.totalRows) >= 0 && fields.totalRows !== null && fields.totalRows !== undefined ? Number(fields.totalRows) : rows.length;
    const pages = Math.max(1, Math.ceil(total / limit));
    const page = Math.floor(offset / limit) + 1;
    const send = (command) => {
      if (ctx.actions.tableNavigate) {
        const sent = ctx.actions.tableNavigate({
          command,
          title: fields.title ?? '',
          columns: fields.columns ?? columns.map((c) => c.key),
          rows,
          limit,
          offset,
          totalRows: total,
          _tableInstanceId: id,
        });
        if (sent !== false) return;
      }
      // Every row is here: the page turns in the browser, and the table keeps its place.
      const last = (pages - 1) * limit;
      const next = { f: 0, p: Math.max(0, offset - limit), n: Math.min(last, offset + limit), l: last }[command];
      const turned = renderTable({ ...fields, offset: next, vPages: true }, ctx);
      box.replaceWith(turned);
      // The focus stays on the pressed button, or the first one still enabled at an end.
      const buttons = [...turned.querySelectorAll('.pv-pager button')];
      const pressed = buttons[{ f: 0, p: 1, n: 2, l: 3 }[command]];
      const target = pressed && !pressed.disabled ? pressed : buttons.find((b) => !b.disabled);
      (target || turned.querySelector('.pv-table-scroll')).focus();
    };
    const button = (label, command, disabled) => h('button', { type: 'button', class: 'pv-button pv-secondary', disabled, onclick: () => send(command) }, label);
    box.append(
      h(
        'nav',
        { class: 'pv-pager', 'aria-label': `Pages of ${textOf(fields.title) || 'the table'}` },
        button('First', 'f', page <= 1),
        button('Previous', 'p', page <= 1),
        h('span', { class: 'pv-pager-status', 'aria-live': 'polite' }, `Page ${page} of ${pages}`),
        button('Next', 'n', page >= pages),
        button('Last', 'l', page >= pages),
      ),
    );
  }
  return box;
}

function renderList(fields, ctx) {
  let items = pick(fields, 'items', 'content');
  if (!Array.isArray(items)) items = items === undefined ? [] : [items];
  const ordered = fields.style === 'number' || fields.ordered === true;
  const list = h(ordered ? 'ol' : 'ul', { class: `pv-list ${indentClass(fields) || ''}`.trim() });
  for (const item of items) {
    const node = eventName(item) || Array.isArray(item) ? ctx.renderer.renderNode(item, ctx) : document.createTextNode(textOf(item));
    list.append(h('li', {}, node));
  }
  if (fields.title) return h('div', { class: 'pv-list-box' }, h('p', { class: 'pv-list-title' }, textOf(fields.title)), list);
  return list;
}

function renderMenu(fields, ctx) {
  const options = normaliseOptions(fields.options ?? fields.items);
  const menuKey = textOf(pick(fields, 'menu_key', 'key') ?? ctx.stepKey ?? '');
  // The menu came back after a step chosen in it: the menu shown above the step is used again.
  const alone = ctx.path.length === 1 && ctx.path[0] === ctx.onlyStep;
  if (ctx.actions.reuseMenu && ctx.actions.reuseMenu(menuKey, { alone })) return null;
  const title = textOf(pick(fields, 'title', 'label') ?? readable(menuKey));
  const titleId = uid('menu');
  const buttons = options.map((option) =>
    h('button', {
      type: 'button',
      class: 'pv-menu-item',
      dataset: { key: option.key },
      onclick: (event) => ctx.actions.selectMenu && ctx.actions.selectMenu(menuKey, option.key, event.currentTarget.closest('.pv-menu')),
    }, option.label),
  );
  const list = h('ul', { class: 'pv-menu-list' }, buttons.map((button) => h('li', {}, button)));
  // Arrow keys, Home and End move between the options; Tab leaves the menu.
  list.addEventListener('keydown', (event) => {
    const index = buttons.indexOf(document.activeElement);
    if (index < 0) return;
    let next = null;
    if (event.key === 'ArrowDown' || event.key === 'ArrowRight') next = (index + 1) % buttons.length;
    else if (event.key === 'ArrowUp' || event.key === 'ArrowLeft') next = (index - 1 + buttons.length) % buttons.length;
    else if (event.key === 'Home') next = 0;
    else if (event.key === 'End') next = buttons.length - 1;
    if (next !== null) {
      event.preventDefault();
      buttons[next].focus();
    }
  });
  const menu = h('nav', { class: 'pv-menu', 'aria-labelledby': titleId, dataset: { menuKey } }, h('h2', { class: 'pv-menu-title', id: titleId }, title), list);
  if (ctx.actions.decorateMenu) ctx.actions.decorateMenu(menu, menuKey, { nested: ctx.path.includes('vWizard') });
  return menu;
}

function renderHeader(fields) {
  const level = Math.min(6, Math.max(1, Number(pick(fields, 'level', 'indent')) || 1));
  return h(`h${level}`, { class: 'pv-header' }, mainText(fields));
}

function renderText(fields) {
  const text = mainText(fields);
  // A text the server tagged ("[ok] ...", "[ACCESS DENIED] ...") is shown as what it is.
  const shown = serverNotice(text, null);
  if (shown.kind) return notice(shown.kind === 'denied' ? 'error' : shown.kind, { ...fields, content: [shown.text, ...shown.detail].join(' ') });
  const classes = ['pv-text', indentClass(fields), fields.break_after ? 'pv-break-after' : null].filter(Boolean).join(' ');
  return h('p', { class: classes }, text);
}

function renderImage(fields) {
  const src = safeHref(textOf(pick(fields, 'src', 'url', 'href')));
  const alt = textOf(pick(fields, 'alt', 'title', 'caption') ?? '');
  if (!src) return h('p', { class: 'pv-muted' }, alt ? `[image: ${alt}]` : '[image]');
  const img = h('img', { class: 'pv-image', src, alt, loading: 'lazy' });
  for (const dim of ['width', 'height']) if (Number(fields[dim]) > 0) img.setAttribute(dim, String(Math.floor(Number(fields[dim]))));
  if (fields.caption) return h('figure', { class: 'pv-figure' }, img, h('figcaption', {}, textOf(fields.caption)));
  return img;
}

function renderLink(fields, ctx) {
  const target = textOf(pick(fields, 'href', 'url', 'link', 'target'));
  const label = textOf(pick(fields, 'content', 'label', 'text', 'title')) || target;
  const href = safeHref(target);
  if (!href) return h('span', { class: 'pv-link-text' }, label);
  const internal = href.startsWith('/');
  const link = h('a', { href, class: 'pv-link' }, label);
  if (internal) {
    link.addEventListener('click', (event) => {
      if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
      if (!ctx.actions.navigate) return;
      event.preventDefault();
      ctx.actions.navigate(href);
    });
  } else {
    link.setAttribute('rel', 'noopener noreferrer');
    link.setAttribute('target', '_blank');
    link.append(h('span', { class: 'pv-sr-only' }, ' (opens in a new tab)'));
  }
  return h('p', { class: `pv-link-line ${indentClass(fields) || ''}`.trim() }, link);
}

function renderIcon(fields) {
  const name = textOf(pick(fields, 'name', 'icon', 'content'));
  const label = textOf(pick(fields, 'label', 'title', 'alt'));
  const icon = h('span', { class: 'pv-icon', 'aria-hidden': 'true', dataset: { icon: name } });
  return h('span', { class: 'pv-icon-box' }, icon, label ? h('span', { class: 'pv-icon-label' }, label) : h('span', { class: 'pv-sr-only' }, readable(name)));
}

function renderProgress(fields) {
  const max = Number(pick(fields, 'max', 'total')) > 0 ? Number(pick(fields, 'max', 'total')) : 100;
  const value = Math.min(max, Math.max(0, Number(pick(fields, 'value', 'current', 'progress')) || 0));
  const label = textOf(pick(fields, 'label', 'content', 'title', 'text')) || 'Progress';
  const id = uid('progress');
  const percent = Math.round((value / max) * 100);
  // aria-labelledby as well as the label: a label element alone does not name a progress bar
  // for every screen reader.
  const bar = h('progress', { id, max: String(max), value: String(value), 'aria-labelledby': `${id}-label` });
  const box = h('div', { class: 'pv-progress', dataset: { progressId: textOf(pick(fields, 'id', 'key') ?? '') } }, h('label', { for: id, id: `${id}-label` }, label), bar, h('span', { class: 'pv-progress-value' }, `${percent}%`));
  return box;
}

function renderProgressComplete(fields, ctx) {
  const id = textOf(pick(fields, 'id', 'key') ?? '');
  const done = h('p', { class: 'pv-progress-done', role: 'status' }, mainText(fields) || 'Done.');
  // The bar may stand in the same chunk, which is attached once it is built: fill it then.
  queueMicrotask(() => {
    const bars = [...ctx.renderer.root.querySelectorAll('.pv-progress')].filter((box) => box.compareDocumentPosition(done) & Node.DOCUMENT_POSITION_FOLLOWING);
    const bar = bars.reverse().find((box) => !id || box.dataset.progressId === id);
    if (!bar) return;
    const progress = bar.querySelector('progress');
    progress.value = progress.max;
    bar.querySelector('.pv-progress-value').textContent = '100%';
    bar.classList.add('pv-complete');
  });
  return done;
}

function renderSpinner(fields) {
  return h('div', { class: 'pv-spinner-box', role: 'status' }, h('span', { class: 'pv-spinner', 'aria-hidden': 'true' }), ' ', mainText(fields) || 'Working…');
}

function renderCode(fields) {
  const code = h('code', {}, textOf(pick(fields, 'content', 'code', 'text')));
  if (typeof fields.language === 'string') code.dataset.language = fields.language;
  return h('pre', { class: `pv-code ${indentClass(fields) || ''}`.trim(), tabindex: '0' }, code);
}

function renderBadge(fields) {
  const variant = safeClasses(textOf(pick(fields, 'variant', 'color', 'style') ?? ''))[0];
  return h('span', { class: `pv-badge${variant ? ` pv-badge-${variant.toLowerCase()}` : ''}` }, mainText(fields));
}

function renderDefinitionList(fields) {
  const items = pick(fields, 'items', 'content', 'data');
  const list = h('dl', { class: 'pv-dl' });
  const add = (term, description) => list.append(h('dt', {}, textOf(term)), h('dd', {}, textOf(description)));
  if (Array.isArray(items)) {
    for (const item of items) {
      if (Array.isArray(item)) add(item[0], item[1]);
      else if (isPlainObject(item)) {
        if ('term' in item || 'dt' in item) add(pick(item, 'term', 'dt'), pick(item, 'description', 'definition', 'dd'));
        else for (const [term, description] of Object.entries(item)) add(term, description);
      }
    }
  } else if (isPlainObject(items)) {
    for (const [term, description] of Object.entries(items)) add(term, description);
  }
  if (fields.title) return h('div', { class: 'pv-dl-box' }, h('p', { class: 'pv-list-title' }, textOf(fields.title)), list);
  return list;
}

// The values of the page's own inputs in page order: a text, a checkbox's state, or the chosen
// value of a group of radio buttons (null when none is chosen).
function collectValues(root) {
  const values = [];
  const groups = new Set();
  for (const input of root.querySelectorAll('[data-collect]')) {
    if (input.type === 'radio') {
      if (groups.has(input.name)) continue;
      groups.add(input.name);
      const chosen = [...root.querySelectorAll('input[type="radio"][data-collect]')].find((r) => r.name === input.name && r.checked);
      values.push(chosen ? chosen.value : null);
    } else if (input.type === 'checkbox') values.push(input.checked);
    else values.push(input.value);
  }
  return values;
}

function renderButton(fields, ctx) {
  const label = textOf(pick(fields, 'label', 'content', 'text', 'title')) || 'Go';
  const action = pick(fields, 'action', 'vFunc');
  const target = pick(fields, 'href', 'vLink', 'url');
  const status = h('span', { class: 'pv-button-status', role: 'status' });
  const button = h('button', { type: 'button', class: 'pv-button' }, label);
  if (typeof action === 'string' && action.trim().startsWith('&') && !ctx.actions.buttonAction) {
    button.disabled = true;
    status.textContent = 'This action is not available here.';
  }
  button.addEventListener('click', () => {
    if (typeof action === 'string' && action.trim().startsWith('&')) {
      // The page's inputs, in page order, are the values the action's vHat[N] refer to.
      const values = collectValues(ctx.renderer.root);
      const sent = ctx.actions.buttonAction ? ctx.actions.buttonAction({ action: action.trim(), collected_values: values }) : false;
      status.textContent = sent === false ? 'Not sent: there is no connection to the server.' : 'Sent.';
    } else if (typeof target === 'string' && ctx.actions.navigate) {
      const href = target.startsWith('/') ? target : pathForKey(target);
      if (safeHref(href)) ctx.actions.navigate(href);
    }
  });
  return h('div', { class: 'pv-button-line' }, button, ' ', status);
}

function renderJson(fields) {
  const value = pick(fields, 'data', 'content', 'value') ?? fields;
  let text;
  try {
    text = JSON.stringify(value, null, 2);
  } catch {
    text = textOf(value);
  }
  return h('pre', { class: 'pv-json', tabindex: '0', 'aria-label': textOf(fields.title) || 'Data' }, text);
}

function renderCard(fields, ctx) {
  const titleId = uid('card');
  const card = h('article', { class: 'pv-card', 'aria-labelledby': fields.title ? titleId : null });
  if (fields.title) card.append(h('h3', { class: 'pv-card-title', id: titleId }, textOf(fields.title)));
  const body = pick(fields, 'content', 'text', 'body');
  if (body !== undefined) card.append(typeof body === 'object' ? ctx.renderer.renderNode(body, ctx) || '' : h('p', {}, textOf(body)));
  const children = pick(fields, 'items', 'children');
  if (Array.isArray(children)) for (const child of children) append(card, ctx.renderer.renderNode(child, ctx));
  if (fields.footer) card.append(h('p', { class: 'pv-card-footer' }, textOf(fields.footer)));
  return card;
}

function renderDash(fields, ctx) {
  const titleId = uid('dash');
  const dash = h('section', { class: 'pv-dash', 'aria-labelledby': fields.title ? titleId : null });
  if (fields.title) dash.append(h('h2', { id: titleId }, textOf(fields.title)));
  const grid = h('div', { class: 'pv-dash-grid' });
  const panels = pick(fields, 'panels', 'widgets', 'items', 'cards');
  for (const panel of Array.isArray(panels) ? panels : []) {
    if (eventName(panel)) grid.append(ctx.renderer.renderNode(panel, ctx) || '');
    else if (isPlainObject(panel)) {
      const card = renderCard({ title: pick(panel, 'title', 'label', 'name'), content: pick(panel, 'content', 'text'), footer: panel.footer }, ctx);
      if (panel.value !== undefined) card.append(h('p', { class: 'pv-dash-value' }, textOf(panel.value)));
      grid.append(card);
    } else grid.append(renderCard({ content: textOf(panel) }, ctx));
  }
  dash.append(grid);
  return dash;
}

function renderTerminal(fields, ctx) {
  const title = textOf(pick(fields, 'title', 'label')) || 'Terminal';
  const output = h('pre', { class: 'pv-term-out', role: 'log', 'aria-live': 'polite', tabindex: '0', 'aria-label': `${title} output` });
  const inputId = uid('term');
  const input = h('textarea', { id: inputId, class: 'pv-term-in', rows: '2', spellcheck: 'false' });
  const run = h('button', { type: 'submit', class: 'pv-button' }, 'Run');
  const form = h('form', { class: 'pv-term-form' }, h('label', { for: inputId }, 'Command'), input, run);
  const section = h('section', { class: 'pv-terminal', 'aria-label': title }, h('h2', { class: 'pv-small-heading' }, title), output, form);
  const terminal = {
    prompt(node) {
      section.append(node);
    },
    write(text, failed = false) {
      output.append(h('span', { class: failed ? 'pv-term-error' : null }, `${text}\n`));
      output.scrollTop = output.scrollHeight;
    },
    done() {
      run.disabled = false;
    },
  };
  if (!ctx.actions.executeCode) {
    input.disabled = true;
    run.disabled = true;
    terminal.write('The terminal is not available on this server.');
  }
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const code = input.value;
    if (!code.trim() || !ctx.actions.executeCode) return;
    terminal.write(`$ ${code}`);
    run.disabled = true;
    const requestId = ctx.actions.executeCode({ content: code, title });
    if (requestId) ctx.renderer.terminals.set(requestId, terminal);
    input.value = '';
  });
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      form.requestSubmit();
    }
  });
  return section;
}

function renderCrumbs(fields, ctx) {
  const trail = pick(fields, 'trail', 'items', 'crumbs', 'path');
  const items = Array.isArray(trail) ? trail : [];
  const list = h('ol', { class: 'pv-crumbs-list' });
  items.forEach((crumb, index) => {
    const key = isPlainObject(crumb) ? textOf(pick(crumb, 'key', 'href', 'block')) : textOf(crumb);
    const label = isPlainObject(crumb) ? textOf(pick(crumb, 'label', 'title') ?? readable(key)) : readable(key);
    if (index === items.length - 1) {
      list.append(h('li', {}, h('span', { 'aria-current': 'page' }, label)));
    } else {
      const href = key.startsWith('/') ? key : pathForKey(key);
      list.append(h('li', {}, renderLink({ href, content: label }, ctx).firstChild));
    }
  });
  return h('nav', { class: 'pv-crumbs', 'aria-label': 'Breadcrumb' }, list);
}

function renderSwiper(fields, ctx) {
  const slides = pick(fields, 'slides', 'items', 'images');
  const list = Array.isArray(slides) ? slides : [];
  const title = textOf(fields.title) || 'Slides';
  const views = list.map((slide, index) => {
    let body;
    if (eventName(slide)) body = ctx.renderer.renderNode(slide, ctx);
    else if (isPlainObject(slide)) {
      body = h('div', {});
      if (slide.src) body.append(renderImage(slide));
      if (slide.title) body.append(h('h3', {}, textOf(slide.title)));
      if (slide.content ?? slide.text) body.append(h('p', {}, textOf(slide.content ?? slide.text)));
    } else body = h('p', {}, textOf(slide));
    return h('div', { class: 'pv-slide', role: 'group', 'aria-roledescription': 'slide', 'aria-label': `${index + 1} of ${list.length}`, hidden: index !== 0 }, body);
  });
  let current = 0;
  const status = h('span', { class: 'pv-slide-status', 'aria-live': 'polite' }, list.length ? `Slide 1 of ${list.length}` : 'No slides');
  const show = (index) => {
    if (!list.length) return;
    current = (index + list.length) % list.length;
    views.forEach((view, i) => (view.hidden = i !== current));
    status.textContent = `Slide ${current + 1} of ${list.length}`;
  };
  const controls = h(
    'div',
    { class: 'pv-slide-controls' },
    h('button', { type: 'button', class: 'pv-button pv-secondary', onclick: () => show(current - 1), disabled: list.length < 2 }, 'Previous slide'),
    status,
    h('button', { type: 'button', class: 'pv-button pv-secondary', onclick: () => show(current + 1), disabled: list.length < 2 }, 'Next slide'),
  );
  return h('section', { class: 'pv-swiper', 'aria-roledescription': 'carousel', 'aria-label': title }, views, controls);
}

const RENDERERS = {
  text: renderText,
  header: renderHeader,
  image: renderImage,
  rich_text: (fields) => renderRichText(textOf(pick(fields, 'content', 'text')), indentClass(fields)),
  icon: renderIcon,
  vURL: renderLink,
  vTable: renderTable,
  error: (fields) => notice('error', fields),
  warning: (fields) => notice('warning', fields),
  success: (fields) => notice('success', fields),
  info: (fields) => notice('info', fields),
  read_string: (fields, ctx) => renderInputControl('text', fields, ctx),
  progress_bar: renderProgress,
  vMenu: renderMenu,
  vDash: renderDash,
  vDialog: (fields, ctx) => renderDialog(isPlainObject(fields.dialog) ? { ...fields.dialog, _dialogId: fields.dialog._dialogId ?? fields._dialogId } : fields, ctx),
  vInput: (fields, ctx) => renderInputControl(textOf(fields.type) || 'text', fields, ctx),
  separator: () => h('hr', { class: 'pv-separator' }),
  code: renderCode,
  link: renderLink,
  badge: renderBadge,
  spinner: renderSpinner,
  list: renderList,
  dl: renderDefinitionList,
  button: renderButton,
  read_bool: (fields, ctx) => renderInputControl('bool', fields, ctx),
  read_password: (fields, ctx) => renderInputControl('password', fields, ctx),
  json: renderJson,
  divider: (fields) => (fields.label ? h('div', { class: 'pv-divider', role: 'separator', 'aria-label': textOf(fields.label) }, h('span', {}, textOf(fields.label))) : h('hr', { class: 'pv-divider' })),
  card: renderCard,
  vTerminal: renderTerminal,
  selection: (fields, ctx) => renderInputControl('select', fields, ctx),
  vCrumbs: renderCrumbs,
  progress_complete: renderProgressComplete,
  swiper_init: renderSwiper,
};

export const RENDERED_EVENTS = Object.freeze(Object.keys(RENDERERS));
