// The connect view: a live preview of the server behind the typed address, and Connect only
// while a fresh preview of the current text is shown.
import { el, hostOf, image, nameOf } from './dom.js';

const PUBLIC_SERVER = 'varnel.net';
const PREVIEW_DELAY_MS = 400;

export function initConnect(invoke) {
  const form = document.getElementById('connect-form');
  const scheme = document.getElementById('scheme');
  const address = document.getElementById('address');
  const connectButton = form.querySelector('button[type="submit"]');
  const card = document.getElementById('preview');

  // Every edit and every request takes a number; an answer applies only while its number is
  // still the latest, so late and out-of-order answers change nothing.
  let latest = 0;
  let timer = null;

  const updatePrefix = () => {
    scheme.hidden = address.value.includes('://');
  };

  const cancelDelay = () => {
    if (timer !== null) {
      clearTimeout(timer);
      timer = null;
    }
  };

  const markStale = () => {
    latest += 1;
    connectButton.disabled = true;
    card.classList.add('stale');
  };

  // Without an answer: no card.
  const showCard = (info) => {
    card.classList.remove('stale');
    card.replaceChildren();
    card.hidden = !info;
    connectButton.disabled = !info;
    if (!info) {
      return;
    }
    if (info.image) {
      card.append(image(info.image, 'preview-cover'));
    }
    const body = el('span', 'preview-body');
    body.append(el('span', 'preview-name', nameOf(info)));
    if (info.title) {
      body.append(el('span', 'preview-host', hostOf(info.origin)));
    }
    if (info.description) {
      body.append(el('span', 'preview-desc', info.description));
    }
    card.append(body);
  };

  const requestPreview = async () => {
    timer = null;
    const text = address.value.trim();
    latest += 1;
    const ticket = latest;
    if (!text) {
      showCard(null);
      return;
    }
    let answer = null;
    try {
      answer = await invoke('preview_server', { address: text });
    } catch {
      answer = null;
    }
    if (ticket === latest) {
      showCard(answer);
    }
  };

  const connect = () => {
    if (connectButton.disabled) {
      return;
    }
    cancelDelay();
    markStale();
    // The answer applies whatever happened meanwhile.
    invoke('add_server', { address: address.value }).then(
      () => {
        // A preview of an edit made meanwhile must not bring a card back to an empty field.
        cancelDelay();
        latest += 1;
        address.value = '';
        updatePrefix();
        showCard(null);
      },
      () => showCard(null),
    );
  };

  address.addEventListener('input', () => {
    updatePrefix();
    markStale();
    cancelDelay();
    if (address.value.trim()) {
      timer = setTimeout(requestPreview, PREVIEW_DELAY_MS);
    } else {
      showCard(null);
    }
  });

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    connect();
  });
  card.addEventListener('click', connect);

  document.getElementById('use-public').addEventListener('click', () => {
    address.value = PUBLIC_SERVER;
    address.dispatchEvent(new Event('input', { bubbles: true }));
    address.focus();
  });

  return {
    focus() {
      address.focus();
    },
  };
}
