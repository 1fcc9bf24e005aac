// The page's only way to the native side: the desktop's web view injects a script message
// handler with reply named `qx`; posting {cmd, args} returns a promise of the command's JSON
// result, or a rejection carrying the command's sentence.

export const OUTSIDE_DESKTOP = 'This action is available in the installed desktop application.';

function bridge() {
  return globalThis.window?.webkit?.messageHandlers?.qx;
}

export function is_desktop_host() {
  return Boolean(bridge());
}

export function invoke_command(cmd, args = {}) {
  const handler = bridge();
  if (!handler) return Promise.reject(new Error(OUTSIDE_DESKTOP));
  // The web view hands a refused command back as an error object; the page works with the
  // command's own sentence, so unwrap it here once for every caller.
  return Promise.resolve()
    .then(() => handler.postMessage({ cmd, args: args ?? {} }))
    .catch((failure) => {
      throw failure instanceof Error ? failure.message : failure;
    });
}

// A failure shown "through its message": an error object shows its message alone.
export function failure_message(failure) {
  return failure instanceof Error ? failure.message : String(failure);
}

// A failure "turned into text": an error object reads "Error: <message>".
export function failure_text(failure) {
  return String(failure);
}
