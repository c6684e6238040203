// Row action glyphs drawn inline: the bundled faces have no emoji for them.
const paths = {
  trash: "M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6",
  copy: "M8 8h12v12H8ZM4 16V4h12",
  edit: "M4 20h4L19 9l-4-4L4 16Zm9-13 4 4",
} as const;

export function Glyph({ name }: { name: keyof typeof paths }) {
  return (
    <svg width={18} height={18} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden>
      <path d={paths[name]} />
    </svg>
  );
}
