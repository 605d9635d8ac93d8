// The service-password rules take any text a user types or a relayed action carries:
// they never throw, give the same verdict twice, and agree for texts with one NFC form.
import { sameServicePassword, validServicePassword } from '@velto/shared-types';

const decoder = new TextDecoder();

export const name = 'service_password';

export const seeds = [
  'PasswordPassword',
  'admin-admin1234',
  '3456789012345678',
  'passwordadmin1234567',
  'парольпарольпар',
  'Cafe\u0301-long-password!',
  '😀😁😂🤣😃😄😅😆😉😊😋😎😍😘🥰',
  'Tq8!vLm2#xPz4kRw9@yN',
];

export function run(bytes: Uint8Array): void {
  const text = decoder.decode(bytes);
  const verdict = validServicePassword(text);
  if (typeof verdict !== 'boolean') throw new Error('the verdict is not a boolean');
  if (validServicePassword(text) !== verdict) throw new Error('two verdicts differ');
  for (const form of ['NFC', 'NFD'] as const) {
    const other = text.normalize(form);
    if (!sameServicePassword(text, other)) throw new Error(`${form} form is not the same password`);
    if (validServicePassword(other) !== verdict) throw new Error(`the ${form} form gets another verdict`);
  }
}
