// Forms of a page: dialogs ("vDialog"), input prompts ("request_input" and the read_* events),
// single inputs and workflow gates. Every label, message and option is inserted as text.

import { h, textOf, uid, readable } from './dom.js';
import { isPlainObject } from './opcodes.js';
import { serverNotice } from './messages.js';

const MESSAGES = {
  required: 'This field is required.',
  email: 'Please enter an email address.',
  int: 'Please enter a whole number.',
  number: 'Please enter a number.',
  option: 'Please choose one of the options.',
  summary: 'Please correct the marked fields.',
};
const EMAIL = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
const BOOL_LABELS = { true: 'Yes', false: 'No', null: 'Not set' };

function optionList(options) {
  if (Array.isArray(options)) {
    // The options of a yes/no field read as words, not as "true" and "false".
    const yesNo = options.every((option) => !isPlainObject(option) && textOf(option) in BOOL_LABELS);
    return options.map((option) =>
      isPlainObject(option)
        ? { value: textOf(option.value ?? option.key ?? Object.keys(option)[0]), label: textOf(option.label ?? option.title ?? Object.values(option)[0]) }
        : { value: textOf(option), label: yesNo ? BOOL_LABELS[textOf(option)] : textOf(option) },
    );
  }
  if (isPlainObject(options)) return Object.entries(options).map(([value, label]) => ({ value, label: textOf(label) }));
  return [];
}

// The fields of a dialog config: "fields" (names or mappings), or one field for a "prompt".
export function dialogFields(config, stepKey) {
  if (Array.isArray(config.fields) && config.fields.length) {
    return config.fields.map((field, index) => {
      if (isPlainObject(field)) return { ...field, name: textOf(field.name ?? `field${index + 1}`) };
      return { name: textOf(field), label: readable(textOf(field)) || textOf(field) };
    });
  }
  const name = textOf(stepKey ? stepKey.replace(/[!*^$~]/g, '') : 'value') || 'value';
  return [{ name, label: textOf(config.prompt ?? config.label ?? config.title ?? readable(name)), type: config.type, options: config.options, default: config.default, required: config.required }];
}

