import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AppState } from '../../src/api/types';
import { ApiContext } from '../../src/app/ApiContext';
import { SettingsView } from '../../src/views/settings/SettingsView';
import { fixtureState, stubApi } from './stubApi';

afterEach(cleanup);

const GB = 1024 ** 3;

function show(change: (s: AppState) => void) {
  const { container } = render(
    <ApiContext.Provider value={stubApi().api}>
      <SettingsView state={fixtureState('', change)} notify={vi.fn()} />
    </ApiContext.Provider>,
  );
  const text = (sel: string) => Array.from(container.querySelectorAll(sel), (n) => n.textContent);
  return { container, text };
}

describe('settings texts', () => {
  it.each([
    [95, 'tone-bad'],
    [80, 'tone-warn'],
    [70, 'tone-accent'],
  ])('a relay usage of %i %% draws the meter %s', (percent, tone) => {
    const { container } = show((s) => {
      s.limits!.relay_bytes_month = 100 * GB;
      s.usage!.relay_bytes_used = percent * GB;
    });
    expect(container.querySelector('.meter-fill')?.className).toContain(tone);
  });

  it('shows unlimited relay use, open limits and a reached quota', () => {
    const { container, text } = show((s) => {
      s.limits = { relay_bytes_month: 0, max_devices: 3, invites: 0, max_concurrent_transfers: 0, max_transfer_bytes: 2 * GB };
      s.relay_blocked = true;
    });
    expect(text('.usage-amount')).toEqual(['unlimited — quota reached']);
    expect((container.querySelector('.meter-fill') as HTMLElement).style.width).toBe('0%');
    expect(container.textContent).toContain('Up to 3 devices · unlimited concurrent transfers · 2 GB size limit');
  });

  it('shows a signed-out device no account, no sign-out, no account pages and no relay usage', () => {
    const { container, text } = show((s) => {
      s.logged_in = false;
      s.user = null;
      s.usage = null;
      s.limits = null;
    });
    expect(text('.section-label')).toEqual(['Account', 'This device', 'About']);
    expect(text('.account-row .setting-title')).toEqual(['Not signed in']);
    expect(container.querySelector('.account-row .avatar')).toBeNull();
    expect(container.textContent).not.toContain('Sign out');
    expect(container.textContent).not.toContain('Devices & invites');
  });

  it('names no month while the account has no usage record', () => {
    const { text } = show((s) => {
      s.usage = null;
    });
    expect(text('.section-label')).toEqual(['Account', 'This device', 'Relay usage', 'About']);
  });

  it.each([
    [[], 'public relays (development)'],
    [['https://r1'], '1 relay'],
    [['https://r1', 'https://r2'], '2 relays'],
  ])('relays %j read %s', (relays, words) => {
    const { container } = show((s) => {
      s.relays = relays;
      s.node_ready = false;
    });
    expect(container.textContent).toContain(`Engine starting · ${words} · tarvo.example`);
  });

  it.each([
    [{ update_ready: '0.3.0', update_checking: true, update_error: 'x' }, 'Tarvo 0.3.0 is downloaded — restart to update', 'Restart to update'],
    [{ update_checking: true, update_error: 'x' }, 'Checking for updates…', 'Check for updates'],
    [{ update_error: 'feed unreachable' }, 'Update check failed: feed unreachable', 'Check for updates'],
    [{}, 'Updates install automatically', 'Check for updates'],
    // A build without an update key: nothing failed, and there is nothing to check.
    [{ update_error: 'This build does not check for updates' }, 'This build does not check for updates', null],
  ])('update state %j', (fields, line, button) => {
    const { container, text } = show((s) => Object.assign(s, fields));
    expect(text('.update-line')).toEqual([line]);
    const buttons = text('.about-row .btn');
    expect(buttons).toEqual(button ? [button] : []);
    expect(container.querySelector('.about-row .btn.is-loading') !== null).toBe(line === 'Checking for updates…');
  });
});

describe('settings receive folder', () => {
  it('tells why a chosen folder is refused, and claims no success', async () => {
    const notify = vi.fn();
    const stub = stubApi({
      pick_files: () => ['/mnt/cdrom'],
      set_download_dir: () => {
        throw new Error('the folder "/mnt/cdrom" cannot take files: Read-only file system');
      },
    });
    render(
      <ApiContext.Provider value={stub.api}>
        <SettingsView state={fixtureState()} notify={notify} />
      </ApiContext.Provider>,
    );
    fireEvent.click(screen.getByRole('button', { name: 'Change' }));
    await vi.waitFor(() => expect(notify).toHaveBeenCalled());
    expect(stub.calls('set_download_dir')).toEqual([{ path: '/mnt/cdrom' }]);
    expect(notify.mock.calls).toEqual([['The folder "/mnt/cdrom" cannot take files: Read-only file system', 'error']]);
  });

  it('says what keeps the receive folder from taking files, and checks again when it may have changed', async () => {
    let problem: string | null = 'Operation not permitted';
    const stub = stubApi({ check_download_dir: () => problem });
    const view = (state: AppState) => (
      <ApiContext.Provider value={stub.api}>
        <SettingsView state={state} notify={vi.fn()} />
      </ApiContext.Provider>
    );
    const { rerender } = render(view(fixtureState()));
    const alert = await screen.findByRole('alert');
    expect(alert.textContent).toBe("Tarvo can't save received files here: Operation not permitted. Choose another folder.");

    // Another folder, a failed receive, the window brought forward: each checks again.
    problem = null;
    rerender(view(fixtureState('', (s) => (s.download_dir = '/Users/noor/Elsewhere'))));
    await vi.waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    problem = 'Read-only file system';
    rerender(
      view(
        fixtureState('', (s) => {
          s.download_dir = '/Users/noor/Elsewhere';
          s.transfers[1].status = { state: 'failed', reason: 'cannot write to /Users/noor/Elsewhere: Read-only file system' };
        }),
      ),
    );
    await screen.findByText(/Read-only file system\. Choose another folder\./);
    problem = null;
    fireEvent.focus(window);
    await vi.waitFor(() => expect(screen.queryByRole('alert')).toBeNull());
    expect(stub.calls('check_download_dir')).toHaveLength(4);
  });
});
