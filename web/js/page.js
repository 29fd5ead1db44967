// One page of the app at a time: the page-load request, the chunks and answers that belong to
// it, its forms, input requests and function calls, and its unload when the user moves on.
//
// The controller speaks only through `send(message)` (false when the connection is down) and
// `handle(message)` for every message the server sends, so it can be driven by a real
// connection or by recorded messages.

import { h, textOf, readable } from './dom.js';
import { PageRenderer, pathForKey } from './render.js';
import { renderInputPrompt } from './forms.js';
import { readableError, serverNotice } from './messages.js';
import { buttonActionSender } from './buttons.js';
import { MenuChoices } from './menus.js';
import { TablePager } from './table_pager.js';

const REPLY_TIMEOUT_MS = 60_000;

let requestCounter = 0;
export function newRequestId(prefix) {
  requestCounter += 1;
  return `${prefix}-${Date.now().toString(36)}-${requestCounter}`;
}

export class PageController {
  // elements: {page, loading, status, flash, announce, crumbs}; send(message) -> bool;
  // navigate(path, {replace}) and back() move in the app's history; trail() answers the pages
  // this tab went through to the one shown, [{label, path}], for the crumbs; isFirstPage(page)
  // tells the app's first page (its menus have no Back).
  constructor({ elements, send, navigate = () => {}, back = () => {}, signOut = () => {}, trail = () => [], isFirstPage = () => false }) {
    this.el = elements;
    this.isFirstPage = isFirstPage;
    this.send = send;
    this.navigateTo = navigate;
    this.goBack = back;
    this.signOut = signOut;
    this.trail = trail;
    this.appName = 'Palvar';
    this.requestId = null;
    this.current = null;
    this.state = 'idle';
    this.pending = new Map();
    this.gateRequests = [];
    this.menus = new MenuChoices(this);
    this.tables = new TablePager(null, send);
    // The request ids of this page's forms: a page carried on by one of them ends with an event
    // that carries that id (a bounce-back block's "navigate_back").
    this.formRequests = new Set();
    this.renderer = new PageRenderer(elements.page, this.actions());
    this.tables.renderer = this.renderer;
    this.flash = null;
    // The signed-in user's name, from the greeting ('' for a guest).
    this.user = '';
    this.signingOut = false;
  }

  setUser(name) {
    this.user = typeof name === 'string' ? name : '';
  }

  // Ends the browser's session, once (a sign-out step and its answer may both ask).
  signOutOnce() {
    if (this.signingOut) return;
    this.signingOut = true;
    this.signOut();
  }

  actions() {
    return {
      navigate: (path) => this.navigateTo(this.inPageFile(path)),
      // The address of a block's path within the page file shown (a link's href).
      address: (path) => this.inPageFile(path),
      selectMenu: (menuKey, optionKey, menu) => this.menus.select(menuKey, optionKey, menu),
      decorateMenu: (menu, menuKey, where) => this.menus.decorate(menu, menuKey, where),
      reuseMenu: (menuKey, where) => this.menus.reuse(menuKey, where),
      tableNavigate: this.tables.sender(),
      submitForm: (request) => this.submitForm(request),
      submitWizardGate: (request) => this.submitWizardGate(request),
      answerInput: (requestId, value) => this.send({ event: 'input_response', requestId, value }),
      callFunction: (spec) => this.callFunction(spec),
      back: () => this.goBack(),
      signedInUser: () => this.user,
      signOut: () => this.signOutOnce(),
      buttonAction: buttonActionSender(this.send),
      // The server binds no handler for terminal code: a terminal is shown switched off (render.js,
      // when its action is absent).
    };
  }

  setState(state, text = '') {
    this.state = state;
    const loading = state === 'loading';
    this.el.loading.hidden = !loading;
    this.el.page.setAttribute('aria-busy', String(loading));
    this.el.page.dataset.state = state;
    if (this.el.status) this.el.status.textContent = text;
  }

  announce(text) {
    if (!this.el.announce) return;
    this.el.announce.textContent = '';
    // A fresh text node after a moment, so that screen readers read it even when it repeats.
    setTimeout(() => (this.el.announce.textContent = text), 50);
  }

