// The release program launched the way the shell tests launch velto_pages (inspector
// server, "--automation"): it takes no driver session, and still shows window "main".
import { afterAll, describe, expect, it } from 'vitest';
import { launch, VELTO_EXE, type Instance } from './instance';
import { WebDriverError } from './webdriver';
import { viewableByRole } from './xinput';

const inTestEnv = process.env.VELTO_TEST_NET === '1' && !!process.env.DISPLAY;

describe.skipIf(!inTestEnv)('velto refuses automation', () => {
  let app: Instance;
  afterAll(async () => {
    await app?.stop();
  });

  it('refuses a driver session and still shows window "main"', async () => {
    app = await launch({ exe: VELTO_EXE });
    // WebKit drops an automation request it does not allow, so the refusal has no answer
    // to wait for: velto_pages answers the same request within a second here, and velto
    // gets five.
    const refused = await app.driver.newSession({ retryMs: 0, answerMs: 5000 }).then(
      () => null,
      (e: unknown) => e,
    );
    expect(refused).toBeInstanceOf(WebDriverError);
    expect(['no answer', 'session not created']).toContain((refused as WebDriverError).error);
    expect(app.driver.session).toBeNull();
    // The window exists and is mapped once the start-up reveals it.
    expect(await viewableByRole(app.display, 'main')).toMatch(/^0x/);
  });
});
