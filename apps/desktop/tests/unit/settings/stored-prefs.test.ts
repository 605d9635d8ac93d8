// The stored preferences of the settings panels: private addresses, the access name
// and the saved LAN addresses, over a plain in-memory storage.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ACCESS_NAME_KEY, isValidAccessName, readAccessName, saveAccessName } from '../../../src/v2/settings/accessName';
import {
  LAN_ADDRESS_BOOK_KEY,
  parseLanAddresses,
  readLanAddresses,
  saveLanAddress,
  searchLanAddresses,
  type LanAddress,
} from '../../../src/v2/settings/lanAddressBook';
import { isPrivateAddress, privateAddressPrefix } from '../../../src/v2/settings/privateAddress';
import { PrefError, type PrefStorage } from '../../../src/v2/settings/storedPrefs';

class MemoryStorage implements PrefStorage {
  readonly items = new Map<string, string>();
  failWrites = false;
  getItem(key: string): string | null {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string): void {
    if (this.failWrites) throw new DOMException('quota', 'QuotaExceededError');
    this.items.set(key, value);
  }
}

const throwing: PrefStorage = {
  getItem: () => {
    throw new DOMException('denied', 'SecurityError');
  },
  setItem: () => {
    throw new DOMException('denied', 'SecurityError');
  },
};

function code(run: () => unknown): string | null {
  try {
    run();
    return null;
  } catch (error) {
    return error instanceof PrefError ? error.code : `unexpected ${String(error)}`;
  }
}

describe('private addresses', () => {
  it.each([
    ['010.1.2.3', false, ''],
    ['172.32.0.1', false, ''],
    ['172.15.255.255', false, ''],
    ['256.1.1.1', false, ''],
    ['1.2.3', false, ''],
    ['8.8.8.8', false, ''],
    ['127.0.0.1', false, ''],
    ['192.168.1.5 ', false, ''],
    ['192.168.01.5', false, ''],
    ['10.0.0.256', false, ''],
    ['1.2.3.4.5', false, ''],
    ['169.254.0.1', true, '169.254.0.'],
    ['10.0.0.0', true, '10.0.0.'],
    ['172.31.255.255', true, '172.31.255.'],
    ['172.16.0.1', true, '172.16.0.'],
    ['192.168.100.200', true, '192.168.100.'],
  ])('%s → %s', (ip, valid, prefix) => {
    expect(isPrivateAddress(ip)).toBe(valid);
    expect(privateAddressPrefix(ip)).toBe(prefix);
  });

  it('refuses what is not text', () => {
    for (const value of [null, undefined, 10, ['10.0.0.1'], { ip: '10.0.0.1' }]) expect(isPrivateAddress(value)).toBe(false);
  });
});

describe('the access name', () => {
  it.each([
    ['only spaces', '   ', false],
    ['a right-to-left override', 'Ayşe\u202eevil', false],
    ['a next-line control (U+0085)', 'Ayşe\u0085', false],
    ['a delete control', 'a\u007fb', false],
    ['a first-strong isolate', '\u2068Ali', false],
    ['a tab inside', 'a\tb', false],
    ['80 characters', 'x'.repeat(80), true],
    ['81 characters', 'x'.repeat(81), false],
    ['80 emoji (80 code points, 160 units)', '😀'.repeat(80), true],
    ['81 characters once trimmed to 80', ` ${'x'.repeat(80)} `, true],
    ['Turkish letters', 'Çağrı Işık', true],
  ])('%s', (_, name, valid) => {
    expect(isValidAccessName(name)).toBe(valid);
    const storage = new MemoryStorage();
    expect(code(() => saveAccessName(name, storage))).toBe(valid ? null : 'invalid_access_name');
    expect(storage.items.has(ACCESS_NAME_KEY)).toBe(valid);
  });

  it('stores the name trimmed and reads it back', () => {
    const storage = new MemoryStorage();
    expect(saveAccessName('  Office PC  ', storage)).toBe('Office PC');
    expect(storage.items.get(ACCESS_NAME_KEY)).toBe('Office PC');
    expect(readAccessName('fallback', storage)).toBe('Office PC');
  });

  it('reads the fallback for a missing, invalid or unreadable value', () => {
    const storage = new MemoryStorage();
    expect(readAccessName('My computer', storage)).toBe('My computer');
    storage.items.set(ACCESS_NAME_KEY, '\u202eevil');
    expect(readAccessName('My computer', storage)).toBe('My computer');
    storage.items.set(ACCESS_NAME_KEY, '  kept  ');
    expect(readAccessName('My computer', storage)).toBe('kept');
    expect(readAccessName('My computer', throwing)).toBe('My computer');
    expect(readAccessName('My computer', null)).toBe('My computer');
  });

  describe("the page's own storage", () => {
    afterEach(() => {
      vi.restoreAllMocks();
      window.localStorage.clear();
    });

    it('is used by default', () => {
      saveAccessName(' Ali ');
      expect(window.localStorage.getItem(ACCESS_NAME_KEY)).toBe('Ali');
      expect(readAccessName('x')).toBe('Ali');
    });

    it('a localStorage that throws on access or on reading gives the fallback', () => {
      window.localStorage.setItem(ACCESS_NAME_KEY, 'Ali');
      const getter = vi.spyOn(window, 'localStorage', 'get').mockImplementation(() => {
        throw new DOMException('denied', 'SecurityError');
      });
      expect(readAccessName('My computer')).toBe('My computer');
      expect(code(() => saveAccessName('Veli'))).toBe('storage_unavailable');
      getter.mockRestore();
      vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
        throw new DOMException('denied', 'SecurityError');
      });
      expect(readAccessName('My computer')).toBe('My computer');
      expect(readLanAddresses()).toEqual([]);
    });
  });

  it('a storage that refuses the write fails the save', () => {
    expect(code(() => saveAccessName('Ali', throwing))).toBe('storage_unavailable');
    expect(code(() => saveAccessName('Ali', null))).toBe('storage_unavailable');
  });
});

