// Reads a test runner's output and prints "passed failed" for each summary it holds:
// Vitest ("Tests  3 failed | 40 passed (43)"), node's test runner ("# pass 4" /
// "# fail 0") and the plain "N passed, N failed" line.
import { readFileSync } from 'node:fs';

const text = readFileSync(process.argv[2], 'utf8').replace(/\x1b\[[0-9;]*m/g, '');
for (const line of text.split('\n')) {
  const vitest = line.match(/^\s*Tests\s+(.*)\(\d+\)\s*$/);
  if (vitest) {
    const passed = Number(vitest[1].match(/(\d+) passed/)?.[1] ?? 0);
    const failed = Number(vitest[1].match(/(\d+) failed/)?.[1] ?? 0);
    console.log(`${passed} ${failed}`);
    continue;
  }
  const plain = line.match(/^(?:\w+:\s*)?(\d+) passed, (\d+) failed/);
  if (plain) console.log(`${plain[1]} ${plain[2]}`);
}
let pass = null;
let fail = null;
for (const line of text.split('\n')) {
  const p = line.match(/^# pass (\d+)/);
  const f = line.match(/^# fail (\d+)/);
  if (p) pass = Number(p[1]);
  if (f) fail = Number(f[1]);
}
if (pass !== null) console.log(`${pass} ${fail ?? 0}`);
