import './startup.css';
import { shell } from '../lib/shell';

// The shell keeps its own time limits for the animation, so a failed report changes
// nothing here.
function report(command: 'startup_animation_ready' | 'finish_startup_animation'): void {
  shell()
    .invoke(command)
    .catch(() => undefined);
}

document.addEventListener('velto-startup-ready', () => report('startup_animation_ready'), { once: true });
document.addEventListener('velto-startup-complete', () => report('finish_startup_animation'), { once: true });

import('./velto-startup').catch(() => report('finish_startup_animation'));
