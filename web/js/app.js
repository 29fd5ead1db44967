// The app: connection, navigation bar, routing and the page controller, tied together.
//
// Routes: "/" is the root page (the root block of the app's page file); "/Name" and
// "/Parent/Name" load the block "Name" of the same page file ("$Name", a menu's jump, loads
// "Name"; the app's own addresses leave out a bounce-back block's "^", and the server finds
// "^Quick_Tip" for "/Quick_Tip"); "/@.folder.file.Name" loads the block "Name" of another page
// file, as a link names it.

import { Connection } from './connection.js';
import { DataPanel } from './data_panel.js';
import { PageController } from './page.js';
import { installNavbar, wireNavbar, applyTheme, navbarTarget, showSession, wireSignIn } from './navbar.js';
import { h, readable } from './dom.js';
import { readableError } from './messages.js';
import { ConnectionPanel } from './connection_panel.js';
import { TerminalPanel } from './terminal.js';

const $ = (id) => document.getElementById(id);

function meta(name, fallback) {
  const element = document.querySelector(`meta[name="${name}"]`);
  return element && element.content ? element.content : fallback;
}

const settings = {
  pageFile: meta('palvar-page-file', 'ui.main'),
  pageFolder: meta('palvar-page-folder', '@.UI'),
  rootBlock: meta('palvar-root-block', 'Root'),
  socketPath: meta('palvar-socket-path', '/ws'),
};

// The page request of a path.
export function pageForPath(pathname) {
  const segments = navbarTarget(pathname).split('/').filter(Boolean);
  let block = settings.rootBlock;
  if (segments.length) {
    let name = segments[segments.length - 1];
    try {
      name = decodeURIComponent(name);
    } catch {
      // A malformed escape: the name as written.
    }
    // A link to a block of another page file: "@.", the folder, the file's names, the block.
    const names = name.startsWith('@.') ? name.slice(2).split('.') : [];
    if (names.length >= 3 && names.every(Boolean)) {
      return { vVaFile: names.slice(1, -1).join('.'), vVaFolder: `@.${names[0]}`, vBlock: names[names.length - 1], linked: true };
    }
    // "$" only marks a menu's jump; "^" belongs to the block's name.
    block = name.replace(/^\$+/, '') || settings.rootBlock;
  }
  return { vVaFile: settings.pageFile, vVaFolder: settings.pageFolder, vBlock: block };
}

