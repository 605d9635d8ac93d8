// Raw TCP ends for tests that run inside a network namespace of their own
// (`ip netns exec <ns> node lanWire.mjs ...`), each reporting on stdout in JSON lines:
//   sink <host> <port> [<folder>]  listens (port 0: any) and prints {"port"}; every
//                                  connection is one document, whole once its sender
//                                  closes: {"bytes", "file"} (saved into <folder>).
//   send <host> <port> <file>      streams the file over one connection and prints
//                                  {"connectMs", "totalMs", "bytes"} once the sink closed.
//   connect <host> <port> <n>      n connections one after another: {"connectMs": [...]}.
import { createReadStream, statSync, writeFileSync } from 'node:fs';
import { connect, createServer } from 'node:net';
import { join } from 'node:path';

const [mode, host, portText, extra] = process.argv.slice(2);
const port = Number(portText);
const say = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);

if (mode === 'sink') {
  let documents = 0;
  const server = createServer((socket) => {
    const chunks = [];
    let bytes = 0;
    socket.on('data', (d) => {
      bytes += d.length;
      if (extra) chunks.push(d);
    });
    socket.on('error', () => undefined);
    socket.on('end', () => {
      socket.end();
      // A backend may open a connection only to see that the printer is there.
      if (bytes === 0) return;
      documents += 1;
      const file = extra ? join(extra, `document-${documents}.bin`) : null;
      if (file) writeFileSync(file, Buffer.concat(chunks));
      say({ bytes, file });
    });
  });
  server.listen(port, host, () => say({ port: server.address().port }));
  process.once('SIGTERM', () => process.exit(0));
} else if (mode === 'send') {
  const bytes = statSync(extra).size;
  const started = performance.now();
  const socket = connect({ host, port });
  let connectMs = 0;
  socket.once('connect', () => {
    connectMs = performance.now() - started;
    createReadStream(extra, { highWaterMark: 1 << 20 }).pipe(socket);
  });
  socket.resume();
  socket.once('close', () => say({ connectMs, totalMs: performance.now() - started, bytes }));
  socket.once('error', (error) => {
    process.stderr.write(`${error.message}\n`);
    process.exit(1);
  });
} else if (mode === 'connect') {
  const times = [];
  for (let i = 0; i < Number(extra); i += 1) {
    const started = performance.now();
    await new Promise((done, fail) => {
      const socket = connect({ host, port });
      socket.once('connect', () => {
        times.push(performance.now() - started);
        socket.destroy();
        done();
      });
      socket.once('error', fail);
    });
  }
  say({ connectMs: times });
} else {
  process.stderr.write('usage: lanWire.mjs sink|send|connect <host> <port> [<folder>|<file>|<n>]\n');
  process.exit(2);
}
