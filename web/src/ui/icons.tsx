// The few glyphs the shell of the app needs, drawn inline so nothing is fetched.
import type { SVGProps } from "react";

const paths = {
  back: "M15.5 4.5 8 12l7.5 7.5",
  plus: "M12 5v14M5 12h14",
  settings:
    "M12 15.5a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7Zm7.4-2.1.1-1.4-.1-1.4 2-1.6-2-3.4-2.4 1a7 7 0 0 0-2.4-1.4L14.2 2.7h-4l-.4 2.5a7 7 0 0 0-2.4 1.4l-2.4-1-2 3.4 2 1.6-.1 1.4.1 1.4-2 1.6 2 3.4 2.4-1a7 7 0 0 0 2.4 1.4l.4 2.5h4l.4-2.5a7 7 0 0 0 2.4-1.4l2.4 1 2-3.4Z",
  inbox: "M3 13h5l1.5 2.5h5L16 13h5M5 5h14l2 8v6H3v-6Z",
  terminal: "M4 5h16v14H4ZM7.5 9.5 10 12l-2.5 2.5M12 15h4.5",
  personAdd: "M10 11a4 4 0 1 0 0-8 4 4 0 0 0 0 8Zm-7 10a7 7 0 0 1 14 0M19 8v6M16 11h6",
  server: "M4 4h16v6H4ZM4 14h16v6H4ZM7.5 7h.01M7.5 17h.01",
  search: "M10.5 17a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13Zm4.6-1.9L20 20",
} as const;

export type IconName = keyof typeof paths;

export function Icon({ name, size = 22, ...rest }: { name: IconName; size?: number } & SVGProps<SVGSVGElement>) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true" {...rest}>
      <path d={paths[name]} />
    </svg>
  );
}
