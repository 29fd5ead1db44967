// The data panel: a signed-in user browses the app's data models and their rows, and adds,
// changes and deletes rows where the server lets them.
//
// It speaks three events of the server:
//   discover    -> {"models": [...], "operations": {...}, "allowed": {...}} (the models, their
//                  commands, and those of them this user may run)
//   introspect  -> {"model", "key", "fields": [{name, type, ...}], "allowed": [...]} (one model's
//                  schema)
//   dispatch    -> {"result": ..., "requestId"} or {"error": text, "requestId"}: the model
//                  commands "^List<M>", "^Create<M>", "^Update<M>", "^Delete<M>", whose names
//                  come from discovery. The panel offers only the commands "allowed" names: a
//                  member who may only read a model sees its rows and no forms.
// Discovery and introspection answers carry no request id: the panel asks one at a time and
// takes the next answer of the expected shape. Its command ids begin with "dp-"; a result with
// such an id that this page did not ask for comes from the same user's other tab, and a change
// to the model on show reloads its rows. The server decides who may read and write: a refused
// command's error is shown as the server words it, each "field: reason" of a refused row under
// its field.

import { h, textOf, uid } from './dom.js';

const PAGE_SIZE = 10;
const ID_PREFIX = 'dp-';
const WRITES = new Set(['create', 'update', 'delete']);
const COMMAND_FAILED = 'Command execution failed: ';

let requestCounter = 0;
function requestId() {
  requestCounter += 1;
  const random = Math.random().toString(36).slice(2, 8);
  return `${ID_PREFIX}${Date.now().toString(36)}-${random}-${requestCounter}`;
}

// The reasons of a refused row ("name: This field is required; email: Must be a valid email
// address"): {field: reason} for the fields of `names`, and what names none of them. A reason's
// own text may hold "; " ("email: Must be unique; this value is already in use"): a part that
// names no field goes on the reason before it.
function fieldReasons(text, names) {
  const reasons = text.startsWith(COMMAND_FAILED) ? text.slice(COMMAND_FAILED.length) : text;
  const byField = new Map();
  const other = [];
  let last = null;
  for (const part of reasons.split('; ')) {
    const colon = part.indexOf(': ');
    const name = colon > 0 ? part.slice(0, colon) : '';
    if (names.has(name) && !byField.has(name)) {
      byField.set(name, part.slice(colon + 2));
      last = name;
    } else if (last !== null && !names.has(name)) {
      byField.set(last, `${byField.get(last)}; ${part}`);
    } else {
      other.push(part);
      last = null;
    }
  }
  return { byField, other: other.length ? `${COMMAND_FAILED}${other.join('; ')}` : '' };
}

function failureOf(message, prefix) {
  return typeof message.error === 'string' && message.error.startsWith(prefix) && Object.keys(message).length === 1;
}

// The value of one form control as the server reads it, or undefined to leave the field out.
function controlValue(field, control) {
  if (field.type === 'bool') return control.checked;
  const text = control.value;
  if (text === '') return undefined;
  if (field.type === 'int' || field.type === 'float') {
    const number = Number(text);
    return Number.isFinite(number) ? number : text;
  }
  if (field.type === 'json') {
    try {
      return JSON.parse(text);
    } catch {
      return text;
    }
  }
  return text;
}

function inputFor(field, id, value) {
  const attrs = { id, name: field.name, required: field.required && field.type !== 'bool' };
  if (Array.isArray(field.enum)) {
    const options = [h('option', { value: '' }, field.required ? 'Choose…' : '(none)')];
    for (const choice of field.enum) options.push(h('option', { value: textOf(choice) }, textOf(choice)));
    const select = h('select', attrs, options);
    select.value = value === undefined || value === null ? '' : textOf(value);
    return select;
  }
  if (field.type === 'bool') return h('input', { ...attrs, type: 'checkbox', checked: value === true || (value === undefined && field.default === true) });
  if (field.type === 'json') return h('textarea', { ...attrs, rows: 3 }, value === undefined || value === null ? '' : JSON.stringify(value));
  const types = { int: 'number', float: 'number', email: 'email', date: 'date', time: 'time', datetime: 'datetime-local' };
  const input = h('input', {
    ...attrs,
    type: types[field.type] || 'text',
    step: field.type === 'float' ? 'any' : field.type === 'int' ? '1' : null,
    maxlength: Number.isInteger(field.max_length) ? field.max_length : null,
  });
  if (value !== undefined && value !== null) input.value = textOf(value);
  return input;
}

