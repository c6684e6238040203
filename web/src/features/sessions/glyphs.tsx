// Glyphs of the list and machine screens, inline like the app's other icons.
import type { SVGProps } from "react";

const paths = {
  pencil: "M4 20h4L19 9l-4-4L4 16Zm9-13 4 4",
  bulb: "M9 18h6M10 21h4M12 3a6 6 0 0 0-3.5 10.9c.6.5 1 1.2 1 2.1h5c0-.9.4-1.6 1-2.1A6 6 0 0 0 12 3Z",
  download: "M12 4v11m-5-5 5 5 5-5M5 20h14",
  chevron: "m9 5 7 7-7 7",
  folder: "M3 6h6l2 2h10v11H3Z",
  play: "M8 5v14l11-7Z",
  desktop: "M3 4h18v12H3ZM8 20h8M12 16v4",
  stop: "M6 6h12v12H6Z",
  branch: "M6 3v12M18 9a3 3 0 1 0 0-6 3 3 0 0 0 0 6ZM6 21a3 3 0 1 0 0-6 3 3 0 0 0 0 6ZM18 9a9 9 0 0 1-9 9",
  terminal: "M4 5h16v14H4ZM7.5 9.5 10 12l-2.5 2.5M12 15h4.5",
} as const;

export type GlyphName = keyof typeof paths;

export function Glyph({ name, size = 16, ...rest }: { name: GlyphName; size?: number } & SVGProps<SVGSVGElement>) {
  const filled = name === "play" || name === "stop";
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" {...rest}>
      <path
        d={paths[name]}
        fill={filled ? "currentColor" : "none"}
        stroke="currentColor"
        strokeWidth={filled ? 0 : 1.8}
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </svg>
  );
}
