// The WebSocket connection to the server: JSON messages in and out, connection state, and
// reconnection with exponential back-off after the connection drops.
//
// Events (CustomEvent, detail in brackets):
//   state     {state, attempt, delay, reason}: "connecting", "connected", "reconnecting",
//             "refused" (the server closed with 1008: this page's origin is not allowed)
//   greeting  {data}: the server's "connection_info" message; the connection is usable
//   message   {message}: every other message, parsed
//   unreadable {text}: a text frame that is not a JSON object
//   signin    {}: the server wants a signed-in user (see needsSignIn)

const CLOSE_POLICY_VIOLATION = 1008;

export function defaultSocketUrl(path = '/ws') {
  const scheme = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${window.location.host}${path}`;
}

// True when the server answers "/" with a redirect to its login page: the session cookie is
// missing or no longer valid. A server that cannot be reached gives false (retry later).
export async function needsSignIn() {
  try {
    const response = await fetch('/', { cache: 'no-store', credentials: 'same-origin' });
    return response.redirected && new URL(response.url).pathname.startsWith('/login');
  } catch {
    return false;
  }
}

export class Connection extends EventTarget {
  constructor({ url = defaultSocketUrl(), initialDelay = 500, maxDelay = 15000, checkSignIn = needsSignIn } = {}) {
    super();
    this.url = url;
    this.initialDelay = initialDelay;
    this.maxDelay = maxDelay;
    this.checkSignIn = checkSignIn;
    this.attempt = 0;
    this.socket = null;
    this.state = 'idle';
    this.greeted = false;
    this.timer = null;
    this.stopped = false;
  }

  emit(type, detail = {}) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  setState(state, extra = {}) {
    this.state = state;
    this.emit('state', { state, attempt: this.attempt, ...extra });
  }

  start() {
    this.stopped = false;
    clearTimeout(this.timer);
    this.timer = null;
    this.greeted = false;
    this.setState('connecting');
    let socket;
    try {
      socket = new WebSocket(this.url);
    } catch (error) {
      this.scheduleReconnect(error.message);
      return;
    }
    this.socket = socket;
    socket.addEventListener('message', (event) => this.onMessage(event.data));
    socket.addEventListener('close', (event) => this.onClose(socket, event));
  }

  onMessage(text) {
    let message;
    try {
      message = JSON.parse(text);
    } catch {
      message = null;
    }
    if (message === null || typeof message !== 'object' || Array.isArray(message)) {
      this.emit('unreadable', { text: String(text) });
      return;
    }
    if (message.event === 'connection_info' && !this.greeted) {
      this.greeted = true;
      this.attempt = 0;
      this.setState('connected');
      this.emit('greeting', { data: message.data ?? {} });
      return;
    }
    this.emit('message', { message });
  }

  async onClose(socket, event) {
    if (socket !== this.socket) return;
    this.socket = null;
    const greeted = this.greeted;
    this.greeted = false;
    if (this.stopped) return;
    if (event.code === CLOSE_POLICY_VIOLATION) {
      this.setState('refused', { reason: event.reason || 'The server refused the connection.' });
      return;
    }
    if (!greeted && (await this.checkSignIn())) {
      this.setState('signin');
      this.emit('signin');
      return;
    }
    this.scheduleReconnect(event.reason);
  }

  scheduleReconnect(reason = '') {
    const base = Math.min(this.maxDelay, this.initialDelay * 2 ** this.attempt);
    // A little jitter, so that many pages do not come back at the same instant.
    const delay = Math.round(base * (0.8 + Math.random() * 0.4));
    this.attempt += 1;
    this.setState('reconnecting', { delay, reason });
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.start(), delay);
  }

  // Tries again at once (the "Retry now" button, or the browser coming back online).
  retryNow() {
    if (this.state === 'reconnecting') this.start();
  }

  // Sends one message; false when the connection is not open.
  send(message) {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN || !this.greeted) return false;
    this.socket.send(JSON.stringify(message));
    return true;
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
    if (this.socket) this.socket.close(1000, 'page closed');
  }
}
