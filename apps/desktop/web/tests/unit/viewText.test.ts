import { describe, expect, it } from 'vitest';
import type { DeviceView, TransferView } from '../../src/api/types';
import { splitExtension } from '../../src/components/FileName';
import { transferPercent, transferStatusText } from '../../src/components/TransferCard';
import { dropWindowHeight, isPhotoOrVideo, ownDeviceLabel, plainSubline, targetStatus } from '../../src/views/drop/dropText';
import { resolveDropTarget } from '../../src/views/drop/resolveDropTarget';
import { derivePopover, normalQuery, transferTarget } from '../../src/views/popover/derive';
import { fixtureState } from './stubApi';

const MB = 1024 * 1024;
const base = fixtureState().transfers[0];
const tv = (change: Partial<TransferView>): TransferView => ({ ...base, ...change });

describe('transfer status text', () => {
  it.each([
    [{ status: { state: 'completed' }, direction: 'send', total_bytes: 3 * MB }, 'Sent · 3 MB'],
    [{ status: { state: 'completed' }, direction: 'receive', total_bytes: 0 }, 'Received · 0 B'],
    [{ status: { state: 'failed', reason: 'declined' } }, 'Jonas Berg declined'],
    [{ status: { state: 'failed', reason: 'declined' }, peer_name: 'You' }, 'Your device declined'],
    [{ status: { state: 'failed', reason: 'too_large' } }, 'Failed — too_large'],
    [{ status: { state: 'cancelled' } }, 'Cancelled'],
    [{ status: { state: 'cancelled', reason: 'cancelled by the sender' } }, 'Jonas Berg cancelled'],
    [{ status: { state: 'cancelled', reason: 'cancelled by the receiver' }, peer_name: 'You' }, 'Your device cancelled'],
    [{ status: { state: 'preparing' } }, 'Reading files…'],
    [{ status: { state: 'connecting' } }, 'Connecting…'],
    [{ status: { state: 'waiting_for_peer', reason: 'waiting for acceptance' } }, 'Waiting for Jonas Berg to accept…'],
    [{ status: { state: 'waiting_for_peer', reason: 'acceptance' }, peer_name: 'You' }, 'Waiting for your device to accept…'],
    [{ status: { state: 'waiting_for_peer', reason: 'offline' } }, 'Waiting for their device…'],
    [{ status: { state: 'active' }, bytes_done: MB, total_bytes: 4 * MB, speed_bps: 0 }, '1 MB of 4 MB'],
    [{ status: { state: 'active' }, bytes_done: MB, total_bytes: 4 * MB, speed_bps: MB }, '1 MB of 4 MB · 1 MB/s · 3 s left'],
  ] as [Partial<TransferView>, string][])('%j → %s', (change, text) => {
    expect(transferStatusText(tv(change), true, 'Jonas Berg')).toBe(text);
  });

  it('names who must come back when the peer is offline', () => {
    const t = tv({ status: { state: 'waiting_for_peer', reason: 'offline' } });
    expect(transferStatusText(t, false, 'your device')).toBe('Will start when your device is back');
  });

  it.each([
    [{ bytes_done: 5, total_bytes: 10 }, 50],
    [{ bytes_done: 20, total_bytes: 10 }, 100],
    [{ total_bytes: 0, status: { state: 'completed' } }, 100],
    [{ total_bytes: 0, status: { state: 'active' } }, 0],
  ] as [Partial<TransferView>, number][])('progress %j → %i %%', (change, percent) => {
    expect(transferPercent(tv(change))).toBe(percent);
  });
});

describe('file names', () => {
  // What stays in view when a name is cut short.
  it.each([
    ['Quarterly report for the board.pdf', 'Quarterly report for the board', '.pdf'],
    ['archive.tar.gz', 'archive.tar', '.gz'],
    ['IMG_2041.HEIC', 'IMG_2041', '.HEIC'],
    ['Holiday photos', 'Holiday photos', ''],
    ['.bashrc', '.bashrc', ''],
    ['draft.', 'draft.', ''],
    ['Release v1.2 final', 'Release v1.2 final', ''],
    ['notes.averyverylongpart', 'notes.averyverylongpart', ''],
  ])('%j keeps %j and %j', (name, stem, ext) => {
    expect(splitExtension(name)).toEqual([stem, ext]);
  });
});

