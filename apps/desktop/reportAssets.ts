// The fonts of report PDFs: Noto Sans Regular and Bold from Debian's fonts-noto-core,
// emitted among the built assets with the fonts' licence beside them. Pages import their
// addresses from "virtual:velto-report-fonts"; the development server and Vitest serve
// the system files themselves.
import { readFileSync } from 'node:fs';
import type { Plugin } from 'vite';

export const NOTO_DIR = '/usr/share/fonts/truetype/noto';
export const NOTO_REGULAR = `${NOTO_DIR}/NotoSans-Regular.ttf`;
export const NOTO_BOLD = `${NOTO_DIR}/NotoSans-Bold.ttf`;
export const NOTO_LICENCE = '/usr/share/doc/fonts-noto-core/copyright';

const ID = 'virtual:velto-report-fonts';
const RESOLVED = '\0' + ID;

function read(path: string): Buffer {
  try {
    return readFileSync(path);
  } catch {
    throw new Error(`${path} is missing: install the Debian package fonts-noto-core`);
  }
}

export function reportFonts(): Plugin {
  let serving = false;
  return {
    name: 'velto-report-fonts',
    configResolved(config) {
      serving = config.command === 'serve';
    },
    resolveId: (id) => (id === ID ? RESOLVED : null),
    load(id) {
      if (id !== RESOLVED) return null;
      if (serving) {
        return `export const regularUrl = ${JSON.stringify('/@fs' + NOTO_REGULAR)};\nexport const boldUrl = ${JSON.stringify('/@fs' + NOTO_BOLD)};\n`;
      }
      const regular = this.emitFile({ type: 'asset', name: 'NotoSans-Regular.ttf', source: read(NOTO_REGULAR) });
      const bold = this.emitFile({ type: 'asset', name: 'NotoSans-Bold.ttf', source: read(NOTO_BOLD) });
      this.emitFile({ type: 'asset', fileName: 'assets/NotoSans-LICENSE.txt', source: read(NOTO_LICENCE) });
      return `export const regularUrl = import.meta.ROLLUP_FILE_URL_${regular};\nexport const boldUrl = import.meta.ROLLUP_FILE_URL_${bold};\n`;
    },
  };
}
