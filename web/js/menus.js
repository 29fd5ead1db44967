// Menus of a page. Every choice goes to the server ("menu_selection" with the menu's key and the
// option's key), which confirms it ("menu_selected") and goes on with the page as the terminal
// does after the same answer:
//   - an option that names a step of the page: the page streams on from that step, below the
//     menu, after the crumb trail ("crumbs"), which the page's crumbs at the top show after the page;
//     when the menu comes back after the step, the menu above it takes the next choice (and when
//     it comes back on its own, after a form or from a nested workflow, the trail ends at it);
//   - a "$" option: its block opens as a page of its own (the browser loads it);
//   - an option whose step is a link: the server answers "follow_link" and the link is followed;
//   - Back: the server answers "navigate_back" and the browser goes back.
// A menu that was answered keeps its choice marked and takes no second one; an error while the
// choice is under way (the server's "error") makes the menu usable again. A notice that a choice
// brought (a denial shown after going back) goes when the next choice is made.

import { h, textOf } from './dom.js';
import { pathForKey } from './render.js';

const BACK = 'vBack';

export class MenuChoices {
  // controller: the page controller (send, setState, navigateTo, inPageFile, renderer, announce).
  constructor(controller) {
    this.controller = controller;
    this.pending = null;
    // The menus and choices that led to the place shown within the page: labels, and their keys.
    this.trail = [];
    this.trailKeys = [];
  }

  // render.js's selectMenu action: a click on an option of the menu element `menu`.
  select(menuKey, optionKey, menu) {
    const controller = this.controller;
    if (menu && menu.dataset.chosen !== undefined) return;
    const sent = controller.send({ event: 'menu_selection', menu_key: menuKey, selected: optionKey });
    if (!sent) {
      controller.renderer.root.append(controller.notice('warning', 'Not connected to the server. Please choose again when the connection is back.'));
      return;
    }
    if (menu) markChosen(menu, optionKey);
    controller.el.flash.replaceChildren();
    if (String(optionKey).startsWith('$')) {
      controller.navigateTo(controller.inPageFile(pathForKey(optionKey)));
      return;
    }
    this.pending = { menu };
    controller.setState('loading', 'Loading…');
  }

  // render.js's decorateMenu action: a menu has a Back option, as the terminal's "0", except the
  // own menus of the app's first page, where there is nothing to go back to.
  decorate(menu, menuKey, { nested = false } = {}) {
    const list = menu.querySelector('.pv-menu-list');
    if (!list) return;
    if (!nested && this.controller.atFirstPage()) return;
    const back = h('button', { type: 'button', class: 'pv-menu-item pv-menu-back', dataset: { key: BACK } }, 'Back');
    back.addEventListener('click', () => this.select(menuKey, BACK, menu));
    list.append(h('li', {}, back));
  }

  // render.js's reuseMenu action: an anchor menu that comes back after a step of its page (a "^"
  // step, a step that bounces, a dialog's answers, a nested workflow left) is the answered menu
  // already shown above that step. It is made usable again where it stands, instead of being shown
  // once more below the step. The answered menus below it were left on the way back: none of them
  // is used again, so that a nested workflow entered again shows its menu anew, after its first
  // steps. `alone`: nothing else of the page came with it, which now stands at the menu, and the
  // trail ends there. True when there was such a menu.
  reuse(menuKey, { alone = false } = {}) {
    const root = this.controller.renderer.root;
    const answered = [...root.querySelectorAll('.pv-menu[data-chosen]:not([data-left])')].filter((menu) => menu.dataset.menuKey === String(menuKey));
    const menu = answered[answered.length - 1];
    if (!menu) return false;
    releaseChoice(menu);
    for (const later of root.querySelectorAll('.pv-menu[data-chosen]')) {
      if (menu.compareDocumentPosition(later) & Node.DOCUMENT_POSITION_FOLLOWING) later.dataset.left = '';
    }
    const at = this.trailKeys.lastIndexOf(String(menuKey));
    if (alone && at >= 0 && at < this.trail.length - 1) this.showTrail(this.trail.slice(0, at + 1), this.trailKeys.slice(0, at + 1));
    return true;
  }

  // "menu_selected": the server took the choice; what follows comes as the page's own messages.
  confirmed() {
    return true;
  }

  // An "error" from the server: a choice under way failed, and its menu may be used again.
  failed() {
    if (!this.pending) return;
    const { menu } = this.pending;
    this.pending = null;
    if (menu) releaseChoice(menu);
    if (this.controller.state === 'loading') this.controller.setState('complete', '');
  }

  // "crumbs": the trail of menus and choices that led here, shown after the page's own crumbs at
  // the top (or at the top of the page, where the shell has no crumbs bar).
  showCrumbs(message) {
    this.pending = null;
    const trail = Array.isArray(message.trail) ? message.trail : [];
    const labels = trail.map((crumb) => (crumb && typeof crumb === 'object' ? textOf(crumb.label ?? crumb.key) : textOf(crumb)));
    const keys = trail.map((crumb) => (crumb && typeof crumb === 'object' ? textOf(crumb.key) : textOf(crumb)));
    this.showTrail(labels, keys);
    return true;
  }

  showTrail(labels, keys) {
    this.trail = labels;
    this.trailKeys = keys;
    const controller = this.controller;
    if (controller.el.crumbs) {
      controller.showIdentity();
    } else {
      const list = h('ol', { class: 'pv-crumbs-list' });
      this.trail.forEach((label, index) => {
        list.append(h('li', {}, h('span', { 'aria-current': index === this.trail.length - 1 ? 'location' : null }, label)));
      });
      const bar = h('nav', { class: 'pv-crumbs pv-page-crumbs', 'aria-label': 'Breadcrumb' }, list);
      const root = controller.renderer.root;
      const old = root.querySelector(':scope > .pv-page-crumbs');
      if (old) old.replaceWith(bar);
      else root.prepend(bar);
    }
    controller.announce(`You are at ${this.trail.join(', ')}.`);
  }

  // "follow_link": the chosen option's step is a link, followed as if it were clicked.
  followLink(message) {
    this.pending = null;
    const target = textOf(message.target);
    if (!target) return false;
    const controller = this.controller;
    if (target.startsWith('/') || /^[a-z][a-z0-9+.-]*:/i.test(target)) {
      // An address outside the app's pages: shown as a link to open.
      const ctx = { renderer: controller.renderer, actions: controller.renderer.actions, path: [] };
      controller.renderer.root.append(controller.renderer.renderEvent('link', { href: target, content: target }, ctx));
      controller.setState('complete', '');
      return true;
    }
    controller.navigateTo(controller.inPageFile(pathForKey(target)));
    return true;
  }

  // A new page: nothing is under way any more.
  reset() {
    this.pending = null;
    this.trail = [];
    this.trailKeys = [];
  }
}

// The chosen option keeps the focus (it is only marked as used, so a keyboard user stays in
// place); the others are switched off.
function markChosen(menu, optionKey) {
  menu.dataset.chosen = String(optionKey);
  for (const button of menu.querySelectorAll('button.pv-menu-item')) {
    if (button.dataset.key === String(optionKey)) {
      button.classList.add('pv-chosen');
      button.setAttribute('aria-current', 'true');
      button.setAttribute('aria-disabled', 'true');
    } else {
      button.disabled = true;
    }
  }
}

function releaseChoice(menu) {
  delete menu.dataset.chosen;
  for (const button of menu.querySelectorAll('button.pv-menu-item')) {
    button.disabled = false;
    button.classList.remove('pv-chosen');
    button.removeAttribute('aria-current');
    button.removeAttribute('aria-disabled');
  }
}
