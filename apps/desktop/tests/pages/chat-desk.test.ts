// The messages desk in Chromium: two devices, each window "main" of its own browser
// context with a real chat bridge; the test carries what one bridge sends to the other,
// as the session channel would. The desk opens its window "chat-desk" (a real page of
// the same context) and serves it over the channel "velto.chat.desk".
import { randomUUID } from 'node:crypto';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { BrowserContext, Page } from 'playwright-core';
import { launch, PageServer, shot, waitFor, type Browser } from './harness';

type Lab = typeof import('../../src/lab/lab').LAB_MODULES;
type LabWindow = Window & { lab: Lab & { ready?: boolean } };

describe.each([
  ['en-US', 'en', { messages: 'Messages', message: 'Message', send: 'Send', delivered: 'Delivered', received: 'Received' }],
  ['tr-TR', 'tr', null],
] as const)('the messages desk in Chromium (%s)', (locale, lang, english) => {
  const servers = [new PageServer({ dist: 'pages' }), new PageServer({ dist: 'pages' })];
  let browser: Browser;
  let contexts: BrowserContext[];

  beforeAll(async () => {
    for (const s of servers) await s.start();
    browser = await launch({ locale });
    contexts = [browser.context, await browser.newContext()];
  });
  afterAll(async () => {
    await browser?.close();
    for (const s of servers) await s.stop();
  });

  async function device(index: number, role: 'host' | 'controller', selfName: string, peerName: string, sessionId: string, peer: () => Page | null) {
    const page = await servers[index]!.open(contexts[index]!, '/lab.html', 'main');
    await page.waitForFunction(() => (window as unknown as LabWindow).lab?.ready === true);
    await page.exposeFunction('chatOut', (payload: Record<string, unknown>) => {
      void peer()
        ?.evaluate((p) => (window as unknown as LabWindow).lab.chat.deliver(p), payload)
        .catch(() => undefined);
    });
    await page.evaluate((o) => (window as unknown as LabWindow).lab.chat.mount(o as Parameters<Lab['chat']['mount']>[0]), {
      sessionId,
      role,
      selfName,
      peerName,
      locale,
    });
    return page;
  }

  /** The window "chat-desk" of device `index` once its page loaded. */
  async function deskOf(index: number) {
    const s = servers[index]!;
    await waitFor(() => s.windows.get('chat-desk')?.page != null, 30000);
    const win = s.windows.get('chat-desk')!;
    await win.loaded;
    return { win, page: win.page! };
  }

  it('delivers a message typed in the desk window and shows its acknowledgement', async () => {
    const sessionId = randomUUID();
    let host: Page | null = null;
    let controller: Page | null = null;
    host = await device(0, 'host', 'Reception desk', 'Support laptop', sessionId, () => controller);
    controller = await device(1, 'controller', 'Support laptop', 'Reception desk', sessionId, () => host);

    const t = await host.evaluate((l) => {
      const { translate } = (window as unknown as LabWindow).lab.i18n;
      const k = (key: string) => translate(l as 'en-US', key);
      return { messages: k('identity.chatDesk'), message: k('identity.chatMessage'), send: k('identity.chatSend'), delivered: k('identity.chatStatus_delivered'), received: k('identity.chatStatus_received') };
    }, locale);
    if (english) expect(t).toEqual(english);

    await host.getByRole('button', { name: t.messages }).click();
    const desk = await deskOf(0);
    expect(desk.win.url).toBe('/?chat=desk');
    expect(desk.win.options).toMatchObject({ width: 740, height: 580, minWidth: 420, minHeight: 400, visible: false, focus: false });
    await desk.page.waitForFunction(() => document.documentElement.lang !== '');
    const field = desk.page.getByRole('textbox', { name: t.message });
    await field.waitFor();
    await desk.page.waitForFunction(() => !(document.querySelector('textarea') as HTMLTextAreaElement | null)?.disabled);
    await field.fill('The printer on floor 2 is back online.');
    await desk.page.getByRole('button', { name: t.send }).click();

    await controller.waitForFunction(() => (window as unknown as LabWindow).lab.chat.currentView().messages.some((m) => m.text === 'The printer on floor 2 is back online.' && m.status === 'received'));
    const log = desk.page.getByRole('log', { name: t.messages });
    await log.getByText(t.delivered, { exact: false }).waitFor();
    await expect(field.inputValue()).resolves.toBe('');
    expect(servers[0]!.windows.get('chat-desk')!.visible).toBe(true);

    // The peer answers; the desk shows it as received, with the unread count on the main button.
    await controller.getByRole('button', { name: t.messages }).click();
    const other = (await deskOf(1)).page;
    const answer = other.getByRole('textbox', { name: t.message });
    await other.waitForFunction(() => !(document.querySelector('textarea') as HTMLTextAreaElement | null)?.disabled);
    await answer.fill('Thanks, printing now.');
    await answer.press('Enter');
    await desk.page.getByRole('log', { name: t.messages }).getByText('Thanks, printing now.').waitFor();
    await desk.page.getByRole('log', { name: t.messages }).getByText(t.received, { exact: false }).waitFor();
    await desk.page.setViewportSize({ width: 740, height: 580 });
    await shot(desk.page, 'chat-desk', lang);
  });
});
