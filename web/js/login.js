// The login page: the form posts to the server itself; this only shows why the last attempt
// failed (from a fixed list, never text from the address), keeps where to go afterwards and,
// after a refused attempt, the user name typed (in this tab's session storage, never the
// password).
import { applyTheme } from './navbar.js';

const REASONS = {
  invalid: 'Wrong user name or password.',
  throttled: 'Too many attempts. Please wait a moment and try again.',
  busy: 'The server is busy signing other people in. Please try again in a moment.',
  expired: 'Your session has ended. Please sign in again.',
  required: 'Please enter your user name and password.',
  signedout: 'You are signed out.',
};

// Where the user name of the last attempt waits for the form to come back.
const USER_KEY = 'palvar-login-user';

function remembered() {
  try {
    return window.sessionStorage.getItem(USER_KEY) || '';
  } catch {
    return '';  // storage refused (private mode): the name is typed again
  }
}

function remember(name) {
  try {
    if (name) window.sessionStorage.setItem(USER_KEY, name);
    else window.sessionStorage.removeItem(USER_KEY);
  } catch {
    // Nothing kept.
  }
}

function init() {
  applyTheme(null);
  const params = new URLSearchParams(window.location.search);
  const reason = params.get('error');
  const box = document.getElementById('pv-login-message');
  const username = document.getElementById('pv-username');
  const password = document.getElementById('pv-password');
  if (reason !== null) {
    let text = REASONS[reason] || 'Sign-in failed. Please try again.';
    const retry = params.get('retry');
    if (reason === 'throttled' && /^\d{1,5}$/.test(retry || '')) text = `Too many attempts. Please try again in ${retry} s.`;
    box.textContent = text;
    box.hidden = false;
    // The name typed before stays; the password is typed again.
    const name = remembered();
    if (name && !username.value) {
      username.value = name;
      password.focus();
    }
  } else {
    remember('');
    if (params.has('signedout')) {
      box.textContent = REASONS.signedout;
      box.className = 'pv-notice pv-info';
      box.setAttribute('role', 'status');
      box.hidden = false;
    }
  }
  const next = params.get('next');
  // Only a path of this site; anything else goes to the start page.
  document.getElementById('pv-next').value = next && next.startsWith('/') && !next.startsWith('//') ? next : '/';
  document.querySelector('form.pv-login-form').addEventListener('submit', () => remember(username.value.trim()));
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
else init();
