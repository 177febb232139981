// The servers view: one row per saved server with its reachability and signed-in user.
import { button, el, hostOf, icon, image, nameOf, shortened } from './dom.js';

export function renderServers({ servers, current }, { invoke, onChange }) {
  const list = document.getElementById('server-list');
  const error = document.getElementById('servers-error');
  error.hidden = true;
  const report = (message) => {
    error.textContent = String(message);
    error.hidden = false;
  };
  list.replaceChildren(
    ...servers.map((server) => buildRow(server, server.origin === current, invoke, onChange, report)),
  );
}

function buildRow(server, isCurrent, invoke, onChange, reportAny) {
  const origin = server.origin;
  const shownName = shortened(nameOf(server));
  const row = el('li', 'row');
  // A row that a later rendering replaced reports nothing.
  const report = (message) => {
    if (row.isConnected) {
      reportAny(message);
    }
  };

  const thumb = el('div', 'thumb');
  thumb.append(icon('icon-mark'));

  const info = el('div');
  const name = el('div', 'name');
  name.append(el('span', '', shownName));
  if (isCurrent) {
    name.append(el('span', 'current', 'Current'));
  }
  info.append(name);
  if (server.title) {
    info.append(el('div', 'host', hostOf(origin)));
  }

  const who = el('div', 'who');
  who.append(el('div', 'who-placeholder'));

  const open = () => {
    invoke('open_server', { origin }).catch(report);
  };
  const actions = el('div', 'actions');
  const openButton = button('Open', 'btn btn-quiet', open);
  const removeButton = button('', 'icon-btn', () => {
    // Asked in the row itself: some engines cancel a modal dialog without showing it.
    const confirm = el('div', 'confirm');
    confirm.append(
      el('span', '', 'Remove from the list?'),
      button('Remove', 'btn btn-danger', () => {
        invoke('remove_server', { origin }).then(() => onChange(), report);
      }),
      button('Cancel', 'btn btn-quiet', () => actions.replaceChildren(openButton, removeButton)),
    );
    actions.replaceChildren(confirm);
  });
  removeButton.setAttribute('aria-label', `Remove ${shownName}`);
  removeButton.append(icon('icon-trash'));
  actions.append(openButton, removeButton);

  row.append(thumb, info, who, actions);
  row.addEventListener('click', (event) => {
    if (event.target instanceof Element && event.target.closest('button')) {
      return;
    }
    open();
  });

  invoke('server_details', { origin }).then(
    (details) => {
      if (details && details.image) {
        thumb.append(image(details.image));
      }
      fillWho(who, details);
    },
    () => fillWho(who, null),
  );
  return row;
}

function fillWho(who, details) {
  who.replaceChildren();
  if (!details || !details.reachable) {
    who.append(el('span', 'who-error', 'Cannot reach the server'));
    return;
  }
  const user = details.user;
  if (!user) {
    who.append(el('span', 'who-none', 'Not signed in'));
    return;
  }
  const shown = user.displayName || user.username;
  const avatar = el('div', 'avatar', initials(shown));
  avatar.style.background = `hsl(${hue(user.username)} 55% 46%)`;
  if (user.avatar) {
    avatar.append(image(user.avatar));
  }
  const names = el('div', 'who-names');
  names.append(el('div', 'who-name', shown), el('div', 'who-handle', `@${user.username}`));
  who.append(avatar, names);
}

// The first letters of the first two words, fully upper-cased (ß gives SS).
function initials(name) {
  return name
    .split(/\s+/u)
    .filter((word) => word !== '')
    .slice(0, 2)
    .map((word) => String.fromCodePoint(word.codePointAt(0)).toUpperCase())
    .join('');
}

// From the username alone, so one person has one colour on every server.
function hue(username) {
  let value = 0;
  for (const character of username) {
    value = (value * 31 + character.codePointAt(0)) % 360;
  }
  return value;
}
