// The entry module: chooses the view from the fragment and the server list.
import './window-controls.js';
import { initConnect } from './connect.js';
import { renderServers } from './servers.js';

const invoke = window.__VARNEL_SHELL__.invoke;
const connect = initConnect(invoke);
const connectView = document.getElementById('connect-view');
const serversView = document.getElementById('servers-view');
const serversError = document.getElementById('servers-error');

// Overlapping routings each apply their own list; the last to arrive decides.
async function route() {
  let list;
  try {
    list = await invoke('list_servers', {});
  } catch (message) {
    // Said where the servers view reports failures, beside "Add a server",
    // which tries again.
    serversError.textContent = String(message);
    serversError.hidden = false;
    connectView.hidden = true;
    serversView.hidden = false;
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
  // After a routing that failed the fragment may be "#add" already, and
  // setting it again changes nothing, so no hashchange would route.
  if (location.hash === '#add') {
    route();
  } else {
    location.hash = 'add';
  }
});
window.addEventListener('hashchange', route);
route();
