// Page-local work guard. All identity checks and profile teardown still happen in native code.
(() => {
  if (window !== top) return;

  let pending = 0;
  let editedPage = null;
  const editedFields = new Set();
  let offered = false;

  const isWrite = (method) => !['GET', 'HEAD', 'OPTIONS'].includes(String(method || 'GET').toUpperCase());

  const nativeFetch = window.fetch;
  window.fetch = function (input, init) {
    const method = (init && init.method) || (input && input.method) || 'GET';
    if (!isWrite(method)) return nativeFetch.apply(this, arguments);
    pending += 1;
    let settled = false;
    const done = () => {
      if (!settled) {
        settled = true;
        pending -= 1;
      }
    };
    try {
      const result = nativeFetch.apply(this, arguments);
      result.then(done, done);
      return result;
    } catch (error) {
      done();
      throw error;
    }
  };

  const methods = new WeakMap();
  const nativeOpen = XMLHttpRequest.prototype.open;
  const nativeSend = XMLHttpRequest.prototype.send;
  XMLHttpRequest.prototype.open = function (method) {
    methods.set(this, method);
    return nativeOpen.apply(this, arguments);
  };
  XMLHttpRequest.prototype.send = function () {
    if (!isWrite(methods.get(this))) return nativeSend.apply(this, arguments);
    pending += 1;
    const request = this;
    const finished = () => {
      request.removeEventListener('loadend', finished);
      pending -= 1;
    };
    request.addEventListener('loadend', finished);
    try {
      return nativeSend.apply(this, arguments);
    } catch (error) {
      finished();
      throw error;
    }
  };

  const hasUnsavedEdits = () => {
    if (location.pathname !== editedPage && [...editedFields].every((field) => !field.isConnected)) {
      editedFields.clear();
    }
    return editedFields.size > 0;
  };

  document.addEventListener(
    'input',
    (event) => {
      if (!event.isTrusted) return;
      const target = event.target;
      if (!(target instanceof Element)) return;
      if (!target.matches('input:not([type=password]),select,textarea,[contenteditable=true]')) return;
      hasUnsavedEdits();
      editedPage = location.pathname;
      editedFields.add(target);
    },
    true,
  );

  const transitionTo = (path) => {
    if (pending !== 0 || hasUnsavedEdits()) return;
    if (!['/', '/dashboard', '/registered'].includes(location.pathname)) return;
    if (document.querySelector('[role="dialog"], dialog[open], [contenteditable="true"]')) return;
    location.assign(path);
  };

  window.addEventListener('desktop-prefer-cloud', () => transitionTo('/_desktop/verify-online'));
  window.addEventListener('desktop-cloud-verified', () => transitionTo('/_desktop/personal-online'));
  window.addEventListener('desktop-school-unreachable', () => transitionTo('/desktop/continue-offline'));

  window.addEventListener('desktop-offer-passphrase', () => {
    if (offered || !document.body) return;
    offered = true;
    const notice = document.createElement('aside');
    notice.setAttribute('aria-label', 'Offline access setup');
    notice.className =
      'fixed bottom-4 right-4 z-50 max-w-sm rounded-xl border bg-background p-4 text-sm text-foreground shadow-lg';
    const status = document.createElement('p');
    status.setAttribute('role', 'status');
    status.textContent = 'Offline access is ready to set up.';
    const setUp = document.createElement('button');
    setUp.type = 'button';
    setUp.className = 'mt-2 font-semibold text-primary';
    setUp.textContent = 'Set up offline access';
    setUp.addEventListener('click', () =>
      window.dispatchEvent(new CustomEvent('desktop-account-action', { detail: '/desktop/prepare-personal' })),
    );
    const later = document.createElement('button');
    later.type = 'button';
    later.className = 'ml-4 text-muted-foreground';
    later.textContent = 'Later';
    later.addEventListener('click', () => notice.remove());
    notice.append(status, setUp, later);
    document.body.appendChild(notice);
  });

  const accountActions = new Set([
    '/desktop/updates',
    '/_desktop/updates',
    '/desktop/settings',
    '/desktop/local-settings',
    '/registered/storage',
    '/registered/storage#remove',
    '/desktop/prepare-personal',
    '/desktop/lock',
    '/desktop/switch',
    '/desktop/disconnected',
    '/_desktop/lock',
    '/_desktop/switch',
    '/_desktop/personal-signout',
  ]);
  window.addEventListener('desktop-account-action', (event) => {
    const path = event.detail;
    if (typeof path !== 'string' || !accountActions.has(path)) return;
    if (pending !== 0) {
      window.alert('Wait for the current request to finish, then try again.');
      return;
    }
    if (hasUnsavedEdits() && !window.confirm('Leave this workspace and discard any unsaved form edits?')) return;
    location.assign(path);
  });
})();
