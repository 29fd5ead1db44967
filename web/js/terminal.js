// The terminal panel: code typed here runs on the server ("execute_code"), one run at a time:
// Python, a page file (the page language, "vui": it runs as in a terminal, its first block or
// vVaF) or, in the trusted mode, a shell command. Its output arrives as the run goes ("output")
// and in the reply ("execute_code_response"), and each part is shown once, in order: a Python
// run's events are pieces of its printed text (joined as printed, up to the next question), and
// its reply's "output" is all of that text, of which only the part the events have not shown is
// added; a page run's events are lines of its own, and its reply has no "output". A run's questions
// ("request_input" with the run's requestId) are answered inline, password prompts masked. The
// panel is hidden while the server's terminal mode in effect (the greeting's "terminal_mode") is
// "disabled", and from a guest, whose every run the server refuses; shell commands are offered
// in the trusted mode only.

import { h, textOf } from './dom.js';

// A password answer is shown as eight dots whatever its length, as a page run's echo shows it.
const PASSWORD_MASK = '\u2022'.repeat(8);
const TIMEOUT_ERRORS = new Set(['Execution timeout', 'Bash execution timeout (60s)', 'vUI execution timeout']);
const LANGUAGES = [
  { value: 'python', label: 'Python', placeholder: 'print("Hello")' },
  { value: 'vui', label: 'Page file (vUI)', placeholder: 'Root:\n  Ask: {vDialog: "Your name?"}\n  Greet: {vText: "Hello, {{ vHat.Ask }}!"}' },
  { value: 'bash', label: 'Shell (bash)', trustedOnly: true, placeholder: 'ls -l' },
];

let runCounter = 0;

function newRunId() {
  runCounter += 1;
  const random = Math.random().toString(36).slice(2, 10);
  return `vterm-${runCounter}-${random}`;
}

// The code as one fenced block, so that the server reads its language from the fence.
export function fenceCode(language, code) {
  return `\`\`\`${language}\n${code}\n\`\`\``;
}

export class TerminalPanel {
  // root: the (empty) element the panel is built in; send(message): false when not connected.
  constructor({ root, send }) {
    this.root = root;
    this.sendMessage = send;
    this.mode = 'disabled';
    this.run = null;
    this.build();
    this.setMode('disabled');
  }