  // Loads a page: {vVaFile, vVaFolder, vBlock}. The page shown before is unloaded first.
  load(page) {
    this.unload('navigation');
    this.menus.reset();
    this.rejectPending('The page was left before the answer came.');
    this.formRequests.clear();
    this.renderer.clear();
    this.el.flash.replaceChildren();
    if (this.flash) {
      this.el.flash.append(this.flash);
      this.flash = null;
    }
    this.current = page;
    this.pageTitle = null;
    this.showIdentity();
    this.requestId = newRequestId('page');
    this.setState('loading', 'Loading…');
    const sent = this.send({ event: 'load_page', vVaFile: page.vVaFile, vVaFolder: page.vVaFolder, vBlock: page.vBlock, _requestId: this.requestId });
    if (!sent) this.setState('waiting', 'Waiting for the connection…');
    return sent;
  }

  // A denial of the server as the user reads it. The server words it as the terminal does: the
  // denied page by its name ("Staff Room"), and the tip to log in for a guest only.
  denial(text, fallback = 'denied') {
    return serverNotice(text, fallback);
  }

  // True while the page shown is the app's first page.
  atFirstPage() {
    return Boolean(this.current && this.isFirstPage(this.current));
  }

  // Loads the current page again (after the connection came back).
  reload() {
    if (this.current) this.load(this.current);
  }

  // Tells the server that the page is left, so that a page waiting at a gate is dropped.
  unload(reason) {
    if (this.requestId && (this.state === 'loading' || this.state === 'gate' || this.state === 'complete' || this.state === 'failed')) {
      this.send({ event: 'page_unload', reason });
    }
    this.requestId = null;
  }

  // A block's path ("/Name") within the page file shown: on a page that a link opened from
  // another page file, "/Name" is that file's block, as the page's menus and links mean it.
  inPageFile(path) {
    const page = this.current;
    const match = /^\/([^/]+)$/.exec(path);
    if (!page || !page.linked || !match) return path;
    let block;
    try {
      block = decodeURIComponent(match[1]);
    } catch {
      return path;
    }
    if (block.startsWith('@.')) return path;
    const folder = String(page.vVaFolder).replace(/^[@.]+/, '');
    return pathForKey(`@.${folder}.${page.vVaFile}.${block}`);
  }

