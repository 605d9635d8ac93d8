// @vitest-environment node
// The mode engine on its own, with doors that record what it asks of the native side.
import { describe, expect, it } from 'vitest';
import { ModeSelection } from '../../../src/v2/settings/modeSelection';

const OFFER = { id: 'offer-1', version: '0.1.166', currentVersion: '0.1.165', size: 1 };

function engine(answers: Record<string, () => unknown>) {
  const asked: string[] = [];
  const e = new ModeSelection({
    invoke: async (command) => {
      asked.push(command);
      return answers[command]?.() ?? false;
    },
    inShell: () => true,
  });
  return { e, asked };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('mode engine', () => {
  it('ignores choices while loading, and "lan" in a helper', async () => {
    const { e } = engine({ is_host_helper: () => true });
    e.choose('lan');
    expect(e.getState().mode).toBe('loading');
    e.attach();
    await flush();
    e.choose('lan');
    expect(e.getState()).toMatchObject({ mode: 'online', helper: true, revision: 0, visited: { online: true, lan: false } });
  });

  it('two install requests at once ask the native side once', async () => {
    let finish!: () => void;
    const { e, asked } = engine({
      check_release_update: () => OFFER,
      install_release_update: () => new Promise<void>((r) => (finish = r)),
    });
    e.attach();
    await flush();
    expect(e.getState().offer).toEqual(OFFER);
    const first = e.install();
    const second = e.install();
    e.later();
    expect(e.getState()).toMatchObject({ installing: true, offer: OFFER });
    finish();
    await Promise.all([first, second]);
    expect(asked.filter((c) => c === 'install_release_update')).toHaveLength(1);
  });

  it('drops answers after the view detached for good', async () => {
    let answer!: (v: unknown) => void;
    const { e } = engine({ is_host_helper: () => new Promise((r) => (answer = r)) });
    e.attach();
    e.detach();
    answer(false);
    await flush();
    expect(e.getState().mode).toBe('loading');
  });
});
