import { describe, expect, it } from 'vitest';
import {
  SERVICE_PASSWORD_MAX,
  SERVICE_PASSWORD_MIN,
  generateServicePassword,
  sameServicePassword,
  validServicePassword,
} from '../src/index';

const astral = (n: number) => Array.from({ length: n }, (_, i) => String.fromCodePoint(0x1f600 + (i % 40))).join('');

describe('validServicePassword', () => {
  it.each([
    ['the doubled word with capitals', 'PasswordPassword'],
    ['a doubled word joined by a hyphen with four digits', 'admin-admin1234'],
    ['the ascending digit cycle', '3456789012345678'],
    ['the descending digit cycle', '8765432109876543'],
    ['the descending cycle with separators', '9-8-7-6-5-4-3-2-1-0-9-8-7-6-5'],
    ['one character repeated', 'x'.repeat(20)],
    ['one astral character repeated', '😀'.repeat(20)],
    ['a control character', 'Plain-long-pass\u0007word'],
    ['DEL', 'Plain-long-password\u007f'],
    ['14 code points', 'Tq8!vLm2#xPz4k'],
    ['65 code points', astral(65)],
    ['words in any order and six digits', 'WelcomeVeltoLetmein123456'],
    ['a listed weak password in upper case', 'ABCDEFGHIJKLMNOP'],
    ['not a string', 12345678901234567],
  ])('refuses %s', (_what, value) => {
    expect(validServicePassword(value)).toBe(false);
  });

  it.each([
    ['words followed by seven digits', 'passwordadmin1234567'],
    ['15 Cyrillic letters', 'парользащищенный'.slice(0, 15)],
    ['15 astral code points', astral(15)],
    ['64 astral code points', astral(SERVICE_PASSWORD_MAX)],
    ['15 code points once composed (16 decomposed)', 'Tq8!vLm2#xPz4kе'.slice(0, 14) + 'e\u0301'],
    ['a digit stretch that breaks the cycle', '0123456789012346'],
  ])('accepts %s', (_what, value) => {
    expect(validServicePassword(value)).toBe(true);
  });

  it('counts the lengths in code points of the composed form', () => {
    expect(Array.from('Tq8!vLm2#xPz4ke\u0301').length).toBe(16);
    expect(validServicePassword('Tq8!vLm2#xPz4' + 'e\u0301')).toBe(false); // 14 once composed
    expect(SERVICE_PASSWORD_MIN).toBe(15);
  });
});

describe('generateServicePassword', () => {
  it.each([
    [0, 'A'],
    [63, '@'],
    [64, 'A'],
    [255, '@'],
    [26, 'a'],
    [52, '0'],
    [62, '!'],
  ])('maps byte %i to %s', (byte, char) => {
    expect(generateServicePassword((bytes) => bytes.fill(byte))).toBe(char.repeat(20));
  });

  it('gives 20 valid characters every time', () => {
    for (let i = 0; i < 10000; i += 1) {
      const password = generateServicePassword();
      expect(password).toHaveLength(20);
      if (!validServicePassword(password)) expect.fail(`refused its own password ${password}`);
    }
  });
});

describe('sameServicePassword', () => {
  it('compares the composed forms', () => {
    expect(sameServicePassword('Café-long-password', 'Cafe\u0301-long-password')).toBe(true);
    expect(sameServicePassword('Café-long-password', 'Cafe-long-password')).toBe(false);
  });
});