  request(message, key = '_requestId', id = newRequestId('req')) {
    message[key] = id;
    return new Promise((resolve, reject) => {
      if (!this.send(message)) {
        reject(new Error('Not connected to the server. Please wait until the connection is back and try again.'));
        return;
      }
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error('The server did not answer in time. Please try again.'));
      }, REPLY_TIMEOUT_MS);
      this.pending.set(id, { resolve, reject, timer });
    });
  }

  settle(id, reply) {
    const entry = this.pending.get(id);
    if (!entry) return false;
    clearTimeout(entry.timer);
    this.pending.delete(id);
    this.gateRequests = this.gateRequests.filter((gate) => gate.id !== id);
    entry.resolve(reply);
    return true;
  }

  rejectPending(text) {
    for (const [id, entry] of this.pending) {
      clearTimeout(entry.timer);
      entry.reject(new Error(text));
      this.pending.delete(id);
    }
    this.gateRequests = [];
  }

  submitForm({ dialogId, data, model, table }) {
    const message = { event: 'form_submit', data, dialogId };
    if (model !== undefined) message.model = model;
    if (table !== undefined) message.table = table;
    const id = newRequestId('req');
    this.formRequests.add(id);
    const reply = this.request(message, '_requestId', id);
    // The form of the gate the page waits at carries the page on: it is no longer waiting. Its
    // further parts follow the answer; no "completed" comes for them, so the page counts as
    // shown until a further gate asks again.
    const gates = [...this.el.page.querySelectorAll('section.pv-gate')];
    const lastGate = gates[gates.length - 1];
    const ofTheGate = Boolean(lastGate && dialogId && [...lastGate.querySelectorAll('form[data-dialog-id]')].some((form) => form.dataset.dialogId === dialogId));
    reply.then((answer) => {
      if (ofTheGate && this.state === 'gate' && answer && answer.success !== false && !answer.error) {
        this.setState('complete', '');
        this.announce('The answer was sent.');
      }
    }, () => {});
    return reply;
  }

  submitWizardGate({ wizardPath, gateKey, value }) {
    // Its success answer carries no request id: it is matched by path and gate, oldest first.
    const id = newRequestId('req');
    this.gateRequests.push({ id, wizardPath, gateKey });
    return this.request({ event: 'wizard_gate_submit', wizardPath, gateKey, value }, '_requestId', id).catch((error) => {
      this.gateRequests = this.gateRequests.filter((gate) => gate.id !== id);
      throw error;
    });
  }

  callFunction(spec) {
    return this.request({ event: 'execute_vfunc', vfunc: spec }, 'requestId');
  }

  // Every message of the server except the greeting. Returns true when it was used.
  handle(message) {
    const event = message.event;
    const rid = message._requestId;
    switch (event) {
      case 'render_chunk':
        if (rid !== this.requestId) return false;
        return this.onChunk(message);
      case 'request_input':
        return this.onInputRequest(message);
      case 'vfunc_exec':
        if (rid !== this.requestId) return false;
        this.renderer.applyFunctionSignal(message);
        return true;
      case 'rbac_denied': {
        if (rid !== this.requestId) return false;
        const shown = this.denial(textOf(message.message) || 'You do not have access to this page.');
        this.renderer.root.append(this.notice(shown.kind, shown.text, shown.detail));
        this.lastDenial = textOf(message.message);
        return true;
      }
      case 'navigate_back':
        if (rid !== this.requestId && !this.pending.has(rid) && !this.formRequests.has(rid)) return false;
        return this.onNavigateBack(message);
      case 'execute_vfunc_response':
        return this.settle(message.requestId, message);
      case 'wizard_gate_result': {
        const index = this.gateRequests.findIndex((g) => g.wizardPath === message.wizardPath && g.gateKey === message.gateKey);
        if (index < 0) return false;
        const [entry] = this.gateRequests.splice(index, 1);
        return this.settle(entry.id, message);
      }
      case 'output':
      case 'execute_code_response':
        return this.renderer.applyTerminalMessage(message);
      case 'display':
        return this.onDisplay(message.data);
      case 'vTable':
        return this.tables.apply(message);
      case 'menu_selected':
        return this.menus.confirmed(message);
      case 'crumbs':
        if (rid !== this.requestId) return false;
        return this.menus.showCrumbs(message);
      case 'follow_link':
        if (rid !== this.requestId) return false;
        return this.menus.followLink(message);
      case 'error':
        this.menus.failed();
        this.renderer.root.append(this.notice('error', readableError(message.error ?? message.message)));
        return true;
      default:
        break;
    }
    if (event === undefined && rid !== undefined) return this.onEnvelope(message);
    return false;
  }

  onChunk(message) {
    const section = this.renderer.appendChunk(message);
    if (!this.pageTitle) {
      const heading = section.querySelector('h1, h2, h3');
      if (heading && heading.textContent.trim()) {
        this.pageTitle = heading.textContent.trim();
        this.showIdentity();
      }
    }
    if (message.is_gate) {
      this.setState('gate', 'This page waits for your answer.');
      this.announce('The page waits for your answer.');
      const first = section.querySelector('input:not([disabled]), select:not([disabled]), textarea:not([disabled])');
      if (first) first.focus();
    }
    return true;
  }

  // The page's identity: the document's title (the page's first heading, else its block's
  // name, and the app's name) and the crumbs of the pages that led to it.
  setAppName(name) {
    if (typeof name === 'string' && name.trim()) this.appName = name.trim();
    this.showIdentity();
  }

  showIdentity() {
    const page = this.current;
    const name = this.pageTitle || (page ? readable(page.vBlock) : '');
    document.title = name && name !== this.appName ? `${name} · ${this.appName}` : this.appName;
    const slot = this.el.crumbs;
    if (!slot || !page) return;
    const trail = this.trail();
    const list = h('ol', { class: 'pv-crumbs-list' });
    list.append(h('li', {}, h('span', { class: 'pv-crumb-app' }, this.appName)));
    // Each page file's name comes before its own blocks: "ui.main / Root / menus / Shop".
    let file = null;
    const fileCrumb = (name) => {
      if (name === file) return;
      file = name;
      list.append(h('li', {}, h('span', { class: 'pv-crumb-file' }, name)));
    };
    if (trail.length === 0) fileCrumb(textOf(page.vVaFile));
    // After the page, the menus and choices that led to the place shown within it.
    const menuTrail = this.menus.trail;
    trail.forEach((crumb, index) => {
      const last = index === trail.length - 1;
      fileCrumb(textOf(last ? page.vVaFile : crumb.file ?? page.vVaFile));
      const label = textOf(crumb.label);
      const item = last
        ? h('span', { 'aria-current': 'page' }, label)
        : h('a', { href: crumb.path, onclick: (event) => { event.preventDefault(); this.navigateTo(crumb.path); } }, label);
      list.append(h('li', {}, item));
    });
    menuTrail.forEach((label, index) => {
      const current = index === menuTrail.length - 1 ? 'location' : null;
      list.append(h('li', { class: 'pv-crumb-menu' }, h('span', { 'aria-current': current }, label)));
    });
    slot.replaceChildren(list);
    slot.hidden = false;
  }

  onInputRequest(message) {
    const form = renderInputPrompt(message, this.renderer.actions);
    const terminal = this.renderer.terminals.get(message.requestId);
    if (terminal && terminal.prompt) terminal.prompt(form);
    else this.renderer.root.append(form);
    const input = form.querySelector('input, select, textarea');
    if (input) input.focus();
    this.announce(`Input requested: ${textOf(message.prompt)}`);
    return true;
  }

  onNavigateBack(message) {
    this.setState('complete', '');
    if (message.reason === 'rbac_denied') {
      // Shown on the page the browser went back to: the redirect the notice speaks of is done.
      const shown = this.denial(this.lastDenial || 'You do not have access to that page.', 'error');
      const detail = shown.detail.map((line) => line.replace(/\s*Redirecting\.\.\.$/, '')).filter(Boolean);
      this.flash = this.notice(shown.kind === 'success' ? 'info' : shown.kind, shown.text, detail);
      this.lastDenial = null;
      this.goBack();
      return true;
    }
    this.lastDenial = null;
    // The menu's Back (or an option whose step goes back) was chosen: the browser goes back now.
    if (message.reason === 'menu_back') {
      this.goBack();
      return true;
    }
    // A bounce-back block has ended: what it showed stays until the user goes on.
    this.announce('The page is loaded.');
    const button = h('button', { type: 'button', class: 'pv-button pv-back' }, 'Back');
    button.addEventListener('click', () => this.goBack());
    this.renderer.root.append(h('div', { class: 'pv-step pv-bounce-back' }, button));
    return true;
  }

  onDisplay(buffered) {
    if (!buffered || typeof buffered !== 'object') return false;
    const name = buffered.display_event ?? buffered.event;
    if (typeof name !== 'string') return false;
    const node = this.renderer.renderEvent(name, buffered.data && typeof buffered.data === 'object' ? buffered.data : {}, {
      renderer: this.renderer,
      actions: this.renderer.actions,
      path: [],
    });
    if (node) this.renderer.root.append(node);
    return true;
  }

  // Reply envelopes: the page's own answers, and answers to forms.
  onEnvelope(message) {
    const rid = message._requestId;
    if (this.pending.has(rid)) return this.settle(rid, message);
    if (rid !== this.requestId) return false;
    if (message.result === 'completed') {
      this.setState('complete', '');
      this.announce('The page is loaded.');
    } else if (message.result === 'aborted') {
      this.setState('failed', '');
      this.renderer.root.append(this.notice('warning', 'The server is shutting down. The page will load again when it is back.'));
    } else if (message.error !== undefined) {
      this.setState('failed', '');
      this.renderer.root.append(this.notice('error', `The page could not be shown: ${readableError(message.error)}`));
    } else if (message.success !== undefined && message.message !== undefined) {
      // The answer of a sign-out step: the page's user is signed out.
      const shown = serverNotice(message.message, message.success ? 'success' : 'error');
      this.renderer.root.append(this.notice(shown.kind, shown.text, shown.detail));
      if (message.success) this.signOutOnce();
    } else {
      return false;
    }
    return true;
  }

  notice(kind, text, detail = []) {
    const labels = { error: 'Error', warning: 'Warning', success: 'Success', info: 'Note', denied: 'Access denied' };
    return h(
      'div',
      { class: `pv-notice pv-${kind}`, role: kind === 'error' || kind === 'warning' || kind === 'denied' ? 'alert' : 'status' },
      h('strong', { class: 'pv-notice-label' }, `${labels[kind] ?? labels.info}: `),
      h('span', { class: 'pv-notice-text' }, text),
      detail.map((line) => h('span', { class: 'pv-notice-line' }, line)),
    );
  }

  // The connection dropped: answers still awaited will not come.
  connectionLost() {
    this.rejectPending('The connection to the server was lost. Please try again when it is back.');
    if (this.state === 'loading') this.setState('waiting', 'Waiting for the connection…');
  }
}