function boot() {
  applyTheme(null);
  const connectionBox = $('pv-connection');
  const connectionText = connectionBox.querySelector('.pv-connection-text');
  const retry = connectionBox.querySelector('button');
  const navSlot = $('pv-navbar');
  const main = $('pv-main');
  let historyIndex = 0;
  // The pages this tab went through to the one shown (the crumbs), kept with each history entry.
  let trail = [];
  const crumbOf = (path) => {
    const page = pageForPath(path);
    return { label: readable(page.vBlock) || page.vBlock, path, file: page.vVaFile };
  };

  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  const connection = new Connection({ url: `${scheme}//${window.location.host}${settings.socketPath}` });

  const navigate = (path, { replace = false } = {}) => {
    // Going to a page already on the trail goes back to it there.
    const known = trail.findIndex((crumb) => crumb.path === path);
    if (known >= 0) trail = trail.slice(0, known + 1);
    else if (replace) trail = [...trail.slice(0, -1), crumbOf(path)];
    else trail = [...trail, crumbOf(path)];
    if (replace) window.history.replaceState({ pv: historyIndex, trail }, '', path);
    else {
      historyIndex += 1;
      window.history.pushState({ pv: historyIndex, trail }, '', path);
    }
    controller.load(pageForPath(path));
    main.focus({ preventScroll: true });
  };

  const controller = new PageController({
    elements: { page: $('pv-page'), loading: $('pv-loading'), status: $('pv-page-status'), flash: $('pv-flash'), announce: $('pv-announce'), crumbs: $('pv-crumbs') },
    trail: () => trail,
    send: (message) => connection.send(message),
    navigate: (path) => navigate(path),
    back: () => {
      if (historyIndex > 0) window.history.back();
      else navigate('/', { replace: true });
    },
    signOut: () => $('pv-signout').requestSubmit(),
    isFirstPage: (page) => !page.linked && page.vBlock === settings.rootBlock && page.vVaFile === settings.pageFile && page.vVaFolder === settings.pageFolder,
  });

  const terminal = new TerminalPanel({ root: $('pv-terminal'), send: (message) => connection.send(message) });

  window.addEventListener('popstate', (event) => {
    historyIndex = event.state && Number.isInteger(event.state.pv) ? event.state.pv : 0;
    trail = event.state && Array.isArray(event.state.trail) ? event.state.trail : [crumbOf(window.location.pathname)];
    controller.load(pageForPath(window.location.pathname));
  });
  const rootPath = '/';
  // A page of the app's page file opened by its address comes after the first page; a page of
  // another page file stands alone (its crumbs name that file's blocks only).
  const opened = crumbOf(window.location.pathname);
  if (window.location.pathname === rootPath) trail = [opened];
  else trail = opened.file === settings.pageFile && !pageForPath(window.location.pathname).linked ? [crumbOf(rootPath), opened] : [opened];
  window.history.replaceState({ pv: 0, trail }, '', window.location.pathname + window.location.search);

  wireNavbar(navSlot, (path) => navigate(path));
  wireSignIn($('pv-signin'));
  const dataPanel = new DataPanel({ root: $('pv-data'), toggle: $('pv-data-toggle'), send: (message) => connection.send(message) });

  const showConnection = (state, text, canRetry = false) => {
    connectionBox.dataset.state = state;
    connectionText.textContent = text;
    retry.hidden = !canRetry;
  };
  retry.addEventListener('click', () => connection.retryNow());
  const panel = new ConnectionPanel({ anchor: connectionBox, send: (message) => connection.send(message) });
  window.addEventListener('online', () => connection.retryNow());

  let greetedOnce = false;
  connection.addEventListener('state', ({ detail }) => {
    if (detail.state === 'reconnecting' || detail.state === 'refused') terminal.connectionLost();
    if (detail.state === 'connecting') showConnection('connecting', greetedOnce ? 'Reconnecting…' : 'Connecting…');
    else if (detail.state === 'connected') showConnection('connected', 'Connected');
    else if (detail.state === 'reconnecting') {
      controller.connectionLost();
      const seconds = Math.max(1, Math.round(detail.delay / 1000));
      showConnection('reconnecting', `Connection lost. Trying again in ${seconds} s…`, true);
    } else if (detail.state === 'refused') {
      controller.connectionLost();
      showConnection('refused', `The server refused the connection: ${readableError(detail.reason)}`);
    } else if (detail.state === 'signin') {
      showConnection('signin', 'Please sign in.');
    }
  });
  connection.addEventListener('signin', () => {
    const next = window.location.pathname + window.location.search;
    window.location.assign(`/login.html?next=${encodeURIComponent(next)}`);
  });

  connection.addEventListener('greeting', async ({ detail }) => {
    const data = detail.data || {};
    const auth = data.auth && typeof data.auth === 'object' ? data.auth : {};
    showSession(auth, { user: $('pv-user'), signOut: $('pv-signout'), signIn: $('pv-signin') });
    dataPanel.greeting(data);
    // The panel names a signed-in user; a guest has none.
    panel.setUser(auth.context === 'guest' ? '' : auth.user ?? auth.username);
    const signedIn = auth.context !== 'guest' && Boolean(auth.user ?? auth.username);
    terminal.setMode(data.terminal_mode, signedIn);
    controller.setUser(signedIn ? auth.user ?? auth.username : '');
    controller.setAppName(data.app_name);
    if (typeof data.page_file === 'string' && data.page_file) settings.pageFile = data.page_file;
    if (typeof data.root_block === 'string' && data.root_block) settings.rootBlock = data.root_block;
    await loadNavbar(navSlot);
    // The first greeting loads the page of the address; a later one (after a reconnect)
    // loads the page shown before once more.
    if (greetedOnce) controller.reload();
    else controller.load(pageForPath(window.location.pathname));
    greetedOnce = true;
  });

  connection.addEventListener('message', ({ detail }) => {
    if (dataPanel.handle(detail.message)) return;
    if (panel.handle(detail.message)) return;
    if (terminal.handle(detail.message)) return;
    if (!controller.handle(detail.message)) {
      console.debug('palvar: message not for this page', detail.message.event ?? '(reply)');
    }
  });
  connection.addEventListener('unreadable', () => {
    $('pv-flash').append(h('div', { class: 'pv-notice pv-warning', role: 'alert' }, 'The server sent a message this page cannot read.'));
  });

  window.addEventListener('pagehide', () => controller.unload('unload'));
  connection.start();
}

// The navigation bar's markup for the signed-in user; without it the page still works.
async function loadNavbar(slot) {
  try {
    const response = await fetch('/navbar', { cache: 'no-store', credentials: 'same-origin' });
    const type = response.headers.get('content-type') || '';
    if (response.ok && type.startsWith('text/html')) {
      installNavbar(slot, await response.text());
      slot.hidden = false;
      return;
    }
  } catch {
    // No bar: the page's own menus still lead everywhere.
  }
  slot.hidden = true;
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else boot();
