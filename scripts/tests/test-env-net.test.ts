// @vitest-environment node
// `scripts/test-env --with=net` runs its command in a network namespace of its own:
// only the loopback interface, up, and a listener there is invisible outside.
import { execFileSync } from 'node:child_process';
import { createServer, type AddressInfo } from 'node:net';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const script = resolve(import.meta.dirname, '../test-env');

describe('test-env --with=net', () => {
  it('runs the command with only lo up, marks the run and keeps its exit status', () => {
    const out = execFileSync('bash', [script, '--with=net', 'bash', '-c', 'ip -o link show; echo "net=$VELTO_TEST_NET"'], { encoding: 'utf8' });
    const links = out.split('\n').filter((l) => /^\d+: /.test(l));
    expect(links.map((l) => l.split(': ')[1])).toEqual(['lo']);
    expect(links[0]).toContain('UP');
    expect(out).toContain('net=1');
    let status = 0;
    try {
      execFileSync('bash', [script, '--with=net', 'bash', '-c', 'exit 3'], { stdio: 'ignore' });
    } catch (error) {
      status = (error as { status: number }).status;
    }
    expect(status).toBe(3);
  });

  it('a port bound inside does not collide with the same port outside', () => {
    const outside = createServer();
    return new Promise<void>((done, fail) => {
      outside.listen(0, '127.0.0.1', () => {
        const port = (outside.address() as AddressInfo).port;
        const listen = `node -e "require('net').createServer().listen(${port},'127.0.0.1',()=>{console.log('bound');process.exit(0)})"`;
        try {
          const out = execFileSync('bash', [script, '--with=net', 'bash', '-c', listen], { encoding: 'utf8' });
          expect(out.trim()).toBe('bound');
          done();
        } catch (error) {
          fail(error);
        } finally {
          outside.close();
        }
      });
      outside.on('error', fail);
    });
  });
});