export class DataPanel {
  // `root`: the panel's element; `toggle`: the button that opens and closes it; `send(message)`:
  // false when the connection cannot send.
  constructor({ root, toggle, send }) {
    this.root = root;
    this.toggle = toggle;
    this.send = send;
    this.pending = new Map();
    this.metaQueue = [];
    this.models = [];
    this.commands = {};
    this.model = null;
    this.schema = null;
    this.offset = 0;
    this.total = 0;
    this.rows = [];
    this.signedIn = false;
    this.build();
    toggle.addEventListener('click', () => (this.root.hidden ? this.open() : this.close()));
  }

  build() {
    const titleId = uid('pv-data-title');
    this.root.setAttribute('aria-labelledby', titleId);
    this.status = h('div', { class: 'pv-data-status', role: 'alert' });
    this.modelList = h('ul', { class: 'pv-data-models' });
    this.modelBox = h('div', { class: 'pv-data-model', hidden: true });
    this.root.replaceChildren(
      h('div', { class: 'pv-data-head' }, h('h2', { id: titleId, class: 'pv-data-title', tabindex: '-1' }, 'Data'), h('button', { type: 'button', class: 'pv-button pv-secondary pv-small', onclick: () => this.close() }, 'Close')),
      this.status,
      h('nav', { 'aria-label': 'Models' }, this.modelList),
      this.modelBox,
    );
  }

  // A new greeting: the panel is offered to a signed-in user; requests of the old connection are
  // over.
  greeting(data) {
    const auth = data && typeof data.auth === 'object' && data.auth ? data.auth : {};
    this.signedIn = typeof auth.user === 'string' && auth.user !== '';
    for (const waiting of this.pending.values()) waiting.reject(new Error('The connection was lost.'));
    this.pending.clear();
    for (const waiting of this.metaQueue) waiting.reject(new Error('The connection was lost.'));
    this.metaQueue = [];
    this.toggle.hidden = !this.signedIn;
    if (!this.signedIn) this.close();
    else if (!this.root.hidden) this.loadModels();
  }

  open() {
    this.root.hidden = false;
    this.toggle.setAttribute('aria-expanded', 'true');
    this.loadModels();
    this.root.querySelector('h2').focus();
  }

  close() {
    this.root.hidden = true;
    this.toggle.setAttribute('aria-expanded', 'false');
  }

  showError(text) {
    this.status.replaceChildren(text ? h('p', { class: 'pv-notice pv-error' }, text) : '');
  }

  showDone(text) {
    this.status.replaceChildren(h('p', { class: 'pv-notice pv-success' }, text));
  }

  // ---- requests

  ask(kind, message) {
    return new Promise((resolve, reject) => {
      if (!this.send(message)) {
        reject(new Error('Not connected to the server.'));
        return;
      }
      this.metaQueue.push({ kind, resolve, reject });
    });
  }

  command(vKey, params = {}) {
    return new Promise((resolve, reject) => {
      const id = requestId();
      if (!this.send({ event: 'dispatch', vKey, ...params, requestId: id })) {
        reject(new Error('Not connected to the server.'));
        return;
      }
      this.pending.set(id, { resolve, reject });
    });
  }

