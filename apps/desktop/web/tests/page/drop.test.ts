import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { JONAS_MAC, PHONE, readFlags, sampleState } from '../../src/api/mock/sample';
import type { TransferView } from '../../src/api/types';
import { callsNamed, openPage, shoot, startSession, type Session } from './browser';
import { ok, shellCalls } from './fakeShell';

let s: Session;
beforeAll(async () => {
  s = await startSession();
});
afterAll(async () => {
  await s?.close();
});

const drop = (target: string, flags = '') => `?window=drop&target=${encodeURIComponent(target)}${flags}`;
const lastSize = (calls: { name: string; args: Record<string, unknown> }[]) => callsNamed(calls, 'set_window_size').at(-1)?.args;

describe('drop view', () => {
  it.each([false, true])('renders a contact with an approval and transfers (dark %s)', async (dark) => {
    const { page, calls, errors } = await openPage(s, drop('contact:u-jonas', '&approval=1'), { dark, height: 640 });
    await page.getByRole('region', { name: 'Jonas Berg wants to send you Holiday photos' }).waitFor();
    await page.getByText('420 MB · 36 files · from Jonas MacBook Pro').waitFor();
    // Names cut to one line carry the whole name as their tooltip.
    expect(await page.locator('.approval-name').getAttribute('title')).toBe('Holiday photos');
    expect(await page.locator('.drop-name').getAttribute('title')).toBe('Jonas Berg');
    expect(await page.locator('.transfer-card').count()).toBe(2);
    await page.getByText('Received · 86 MB').waitFor();
    expect(await page.title()).toBe('Jonas Berg');
    await expect.poll(() => lastSize(calls)).toEqual({ width: 300, height: 360 + 156 + 124 });
    await shoot(page, `drop-${dark ? 'dark' : 'light'}`);
    expect(errors).toEqual([]);

    await page.getByRole('button', { name: 'Accept' }).click();
    await page.getByText('Holiday photos').waitFor({ state: 'detached' });
    expect(callsNamed(calls, 'approve_transfer')[0].args).toEqual({ id: 'f'.repeat(31) + '0', accept: true });
    await expect.poll(() => lastSize(calls)).toEqual({ width: 300, height: 516 });
    await page.close();
  });

  it.each([
    ['device:' + PHONE, "Noor's iPhone", 'Your phone', 438],
    ['contact:u-priya', 'Priya Raman', 'Offline · last seen 3 d ago · saves to Priya', 438],
    ['contact:u-lea', 'Léa Martin', "Hasn't signed in on a device yet", 360],
  ])('resolves %s', async (key, name, sub, height) => {
    const { page, calls } = await openPage(s, drop(key));
    expect(await page.locator('.drop-name').textContent()).toBe(name);
    expect(await page.locator('.drop-sub').textContent()).toBe(sub);
    await expect.poll(() => lastSize(calls)).toEqual({ width: 300, height });
    await page.close();
  });

  it.each(['contact:u-spam', 'device:gone', 'nonsense', ''])('shows a target %j that does not resolve', async (key) => {
    const { page, calls } = await openPage(s, drop(key));
    await page.getByText('This person is no longer in your list.').waitFor();
    expect(await page.title()).toBe('Tarvo');
    await expect.poll(() => lastSize(calls)).toEqual({ width: 300, height: 360 });
    await page.getByRole('button', { name: 'Close' }).click();
    await expect.poll(() => callsNamed(calls, 'close_window').length).toBe(1);
    await page.close();
  });

  it('chooses a device from the list and sends photos to it only', async () => {
    const { page, calls } = await openPage(s, drop('contact:u-jonas'));
    const sub = page.getByRole('button', { name: /^Online · Jonas MacBook Pro/ });
    await sub.click();
    const options = page.getByRole('option');
    expect(await options.allTextContents()).toEqual(['Jonas MacBook Pro', 'Pixel 8 · offline']);
    expect(await options.nth(0).getAttribute('aria-selected')).toBe('true');
    await options.nth(1).click();
    expect(await page.getByRole('option').count()).toBe(0);
    await page.getByRole('button', { name: /Online · Pixel 8/ }).waitFor();

    await page.getByRole('button', { name: 'Send Photos…' }).click();
    await expect.poll(() => callsNamed(calls, 'send_files').length).toBe(1);
    const [send] = callsNamed(calls, 'send_files');
    expect(send.args.paths).toEqual(['/Users/noor/Pictures/IMG_2077.HEIC', '/Users/noor/Pictures/beach.jpg']);
    expect(send.args.deviceId).not.toBe(JONAS_MAC);
    expect(callsNamed(calls, 'pick_files')[0].args).toEqual({
      multiple: true,
      directory: false,
      title: 'Choose photos or videos to send to Jonas Berg',
    });
    // The new transfer shows as a card.
    await page.getByText('↑ 2 items').waitFor();
    await page.close();
  });

  it('tells that a contact without devices cannot receive', async () => {
    const { page, calls } = await openPage(s, drop('contact:u-lea'));
    await page.getByRole('button', { name: 'Send Files…' }).click();
    await page.getByText("Léa Martin hasn't opened Tarvo on any device yet — ask them to install it and sign in.").waitFor();
    expect(callsNamed(calls, 'send_files')).toEqual([]);
    await page.close();
  });

  it.each([false, true])('highlights while files are dragged over (dark %s)', async (dark) => {
    const { page } = await openPage(s, drop('device:' + PHONE, '&drag=1'), { dark, height: 438 });
    await page.getByText('Drop to send').waitFor();
    expect(await page.locator('.drop-ring.is-over').count()).toBe(1);
    await shoot(page, `drop-drag-${dark ? 'dark' : 'light'}`);
    await page.close();
  });

  it('cancels a transfer from its card', async () => {
    const { page, calls } = await openPage(s, drop('contact:u-jonas'));
    await page.locator('.transfer-card', { hasText: 'Launch deck.key' }).getByRole('button', { name: 'Cancel' }).click();
    await page.getByText('Cancelled Launch deck.key').waitFor();
    await page.locator('.transfer-status', { hasText: /^Cancelled$/ }).waitFor();
    expect(callsNamed(calls, 'cancel_transfer')[0].args).toEqual({ id: '0'.repeat(31) + '1' });
    await page.locator('.transfer-card', { hasText: 'Site photos' }).getByRole('button', { name: 'Show in folder' }).click();
    expect(callsNamed(calls, 'reveal_path')[0].args).toEqual({ path: '/Users/noor/Downloads/Site photos' });
    await page.close();
  });
});

