// Joins a Unix path socket to a TCP port: run inside a network namespace
// (`ip netns exec <ns> node unixRelay.mjs <socket> <host:port> [--await <host:port>]`), it
// lets a test in another namespace reach a service that listens on that namespace's
// loopback, without any link but the path. With --await it first waits until something
// accepts connections on that address. Prints "ready" once the socket listens; ends on
// SIGTERM, removing the socket.
import { connect, createServer } from 'node:net';
import { rmSync } from 'node:fs';

const [socketPath, target, flag, awaited] = process.argv.slice(2);
if (!socketPath || !target || (flag !== undefined && (flag !== '--await' || !awaited))) {
  process.stderr.write('usage: unixRelay.mjs <socket> <host:port> [--await <host:port>]\n');
  process.exit(2);
}
const split = (address) => {
  const at = address.lastIndexOf(':');
  return { host: address.slice(0, at), port: Number(address.slice(at + 1)) };
};

async function waitFor(address) {
  for (let wait = 20; ; wait = Math.min(wait * 2, 250)) {
    const open = await new Promise((done) => {
      const socket = connect(split(address));
      socket.once('connect', () => (socket.destroy(), done(true)));
      socket.once('error', () => done(false));
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, wait));
  }
}

if (awaited) await waitFor(awaited);
rmSync(socketPath, { force: true });
const server = createServer((client) => {
  const upstream = connect(split(target));
  client.pipe(upstream);
  upstream.pipe(client);
  // A refused upstream ends the client's connection: the caller sees a failed request.
  upstream.once('error', () => client.destroy());
  client.once('error', () => upstream.destroy());
  upstream.once('close', () => client.destroy());
  client.once('close', () => upstream.destroy());
});
server.listen(socketPath, () => process.stdout.write('ready\n'));
process.once('SIGTERM', () => {
  rmSync(socketPath, { force: true });
  process.exit(0);
});
