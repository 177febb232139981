// The entry module: chooses the view from the fragment and the server list.
import './window-controls.js';
import { initConnect } from './connect.js';
import { renderServers } from './servers.js';

const invoke = window.__VARNEL_SHELL__.invoke;
const connect = initConnect(invoke);
const connectView = document.getElementById('connect-view');
const serversView = document.getElementById('servers-view');

// Overlapping routings each apply their own list; the last to arrive decides.
async function route() {
  let list;
  try {
    list = await invoke('list_servers', {});
  } catch {
    return;
  }
  const showConnect = location.hash === '#add' || list.servers.length === 0;
  connectView.hidden = !showConnect;
  serversView.hidden = showConnect;
  if (showConnect) {
    connect.focus();
  } else {
    renderServers(list, { invoke, onChange: route });
  }
}

document.getElementById('add-server').addEventListener('click', () => {
  location.hash = 'add';
});
window.addEventListener('hashchange', route);
route();