// The window is as tall as the view asks; whatever its cards take beyond that scrolls among them,
// and the buttons stay whole at the bottom.
describe('drop window layout', () => {
  const sample = sampleState(readFlags(''));
  const transfer = (i: number, change: Partial<TransferView> = {}): TransferView => ({
    ...sample.transfers[0],
    id: String(i).repeat(32),
    root_name: `File ${i}.zip`,
    ...change,
  });

  // The Jonas drop window with these transfers, sized as its page asks.
  const open = async (transfers: TransferView[], approval: boolean) => {
    const st = sampleState(readFlags(approval ? '?approval=1' : ''));
    st.transfers = transfers;
    const { page } = await openPage(s, drop('contact:u-jonas'), {
      shell: { get_state: ok(st), list_transfers: ok(transfers) },
    });
    await page.getByText('Drop files or folders here').waitFor();
    await expect.poll(async () => (await shellCalls(page, 'set_window_size')).length).toBeGreaterThan(0);
    const { height } = (await shellCalls(page, 'set_window_size')).at(-1)!.args as { height: number };
    await page.setViewportSize({ width: 300, height });
    await page.evaluate(() => document.fonts.ready);
    const layout = await page.evaluate(() => {
      const cards = document.querySelector('.drop-cards');
      const bottom = (sel: string) => document.querySelector(sel)!.getBoundingClientRect().bottom;
      return {
        scrolls: cards ? cards.scrollHeight > cards.clientHeight : false,
        buttons: bottom('.drop-buttons'),
        link: bottom('.drop-actions .link-btn'),
        page: document.documentElement.scrollHeight,
      };
    });
    return { page, height, layout };
  };

  it.each([
    [0, false],
    [1, false],
    [2, false],
    [4, false],
    [0, true],
    [1, true],
    [4, true],
  ])('%i transfers, approval %s: every card fits without scrolling', async (count, approval) => {
    const { page, height, layout } = await open(Array.from({ length: count }, (_, i) => transfer(i)), approval);
    expect(layout).toEqual({ scrolls: false, buttons: expect.any(Number), link: expect.any(Number), page: height });
    expect(layout.link).toBeLessThanOrEqual(height);
    await page.close();
  });

  it('scrolls a three-line failure among the cards and keeps the buttons and extensions in view', async () => {
    const { page, height, layout } = await open(
      [
        transfer(1, {
          root_name: 'Quarterly report for the board meeting in March.pdf',
          status: {
            state: 'failed',
            reason: 'the receiver cannot write to its folder: Operation not permitted — choose another folder in Settings',
          },
        }),
        transfer(2, { root_name: 'Holiday photos from the summer by the lake' }),
      ],
      false,
    );
    expect(height).toBe(516);
    expect(layout.scrolls).toBe(true);
    expect(layout.page).toBe(height);
    expect(layout.link).toBeLessThanOrEqual(height);
    // The long name is cut in its stem; its extension shows whole. A name without one ends cut.
    const first = page.locator('.transfer-card').first();
    expect(await first.locator('.transfer-name').getAttribute('title')).toBe('Quarterly report for the board meeting in March.pdf');
    const cut = await first.evaluate((card) => {
      const stem = card.querySelector('.file-stem')!;
      const ext = card.querySelector('.file-ext')!.getBoundingClientRect();
      const name = card.querySelector('.transfer-name')!.getBoundingClientRect();
      return { stemCut: stem.scrollWidth > stem.clientWidth, extInside: ext.right <= name.right + 0.5, ext: ext.width };
    });
    expect(cut).toEqual({ stemCut: true, extInside: true, ext: expect.any(Number) });
    expect(cut.ext).toBeGreaterThan(10);
    expect(await page.locator('.transfer-card').nth(1).locator('.file-ext').count()).toBe(0);
    await shoot(page, 'drop-tall-card');
    await page.close();
  });
});
