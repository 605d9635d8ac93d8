import type { ControlServer } from './index.mjs';
/** Runs the command-line server with these arguments (see cli.mjs); answers its parts. */
export declare function main(argv?: string[]): Promise<{ server: ControlServer; control: string; stop(): Promise<void> }>;