  // True when `message` is one of the panel's.
  handle(message) {
    if (!message || typeof message !== 'object' || 'event' in message) return false;
    if (typeof message.requestId === 'string' && message.requestId.startsWith(ID_PREFIX)) {
      const waiting = this.pending.get(message.requestId);
      if (waiting) {
        this.pending.delete(message.requestId);
        if (typeof message.error === 'string') waiting.reject(new Error(message.error));
        else waiting.resolve(message.result);
      } else {
        this.fromOtherTab(message.result);
      }
      return true;
    }
    const next = this.metaQueue[0];
    if (!next || 'requestId' in message || '_requestId' in message) return false;
    if (next.kind === 'discover' && (Array.isArray(message.models) || failureOf(message, 'Discovery failed'))) {
      this.metaQueue.shift();
      if (Array.isArray(message.models)) next.resolve(message);
      else next.reject(new Error(message.error));
      return true;
    }
    if (next.kind === 'introspect' && ((typeof message.model === 'string' && Array.isArray(message.fields)) || failureOf(message, 'Introspection failed'))) {
      this.metaQueue.shift();
      if (Array.isArray(message.fields)) next.resolve(message);
      else next.reject(new Error(message.error));
      return true;
    }
    return false;
  }

  fromOtherTab(result) {
    if (!result || typeof result !== 'object' || this.root.hidden) return;
    if (result.model === this.model && WRITES.has(result.operation)) this.loadRows();
  }

  // ---- models

  async loadModels() {
    try {
      const discovery = await this.ask('discover', { event: 'discover' });
      this.models = discovery.models.filter((name) => typeof name === 'string');
      // What this user may run; a server that does not say offers nothing.
      this.commands = discovery.allowed && typeof discovery.allowed === 'object' ? discovery.allowed : {};
      this.renderModels();
      if (!this.models.length) this.showError('This app has no data models.');
      else if (this.model && this.models.includes(this.model)) this.selectModel(this.model);
    } catch (error) {
      this.showError(error.message);
    }
  }

  renderModels() {
    this.modelList.replaceChildren(
      ...this.models.map((name) =>
        h('li', {}, h('button', { type: 'button', class: 'pv-button pv-secondary pv-small', 'aria-pressed': String(name === this.model), dataset: { model: name }, onclick: () => this.selectModel(name) }, name)),
      ),
    );
  }

  commandOf(model, verb) {
    const names = Array.isArray(this.commands[model]) ? this.commands[model] : [];
    return names.find((name) => typeof name === 'string' && name.startsWith(`^${verb}`)) || null;
  }

  async selectModel(name) {
    const changed = name !== this.model;
    this.model = name;
    if (changed) this.offset = 0;
    for (const button of this.modelList.querySelectorAll('button')) button.setAttribute('aria-pressed', String(button.dataset.model === name));
    this.showError('');
    try {
      this.schema = await this.ask('introspect', { event: 'introspect', model: name });
    } catch (error) {
      this.showError(error.message);
      return;
    }
    if (this.model !== name) return;
    if (Array.isArray(this.schema.allowed)) this.commands[name] = this.schema.allowed;
    this.renderModel();
    await this.loadRows();
  }

