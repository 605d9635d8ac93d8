// File blocks and received file names in the real web view: the lab page's block module
// packs, unpacks and cuts off a zero bomb through WebKit's own streams, and every name
// of the leaf table goes from window "main" through the native receive plan, which must
// accept exactly the names the page's own check accepts.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { checkOutcome, runCases, showOutcome, type Outcome } from '../pages/fileBlockCases';
import { launch, type Instance } from './instance';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;

// [name, what the page's check answers]
const LEAVES: [string, boolean][] = [
  ['CON.txt', false],
  ['com1.log', false],
  ['COM¹.x', false],
  ['LPT³', false],
  ['a.', false],
  ['a ', false],
  ['.', false],
  ['..', false],
  ['a/b', false],
  ['a\\b', false],
  ['a:b', false],
  ['x\u0085', false],
  ['x\u007f', false],
  ['a'.repeat(161), false],
  ['a'.repeat(159) + '😀', false],
  ['con x.txt', true],
  ['notes.txt', true],
  ['a'.repeat(160), true],
  ['a'.repeat(158) + '😀', true],
];

describe.skipIf(!inTestEnv)('file blocks and leaf names in the web view (scripts/test-env --with=net,display,bus)', () => {
  let app: Instance;

  beforeAll(async () => {
    app = await launch();
    // The receive plan saves into the user's download folder, read afresh on each plan.
    writeFileSync(join(app.home, 'config/user-dirs.dirs'), `XDG_DOWNLOAD_DIR="${join(app.home, 'home/Downloads')}"\n`);
    await app.driver.newSession();
    await app.driver.windowByLabel('main');
    // Window "main" is shown once the start-up animation ends; only then is its picture real.
    expect(await app.driver.until<boolean>(`document.visibilityState === 'visible'`)).toBe(true);
    await app.driver.navigate('velto://localhost/lab.html');
    expect(await app.driver.until<boolean>('window.lab && window.lab.ready')).toBe(true);
  });
  afterAll(async () => {
    await app?.stop();
  });

  it('round-trips text and random blocks and stops a zero bomb', async () => {
    const driver = app.driver;
    const outcome = await driver.inPage<Outcome>(`return await (${runCases.toString()})();`, [], 60000);
    checkOutcome(outcome);
    await driver.inPage(
      `(${showOutcome.toString()})(arguments[0]);
       document.querySelector('table[aria-label="file blocks"]').scrollIntoView();
       await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`,
      [outcome],
    );
    await driver.shot('lab-file-blocks');
  });

  it('the native receive plan accepts exactly the leaf names the page accepts', async () => {
    const answers = await app.driver.inPage<{ name: string; page: boolean; native: string }[]>(
      `const [names] = arguments;
       const invoke = (command, args) => window.__VELTO__.invoke(command, args);
       const sessionId = crypto.randomUUID();
       const reservationId = crypto.randomUUID();
       await invoke('set_file_transfer_session',
         { sessionId, role: 'host', active: true, fileAllowed: true, leaseMs: 30000, maxFileBytes: 20971520 });
       await invoke('claim_file_transfer', { sessionId, reservationId });
       const out = [];
       for (const name of names) {
         let native;
         try {
           const plan = await invoke('prepare_file_receive_plan', { sessionId, reservationId, batchId: crypto.randomUUID(),
             files: [{ name, folder: '', size: 1, modifiedAt: null }] });
           native = plan.files[0].targetName === name ? 'accepted' : 'renamed ' + plan.files[0].targetName;
         } catch (e) {
           native = String((e && e.message) || e);
         }
         out.push({ name, page: window.lab.fileBatch.safeLeaf(name), native });
       }
       await invoke('release_file_transfer', { sessionId, reservationId });
       await invoke('set_file_transfer_session',
         { sessionId, role: 'host', active: false, fileAllowed: false, leaseMs: 0, maxFileBytes: 20971520 });
       return out;`,
      [LEAVES.map(([name]) => name)],
    );
    expect(answers.map((a) => [a.name, a.page])).toEqual(LEAVES);
    for (const answer of answers) {
      expect(answer.native, answer.name).toBe(answer.page ? 'accepted' : 'Invalid file name');
    }
  });
});
