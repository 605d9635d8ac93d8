import type { ComponentType, ReactNode } from 'react';

/** What the mode composition hands each connection application. */
export interface ConnectionAppProps {
  /** Raised on every mode choice; the application then closes its open panel. */
  revision: number;
  /** Switches to the other mode; absent where no switch may show (a helper process). */
  onModeChange?: () => void;
  /** Shows this application, for something that needs the user's attention. */
  onReveal: () => void;
  /** The update notice, given to the server-connected application while it shows. */
  notice?: ReactNode;
}

export type ConnectionApp = ComponentType<ConnectionAppProps>;