// One labelled control. Returns {element, name, read(), validate(), showError(text), focus()}.
export function fieldControl(field, { collect = false } = {}) {
  const type = textOf(field.type || 'text').toLowerCase();
  const name = textOf(field.name);
  const labelText = textOf(field.label ?? field.prompt ?? readable(name)) || name;
  const required = field.required === true || field.validate === 'required';
  const id = uid('field');
  const errorId = `${id}-error`;
  const hintId = field.help || field.hint ? `${id}-hint` : null;
  const error = h('p', { id: errorId, class: 'pv-field-error', hidden: true });
  const initial = field.default ?? field.value;
  let control;
  let inputs = [];
  let element;

  const describe = (el) => {
    const ids = [hintId, errorId].filter(Boolean).join(' ');
    el.setAttribute('aria-describedby', ids);
    if (required) el.setAttribute('aria-required', 'true');
  };
  const requiredMark = required ? h('span', { class: 'pv-required', 'aria-hidden': 'true' }, ' *') : null;
  const hint = hintId ? h('p', { id: hintId, class: 'pv-hint' }, textOf(field.help ?? field.hint)) : null;

  if (type === 'radio' || type === 'bool' || type === 'boolean') {
    const options = type === 'radio' ? optionList(field.options) : optionList(required ? ['true', 'false'] : ['true', 'false', 'null']);
    const legendId = `${id}-legend`;
    const group = h('div', { class: 'pv-radio-group', role: 'radiogroup', 'aria-labelledby': legendId });
    describe(group);
    for (const option of options) {
      const optionId = uid('opt');
      const radio = h('input', { type: 'radio', id: optionId, name: id, value: option.value, checked: initial !== undefined && initial !== null && textOf(initial) === option.value });
      inputs.push(radio);
      group.append(h('span', { class: 'pv-radio' }, radio, h('label', { for: optionId }, option.label)));
    }
    element = h('fieldset', { class: 'pv-field pv-fieldset' }, h('legend', { id: legendId }, labelText, requiredMark), hint, group, error);
    control = group;
  } else if (type === 'checkbox' || type === 'confirm') {
    control = h('input', { type: 'checkbox', id, name, checked: initial === true || initial === 'true' });
    describe(control);
    inputs = [control];
    element = h('div', { class: 'pv-field pv-check' }, control, h('label', { for: id }, labelText, requiredMark), hint, error);
  } else {
    if (type === 'select' || Array.isArray(field.options) || isPlainObject(field.options)) {
      control = h('select', { id, name, multiple: field.multiple === true });
      const options = optionList(field.options);
      if (!field.multiple && (initial === undefined || initial === null)) control.append(h('option', { value: '' }, required ? 'Choose…' : '—'));
      for (const option of options) {
        control.append(h('option', { value: option.value, selected: initial !== undefined && initial !== null && textOf(initial) === option.value ? '' : null }, option.label));
      }
      if (initial !== undefined && initial !== null) control.value = textOf(initial);
    } else if (type === 'textarea' || type === 'json' || type === 'text_area') {
      control = h('textarea', { id, name, rows: '4' });
      if (initial !== undefined && initial !== null) control.value = typeof initial === 'string' ? initial : JSON.stringify(initial, null, 2);
    } else {
      const inputType = {
        email: 'email',
        password: 'password',
        int: 'number',
        integer: 'number',
        number: 'number',
        float: 'number',
        date: 'date',
        time: 'time',
        datetime: 'datetime-local',
        url: 'url',
        tel: 'tel',
      }[type] || 'text';
      control = h('input', { type: inputType, id, name, autocomplete: inputType === 'password' ? 'current-password' : 'off' });
      if (inputType === 'number') control.setAttribute('step', type === 'int' || type === 'integer' ? '1' : 'any');
      if (initial !== undefined && initial !== null) control.value = textOf(initial);
    }
    if (field.placeholder !== undefined) control.setAttribute('placeholder', textOf(field.placeholder));
    const maxLength = Number(field.max_length ?? field.maxlength);
    if (Number.isInteger(maxLength) && maxLength > 0 && control.tagName !== 'SELECT') control.setAttribute('maxlength', String(maxLength));
    describe(control);
    inputs = [control];
    element = h('div', { class: 'pv-field' }, h('label', { for: id }, labelText, requiredMark), hint, control, error);
  }
  element.dataset.field = name;
  // Inputs of the page (not of a form) are what buttons collect.
  if (collect) for (const input of inputs) input.dataset.collect = '';

  const showError = (text) => {
    error.textContent = text || '';
    error.hidden = !text;
    for (const el of new Set([control, ...inputs])) {
      if (text) el.setAttribute('aria-invalid', 'true');
      else el.removeAttribute('aria-invalid');
    }
    element.classList.toggle('pv-invalid', Boolean(text));
  };

  const read = () => {
    if (type === 'radio' || type === 'bool' || type === 'boolean') {
      const chosen = inputs.find((input) => input.checked);
      if (!chosen) return null;
      if (type === 'radio') return chosen.value;
      return chosen.value === 'true' ? true : chosen.value === 'false' ? false : null;
    }
    if (type === 'checkbox' || type === 'confirm') return control.checked;
    if (control.tagName === 'SELECT' && control.multiple) return [...control.selectedOptions].map((option) => option.value);
    const raw = control.value;
    if (['int', 'integer', 'number', 'float'].includes(type)) {
      if (raw.trim() === '') return null;
      return Number(raw);
    }
    if (type === 'json') {
      try {
        return raw.trim() === '' ? null : JSON.parse(raw);
      } catch {
        return raw;
      }
    }
    return type === 'password' ? raw : raw.trim();
  };

  const validate = () => {
    let message = '';
    const value = read();
    const empty = value === null || value === '' || (Array.isArray(value) && value.length === 0);
    if (type === 'checkbox' || type === 'confirm') {
      if (required && value !== true) message = MESSAGES.required;
    } else if (empty) {
      if (required) message = MESSAGES.required;
    } else if ((type === 'email' || field.validate === 'email') && !EMAIL.test(String(value))) {
      message = MESSAGES.email;
    } else if ((type === 'int' || type === 'integer') && !(Number.isInteger(value) && /^\s*-?\d+\s*$/.test(control.value))) {
      message = MESSAGES.int;
    } else if ((type === 'number' || type === 'float') && !Number.isFinite(value)) {
      message = MESSAGES.number;
    }
    showError(message);
    return message === '';
  };

  const focus = () => (inputs[0] || control).focus();
  return { element, name, read, validate, showError, focus };
}

