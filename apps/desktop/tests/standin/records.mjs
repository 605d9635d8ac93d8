// Ordered records a test reads and waits on: the request and frame log and the mailbox.

// An append-only list whose readers can wait for an entry instead of polling.
export class Journal {
  constructor() {
    this.entries = [];
    this.waiters = new Set();
  }

  push(entry) {
    this.entries.push(entry);
    for (const waiter of [...this.waiters]) {
      if (waiter.test(entry)) {
        this.waiters.delete(waiter);
        waiter.resolve(entry);
      }
    }
    return entry;
  }

  find(test = () => true) {
    return this.entries.filter(test);
  }

  last(test = () => true) {
    for (let i = this.entries.length - 1; i >= 0; i -= 1) if (test(this.entries[i])) return this.entries[i];
    return undefined;
  }

  // Resolves with the first entry, present or to come, that passes the test. `after` skips
  // the entries before that index, so a test can wait for the next one only.
  waitFor(test = () => true, { after = 0 } = {}) {
    for (let i = after; i < this.entries.length; i += 1) if (test(this.entries[i])) return Promise.resolve(this.entries[i]);
    return new Promise((resolve) => this.waiters.add({ test, resolve }));
  }

  clear() {
    this.entries.length = 0;
  }
}

// Every HTTP request and socket frame, in order.
export class EventLog extends Journal {
  requests(test = () => true) {
    return this.find((e) => e.type === 'request' && test(e));
  }

  frames(test = () => true) {
    return this.find((e) => e.type === 'frame' && test(e));
  }
}

// Every key or code the server "mails": {to, purpose, code, challengeId, requestKey}.
export class Mailbox extends Journal {
  latest(to) {
    return this.last((m) => to === undefined || m.to === to);
  }
}
