// Element builders. Values from servers enter the page only through these: as text, or as
// an image address, never as markup.

const SVG_NS = 'http://www.w3.org/2000/svg';

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) {
    node.className = className;
  }
  if (text !== undefined) {
    node.textContent = text;
  }
  return node;
}

export function icon(id) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG_NS, 'use');
  use.setAttribute('href', `#${id}`);
  svg.append(use);
  return svg;
}

export function button(text, className, onClick) {
  const node = el('button', className, text);
  node.type = 'button';
  node.addEventListener('click', onClick);
  return node;
}

// An image that cannot load takes itself away, so whatever lies under it shows.
export function image(src, className) {
  const node = el('img', className);
  node.alt = '';
  node.addEventListener('error', () => node.remove());
  node.src = src;
  return node;
}

export function hostOf(origin) {
  return origin.replace(/^https?:\/\//, '');
}

export function nameOf(server) {
  return server.title ? server.title : hostOf(server.origin);
}

// Characters (code points) of a title that a list shows, as in the window title and the
// switcher: a title kept in the store may be megabytes long, and laying it out would hold
// the page for a minute.
const MAX_SHOWN_CHARS = 80;

// The text, or its first 79 characters and "…" when it is longer than 80.
export function shortened(text) {
  let chars = 0;
  let cut = 0;
  let at = 0;
  for (const character of text) {
    if (chars === MAX_SHOWN_CHARS - 1) {
      cut = at;
    } else if (chars === MAX_SHOWN_CHARS) {
      return `${text.slice(0, cut)}\u2026`;
    }
    chars += 1;
    at += character.length;
  }
  return text;
}
