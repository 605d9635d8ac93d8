// Elements of the shell's page found as a person names them: by role and accessible name
// (the page tests' getByRole), for tests that drive the real web view through WebDriver.
// The lookup runs in the page; `find` is its source, evaluated there as an expression.
// Names are compared with their white space collapsed; hidden elements do not count.
import type { WebDriver } from './webdriver';

export type Role =
  | 'alert'
  | 'button'
  | 'checkbox'
  | 'dialog'
  | 'heading'
  | 'img'
  | 'listitem'
  | 'region'
  | 'status'
  | 'tab'
  | 'textbox'
  | 'tooltip';

const SELECTORS: Record<Role, string> = {
  alert: '[role="alert"]',
  button: 'button, [role="button"], input[type="button"], input[type="submit"]',
  checkbox: 'input[type="checkbox"], [role="checkbox"]',
  dialog: 'dialog, [role="dialog"], [role="alertdialog"]',
  heading: 'h1, h2, h3, h4, h5, h6, [role="heading"]',
  img: 'img, [role="img"]',
  listitem: 'li, [role="listitem"]',
  region: 'section[aria-label], section[aria-labelledby], [role="region"]',
  status: '[role="status"], output',
  tab: '[role="tab"]',
  textbox:
    'textarea, [role="textbox"], input:not([type]), input[type="text"], input[type="email"], input[type="password"], input[type="search"], input[type="tel"], input[type="url"]',
  tooltip: '[role="tooltip"]',
};

/**
 * In the page: `(role, name, within)` → the first visible element of that role whose
 * accessible name is `name` (any name when null), inside the first visible dialog named
 * `within` when given.
 */
const FIND = `(function (selectors) {
  const squash = (s) => (s || '').replace(/\\s+/g, ' ').trim();
  const text = (el) => squash(el.textContent);
  const nameOf = (el) => {
    const by = el.getAttribute('aria-labelledby');
    if (by) return squash(by.split(/\\s+/).map((id) => { const r = document.getElementById(id); return r ? r.textContent : ''; }).join(' '));
    const label = el.getAttribute('aria-label');
    if (label) return squash(label);
    if (el.labels && el.labels.length) return squash(Array.from(el.labels).map((l) => l.textContent).join(' '));
    if (el.tagName === 'IMG') return squash(el.getAttribute('alt'));
    if (el.tagName === 'INPUT' && (el.type === 'button' || el.type === 'submit')) return squash(el.value);
    return text(el);
  };
  const shown = (el) => !el.closest('[hidden]') && el.getClientRects().length > 0;
  return function find(role, name, within) {
    let scope = document;
    if (within != null) {
      scope = Array.from(document.querySelectorAll(selectors.dialog)).find((d) => shown(d) && nameOf(d) === squash(within));
      if (!scope) return null;
    }
    return Array.from(scope.querySelectorAll(selectors[role])).find((el) => shown(el) && (name == null || nameOf(el) === squash(name))) || null;
  };
})(${JSON.stringify(SELECTORS)})`;

const call = (role: Role, name: string | null, within?: string) =>
  `(${FIND})(${JSON.stringify(role)}, ${JSON.stringify(name)}, ${JSON.stringify(within ?? null)})`;

export interface Target {
  role: Role;
  name: string | null;
  /** The accessible name of the dialog it sits in. */
  within?: string;
}

export const by = (role: Role, name: string | null, within?: string): Target => ({ role, name, within });

/** The page-side actions on elements found by role and name. */
export class Roles {
  constructor(readonly driver: WebDriver) {}

  private expr(t: Target): string {
    return call(t.role, t.name, t.within);
  }

  /** Waits until the element is there; fails the test with its description otherwise. */
  async waitFor(t: Target, timeoutMs = 30000): Promise<void> {
    if (!(await this.driver.until<boolean>(`!!${this.expr(t)}`, timeoutMs))) {
      throw new Error(`no ${t.role} named ${JSON.stringify(t.name)}${t.within ? ` in ${JSON.stringify(t.within)}` : ''} in the page`);
    }
  }

  /** Waits until the element is gone. */
  async waitGone(t: Target, timeoutMs = 30000): Promise<void> {
    if (!(await this.driver.until<boolean>(`!${this.expr(t)}`, timeoutMs))) {
      throw new Error(`the ${t.role} named ${JSON.stringify(t.name)} stayed in the page`);
    }
  }

  /** Waits until `test` (an expression over the found element `el`) holds. */
  async waitUntil(t: Target, test: string, timeoutMs = 30000): Promise<void> {
    const ok = await this.driver.until<boolean>(`(() => { const el = ${this.expr(t)}; return !!el && !!(${test}); })()`, timeoutMs);
    if (!ok) throw new Error(`the ${t.role} named ${JSON.stringify(t.name)} never came to ${test}`);
  }

  async exists(t: Target): Promise<boolean> {
    return this.driver.execute<boolean>(`return !!${this.expr(t)};`);
  }

  /** Runs `body` with the element as `el` (it must be there) and answers its value. */
  async with<T>(t: Target, body: string): Promise<T> {
    return this.driver.execute<T>(
      `const el = ${this.expr(t)};
       if (!el) throw new Error('no ${t.role} named ' + ${JSON.stringify(JSON.stringify(t.name))});
       ${body}`,
    );
  }

  text(t: Target): Promise<string> {
    return this.with(t, `return el.textContent.replace(/\\s+/g, ' ').trim();`);
  }

  value(t: Target): Promise<string> {
    return this.with(t, 'return el.value;');
  }

  disabled(t: Target): Promise<boolean> {
    return this.with(t, 'return !!el.disabled;');
  }

  /** Clicks the element once it is enabled (a disabled control ignores a click). */
  async click(t: Target): Promise<void> {
    await this.waitUntil(t, '!el.disabled');
    await this.with(t, 'el.click(); return null;');
  }

  /** Gives the element the page's focus (the keys then go to it). */
  focus(t: Target): Promise<void> {
    return this.with(t, 'el.focus(); return null;');
  }

  /** Waits until the element holds the page's focus. */
  async waitFocused(t: Target, timeoutMs = 15000): Promise<void> {
    await this.waitUntil(t, 'el === document.activeElement', timeoutMs);
  }

  /** The accessible name of the focused element, or null on the body. */
  focusedName(): Promise<string | null> {
    return this.driver.execute<string | null>(
      `const el = document.activeElement;
       if (!el || el === document.body) return null;
       const label = el.getAttribute('aria-label') || (el.labels && el.labels.length ? el.labels[0].textContent : el.textContent);
       return (label || '').replace(/\\s+/g, ' ').trim();`,
    );
  }
}
