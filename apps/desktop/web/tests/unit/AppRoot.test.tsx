import { act, cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { AppState } from '../../src/api/types';
import { AppRoot } from '../../src/app/AppRoot';
import { fixtureState, stubApi } from './stubApi';

const advance = (ms: number) =>
  act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] });
  vi.setSystemTime(1_700_000_000_000);
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function mount(search: string, handlers = {}) {
  const stub = stubApi({ get_state: () => fixtureState(), list_transfers: () => [], ...handlers });
  const view = render(<AppRoot api={stub.api} search={search} inShell={false} />);
  return { ...stub, ...view };
}

const toastTexts = () => Array.from(document.querySelectorAll('.toast-text'), (n) => n.textContent);

describe('AppRoot state', () => {
  it('waits for the first state, then renders the chosen view and marks the body', async () => {
    let answer: (s: AppState) => void = () => undefined;
    const { container } = mount('?window=settings', {
      get_state: () => new Promise<AppState>((resolve) => (answer = resolve)),
    });
    expect(screen.getByText('Starting Tarvo…')).toBeTruthy();
    expect(document.body.dataset.platform).toBe('');
    answer(fixtureState('?platform=windows'));
    await advance(0);
    expect(screen.queryByText('Starting Tarvo…')).toBeNull();
    expect(container.querySelector('.settings')).toBeTruthy();
    expect(document.body.dataset).toMatchObject({ window: 'settings', platform: 'windows', shell: '0' });
  });

  it.each([
    ['', 'popover'],
    ['?window=nothing', 'popover'],
    ['?window=drop&target=device%3Ax', 'drop'],
  ])('query %j selects the %s view', async (search, view) => {
    mount(search);
    await advance(0);
    expect(document.body.dataset.window).toBe(view);
  });

  it('replaces the whole state on every state event', async () => {
    const { emit } = mount('');
    await advance(0);
    expect(screen.getByText('Jonas Berg')).toBeTruthy();
    await act(() => emit('tarvo://state', fixtureState('?screen=login')));
    expect(screen.queryByText('Jonas Berg')).toBeNull();
    expect(screen.getByText('Sign in to see your devices and people.')).toBeTruthy();
  });

  it('shows a failed first state only once some state exists', async () => {
    const { emit } = mount('', {
      get_state: () => {
        throw new Error('engine gone');
      },
    });
    await advance(0);
    expect(screen.getByText('Starting Tarvo…')).toBeTruthy();
    expect(toastTexts()).toEqual([]);
    await act(() => emit('tarvo://state', fixtureState()));
    expect(toastTexts()).toEqual(['Engine gone']);
  });
});

describe('AppRoot transfer list', () => {
  const named = (name: string) => {
    const t = structuredClone(fixtureState().transfers[0]);
    t.root_name = name;
    return [t];
  };

  it('polls every second and replaces the transfers; failures change nothing', async () => {
    let reply: () => unknown = () => named('Polled.zip');
    const { calls } = mount('', { list_transfers: () => reply() });
    await advance(0);
    expect(screen.getByTitle('Launch deck.key')).toBeTruthy();
    await advance(999);
    expect(calls('list_transfers')).toHaveLength(0);
    await advance(1);
    expect(calls('list_transfers')).toHaveLength(1);
    expect(screen.getByTitle('Polled.zip')).toBeTruthy();
    reply = () => {
      throw new Error('down');
    };
    await advance(2000);
    expect(calls('list_transfers')).toHaveLength(3);
    expect(screen.getByTitle('Polled.zip')).toBeTruthy();
    expect(toastTexts()).toEqual([]);
  });

  it('takes transfer events once a state exists', async () => {
    let answer: (s: AppState) => void = () => undefined;
    const { emit } = mount('', { get_state: () => new Promise((resolve) => (answer = resolve)) });
    await act(() => emit('tarvo://transfers', named('Early.zip')));
    answer(fixtureState());
    await advance(0);
    expect(screen.queryByTitle('Early.zip')).toBeNull();
    await act(() => emit('tarvo://transfers', named('Live.zip')));
    expect(screen.getByTitle('Live.zip')).toBeTruthy();
  });

  it('stops polling and listening when torn down', async () => {
    const { calls, unmount, emit } = mount('');
    await advance(0);
    unmount();
    await advance(5000);
    emit('tarvo://fatal', 'late');
    expect(calls('list_transfers')).toHaveLength(0);
  });
});

describe('AppRoot sign-in', () => {
  it('tells "Signed in" when the signed-in state comes before the poll answers', async () => {
    let answer: (approved: boolean) => void = () => undefined;
    const { emit, calls } = mount('', {
      get_state: () => fixtureState('?screen=login'),
      login_start: () => ({
        device_code: 'dc',
        user_code: 'ABCD-EFGH',
        verification_url: 'https://dir.example/device',
        interval_secs: 1,
        expires_in: 600,
      }),
      login_poll: () => new Promise<boolean>((resolve) => (answer = resolve)),
    });
    await advance(0);
    fireEvent.click(screen.getByRole('button', { name: 'Sign in' }));
    await advance(0);
    await advance(1000);
    expect(calls('login_poll')).toHaveLength(1);
    // The native side signs in, and says so, before the poll answers.
    await act(() => emit('tarvo://state', fixtureState()));
    expect(screen.queryByText('ABCD-EFGH')).toBeNull();
    answer(true);
    await advance(0);
    expect(toastTexts()).toEqual(['Signed in']);
    await advance(5000);
    expect(calls('login_poll')).toHaveLength(1);
  });
});

