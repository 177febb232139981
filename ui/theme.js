// A classic script in the head: the stored mode is on the root before the first paint.
(function () {
  'use strict';

  const MODES = ['auto', 'light', 'dark'];
  const LABELS = { auto: 'Automatic', light: 'Light', dark: 'Dark' };
  const STORAGE_KEY = 'theme';

  const root = document.documentElement;
  let mode = 'auto';
  try {
    const stored = localStorage.getItem(STORAGE_KEY);
    if (MODES.includes(stored)) {
      mode = stored;
    }
  } catch (error) {
    // Storage out of reach: automatic.
  }
  root.setAttribute('data-mode', mode);

  const next = (current) => MODES[(MODES.indexOf(current) + 1) % MODES.length];

  document.addEventListener('DOMContentLoaded', () => {
    const button = document.getElementById('theme');
    if (!button) {
      return;
    }
    const describe = () => {
      const text = `Theme: ${LABELS[mode]}. Switch to ${LABELS[next(mode)]}.`;
      button.title = text;
      button.setAttribute('aria-label', text);
    };
    button.addEventListener('click', () => {
      mode = next(mode);
      root.setAttribute('data-mode', mode);
      try {
        localStorage.setItem(STORAGE_KEY, mode);
      } catch (error) {
        // Not kept: the choice holds until the page loads again.
      }
      describe();
    });
    describe();
  });
})();
