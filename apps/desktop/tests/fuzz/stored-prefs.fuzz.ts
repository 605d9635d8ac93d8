// The two stored settings texts, the saved LAN address book and the access name, as
// another version or a damaged profile may have left them: any text reads as a list of
// valid, distinct entries (or the fallback name), and saving over it keeps the rules.
import { ACCESS_NAME_KEY, isValidAccessName, readAccessName, saveAccessName } from '../../src/v2/settings/accessName';
import {
  LAN_ADDRESS_BOOK_KEY,
  LAN_ADDRESS_LIMIT,
  lanAddressKey,
  readLanAddresses,
  saveLanAddress,
  type LanAddress,
} from '../../src/v2/settings/lanAddressBook';
import { isPrivateAddress } from '../../src/v2/settings/privateAddress';
import { PrefError, type PrefStorage } from '../../src/v2/settings/storedPrefs';

export const name = 'stored_prefs';

const decoder = new TextDecoder();

// The first character picks the text: "a" the access name, anything else the book.
export const seeds = [
  'b[{"name":"Office","ip":"192.168.1.5","port":43897},{"name":"PC","ip":"192.168.1.5","port":43897}]',
  'b[{"name":"  Lab  ","ip":"10.0.0.9","port":50000},{"name":"x","ip":"010.0.0.1","port":1},null,7,"s"]',
  'b[{"name":"Kitchen","ip":"172.16.3.4","port":65535},{"name":"","ip":"169.254.0.1","port":0}]',
  'b{"name":"Office","ip":"192.168.1.5","port":43897}',
  'b[{"name":"İstanbul \\u0085","ip":"192.168.0.1","port":1.5}]',
  // A full book: the limit and the rename of an entry in it.
  'b' + JSON.stringify(Array.from({ length: 201 }, (_, i) => ({ name: `PC ${i}`, ip: `10.0.${i >> 8}.${i & 255}`, port: 43897 }))),
  'a  Ayşe’nin bilgisayarı  ',
  'a\u202eevil',
  'a' + 'x'.repeat(81),
];

class Memory implements PrefStorage {
  readonly items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
}

function check(condition: boolean, what: string): void {
  if (!condition) throw new Error(what);
}

function validEntry(e: LanAddress): boolean {
  const length = [...e.name].length;
  return (
    e.name === e.name.trim() &&
    length >= 1 &&
    length <= 64 &&
    !/[\u0000-\u001f\u007f]/.test(e.name) &&
    isPrivateAddress(e.ip) &&
    Number.isInteger(e.port) &&
    e.port >= 1 &&
    e.port <= 65535 &&
    Object.keys(e).sort().join() === 'ip,name,port'
  );
}

function checkBook(book: LanAddress[]): void {
  check(book.length <= LAN_ADDRESS_LIMIT, 'more than 200 entries were read');
  check(book.every(validEntry), 'an invalid entry was read');
  check(new Set(book.map(lanAddressKey)).size === book.length, 'an address was read twice');
}

function saveCode(run: () => unknown): string | null {
  try {
    run();
    return null;
  } catch (error) {
    if (error instanceof PrefError) return error.code;
    throw error;
  }
}

function runBook(text: string): void {
  const storage = new Memory();
  storage.items.set(LAN_ADDRESS_BOOK_KEY, text);
  const book = readLanAddresses(storage);
  checkBook(book);
  // A new address goes first while there is room.
  const fresh = { name: 'Fuzz', ip: '10.255.255.254', port: 65534 };
  const before = book.filter((e) => lanAddressKey(e) !== lanAddressKey(fresh));
  const code = saveCode(() => saveLanAddress(fresh, storage));
  if (before.length >= LAN_ADDRESS_LIMIT) {
    check(code === 'lan_address_limit', 'a full book took a new address');
    check(storage.items.get(LAN_ADDRESS_BOOK_KEY) === text, 'a refused save changed the book');
  } else {
    check(code === null, `a save with room failed: ${code}`);
    const after = readLanAddresses(storage);
    checkBook(after);
    check(after.length === before.length + 1 && lanAddressKey(after[0]!) === lanAddressKey(fresh), 'the new address is not first');
    check(JSON.stringify(after.slice(1)) === JSON.stringify(before), 'the other entries moved');
  }
  // Renaming what was read always succeeds, even in a full book.
  if (book.length > 0) {
    const target = book[book.length - 1]!;
    const renamed = saveLanAddress({ ...target, name: 'Renamed' }, storage);
    checkBook(renamed);
    check(renamed[0]!.name === 'Renamed' && lanAddressKey(renamed[0]!) === lanAddressKey(target), 'a rename did not come first');
  }
  // What the save wrote reads back the same.
  const stored = storage.items.get(LAN_ADDRESS_BOOK_KEY) ?? null;
  if (stored !== text) check(JSON.stringify(readLanAddresses(storage)) === stored, 'a saved book does not read back as written');
}

function runAccessName(text: string): void {
  const storage = new Memory();
  storage.items.set(ACCESS_NAME_KEY, text);
  const read = readAccessName('\u0000fallback', storage);
  if (isValidAccessName(text)) check(read === text.trim(), 'a valid stored name was not read trimmed');
  else check(read === '\u0000fallback', 'an invalid stored name was read');
  const code = saveCode(() => saveAccessName(text, storage));
  if (code === null) {
    check(isValidAccessName(text), 'an invalid name was saved');
    check(readAccessName('', storage) === text.trim(), 'a saved name does not read back');
  } else {
    check(code === 'invalid_access_name' && !isValidAccessName(text), `a valid name was refused: ${code}`);
    check(storage.items.get(ACCESS_NAME_KEY) === text, 'a refused name changed the stored one');
  }
}

export function run(bytes: Uint8Array): void {
  const text = decoder.decode(bytes);
  if (text.startsWith('a')) runAccessName(text.slice(1));
  else runBook(text.slice(1));
}
