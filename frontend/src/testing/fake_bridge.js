// A stand-in for the desktop's command bridge: each command is answered by a handler of the
// test. A handler returns the result (or a promise of it); throwing a sentence (or a promise
// rejected with one) refuses the command, which reaches the page as that plain string.
import { act } from '@testing-library/react';
import { vi } from 'vitest';

export function install_bridge(handlers = {}) {
  const calls = [];
  const invoke = (command, args) => {
    calls.push({ cmd: command, args });
    const handler = handlers[command];
    if (!handler) return Promise.reject(`No fake for ${command}.`);
    try {
      return Promise.resolve(handler(args));
    } catch (sentence) {
      return Promise.reject(sentence);
    }
  };
  window.quillmarDesktop = Object.freeze({ invoke });
  return {
    calls,
    handlers,
    count: (cmd) => calls.filter((call) => call.cmd === cmd).length,
    args: (cmd) => calls.filter((call) => call.cmd === cmd).map((call) => call.args),
  };
}

export function remove_bridge() {
  delete window.quillmarDesktop;
}

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((yes, no) => {
    resolve = yes;
    reject = no;
  });
  return { promise, resolve, reject };
}

// Lets pending command results, effects and timers (also animation frames) run.
export async function settle(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}

export function listing(overrides = {}) {
  return {
    accounts: [],
    lastAccount: null,
    busy: false,
    legacy: false,
    legacyPersonal: false,
    trial: false,
    ...overrides,
  };
}

export function account(overrides = {}) {
  return {
    key: 'prod.hillside.ada',
    display: 'Ada Mensah',
    logo: '',
    school: 'Hillside Academy',
    role: 'teacher',
    state: 'Offline ready',
    signedOut: false,
    unlock: false,
    canRenew: false,
    onlineLocked: false,
    browserRequired: false,
    synced: 0,
    ...overrides,
  };
}