const entry = (n: number, name = `PC ${n}`): LanAddress => ({ name, ip: `10.0.${Math.floor(n / 250)}.${(n % 250) + 1}`, port: 43897 });

describe('the saved LAN addresses', () => {
  it('saving an address already there replaces it at the front', () => {
    const storage = new MemoryStorage();
    saveLanAddress({ name: 'Office', ip: '192.168.1.5', port: 43897 }, storage);
    saveLanAddress({ name: 'Laptop', ip: '192.168.1.6', port: 43897 }, storage);
    saveLanAddress({ name: 'Office 2', ip: '192.168.1.5', port: 50000 }, storage);
    const next = saveLanAddress({ name: '  PC ', ip: ' 192.168.1.5 ', port: 43897 }, storage);
    const expected = [
      { name: 'PC', ip: '192.168.1.5', port: 43897 },
      { name: 'Office 2', ip: '192.168.1.5', port: 50000 },
      { name: 'Laptop', ip: '192.168.1.6', port: 43897 },
    ];
    expect(next).toEqual(expected);
    expect(readLanAddresses(storage)).toEqual(expected);
  });

  it('with 200 entries a new address fails with "lan_address_limit"; a replacement still succeeds', () => {
    const storage = new MemoryStorage();
    const full = Array.from({ length: 200 }, (_, i) => entry(i));
    storage.items.set(LAN_ADDRESS_BOOK_KEY, JSON.stringify(full));
    expect(readLanAddresses(storage)).toHaveLength(200);
    expect(code(() => saveLanAddress({ name: 'New', ip: '10.9.9.9', port: 1 }, storage))).toBe('lan_address_limit');
    expect(storage.items.get(LAN_ADDRESS_BOOK_KEY)).toBe(JSON.stringify(full));
    const replaced = saveLanAddress({ ...full[150]!, name: 'Renamed' }, storage);
    expect(replaced).toHaveLength(200);
    expect(replaced[0]).toEqual({ ...full[150], name: 'Renamed' });
    expect(replaced.slice(1)).toEqual(full.filter((_, i) => i !== 150));
  });

  it.each([
    ['a blank name', { name: '   ', ip: '10.0.0.1', port: 1 }],
    ['a 65-character name', { name: 'n'.repeat(65), ip: '10.0.0.1', port: 1 }],
    ['a control in the name', { name: 'a\u0000b', ip: '10.0.0.1', port: 1 }],
    ['a public address', { name: 'x', ip: '8.8.8.8', port: 1 }],
    ['port 0', { name: 'x', ip: '10.0.0.1', port: 0 }],
    ['port 65536', { name: 'x', ip: '10.0.0.1', port: 65536 }],
    ['a fractional port', { name: 'x', ip: '10.0.0.1', port: 1.5 }],
    ['a port as text', { name: 'x', ip: '10.0.0.1', port: '80' as unknown as number }],
  ])('%s fails with "lan_address_invalid" and stores nothing', (_, bad) => {
    const storage = new MemoryStorage();
    expect(code(() => saveLanAddress(bad, storage))).toBe('lan_address_invalid');
    expect(storage.items.size).toBe(0);
  });

  it('64 characters and ports 1 and 65535 are kept', () => {
    const storage = new MemoryStorage();
    saveLanAddress({ name: 'n'.repeat(64), ip: '10.0.0.1', port: 1 }, storage);
    expect(saveLanAddress({ name: 'b', ip: '10.0.0.1', port: 65535 }, storage)).toHaveLength(2);
  });

  it('reading keeps the first 200 items, the valid ones, each address once', () => {
    const items: unknown[] = [
      { name: ' A ', ip: '10.0.0.1', port: 1 },
      { name: 'bad', ip: '11.0.0.1', port: 1 },
      null,
      'text',
      { name: 'B', ip: '10.0.0.2', port: 2 },
      { name: 'A later', ip: '10.0.0.1', port: 1 },
      ...Array.from({ length: 196 }, (_, i) => entry(i + 10)),
      // Past the first 200 items: never read.
      { name: 'Too far', ip: '10.0.0.3', port: 3 },
    ];
    const read = parseLanAddresses(JSON.stringify(items));
    expect(read.slice(0, 2)).toEqual([
      { name: 'A later', ip: '10.0.0.1', port: 1 },
      { name: 'B', ip: '10.0.0.2', port: 2 },
    ]);
    expect(read).toHaveLength(2 + 194);
    expect(read.some((e) => e.name === 'Too far')).toBe(false);
  });

  it.each([
    ['a text of 128001 characters', JSON.stringify([{ name: 'A', ip: '10.0.0.1', port: 1 }]).padEnd(128001, ' ')],
    ['corrupt JSON', '[{"name":"A","ip":"10.0.0.1","port":1'],
    ['an object', '{"name":"A","ip":"10.0.0.1","port":1}'],
    ['null', 'null'],
  ])('%s reads as empty', (_, text) => {
    const storage = new MemoryStorage();
    storage.items.set(LAN_ADDRESS_BOOK_KEY, text);
    expect(readLanAddresses(storage)).toEqual([]);
  });

  it('a text of exactly 128000 characters is still read', () => {
    const text = JSON.stringify([{ name: 'A', ip: '10.0.0.1', port: 1 }]).padEnd(128000, ' ');
    expect(parseLanAddresses(text)).toHaveLength(1);
  });

  it('an unreadable storage reads empty, and a refused write fails the save', () => {
    expect(readLanAddresses(throwing)).toEqual([]);
    const storage = new MemoryStorage();
    storage.failWrites = true;
    expect(code(() => saveLanAddress({ name: 'A', ip: '10.0.0.1', port: 1 }, storage))).toBe('storage_unavailable');
  });

  it('search lower-cases "<name> <ip>" by the locale', () => {
    const book: LanAddress[] = [
      { name: 'İstanbul Ofis', ip: '192.168.1.5', port: 1 },
      { name: 'DIŞ Hat', ip: '10.0.0.7', port: 2 },
      { name: 'Kitchen', ip: '172.16.3.4', port: 3 },
    ];
    const names = (query: string, locale: string) => searchLanAddresses(book, query, locale).map((e) => e.name);
    expect(names('  ', 'tr-TR')).toEqual(['İstanbul Ofis', 'DIŞ Hat', 'Kitchen']);
    // Turkish: "İ" lowers to "i", "I" to "ı".
    expect(names('istanbul', 'tr-TR')).toEqual(['İstanbul Ofis']);
    expect(names('İSTANBUL', 'tr-TR')).toEqual(['İstanbul Ofis']);
    expect(names('dış', 'tr-TR')).toEqual(['DIŞ Hat']);
    expect(names('ı', 'tr-TR')).toEqual(['DIŞ Hat']);
    // English: "I" lowers to "i", so "dış" finds nothing and "dis" does.
    expect(names('dış', 'en-US')).toEqual([]);
    expect(names('diş', 'en-US')).toEqual(['DIŞ Hat']);
    expect(names('KITCHEN', 'tr-TR')).toEqual([]);
    expect(names('KITCHEN', 'en-US')).toEqual(['Kitchen']);
    // The address is searched too, and the name and address are joined by a space.
    expect(names('172.16', 'en-US')).toEqual(['Kitchen']);
    expect(names('hat 10.0', 'en-US')).toEqual(['DIŞ Hat']);
  });
});
