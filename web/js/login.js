// The login page: the form posts to the server itself; this only shows why the last attempt
// failed (from a fixed list, never text from the address) and keeps where to go afterwards.
import { applyTheme } from './navbar.js';

const REASONS = {
  invalid: 'Wrong user name or password.',
  throttled: 'Too many attempts. Please wait a moment and try again.',
  busy: 'The server is busy signing other people in. Please try again in a moment.',
  expired: 'Your session has ended. Please sign in again.',
  required: 'Please enter your user name and password.',
  signedout: 'You are signed out.',
};

function init() {
  applyTheme(null);
  const params = new URLSearchParams(window.location.search);
  const reason = params.get('error');
  const box = document.getElementById('pv-login-message');
  if (reason !== null) {
    let text = REASONS[reason] || 'Sign-in failed. Please try again.';
    const retry = params.get('retry');
    if (reason === 'throttled' && /^\d{1,5}$/.test(retry || '')) text = `Too many attempts. Please try again in ${retry} s.`;
    box.textContent = text;
    box.hidden = false;
  } else if (params.has('signedout')) {
    box.textContent = REASONS.signedout;
    box.className = 'pv-notice pv-info';
    box.setAttribute('role', 'status');
    box.hidden = false;
  }
  const next = params.get('next');
  // Only a path of this site; anything else goes to the start page.
  document.getElementById('pv-next').value = next && next.startsWith('/') && !next.startsWith('//') ? next : '/';
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', init);
else init();
