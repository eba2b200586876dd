import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiContext } from '../../src/app/ApiContext';
import { SignInPanel } from '../../src/views/popover/SignInPanel';
import { fixtureState, stubApi } from './stubApi';

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const started = (interval_secs: number, expires_in: number) => ({
  device_code: 'dc',
  user_code: 'ABCD-EFGH',
  verification_url: 'https://dir.example/device',
  interval_secs,
  expires_in,
});

function mount(poll: () => unknown, record = started(5, 12), extra = {}) {
  const stub = stubApi({ login_start: () => record, login_poll: poll, ...extra });
  const notify = vi.fn();
  render(
    <ApiContext.Provider value={stub.api}>
      <SignInPanel state={fixtureState('?screen=login')} notify={notify} />
    </ApiContext.Provider>,
  );
  return { ...stub, notify };
}

async function signIn() {
  fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
  await advance(0);
}

describe('sign-in polling', () => {
  it('polls at each interval and gives up on the first poll past the expiry', async () => {
    const { calls, notify } = mount(() => false);
    await signIn();
    expect(screen.getByText('ABCD-EFGH')).toBeTruthy();
    for (const [at, count] of [[4999, 0], [1, 1], [5000, 2], [4999, 2], [1, 3]] as const) {
      await advance(at);
      expect(calls('login_poll')).toHaveLength(count);
    }
    expect(notify).toHaveBeenCalledWith('The code expired — start again.', 'error');
    expect(screen.getByRole('button', { name: 'Sign in' })).toBeTruthy();
    await advance(20000);
    expect(calls('login_poll')).toHaveLength(3);
  });

  it.each([
    ['400 /api/auth/device/poll: access_denied', 'Sign-in was denied in the browser.'],
    ['400 /api/auth/device/poll: expired_token', 'The code expired — start again.'],
  ])('ends on a rejection %j', async (text, toast) => {
    const { calls, notify } = mount(() => {
      throw new Error(text);
    });
    await signIn();
    await advance(5000);
    expect(notify).toHaveBeenCalledWith(toast, 'error');
    await advance(10000);
    expect(calls('login_poll')).toHaveLength(1);
  });

  it('retries other failures and stops on approval', async () => {
    let answers: (() => unknown)[] = [
      () => {
        throw new Error('calling /api/auth/device/poll');
      },
      () => true,
    ];
    const { calls, notify } = mount(() => answers.shift()?.(), started(2, 600));
    await signIn();
    await advance(4000);
    expect(calls('login_poll')).toHaveLength(2);
    expect(notify.mock.calls).toEqual([['Signed in', 'success']]);
    answers = [];
    await advance(10000);
    expect(calls('login_poll')).toHaveLength(2);
  });

  it('stops polling on Cancel and keeps the code when only the browser failed', async () => {
    const { calls, notify } = mount(() => false, started(1, 600), {
      open_url: () => {
        throw new Error('no program could open https://dir.example/device');
      },
    });
    await signIn();
    expect(notify).toHaveBeenCalledWith(
      "Can't reach tarvo.example — check your connection and try again.",
      'error',
    );
    expect(screen.getByText('ABCD-EFGH')).toBeTruthy();
    // Opening it again fails visibly too, with the opener's own words.
    fireEvent.click(screen.getByRole('button', { name: 'Open the browser again' }));
    await advance(0);
    expect(notify).toHaveBeenLastCalledWith('No program could open https://dir.example/device', 'error');
    await advance(1000);
    expect(calls('login_poll')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await advance(5000);
    expect(calls('login_poll')).toHaveLength(1);
  });
});