describe('AppRoot knock', () => {
  const knock = (from: string) => ({ from, root_name: 'plan.pdf', total_bytes: 2048 });
  const banner = () => document.querySelector('.knock-banner')?.textContent ?? null;

  it('shows a knock for 20 s; a newer knock gets its own 20 s', async () => {
    const { emit } = mount('');
    await advance(0);
    await act(() => emit('tarvo://knock', knock('Ada')));
    expect(banner()).toContain('Ada is sending you plan.pdf (2 KB)');
    await advance(10000);
    await act(() => emit('tarvo://knock', knock('Grace')));
    await advance(19999);
    expect(banner()).toContain('Grace');
    await advance(1);
    expect(banner()).toBeNull();
  });

  it.each([
    ['a contact', 'u-jonas', 'Jonas Berg'],
    ['one of the own devices', 'u-noor', 'Noor Haddad'],
    ['someone else', 'u-zed', 'u-zed'],
  ])('names %s as a person reads it', async (_who, from, shown) => {
    const { emit } = mount('');
    await advance(0);
    await act(() => emit('tarvo://knock', knock(from)));
    expect(banner()).toContain(`${shown} is sending you plan.pdf`);
  });

  it('is dropped by Dismiss', async () => {
    const { emit } = mount('');
    await advance(0);
    await act(() => emit('tarvo://knock', { from: 'Ada', root_name: '', total_bytes: 0 }));
    expect(banner()).toContain('is sending you files (0 B)');
    fireEvent.click(screen.getByLabelText('Dismiss'));
    await advance(0);
    expect(banner()).toBeNull();
  });
});

describe('AppRoot toasts', () => {
  it('shows engine failures as error toasts for 7 s, at most three at once', async () => {
    const { emit } = mount('');
    await advance(0);
    for (const n of [1, 2, 3, 4]) await act(() => emit('tarvo://fatal', `boom ${n}`));
    expect(toastTexts()).toEqual(['Engine error: boom 2', 'Engine error: boom 3', 'Engine error: boom 4']);
    expect(document.querySelectorAll('.toast-error')).toHaveLength(3);
    await advance(6999);
    expect(toastTexts()).toHaveLength(3);
    await advance(1);
    expect(toastTexts()).toEqual([]);
  });

  it('lets other toasts live 3.5 s and a click dismiss one early', async () => {
    mount('?window=drop&target=contact%3Au-jonas', {
      cancel_transfer: () => true,
      list_transfers: () => fixtureState().transfers,
    });
    await advance(0);
    fireEvent.click(screen.getAllByLabelText('Cancel')[0]);
    await advance(0);
    expect(toastTexts()).toEqual(['Cancelled Launch deck.key']);
    await advance(3499);
    expect(toastTexts()).toHaveLength(1);
    await advance(1);
    expect(toastTexts()).toEqual([]);

    fireEvent.click(screen.getAllByLabelText('Cancel')[0]);
    await advance(0);
    fireEvent.click(document.querySelector('.toast')!);
    await advance(0);
    expect(toastTexts()).toEqual([]);
  });
});

describe('AppRoot shortcuts', () => {
  it.each([
    ['popover', 'Escape', {}, 'hide_popover_window'],
    ['popover', 'w', { ctrlKey: true }, null],
    ['drop', 'w', { ctrlKey: true }, 'close_window'],
    ['settings', 'W', { ctrlKey: true, shiftKey: true }, 'close_window'],
    ['settings', 'w', { metaKey: true }, 'close_window'],
    ['settings', 'Escape', {}, 'close_window'],
    ['drop', ',', { ctrlKey: true }, 'open_settings_window'],
    ['popover', ',', { metaKey: true }, 'open_settings_window'],
    ['settings', 'q', { ctrlKey: true }, null],
  ])('%s: %s %j → %s', async (view, key, mods, command) => {
    const { invoke } = mount(`?window=${view}&target=device%3Ax`);
    await advance(0);
    invoke.mockClear();
    fireEvent.keyDown(window, { key, ...mods });
    await advance(0);
    const sent = invoke.mock.calls.map(([name]) => name).filter((n) => !['list_transfers', 'set_window_size'].includes(n));
    expect(sent).toEqual(command ? [command] : []);
  });

  it('Escape in the popover closes an open menu and hides the popover', async () => {
    const { calls } = mount('');
    await advance(0);
    fireEvent.contextMenu(screen.getByText('Jonas Berg'), { clientX: 40, clientY: 60 });
    await advance(0);
    expect(screen.getByRole('menu')).toBeTruthy();
    fireEvent.keyDown(document.activeElement ?? window, { key: 'Escape' });
    await advance(0);
    expect(screen.queryByRole('menu')).toBeNull();
    expect(calls('hide_popover_window')).toHaveLength(1);
  });
});