  renderModel() {
    const schema = this.schema;
    const fieldRows = schema.fields.map((field) =>
      h('tr', {}, h('th', { scope: 'row' }, textOf(field.name)), h('td', {}, textOf(field.type)), h('td', {}, [field.required ? 'required' : '', field.primary_key ? 'key' : '', field.unique ? 'unique' : '', Array.isArray(field.enum) ? `one of ${field.enum.map(textOf).join(', ')}` : ''].filter(Boolean).join(', '))),
    );
    this.formBox = h('div', { class: 'pv-data-form' });
    this.rowsBox = h('div', { class: 'pv-data-rows' });
    const add = h('button', { type: 'button', class: 'pv-button pv-small', onclick: () => this.showForm(null) }, 'Add a row');
    this.modelBox.replaceChildren(
      h('h3', { class: 'pv-data-model-title' }, textOf(schema.model)),
      h('div', { class: 'pv-table-scroll' }, h('table', { class: 'pv-table pv-data-fields' }, h('caption', {}, 'Fields'), h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Field'), h('th', { scope: 'col' }, 'Type'), h('th', { scope: 'col' }, 'Rules'))), h('tbody', {}, fieldRows))),
      this.commandOf(schema.model, 'Create') ? h('div', { class: 'pv-form-actions' }, add) : '',
      this.formBox,
      this.rowsBox,
    );
    this.modelBox.hidden = false;
  }

  // ---- rows

  async loadRows() {
    const model = this.model;
    const list = this.commandOf(model, 'List');
    if (!list) {
      this.rowsBox?.replaceChildren(h('p', { class: 'pv-muted' }, `You may not read the rows of ${model}.`));
      return;
    }
    let answer;
    try {
      answer = await this.command(list, { limit: PAGE_SIZE, offset: this.offset });
    } catch (error) {
      this.showError(error.message);
      return;
    }
    if (model !== this.model || !answer || !Array.isArray(answer.rows)) return;
    // A page past the end (rows deleted meanwhile): the last page there is.
    if (!answer.rows.length && answer.total > 0 && this.offset > 0) {
      this.offset = Math.floor((answer.total - 1) / PAGE_SIZE) * PAGE_SIZE;
      await this.loadRows();
      return;
    }
    this.rows = answer.rows;
    this.total = Number.isInteger(answer.total) ? answer.total : answer.rows.length;
    this.renderRows();
  }

  renderRows() {
    const fields = this.schema.fields;
    const key = typeof this.schema.key === 'string' ? this.schema.key : null;
    const canUpdate = key && this.commandOf(this.model, 'Update');
    const canDelete = key && this.commandOf(this.model, 'Delete');
    const head = h('tr', {}, fields.map((field) => h('th', { scope: 'col' }, textOf(field.name))), canUpdate || canDelete ? h('th', { scope: 'col' }, 'Actions') : '');
    const body = this.rows.map((row) => {
      const cells = fields.map((field) => h('td', {}, textOf(row[field.name])));
      const actions = h('td', { class: 'pv-data-actions' });
      if (canUpdate) actions.append(h('button', { type: 'button', class: 'pv-button pv-secondary pv-small', onclick: () => this.showForm(row) }, 'Change'), ' ');
      if (canDelete) actions.append(h('button', { type: 'button', class: 'pv-button pv-secondary pv-small', onclick: () => this.confirmDelete(row, actions) }, 'Delete'));
      return h('tr', { dataset: { key: key ? textOf(row[key]) : '' } }, cells, canUpdate || canDelete ? actions : '');
    });
    const last = this.offset + this.rows.length;
    const status = this.total ? `Rows ${this.offset + 1}–${last} of ${this.total}` : 'No rows';
    const previous = h('button', { type: 'button', class: 'pv-button pv-secondary pv-small', disabled: this.offset === 0, onclick: () => this.turn(-1) }, 'Previous');
    const next = h('button', { type: 'button', class: 'pv-button pv-secondary pv-small', disabled: last >= this.total, onclick: () => this.turn(1) }, 'Next');
    this.rowsBox.replaceChildren(
      h('div', { class: 'pv-table-scroll', tabindex: '0', role: 'region', 'aria-label': `Rows of ${this.model}` }, h('table', { class: 'pv-table' }, h('caption', {}, `Rows of ${this.model}`), h('thead', {}, head), h('tbody', {}, body))),
      h('div', { class: 'pv-pager', 'aria-label': `Pages of ${this.model}` }, previous, h('span', { class: 'pv-pager-status', 'aria-live': 'polite' }, status), next),
    );
  }

  turn(step) {
    this.offset = Math.max(0, this.offset + step * PAGE_SIZE);
    this.loadRows();
  }

  // The form that adds a row (`row` null) or changes one.
  showForm(row) {
    const key = typeof this.schema.key === 'string' ? this.schema.key : null;
    const controls = [];
    const parts = [];
    for (const field of this.schema.fields) {
      // The database numbers new rows; an existing row keeps its key.
      if (field.name === key && (row || field.type === 'int')) continue;
      const id = uid('pv-data-field');
      const control = inputFor(field, id, row ? row[field.name] : field.default);
      const error = h('p', { id: `${id}-error`, class: 'pv-field-error', hidden: true });
      control.setAttribute('aria-describedby', error.id);
      const label = h('label', { for: id }, textOf(field.name), field.required ? h('span', { class: 'pv-required', 'aria-hidden': 'true' }, ' *') : '');
      const box = field.type === 'bool' ? h('div', { class: 'pv-field pv-check' }, control, label, error) : h('div', { class: 'pv-field' }, label, control, error);
      controls.push([field, control, box, error]);
      parts.push(box);
    }
    const title = row ? `Change row ${textOf(row[key])}` : `A new row of ${this.model}`;
    const cancel = h('button', { type: 'button', class: 'pv-button pv-secondary', onclick: () => this.formBox.replaceChildren() }, 'Cancel');
    const form = h('form', { class: 'pv-dialog pv-data-edit', 'aria-label': title, novalidate: '' }, h('h4', { class: 'pv-dialog-title' }, title), h('div', { class: 'pv-dialog-fields' }, parts), h('div', { class: 'pv-form-actions' }, h('button', { type: 'submit', class: 'pv-button' }, row ? 'Save' : 'Add'), cancel));
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const data = {};
      for (const [field, control] of controls) {
        const value = controlValue(field, control);
        if (value !== undefined) data[field.name] = value;
        else if (row) data[field.name] = null;
      }
      this.save(row ? row[key] : null, data, form, controls);
    });
    this.formBox.replaceChildren(form);
    form.querySelector('input, select, textarea')?.focus();
  }

