import { afterEach, describe, expect, it } from 'vitest';
import { failure_message, failure_text, invoke_command, is_desktop_host } from './bridge.js';
import { install_bridge, remove_bridge } from './testing/fake_bridge.js';

afterEach(remove_bridge);

describe('command bridge', () => {
  it('outside the desktop every command fails at once with an error object', async () => {
    expect(is_desktop_host()).toBe(false);
    const failure = await invoke_command('saved_school_accounts').catch((e) => e);
    expect(failure).toBeInstanceOf(Error);
    expect(failure_message(failure)).toBe(
      'This action is available in the installed desktop application.',
    );
    expect(failure_text(failure)).toBe(
      'Error: This action is available in the installed desktop application.',
    );
  });

  it('passes the command name with its arguments, an empty object when none are given', async () => {
    const bridge = install_bridge({ open_school_link: () => null, saved_school_accounts: () => 7 });
    expect(is_desktop_host()).toBe(true);
    await expect(invoke_command('saved_school_accounts')).resolves.toBe(7);
    await invoke_command('open_school_link', { destination: 'privacy' });
    expect(bridge.calls).toEqual([
      { cmd: 'saved_school_accounts', args: {} },
      { cmd: 'open_school_link', args: { destination: 'privacy' } },
    ]);
  });

  it('a refused command rejects with its own sentence, shown unchanged either way', async () => {
    install_bridge({
      saved_school_accounts: () => {
        throw 'Account storage unavailable.';
      },
    });
    const failure = await invoke_command('saved_school_accounts').catch((e) => e);
    expect(failure).toBe('Account storage unavailable.');
    expect(failure_message(failure)).toBe('Account storage unavailable.');
    expect(failure_text(failure)).toBe('Account storage unavailable.');
  });
});
