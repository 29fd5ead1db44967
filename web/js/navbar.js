// The navigation bar: the server's markup, wired by its data-nav-* attributes, and the page
// theme that its class names ("vNavbar-dark", "vNavbar-light").

function closeDropdowns(slot, except = null) {
  for (const dropdown of slot.querySelectorAll('.vDropdown.is-open')) {
    if (dropdown === except) continue;
    dropdown.classList.remove('is-open');
    const toggle = dropdown.querySelector('[data-nav-action="dropdown-toggle"]');
    if (toggle) toggle.setAttribute('aria-expanded', 'false');
  }
}

function dropdownItems(dropdown) {
  return [...dropdown.querySelectorAll('.vDropdown-menu [data-nav-action="navigate"]')];
}

function setOpen(dropdown, open) {
  dropdown.classList.toggle('is-open', open);
  const toggle = dropdown.querySelector('[data-nav-action="dropdown-toggle"]');
  if (toggle) toggle.setAttribute('aria-expanded', String(open));
}

// The theme the bar names, or null.
export function navbarTheme(slot) {
  const nav = slot.querySelector('nav.vNavbar');
  if (!nav) return null;
  for (const name of nav.classList) {
    const match = name.match(/^vNavbar-(light|dark)$/);
    if (match) return match[1];
  }
  return null;
}

export function applyTheme(theme) {
  const chosen = theme || (window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light');
  document.documentElement.dataset.theme = chosen;
  return chosen;
}

// The bar's readable addresses and the addresses of the markup they stand for.
const aliases = new Map();

// A path without the navigation modifiers ("$", "^", "~") that begin its names: the markup links
// "/Data_Room/$^Sign_Up", which a browser shows as "/Data_Room/$%5ESign_Up"; the bar shows
// "/Data_Room/Sign_Up" and opens the block the markup names.
function readablePath(path) {
  return path.split('/').map((name) => name.replace(/^[$^~]+/, '')).join('/');
}

// The address of the markup that a readable navbar address stands for; any other path as it is.
export function navbarTarget(path) {
  return aliases.get(path) ?? path;
}

// Puts the server's markup into `slot` (it escapes every text of it) and applies its theme.
export function installNavbar(slot, html) {
  slot.innerHTML = html;
  aliases.clear();
  for (const link of slot.querySelectorAll('a[href]')) {
    const href = link.dataset.navHref || link.getAttribute('href');
    if (!href.startsWith('/') || href.startsWith('//')) continue;
    const readable = readablePath(href);
    if (readable === href || readable === '/') continue;
    aliases.set(readable, href);
    link.setAttribute('href', readable);
    if (link.dataset.navHref) link.dataset.navHref = readable;
  }
  // The toggler's icon font is not loaded; its accessible name comes from aria-label.
  for (const icon of slot.querySelectorAll('i.bi')) icon.setAttribute('aria-hidden', 'true');
  for (const menu of slot.querySelectorAll('.vDropdown-menu')) menu.setAttribute('role', 'group');
  return applyTheme(navbarTheme(slot));
}

// One delegator on `slot` acts on the bar's data-nav-action attributes. `navigate(path)` goes to
// a page of this app.
export function wireNavbar(slot, navigate) {
  slot.addEventListener('click', (event) => {
    const target = event.target.closest('[data-nav-action], a.vNavbar-brand');
    if (!target || !slot.contains(target)) return;
    const action = target.dataset.navAction || 'navigate';
    if (action === 'hamburger') {
      event.preventDefault();
      const panel = document.getElementById(target.dataset.navTarget || '');
      const open = target.getAttribute('aria-expanded') !== 'true';
      target.setAttribute('aria-expanded', String(open));
      if (panel) panel.classList.toggle('is-open', open);
    } else if (action === 'dropdown-toggle') {
      event.preventDefault();
      const dropdown = target.closest('.vDropdown');
      const open = !dropdown.classList.contains('is-open');
      closeDropdowns(slot, dropdown);
      setOpen(dropdown, open);
    } else if (action === 'navigate') {
      if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
      const href = target.dataset.navHref || target.getAttribute('href') || '/';
      // Only paths of this site; the markup never holds anything else, but check all the same.
      if (!href.startsWith('/') || href.startsWith('//')) return;
      event.preventDefault();
      closeDropdowns(slot);
      const collapse = target.closest('.vNavbar-collapse.is-open');
      if (collapse) {
        collapse.classList.remove('is-open');
        const toggler = slot.querySelector(`[data-nav-target="${CSS.escape(collapse.id)}"]`);
        if (toggler) toggler.setAttribute('aria-expanded', 'false');
      }
      navigate(href);
    }
  });

  slot.addEventListener('keydown', (event) => {
    const dropdown = event.target.closest('.vDropdown');
    if (!dropdown) return;
    const toggle = dropdown.querySelector('[data-nav-action="dropdown-toggle"]');
    const items = dropdownItems(dropdown);
    const index = items.indexOf(event.target);
    if (event.key === 'Escape') {
      setOpen(dropdown, false);
      toggle.focus();
      event.preventDefault();
    } else if (event.target === toggle && (event.key === 'ArrowDown' || event.key === ' ')) {
      event.preventDefault();
      closeDropdowns(slot, dropdown);
      setOpen(dropdown, true);
      if (items.length) items[0].focus();
    } else if (index >= 0 && (event.key === 'ArrowDown' || event.key === 'ArrowUp')) {
      event.preventDefault();
      const next = (index + (event.key === 'ArrowDown' ? 1 : -1) + items.length) % items.length;
      items[next].focus();
    }
  });

  // A dropdown closes when focus or a click leaves it.
  document.addEventListener('click', (event) => {
    if (!event.target.closest('.vDropdown')) closeDropdowns(slot);
  });
  slot.addEventListener('focusout', (event) => {
    const dropdown = event.target.closest('.vDropdown');
    if (dropdown && !dropdown.contains(event.relatedTarget)) setOpen(dropdown, false);
  });
}

// The session corner of the top bar: who is signed in, with "Sign out"; a guest sees "Guest" and a
// "Sign in" link that comes back to the page shown. `auth` is the greeting's auth record.
export function showSession(auth, { user: userBox, signOut, signIn }) {
  const name = auth.user ?? auth.username;
  const guest = auth.context === 'guest' || name === undefined || name === null || name === '';
  userBox.textContent = guest ? 'Guest' : `Signed in as ${String(name)}`;
  signOut.hidden = guest;
  signIn.hidden = !guest;
}

// Keeps the "Sign in" link's way back to the page shown when it is followed.
export function wireSignIn(signIn) {
  const update = () => {
    const here = window.location.pathname + window.location.search;
    signIn.setAttribute('href', here === '/' ? '/login.html' : `/login.html?next=${encodeURIComponent(here)}`);
  };
  signIn.addEventListener('pointerdown', update);
  signIn.addEventListener('focus', update);
  signIn.addEventListener('click', update);
  update();
}
