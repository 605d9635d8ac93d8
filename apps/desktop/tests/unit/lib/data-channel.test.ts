// @vitest-environment node
// Keyboard input from a native keyboard route: what is let through and what is refused.
import { describe, expect, it } from 'vitest';
import { validControllerKeyboardInput } from '../../../src/lib/dataChannel';

describe('validControllerKeyboardInput', () => {
  it.each([
    ['a letter', { type: 'text_input', text: 'a' }, true],
    ['1024 code units that are 1024 code points', { type: 'text_input', text: 'x'.repeat(1024) }, false],
    ['1025 code units', { type: 'text_input', text: '😀'.repeat(256) + 'x'.repeat(513) }, false],
    ['512 astral code points (1024 units)', { type: 'text_input', text: '😀'.repeat(512) }, true],
    ['513 code points', { type: 'text_input', text: 'x'.repeat(513) }, false],
    ['an empty text', { type: 'text_input', text: '' }, false],
    ['a tab', { type: 'text_input', text: 'a\tb' }, false],
    ['DEL', { type: 'text_input', text: '\u007f' }, false],
    ['a C1 control', { type: 'text_input', text: 'a\u0085' }, false],
    ['U+00A0 after the C1 range', { type: 'text_input', text: '\u00a0' }, true],
    ['a text that is not text', { type: 'text_input', text: 5 }, false],
    ['key code 1', { type: 'key_down', key_code: 1 }, true],
    ['key code 254', { type: 'key_up', key_code: 254 }, true],
    ['key code 255', { type: 'key_down', key_code: 255 }, false],
    ['key code 0', { type: 'key_up', key_code: 0 }, false],
    ['a fractional key code', { type: 'key_down', key_code: 65.5 }, false],
    ['a pointer event', { type: 'mouse_move', x: 0.5, y: 0.5 }, false],
    ['nothing', null, false],
  ])('%s', (_name, event, valid) => {
    expect(validControllerKeyboardInput(event)).toBe(valid);
  });
});
