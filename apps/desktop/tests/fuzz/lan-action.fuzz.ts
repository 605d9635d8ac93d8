// The fake "/lan" endpoint's body reader: any bytes give an action or a refusal, and
// an accepted action carries exactly its members with their types.
import { parseLanAction } from '../support/fakeLan';

const decoder = new TextDecoder();

export const name = 'lan_action';

export const seeds = [
  '{"action":"poll"}',
  '{"action":"send","wireString":"{\\"sessionId\\":\\"x\\",\\"sequence\\":1}"}',
  '{"action":"renew","inputAllowed":true,"leaseMs":8000,"displayId":null}',
  '{"action":"input_bridge","requestId":"6f1c1b3e-4d2a-4c5b-9e8f-7a6b5c4d3e2f"}',
  '{"action":"stop","reason":"lan_user_closed"}',
];

export function run(bytes: Uint8Array): void {
  const action = parseLanAction(decoder.decode(bytes));
  if (action === null) return;
  if (action.action === 'renew' && !(Number.isSafeInteger(action.leaseMs) && action.leaseMs >= 0)) throw new Error('a bad lease was accepted');
  if (action.action === 'send' && typeof action.wireString !== 'string') throw new Error('a non-text wire was accepted');
}
