// Input events as the front end sends them to a host, and the check of keyboard input
// that arrives through a native keyboard route.

/** An input event of the viewer; positions are normalised to 0..1 over the remote picture. */
export type InputEventPayload =
  | { type: 'mouse_move'; x: number; y: number }
  | { type: 'mouse_button_down' | 'mouse_button_up'; button: 'left' | 'right' | 'middle' }
  /** Up and right are positive. */
  | { type: 'mouse_wheel'; delta_x: number; delta_y: number }
  /** The web view's key code, 1..254. */
  | { type: 'key_down' | 'key_up'; key_code: number }
  | { type: 'text_input'; text: string };

export const MAX_ROUTED_TEXT_UNITS = 1024;
export const MAX_ROUTED_TEXT_CODE_POINTS = 512;
export const MIN_ROUTED_KEY_CODE = 1;
export const MAX_ROUTED_KEY_CODE = 254;

// C0 controls, DEL and C1 controls.
const CONTROL = /[\u0000-\u001f\u007f-\u009f]/u;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/**
 * Keyboard input from a native keyboard route: "text_input" of 1..1024 code units, at
 * most 512 code points and no control characters; "key_down" or "key_up" with an
 * integer key code of 1..254. Anything else is refused.
 */
export function validControllerKeyboardInput(event: unknown): event is Extract<InputEventPayload, { type: 'key_down' | 'key_up' | 'text_input' }> {
  if (!isRecord(event)) return false;
  if (event.type === 'text_input') {
    const text = event.text;
    if (typeof text !== 'string' || text.length < 1 || text.length > MAX_ROUTED_TEXT_UNITS) return false;
    if ([...text].length > MAX_ROUTED_TEXT_CODE_POINTS) return false;
    return !CONTROL.test(text);
  }
  if (event.type === 'key_down' || event.type === 'key_up') {
    const code = event.key_code;
    return typeof code === 'number' && Number.isInteger(code) && code >= MIN_ROUTED_KEY_CODE && code <= MAX_ROUTED_KEY_CODE;
  }
  return false;
}
