// The "Connection" panel beside the status indicator: what the server says about itself (app,
// address, guests, terminal, data models), asked for with a "connection_info" message each time
// the panel opens, so it shows the server's current answer rather than the greeting's.

import { h, textOf } from './dom.js';

export class ConnectionPanel {
  // anchor: the element the toggle button goes after; send(message) -> bool.
  constructor({ anchor, send }) {
    this.send = send;
    this.user = '';
    const panelId = 'pv-connection-panel';
    this.toggle = h('button', { type: 'button', class: 'pv-button pv-secondary pv-small pv-connection-toggle', 'aria-expanded': 'false', 'aria-controls': panelId }, 'Connection');
    this.body = h('div', { class: 'pv-connection-body' });
    this.panel = h('section', { id: panelId, class: 'pv-connection-panel', 'aria-label': 'Connection', hidden: true }, this.body);
    this.toggle.addEventListener('click', () => (this.panel.hidden ? this.open() : this.close()));
    // Escape closes the panel, from the panel or from its button.
    const onKey = (event) => {
      if (event.key === 'Escape' && !this.panel.hidden) {
        this.close();
        this.toggle.focus();
      }
    };
    this.toggle.addEventListener('keydown', onKey);
    this.panel.addEventListener('keydown', onKey);
    anchor.after(this.toggle, this.panel);
  }

  // The greeting's signed-in user (the answer of "connection_info" carries no user).
  setUser(user) {
    this.user = user ? textOf(user) : '';
  }

  open() {
    this.panel.hidden = false;
    this.toggle.setAttribute('aria-expanded', 'true');
    this.body.replaceChildren(h('p', { role: 'status' }, 'Asking the server…'));
    if (!this.send({ event: 'connection_info' })) {
      this.body.replaceChildren(h('p', { role: 'status' }, 'Not connected to the server.'));
    }
  }

  close() {
    this.panel.hidden = true;
    this.toggle.setAttribute('aria-expanded', 'false');
  }

  // A message from the server; true when it was the panel's answer.
  handle(message) {
    if (!message || message.event !== 'connection_info') return false;
    if (!this.panel.hidden) this.show(message.data && typeof message.data === 'object' ? message.data : {});
    return true;
  }

  show(info) {
    const rows = [
      ['App', info.app_name],
      ['Server', info.palvar_core_url],
      ['Signed in as', this.user || null],
      ['Guests admitted', typeof info.guests_allowed === 'boolean' ? (info.guests_allowed ? 'yes' : 'no') : null],
      ['Terminal', info.terminal_mode],
    ].filter(([, value]) => value !== undefined && value !== null && value !== '');
    const list = h('dl', { class: 'pv-dl' });
    for (const [term, value] of rows) list.append(h('dt', {}, term), h('dd', {}, textOf(value)));
    const models = Array.isArray(info.models) ? info.models : [];
    const modelList = h('ul', { class: 'pv-connection-models' });
    for (const model of models) {
      const name = model && typeof model === 'object' ? textOf(model.model ?? model.table) : textOf(model);
      const fields = model && typeof model === 'object' && Array.isArray(model.fields) ? model.fields.length : null;
      modelList.append(h('li', {}, fields === null ? name : `${name} (${fields} fields)`));
    }
    this.body.replaceChildren(
      list,
      h('p', { class: 'pv-list-title' }, models.length ? `Data models (${models.length})` : 'No data models'),
      models.length ? modelList : '',
    );
  }
}