describe('drop window', () => {
  it.each([
    [0, 0, 360],
    [1, 0, 438],
    [2, 0, 516],
    [3, 0, 538],
    [4, 0, 538],
    [0, 2, 608],
    [4, 1, 662],
  ])('%i transfers and %i approvals → height %i', (t, a, h) => {
    expect(dropWindowHeight(t, a)).toBe(h);
  });

  const d = (platform: string, name: string, online = true): DeviceView => ({
    id: name,
    name,
    platform,
    online,
    is_current: false,
    last_seen: online ? 1 : null,
  });

  it.each([
    [undefined, 'Your device'],
    [d('macos', 'iPhone 15'), 'Your phone'],
    [d('macos', 'Air'), 'Your Mac'],
    [d('windows', 'Tower'), 'Your PC'],
    [d('linux', 'Box'), 'Your computer'],
  ])('own device label of %j is %s', (device, label) => {
    expect(ownDeviceLabel(device)).toBe(label);
  });

  it.each([
    ['/p/IMG_1.HEIC', true],
    ['C:\\clips\\a.MoV', true],
    ['/p/notes.txt', false],
    ['/p/noext', false],
    ['/p.jpg/readme', false],
  ])('%s is a photo or video: %s', (path, yes) => {
    expect(isPhotoOrVideo(path)).toBe(yes);
  });

  it('resolves own devices and accepted contacts only', () => {
    const st = fixtureState();
    const phone = st.own_devices[1];
    expect(resolveDropTarget(st, `device:${phone.id}`)).toMatchObject({ kind: 'device', name: phone.name, devices: [phone] });
    expect(resolveDropTarget(st, 'contact:u-priya')).toMatchObject({ kind: 'contact', folder: '/Users/noor/Downloads/Priya' });
    for (const key of ['contact:u-tomas', 'contact:u-spam', 'device:', 'Device:x', `${phone.id}`]) {
      expect(resolveDropTarget(st, key)).toBeUndefined();
    }
  });

  it.each([
    [[d('macos', 'a', true), d('ios', 'b', true)], 'Online on 2 devices'],
    [[d('macos', 'a', true), d('ios', 'b', false)], 'Online'],
    [[d('macos', 'a', false)], 'Offline'],
    [[], "Hasn't signed in on a device yet"],
  ])('contact status for %j', (devices, text) => {
    expect(targetStatus({ kind: 'contact', name: 'X', devices }, devices[0])).toBe(text);
  });

  it('marks an offline own device and names a contact folder', () => {
    const off = d('windows', 'PC', false);
    expect(plainSubline({ kind: 'device', name: 'PC', devices: [off] }, off)).toBe('Your PC · offline');
    const on = d('macos', 'Mac');
    expect(plainSubline({ kind: 'contact', name: 'X', devices: [on], folder: 'D:\\In\\X\\' }, on)).toBe('Online · saves to X');
  });
});

describe('popover lists', () => {
  it.each([
    ['   ', false, 3],
    ['NEW@Example.com ', true, 0],
    ['spam@bad.example', false, 0],
    ['noor@example.com', false, 0],
    ['jonas@example.com', false, 1],
    ['sam@studio.example', false, 0],
    ['not-an-email', false, 0],
  ])('query %j: invite %s, %i contacts', (query, invite, contacts) => {
    const lists = derivePopover(fixtureState(), normalQuery(query));
    expect(lists.inviteCandidate).toBe(invite);
    expect(lists.contacts).toHaveLength(contacts);
  });

  it('keeps only unfinished transfers and never lists the current device', () => {
    const lists = derivePopover(fixtureState(), '');
    expect(lists.live.map((t) => t.status.state)).toEqual(['active', 'active', 'waiting_for_peer']);
    expect(lists.devices.some((d) => d.is_current)).toBe(false);
  });

  it.each([
    ['You', 'dev1', 'Phone', { key: 'device:dev1', title: 'Phone' }],
    ['Jonas Berg', fixtureState().contacts[0].devices[1].id, 'Pixel 8', { key: 'contact:u-jonas', title: 'Jonas Berg' }],
    ['abcdefgh…', 'abcdefgh00', '', { key: 'contact:abcdefgh00', title: 'abcdefgh…' }],
  ])('strip item of %s opens %j', (peer_name, peer, peer_device, target) => {
    expect(transferTarget(fixtureState(), tv({ peer_name, peer, peer_device }))).toEqual(target);
  });
});
