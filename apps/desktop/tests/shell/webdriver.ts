// A small W3C WebDriver client over fetch, for WebKitWebDriver attached to a running
// shell: session, window handles and switching, navigation, scripts (sync and async),
// screenshots, and the shell's own way to name a window: its label, which every page of
// the shell carries as `__VELTO__.label`.
import { mkdirSync, writeFileSync } from 'node:fs';
import { request as httpRequest } from 'node:http';
import { join, resolve } from 'node:path';

export const SCREENSHOTS = join(resolve(import.meta.dirname, '../../../..'), 'build/screenshots');

export class WebDriverError extends Error {
  constructor(
    readonly status: number,
    /** The W3C error code: "session not created", "no such window", "javascript error", ... */
    readonly error: string,
    message: string,
  ) {
    super(`${error}: ${message}`);
  }
}

const pause = (ms: number) => new Promise((r) => setTimeout(r, ms));

export class WebDriver {
  session: string | null = null;

  /**
   * `base` is the driver's URL; with `socketPath` the requests go over that Unix socket
   * instead (a driver in another network namespace, behind unixRelay.mjs).
   */
  constructor(
    readonly base: string,
    readonly socketPath?: string,
  ) {}

  /** One HTTP exchange over the Unix socket; answers the status and the body's text. */
  private overSocket(method: string, path: string, body: string | undefined, answerMs: number): Promise<{ status: number; text: string }> {
    return new Promise((done, fail) => {
      const headers: Record<string, string | number> = { host: 'localhost' };
      if (body !== undefined) Object.assign(headers, { 'content-type': 'application/json; charset=utf-8', 'content-length': Buffer.byteLength(body) });
      const req = httpRequest({ socketPath: this.socketPath, method, path, headers }, (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (d: string) => (text += d));
        res.once('end', () => done({ status: res.statusCode ?? 0, text }));
        res.once('error', fail);
      });
      const timer = setTimeout(() => req.destroy(Object.assign(new Error('timed out'), { name: 'TimeoutError' })), answerMs);
      req.once('close', () => clearTimeout(timer));
      req.once('error', fail);
      req.end(body);
    });
  }

  /** One command; `answerMs` bounds the wait for its answer (error "no answer" then). */
  async request<T = unknown>(method: 'GET' | 'POST' | 'DELETE', path: string, body?: unknown, answerMs = 60000): Promise<T> {
    let status: number;
    let text: string;
    try {
      if (this.socketPath) {
        ({ status, text } = await this.overSocket(method, path, body === undefined ? undefined : JSON.stringify(body), answerMs));
      } else {
        const response = await fetch(this.base + path, {
          method,
          headers: body === undefined ? undefined : { 'content-type': 'application/json; charset=utf-8' },
          body: body === undefined ? undefined : JSON.stringify(body),
          signal: AbortSignal.timeout(answerMs),
        });
        status = response.status;
        text = await response.text();
      }
    } catch (error) {
      if ((error as Error).name === 'TimeoutError') throw new WebDriverError(0, 'no answer', `${method} ${path}: none in ${answerMs} ms`);
      throw error;
    }
    const json = text ? (JSON.parse(text) as { value?: unknown }) : {};
    const value = json.value as { error?: string; message?: string } | undefined;
    if (status < 200 || status >= 300 || (value && typeof value === 'object' && typeof value.error === 'string')) {
      throw new WebDriverError(status, value?.error ?? 'unknown error', value?.message ?? text);
    }
    return json.value as T;
  }

  private get s(): string {
    if (!this.session) throw new Error('no WebDriver session');
    return `/session/${this.session}`;
  }

  /** Resolves once the driver answers /status; rejects when `dead()` turns true first. */
  async waitReady(dead: () => boolean = () => false, timeoutMs = 20000): Promise<void> {
    const end = Date.now() + timeoutMs;
    for (let wait = 10; ; wait = Math.min(wait * 2, 200)) {
      if (dead()) throw new Error('the program ended before its driver was up');
      try {
        await this.request('GET', '/status');
        return;
      } catch (error) {
        if (error instanceof WebDriverError) return;
        if (Date.now() > end) throw new Error(`WebKitWebDriver at ${this.base} did not answer`);
      }
      await pause(wait);
    }
  }

  /**
   * Opens a session on the attached program. The program's inspector comes up shortly
   * after it starts; until it listens the driver answers "session not created", which is
   * retried for `retryMs`. A program that refuses automation never answers the request
   * (WebKit drops it): `answerMs` bounds that wait, with the error "no answer".
   */
  async newSession({ retryMs = 15000, answerMs = 30000 } = {}): Promise<string> {
    const end = Date.now() + retryMs;
    for (let wait = 20; ; wait = Math.min(wait * 2, 250)) {
      try {
        const value = await this.request<{ sessionId: string }>('POST', '/session', { capabilities: { alwaysMatch: {} } }, answerMs);
        this.session = value.sessionId;
        return value.sessionId;
      } catch (error) {
        if (!(error instanceof WebDriverError) || error.error !== 'session not created' || Date.now() > end) throw error;
      }
      await pause(wait);
    }
  }

  async close(): Promise<void> {
    if (!this.session) return;
    const path = this.s;
    this.session = null;
    await this.request('DELETE', path);
  }

  handles(): Promise<string[]> {
    return this.request<string[]>('GET', `${this.s}/window/handles`);
  }

  current(): Promise<string> {
    return this.request<string>('GET', `${this.s}/window`);
  }

  async switchTo(handle: string): Promise<void> {
    await this.request('POST', `${this.s}/window`, { handle });
  }

  async navigate(url: string): Promise<void> {
    await this.request('POST', `${this.s}/url`, { url });
  }

  url(): Promise<string> {
    return this.request<string>('GET', `${this.s}/url`);
  }

  /** Runs `script` (a function body; `arguments` holds `args`) and answers its return value. */
  execute<T = unknown>(script: string, args: unknown[] = []): Promise<T> {
    return this.request<T>('POST', `${this.s}/execute/sync`, { script, args });
  }

  /** Runs `script` with a callback as its last argument; answers what the callback got. */
  executeAsync<T = unknown>(script: string, args: unknown[] = []): Promise<T> {
    return this.request<T>('POST', `${this.s}/execute/async`, { script, args });
  }

  /** Sets the script timeout (ms) of executeAsync. */
  async scriptTimeout(ms: number): Promise<void> {
    await this.request('POST', `${this.s}/timeouts`, { script: ms });
  }

  /** Waits in the page until `expression` is truthy and answers its value (null on time-out). */
  async until<T>(expression: string, timeoutMs = 15000): Promise<T | null> {
    await this.scriptTimeout(timeoutMs + 5000);
    return this.executeAsync<T | null>(
      `const done = arguments[arguments.length - 1];
       const end = Date.now() + ${timeoutMs};
       (function poll() {
         let value;
         try { value = (${expression}); } catch (e) { value = undefined; }
         if (value) return done(value);
         if (Date.now() > end) return done(null);
         setTimeout(poll, 16);
       })();`,
    );
  }

  /**
   * Runs an async function body in the page (`arguments` holds `args`) and answers what it
   * returns; a rejection becomes an Error here.
   */
  async inPage<T = unknown>(body: string, args: unknown[] = [], timeoutMs = 30000): Promise<T> {
    await this.scriptTimeout(timeoutMs);
    // Not "error": a value with that key reads as the driver's own error.
    const answer = await this.executeAsync<{ ok: boolean; value?: T; failure?: string }>(
      `const done = arguments[arguments.length - 1];
       const args = Array.prototype.slice.call(arguments, 0, -1);
       (async function () { ${body} })
         .apply(null, args)
         .then((value) => done({ ok: true, value: value === undefined ? null : value }),
               (e) => done({ ok: false, failure: String((e && e.message) || e) }));`,
      args,
    );
    if (!answer.ok) throw new Error(`in the page: ${answer.failure}`);
    return answer.value as T;
  }

  async screenshot(): Promise<Buffer> {
    return Buffer.from(await this.request<string>('GET', `${this.s}/screenshot`), 'base64');
  }

  /** The label of every window the driver sees, by handle. */
  async labels(): Promise<Map<string, string | null>> {
    const before = await this.current().catch(() => null);
    const out = new Map<string, string | null>();
    for (const handle of await this.handles()) {
      try {
        await this.switchTo(handle);
        out.set(handle, await this.execute<string | null>('return window.__VELTO__ ? window.__VELTO__.label : null;'));
      } catch (error) {
        // A window may close between the listing and the switch, and one that is still
        // loading its page can answer a script with "Could not parse script result": it
        // has no label yet.
        const loading = error instanceof WebDriverError && error.error === 'unknown error' && /parse script result/.test(error.message);
        if (!(error instanceof WebDriverError && (error.error === 'no such window' || loading))) throw error;
      }
    }
    if (before) await this.switchTo(before).catch(() => undefined);
    return out;
  }

  /**
   * Switches to the window labelled `label` and answers its handle; waits for it to appear
   * among the handles (the shell creates windows asynchronously).
   */
  async windowByLabel(label: string, timeoutMs = 15000): Promise<string> {
    const end = Date.now() + timeoutMs;
    for (let wait = 20; ; wait = Math.min(wait * 2, 250)) {
      for (const [handle, found] of await this.labels()) {
        if (found !== label) continue;
        await this.switchTo(handle);
        return handle;
      }
      if (Date.now() > end) throw new Error(`no window labelled "${label}" among the driver's windows`);
      await pause(wait);
    }
  }

  /**
   * Saves the current window's picture as build/screenshots/shell-<name>.png, once the
   * page has painted what its document holds: WebKit's screenshot is the last frame the
   * web view drew, which can lag a change made just before. A hidden page draws no
   * frames, so it is taken as it is.
   */
  async shot(name: string): Promise<string> {
    await this.inPage(
      `if (document.visibilityState === 'visible') await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`,
    );
    mkdirSync(SCREENSHOTS, { recursive: true });
    const file = join(SCREENSHOTS, `shell-${name}.png`);
    writeFileSync(file, await this.screenshot());
    return file;
  }
}