// A form message: the result of a submission, as role=alert (failure) or role=status (success).
function formMessage() {
  const box = h('div', { class: 'pv-form-message', hidden: true, tabindex: '-1' });
  return {
    element: box,
    show(kind, text, list = []) {
      box.replaceChildren();
      box.className = `pv-form-message pv-notice pv-${kind}`;
      box.setAttribute('role', kind === 'error' ? 'alert' : 'status');
      box.append(h('span', {}, text));
      if (list.length) box.append(h('ul', {}, list.map((item) => h('li', {}, item))));
      box.hidden = false;
    },
    clear() {
      box.hidden = true;
      box.replaceChildren();
    },
  };
}

// Splits server error texts "field: message" onto the fields they name; the rest stay general.
function applyServerErrors(errors, controls) {
  const general = [];
  let first = null;
  for (const raw of Array.isArray(errors) ? errors : errors ? [errors] : []) {
    const text = textOf(raw);
    const colon = text.indexOf(': ');
    const control = colon > 0 ? controls.find((c) => c.name === text.slice(0, colon)) : null;
    if (control) {
      control.showError(text.slice(colon + 2));
      first = first || control;
    } else general.push(text);
  }
  return { general, first };
}

// A dialog as a form. `options.submit(data)` replaces the default form submission (workflow
// gates use it); `options.onSuccess(reply)` runs after an accepted submission.
export function renderDialog(config, ctx, options = {}) {
  const controls = dialogFields(config, ctx.stepKey).map((field) => fieldControl(field));
  const titleText = config.title ?? (controls.length > 1 ? readable(ctx.stepKey || '') : null);
  const titleId = uid('dialog');
  const message = formMessage();
  const submitLabel = textOf(config.submit_label ?? config.submitLabel ?? 'Submit');
  const button = h('button', { type: 'submit', class: 'pv-button' }, submitLabel);
  const fieldset = h('fieldset', { class: 'pv-dialog-fields' }, controls.map((c) => c.element));
  const form = h(
    'form',
    { class: 'pv-dialog', novalidate: '', 'aria-labelledby': titleText ? titleId : null, 'aria-label': titleText ? null : 'Form', dataset: { dialogId: textOf(config._dialogId ?? '') } },
    titleText ? h('h2', { class: 'pv-dialog-title', id: titleId }, textOf(titleText)) : null,
    fieldset,
    message.element,
    h('div', { class: 'pv-form-actions' }, button),
  );

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (form.dataset.state === 'sending' || form.dataset.state === 'done') return;
    message.clear();
    const invalid = controls.filter((c) => !c.validate());
    if (invalid.length) {
      message.show('error', MESSAGES.summary);
      invalid[0].focus();
      return;
    }
    const data = {};
    for (const c of controls) data[c.name] = c.read();
    form.dataset.state = 'sending';
    button.disabled = true;
    button.textContent = 'Sending…';
    let reply;
    try {
      if (options.submit) reply = await options.submit(data);
      else if (ctx.actions.submitForm) {
        const request = { dialogId: config._dialogId ?? null, data };
        if (typeof config.model === 'string') request.model = config.model;
        if (typeof config.table === 'string') request.table = config.table;
        reply = await ctx.actions.submitForm(request);
      } else reply = { success: false, message: 'This form cannot be sent here.' };
    } catch (error) {
      reply = { success: false, message: error.message || 'The form could not be sent.' };
    }
    button.textContent = submitLabel;
    const accepted = reply && reply.success !== false && !reply.error;
    if (accepted) {
      form.dataset.state = 'done';
      fieldset.disabled = true;
      // The server's tag ("[ok] ...") says what the box already shows.
      message.show('success', serverNotice(textOf(reply.message ?? 'Sent.'), 'success').text);
      if (options.onSuccess) options.onSuccess(reply, form);
    } else {
      form.dataset.state = 'failed';
      button.disabled = false;
      const { general, first } = applyServerErrors(reply && reply.errors, controls);
      message.show('error', textOf((reply && (reply.message || reply.error)) || 'The form was not accepted.'), general);
      if (first) first.focus();
      else message.element.focus();
    }
  });
  return form;
}