  build() {
    const codeId = 'pv-terminal-code';
    const languageId = 'pv-terminal-language';
    this.language = h('select', { id: languageId, class: 'pv-input pv-terminal-language' });
    this.language.addEventListener('change', () => this.showPlaceholder());
    this.code = h('textarea', {
      id: codeId,
      class: 'pv-input pv-terminal-code',
      rows: '6',
      spellcheck: 'false',
      autocapitalize: 'off',
      autocomplete: 'off',
      placeholder: 'print("Hello")',
    });
    this.runButton = h('button', { type: 'submit', class: 'pv-button' }, 'Run');
    this.status = h('span', { class: 'pv-terminal-status', role: 'status' });
    this.output = h('div', { class: 'pv-terminal-output', role: 'log', 'aria-live': 'polite', 'aria-label': 'Terminal output', tabindex: '0' });
    const form = h(
      'form',
      { class: 'pv-terminal-form' },
      h('div', { class: 'pv-terminal-row' }, h('label', { for: languageId }, 'Language'), this.language),
      h('label', { for: codeId }, 'Code'),
      this.code,
      h('div', { class: 'pv-terminal-row' }, this.runButton, h('span', { class: 'pv-muted pv-terminal-hint' }, 'Ctrl+Enter runs'), this.status),
    );
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      this.start();
    });
    this.code.addEventListener('keydown', (event) => {
      if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
        event.preventDefault();
        this.start();
      }
    });
    const clear = h('button', { type: 'button', class: 'pv-button pv-secondary pv-small', onclick: () => this.output.replaceChildren() }, 'Clear output');
    this.details = h(
      'details',
      { class: 'pv-terminal-box' },
      h('summary', { class: 'pv-terminal-title' }, 'Terminal'),
      form,
      h('div', { class: 'pv-terminal-output-head' }, h('span', {}, 'Output'), clear),
      this.output,
    );
    this.root.classList.add('pv-terminal-panel');
    this.root.setAttribute('aria-label', 'Terminal');
    this.root.replaceChildren(this.details);
  }

  // The server's terminal mode, from its greeting, and whether its user is signed in: the server
  // runs nothing for a guest, so a guest is not offered the panel.
  setMode(mode, signedIn = true) {
    this.mode = typeof mode === 'string' && mode ? mode : 'disabled';
    this.root.hidden = this.mode === 'disabled' || !signedIn;
    this.root.dataset.mode = this.mode;
    const chosen = this.language.value || 'python';
    this.language.replaceChildren(
      ...LANGUAGES.filter((l) => !l.trustedOnly || this.mode === 'trusted').map((l) => h('option', { value: l.value }, l.label)),
    );
    this.language.value = [...this.language.options].some((o) => o.value === chosen) ? chosen : 'python';
    this.showPlaceholder();
  }

  showPlaceholder() {
    const language = LANGUAGES.find((l) => l.value === this.language.value);
    this.code.placeholder = language ? language.placeholder : '';
  }

  start() {
    if (this.run || this.mode === 'disabled') return;
    const code = this.code.value;
    if (!code.trim()) {
      this.code.focus();
      return;
    }
    const language = this.language.value || 'python';
    const requestId = newRunId();
    const entry = h('div', { class: 'pv-terminal-run', dataset: { requestId, state: 'running' } });
    const mark = language === 'bash' ? '$' : language === 'vui' ? 'page>' : '>>>';
    entry.append(h('pre', { class: 'pv-terminal-echo' }, `${mark} ${code}`));
    const sent = this.sendMessage({ event: 'execute_code', requestId, content: fenceCode(language, code) });
    this.output.append(entry);
    if (sent === false) {
      this.finish(entry, 'error', 'Not connected: the code was not sent.');
      return;
    }
    // printed: what the run's "output" events showed of a Python run's printed text.
    this.run = { requestId, entry, language, printed: '' };
    this.runButton.disabled = true;
    this.status.textContent = 'Running…';
    this.scroll();
  }

  // Claims the messages of the panel's run; answers whether it did.
  handle(message) {
    if (!message || !this.run || message.requestId !== this.run.requestId) return false;
    switch (message.event) {
      case 'output':
        if (this.run.language === 'vui') this.write(this.run.entry, textOf(message.content), 'pv-terminal-stdout');
        else {
          this.run.printed += textOf(message.content);
          this.print(this.run.entry, textOf(message.content));
        }
        return true;
      case 'request_input':
        this.ask(message);
        return true;
      case 'execute_code_response':
        this.reply(message);
        return true;
      default:
        return false;
    }
  }

  reply(message) {
    const { entry, printed } = this.run;
    if (message.success) {
      // The reply holds all the printed text: what the events showed is its beginning.
      const output = typeof message.output === 'string' ? message.output : '';
      this.print(entry, output.startsWith(printed) ? output.slice(printed.length) : output);
      // A page run's output came as it went, before the reply.
      const shown = output || entry.querySelector('pre.pv-terminal-stdout');
      this.finish(entry, 'done', shown ? '' : 'Finished (no output).');
    } else if (TIMEOUT_ERRORS.has(textOf(message.error))) {
      this.finish(entry, 'timeout', `Time-out: the run was stopped at its time limit (${textOf(message.error)}).`);
    } else {
      this.finish(entry, 'error', textOf(message.error) || 'The run failed.');
    }
  }

  // A question of the running code, answered in place.
  ask(message) {
    const { entry, requestId } = this.run;
    for (const old of entry.querySelectorAll('form.pv-terminal-ask')) old.remove();
    const id = `pv-terminal-answer-${Math.random().toString(36).slice(2, 10)}`;
    const secret = message.isPassword === true;
    const prompt = textOf(message.prompt);
    const type = secret ? 'password' : message.inputType === 'number' ? 'number' : 'text';
    const input = h('input', {
      id,
      type,
      class: 'pv-input',
      autocomplete: secret ? 'off' : null,
      placeholder: textOf(message.placeholder) || null,
      required: message.required === true,
      readonly: message.isReadonly === true ? 'readonly' : null,
      disabled: message.isDisabled === true,
    });
    if (message.defaultValue !== undefined && message.defaultValue !== null && message.defaultValue !== '') input.value = textOf(message.defaultValue);
    // Suggested answers (a page input's datalist).
    const suggestions = Array.isArray(message.datalist) ? message.datalist.filter((item) => item !== null && item !== undefined) : [];
    let datalist = null;
    if (suggestions.length && !secret) {
      datalist = h('datalist', { id: `${id}-list` }, ...suggestions.map((item) => h('option', { value: textOf(item) })));
      input.setAttribute('list', datalist.id);
    }
    const form = h(
      'form',
      { class: 'pv-terminal-ask', dataset: { requestId } },
      h('label', { for: id }, prompt || 'Input'),
      input,
      datalist,
      h('button', { type: 'submit', class: 'pv-button pv-small' }, 'Send'),
    );
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      const value = input.value;
      this.sendMessage({ event: 'input_response', requestId, value });
      // A page-file run echoes each answer in its own output ("  ↩  Ada"): its question stays
      // without the answer, so that the answer shows once. A Python run's answer stays beside it.
      const echoed = this.run && this.run.requestId === requestId && this.run.language === 'vui';
      const answer = echoed ? [] : [' ', h('span', { class: 'pv-terminal-answer-value' }, secret ? PASSWORD_MASK : value)];
      form.replaceWith(h('div', { class: 'pv-terminal-answer' }, prompt, ...answer));
      this.status.textContent = 'Running…';
      this.code.focus({ preventScroll: true });
    });
    entry.append(form);
    this.status.textContent = 'Waiting for your answer…';
    this.scroll();
    input.focus();
  }

  // Printed text: it continues the printed text just before it (a line may come in pieces), or
  // starts a new block after a question.
  print(entry, text) {
    if (!text) return;
    const last = entry.lastElementChild;
    if (last && last.matches('pre.pv-terminal-stdout')) {
      last.append(text);
      this.scroll();
    } else {
      this.write(entry, text, 'pv-terminal-stdout');
    }
  }

  write(entry, text, className) {
    entry.append(h('pre', { class: className }, text));
    this.scroll();
  }

  finish(entry, state, note) {
    entry.dataset.state = state;
    for (const old of entry.querySelectorAll('form.pv-terminal-ask')) old.remove();
    if (note) {
      const kind = state === 'error' ? 'pv-error' : state === 'timeout' ? 'pv-warning' : 'pv-muted';
      entry.append(h('div', { class: `pv-terminal-note ${kind}`, role: state === 'done' ? null : 'alert' }, note));
    }
    if (this.run && this.run.entry === entry) this.run = null;
    this.runButton.disabled = false;
    this.status.textContent = state === 'done' ? 'Done.' : state === 'timeout' ? 'Timed out.' : 'Failed.';
    this.scroll();
  }

  // The connection went away: the server ends a run whose connection closed.
  connectionLost() {
    if (this.run) this.finish(this.run.entry, 'error', 'The connection was lost; the run was stopped.');
  }

  scroll() {
    this.output.scrollTop = this.output.scrollHeight;
  }
}
