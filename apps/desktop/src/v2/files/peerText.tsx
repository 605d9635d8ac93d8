// Names the other computer chose (file, folder and device names) are shown isolated from
// the text around them, with every bidirectional embedding, override and isolate control
// written out as a visible escape: "x\u202Egpj.exe" must never read as an image name.
const DIRECTION_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

/** The text with each direction control replaced by its "\uXXXX" escape. */
export function visibleDirectionControls(text: string): string {
  return text.replace(DIRECTION_CONTROLS, (c) => `\\u${c.charCodeAt(0).toString(16).toUpperCase().padStart(4, '0')}`);
}

/** A peer-chosen name, isolated and with its direction controls visible. */
export function PeerText({ text }: { text: string }) {
  return <bdi>{visibleDirectionControls(text)}</bdi>;
}