function answerForm(labelText, control, onAnswer, { secret = false } = {}) {
  const status = h('p', { class: 'pv-muted', role: 'status' });
  const button = h('button', { type: 'submit', class: 'pv-button' }, 'Send');
  const form = h('form', { class: 'pv-prompt', novalidate: '' }, control.element, h('div', { class: 'pv-form-actions' }, button, ' ', status));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (form.dataset.state === 'answered') return;
    const value = control.read();
    form.dataset.state = 'answered';
    for (const el of form.querySelectorAll('input, select, textarea, button')) el.disabled = true;
    status.textContent = secret ? 'Answer sent.' : `Answer sent: ${textOf(value)}`;
    onAnswer(value);
  });
  return form;
}

// A "request_input" from the server: one prompt, answered once.
export function renderInputPrompt(message, actions) {
  const prompt = textOf(message.prompt);
  const secret = /pass(word|phrase)|\bpin\b|secret/i.test(prompt);
  const control = fieldControl({ name: 'answer', label: prompt || 'Your answer', type: secret ? 'password' : 'text' });
  const form = answerForm(prompt, control, (value) => actions.answerInput && actions.answerInput(message.requestId, value === null ? '' : textOf(value)), { secret });
  form.classList.add('pv-input-request');
  form.dataset.requestId = textOf(message.requestId);
  return form;
}

// read_string, read_password, read_bool, selection and vInput events. With a "requestId" they
// answer that request; without one they are inputs of the page that buttons collect.
export function renderInputControl(kind, fields, ctx) {
  const label = textOf(fields.label ?? fields.prompt ?? fields.content ?? fields.title ?? '') || (kind === 'bool' ? 'Yes or no?' : 'Your answer');
  const type = kind === 'select' ? 'select' : kind === 'bool' ? 'bool' : kind === 'password' ? 'password' : textOf(fields.type || kind);
  const field = { name: textOf(fields.name ?? fields.key ?? 'value'), label, type, default: fields.default ?? fields.value, placeholder: fields.placeholder, options: fields.options ?? fields.choices, multiple: fields.multiple === true, required: fields.required === true };
  const requestId = fields.requestId ?? fields.request_id;
  if (typeof requestId === 'string' && requestId) {
    const control = fieldControl(field);
    return answerForm(label, control, (value) => ctx.actions.answerInput && ctx.actions.answerInput(requestId, value === null ? '' : value), { secret: type === 'password' });
  }
  return fieldControl(field, { collect: true }).element;
}

// A gate inside a nested workflow: the gate step's own content, a form for its value, and the
// steps after it as the server sends them back ("wizard_gate_result").
export function renderWorkflowGate(key, value, ctx) {
  const gateKey = key.replace(/!/g, '');
  const wizardPath = ctx.path.join('.');
  const box = h('div', { class: 'pv-workflow-gate', dataset: { gateKey, wizardPath } });
  const dialogConfig = isPlainObject(value) && isPlainObject(value.vDialog) ? value.vDialog : null;
  if (!dialogConfig) {
    const shown = ctx.renderer.renderNode(value, ctx);
    if (shown) box.append(shown);
  }
  const config = dialogConfig || { fields: [{ name: gateKey, label: 'Your answer', required: true }], submit_label: 'Continue' };
  const single = dialogFields(config, key).length === 1;
  const form = renderDialog(config, { ...ctx, stepKey: key }, {
    submit: async (data) => {
      if (!ctx.actions.submitWizardGate) return { success: false, message: 'This form cannot be sent here.' };
      const answer = single ? Object.values(data)[0] : data;
      const reply = await ctx.actions.submitWizardGate({ wizardPath, gateKey, value: answer });
      if (reply && reply.event === 'wizard_gate_result') return { success: true, message: 'Sent.', data: reply.data };
      return { success: false, message: textOf(reply && (reply.error || reply.message)) || 'The answer was not accepted.' };
    },
    onSuccess: (reply) => box.append(ctx.renderer.renderGateResult(reply.data, ctx)),
  });
  box.append(form);
  return box;
}
