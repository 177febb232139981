// The title strip's window buttons, present only where the page global offers them.
const desktop = window.__VARNEL_DESKTOP__;
const controls = desktop && desktop.windowControls;

if (controls) {
  document.querySelector('.titlebar').classList.add('has-controls');
  const box = document.getElementById('window-controls');
  box.hidden = false;
  for (const button of box.querySelectorAll('[data-action]')) {
    const action = button.dataset.action;
    button.addEventListener('click', () => {
      controls[action]();
    });
  }
}
