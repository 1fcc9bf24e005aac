// The page's only way to the native side: on the application's own pages the desktop
// installs `window.quillmarDesktop`, whose `invoke(name, args)` returns a promise of the
// command's JSON result or rejects with the command's sentence as a plain string.

export const OUTSIDE_DESKTOP = 'This action is available in the installed desktop application.';

function bridge() {
  return globalThis.window?.quillmarDesktop;
}

export function is_desktop_host() {
  return Boolean(bridge());
}

export function invoke_command(name, args = {}) {
  const host = bridge();
  if (!host) return Promise.reject(new Error(OUTSIDE_DESKTOP));
  return host.invoke(name, args ?? {});
}

// A failure shown "through its message": an error object shows its message alone.
export function failure_message(failure) {
  return failure instanceof Error ? failure.message : String(failure);
}

// A failure "turned into text": an error object reads "Error: <message>".
export function failure_text(failure) {
  return String(failure);
}
