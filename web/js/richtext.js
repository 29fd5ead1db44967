// A small, safe reading of Markdown-like text: headings (#), bullet and numbered lists,
// paragraphs, **strong**, *emphasis*, `code` and [links](href). Everything is built as DOM
// nodes with text inside; markup in the text stays text.
import { h, safeHref } from './dom.js';

const INLINE = /(\*\*[^*]+\*\*|\*[^*\s][^*]*\*|`[^`]+`|\[[^\]]+\]\([^)\s]+\))/;

function inline(text) {
  const nodes = [];
  for (const part of text.split(INLINE)) {
    if (!part) continue;
    if (part.startsWith('**') && part.endsWith('**') && part.length > 4) nodes.push(h('strong', {}, part.slice(2, -2)));
    else if (part.startsWith('`') && part.endsWith('`') && part.length > 2) nodes.push(h('code', {}, part.slice(1, -1)));
    else if (part.startsWith('*') && part.endsWith('*') && part.length > 2) nodes.push(h('em', {}, part.slice(1, -1)));
    else if (part.startsWith('[')) {
      const match = part.match(/^\[([^\]]+)\]\(([^)\s]+)\)$/);
      const href = match && safeHref(match[2]);
      if (href) {
        const link = h('a', { href }, match[1]);
        if (!href.startsWith('/')) {
          link.setAttribute('rel', 'noopener noreferrer');
          link.setAttribute('target', '_blank');
        }
        nodes.push(link);
      } else nodes.push(match ? match[1] : part);
    } else nodes.push(part);
  }
  return nodes;
}

export function renderRichText(text, extraClass) {
  const box = h('div', { class: `pv-rich ${extraClass || ''}`.trim() });
  let list = null;
  let paragraph = [];
  const flush = () => {
    if (paragraph.length) box.append(h('p', {}, inline(paragraph.join(' '))));
    paragraph = [];
  };
  for (const raw of String(text).split('\n')) {
    const line = raw.trimEnd();
    const heading = line.match(/^(#{1,6})\s+(.*)$/);
    const bullet = line.match(/^\s*[-*+]\s+(.*)$/);
    const numbered = line.match(/^\s*\d+[.)]\s+(.*)$/);
    if (heading) {
      flush();
      list = null;
      box.append(h(`h${Math.min(6, heading[1].length + 1)}`, {}, inline(heading[2])));
    } else if (bullet || numbered) {
      flush();
      const tag = bullet ? 'ul' : 'ol';
      if (!list || list.tagName.toLowerCase() !== tag) {
        list = h(tag);
        box.append(list);
      }
      list.append(h('li', {}, inline((bullet || numbered)[1])));
    } else if (line.trim() === '') {
      flush();
      list = null;
    } else {
      list = null;
      paragraph.push(line.trim());
    }
  }
  flush();
  return box;
}
