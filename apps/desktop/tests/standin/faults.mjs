// Faults a test sets on the HTTP answers, matched by method and path pattern. A fault lasts
// until cleared, or for `times` requests (`once` is times 1).
//
// Fault fields (all optional but `path`):
//   method      "GET", "POST", ... or "*" (default)
//   path        exact path, a pattern with "*" (one segment) and "**" (any rest), or a RegExp
//   server      "primary", "secondary", "web" or "legacy": only requests to that listener
//   once, times how many requests it takes before it goes
//   hold        true: the request waits until release(id) (or clear)
//   delay       milliseconds of real time before the answer
//   status, body   answer this instead (the request is not applied); body an object (JSON)
//                  or a text sent as it stands
//   raw         a non-JSON body (text/html); status defaults to 200
//   redirect    answer 302 with this Location (status may say 301, 307, 308)
//   lost        apply the request, then drop the connection without an answer
//   holdAnswer  true: apply the request, then hold its answer until release(id) (or clear)
//   dateSkew    milliseconds added to the "date" header
//   contentLength  the "content-length" header to send, whatever the body's length
//   chunked     send a chunked body of this many bytes instead of the answer

function compile(path) {
  if (path instanceof RegExp) return path;
  if (typeof path !== 'string' || !path.startsWith('/')) throw new TypeError('fault path must start with "/"');
  const source = path
    .split('/')
    .map((part) => (part === '**' ? '.*' : part === '*' ? '[^/]+' : part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')))
    .join('/');
  return new RegExp(`^${source}$`);
}

export class Faults {
  constructor() {
    this.list = [];
    this.nextId = 1;
  }

  // Adds a fault; answers its id.
  set(fields) {
    if (!fields || typeof fields !== 'object') throw new TypeError('fault must be an object');
    const times = fields.once ? 1 : fields.times === undefined ? Infinity : Number(fields.times);
    if (!(times >= 1)) throw new TypeError('fault times must be at least 1');
    const fault = {
      ...fields,
      id: this.nextId++,
      method: (fields.method ?? '*').toUpperCase(),
      pattern: compile(fields.path),
      left: times,
      held: [],
      holding: [],
      hits: 0,
    };
    this.list.push(fault);
    return fault.id;
  }

  // Removes one fault (by id) or all; held requests of a removed fault go on.
  clear(id) {
    const removed = id === undefined ? this.list.splice(0) : this.list.splice(this.list.findIndex((f) => f.id === id) >>> 0, 1);
    for (const fault of removed) this.releaseFault(fault);
    return removed.length;
  }

  // Lets every request held by the fault go on; the fault stays.
  release(id) {
    const fault = this.list.find((f) => f.id === id) ?? this.spent?.get(id);
    if (!fault) return 0;
    return this.releaseFault(fault);
  }

  releaseFault(fault) {
    const held = fault.held.splice(0);
    for (const go of held) go();
    return held.length;
  }

  // Number of requests currently held by a fault (or by all).
  heldCount(id) {
    const all = [...this.list, ...(this.spent?.values() ?? [])];
    return all.filter((f) => id === undefined || f.id === id).reduce((n, f) => n + f.held.length, 0);
  }

  // The first fault that matches, consumed by one; null when none.
  take(method, path, server) {
    const fault = this.list.find(
      (f) => (f.method === '*' || f.method === method) && f.pattern.test(path) && (!f.server || f.server === server),
    );
    if (!fault) return null;
    fault.hits += 1;
    fault.left -= 1;
    if (fault.left <= 0) {
      this.list.splice(this.list.indexOf(fault), 1);
      // A spent fault can still hold requests; keep it reachable for release().
      this.spent ??= new Map();
      this.spent.set(fault.id, fault);
    }
    return fault;
  }

  // Waits while the fault holds the request.
  hold(fault) {
    return new Promise((resolve) => {
      fault.held.push(resolve);
      for (const wake of fault.holding.splice(0)) wake();
    });
  }

  // Resolves once the fault holds a request (at once when it holds one now).
  held(id) {
    const fault = this.list.find((f) => f.id === id) ?? this.spent?.get(id);
    if (!fault) return Promise.reject(new Error(`no fault ${id}`));
    if (fault.held.length > 0) return Promise.resolve();
    return new Promise((resolve) => fault.holding.push(resolve));
  }
}