  // Each field's reason under it (none: cleared); the first refused field gets the focus.
  showFieldErrors(controls, byField) {
    let first = null;
    for (const [field, control, box, error] of controls) {
      const reason = byField.get(field.name) || '';
      error.textContent = reason;
      error.hidden = !reason;
      box.classList.toggle('pv-invalid', Boolean(reason));
      if (reason) control.setAttribute('aria-invalid', 'true');
      else control.removeAttribute('aria-invalid');
      if (reason && !first) first = control;
    }
    first?.focus();
  }

  async save(id, data, form, controls) {
    const button = form.querySelector('button[type=submit]');
    button.disabled = true;
    this.showError('');
    this.showFieldErrors(controls, new Map());
    try {
      if (id === null) {
        await this.command(this.commandOf(this.model, 'Create'), { data });
        // The new row is on the last page.
        this.offset = Math.floor(this.total / PAGE_SIZE) * PAGE_SIZE;
        this.showDone('The row was added.');
      } else {
        await this.command(this.commandOf(this.model, 'Update'), { id, data });
        this.showDone('The row was changed.');
      }
      this.formBox.replaceChildren();
      await this.loadRows();
    } catch (error) {
      const { byField, other } = fieldReasons(error.message, new Set(controls.map(([field]) => field.name)));
      this.showFieldErrors(controls, byField);
      this.showError(other);
      button.disabled = false;
    }
  }

  confirmDelete(row, cell) {
    const key = this.schema.key;
    const keep = [...cell.childNodes];
    const no = h('button', { type: 'button', class: 'pv-button pv-secondary pv-small', onclick: () => cell.replaceChildren(...keep) }, 'Keep');
    const yes = h('button', { type: 'button', class: 'pv-button pv-small', onclick: () => this.remove(row[key]) }, 'Delete it');
    cell.replaceChildren(h('span', {}, 'Delete this row? '), yes, ' ', no);
    yes.focus();
  }

  async remove(id) {
    try {
      await this.command(this.commandOf(this.model, 'Delete'), { id });
      this.showDone('The row was deleted.');
      await this.loadRows();
    } catch (error) {
      this.showError(error.message);
      this.renderRows();
    }
  }
}
