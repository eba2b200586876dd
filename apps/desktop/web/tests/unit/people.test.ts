import { describe, expect, it } from 'vitest';
import type { DeviceView } from '../../src/api/types';
import { asSentence, cleanErrorText } from '../../src/lib/errors';
import { deviceGlyph, deviceWord, hueIndex, initials, isEmail, pickDevice } from '../../src/lib/people';

describe('hueIndex', () => {
  it.each([
    ['', 0],
    ['a', 97 % 6],
    ['ab', (97 * 31 + 98) % 6],
  ])('%j → h%i', (name, hue) => {
    expect(hueIndex(name)).toBe(hue);
  });

  it('wraps at 2^32 and hashes code units exactly', () => {
    const name = 'Zoë Ångström-Lindqvist von Haddad';
    let h = 0n;
    for (const u of Array.from({ length: name.length }, (_, i) => name.charCodeAt(i))) h = (h * 31n + BigInt(u)) % 2n ** 32n;
    expect(hueIndex(name)).toBe(Number(h % 6n));
    expect(hueIndex('Ada')).not.toBe(hueIndex('ada'));
  });
});

describe('initials', () => {
  it.each([
    ['  ada   lovelace  byron ', 'AL'],
    ['noor', 'N'],
    ['élodie durand', 'ÉD'],
    ['', '?'],
    ['   ', '?'],
  ])('%j → %s', (name, text) => {
    expect(initials(name)).toBe(text);
  });
});

describe('isEmail', () => {
  it.each([
    ['a@b.co', true],
    ['first.last@sub.example.org', true],
    ['a@b', false],
    ['@b.co', false],
    ['a@.co', false],
    ['a@b.', false],
    ['a b@c.de', false],
    ['a@@b.co', false],
    ['', false],
  ])('%j → %s', (text, ok) => {
    expect(isEmail(text)).toBe(ok);
  });
});

const dev = (id: string, online: boolean, last_seen: number | null): DeviceView => ({
  id,
  name: id,
  platform: 'macos',
  online,
  is_current: false,
  last_seen,
});

describe('pickDevice', () => {
  it.each([
    ['empty list', [], undefined],
    ['online beats a later offline one', [dev('off', false, 900), dev('on', true, 100)], 'on'],
    ['latest of two online', [dev('a', true, 100), dev('b', true, 200)], 'b'],
    ['none online: seen last', [dev('a', false, 300), dev('b', false, null), dev('c', false, 200)], 'a'],
    ['ties keep list order', [dev('a', true, 5), dev('b', true, 5)], 'a'],
    ['missing last_seen counts as 0', [dev('a', true, null), dev('b', true, 1)], 'b'],
  ])('%s', (_, devices, id) => {
    expect(pickDevice(devices)?.id).toBe(id);
  });
});

describe('deviceGlyph and deviceWord', () => {
  it.each([
    ['macos', "Noor's iPhone", 'phone', 'phone'],
    ['windows', 'Galaxy Tab', 'phone', 'phone'],
    ['android', 'Work', 'phone', 'phone'],
    ['ios', 'Tablet', 'phone', 'phone'],
    ['macos', 'Studio', 'desktop', 'Mac'],
    ['macos', 'iMac at home', 'desktop', 'Mac'],
    ['windows', 'Office PC', 'desktop', 'PC'],
    ['windows', 'gaming-pc', 'desktop', 'PC'],
    ['windows', 'PCs room', 'laptop', 'PC'],
    ['linux', 'Big Tower', 'desktop', 'computer'],
    ['macos', 'MacBook Air', 'laptop', 'Mac'],
    ['linux', 'ThinkPad', 'laptop', 'computer'],
  ])('%s %j → %s, %s', (platform, name, glyph, word) => {
    expect(deviceGlyph(platform, name)).toBe(glyph);
    expect(deviceWord({ platform, name })).toBe(word);
  });
});

describe('cleanErrorText', () => {
  it.each([
    ['409 /api/contacts/request: already invited', 'already invited'],
    ['404 /api/contacts/u%3A1/remove: no such contact: u1', 'no such contact: u1'],
    ['calling /api/me', 'calling /api/me'],
    ['name required', 'name required'],
    ['40 /x: short status', '40 /x: short status'],
    ['500 /a: 404 /b: twice', '404 /b: twice'],
  ])('%j → %j', (raw, clean) => {
    expect(cleanErrorText(raw)).toBe(clean);
  });
});

describe('asSentence', () => {
  it.each([
    ['already invited', 'Already invited'],
    ['état inconnu', 'État inconnu'],
    ['Could not start: engine not ready', 'Could not start: engine not ready'],
    ['409 conflict', '409 conflict'],
    ['', ''],
  ])('%j → %j', (raw, sentence) => {
    expect(asSentence(raw)).toBe(sentence);
  });
});
