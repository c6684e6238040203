// Glyphs of the tool cards, drawn inline.
const paths: Record<string, string> = {
  "construct-outline": "M14.7 6.3a4 4 0 0 0-5.4 5.2L3.5 17.3a1.7 1.7 0 0 0 2.4 2.4l5.8-5.8a4 4 0 0 0 5.2-5.4l-2.5 2.5-2.3-.6-.6-2.3Z",
  "extension-puzzle-outline": "M10 4.5a2 2 0 0 1 4 0V6h4v4h-1.5a2 2 0 0 0 0 4H18v4h-4v-1.5a2 2 0 0 0-4 0V18H6v-4h1.5a2 2 0 0 0 0-4H6V6h4Z",
  rocket: "M12 15l-3-3c1.5-5 4.5-8 9-8.5-.5 4.5-3.5 7.5-9 9ZM9 12H5l3-4h4M12 15v4l4-3v-4M6 17c-1 1-1.5 3-1.5 3s2-.5 3-1.5",
  terminal: "M4 5h16v14H4ZM7.5 9.5 10 12l-2.5 2.5M12 15h4.5",
  search: "M10.5 17a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13Zm4.6-1.9L20 20",
  eye: "M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12Zm9.5 3a3 3 0 1 0 0-6 3 3 0 0 0 0 6Z",
  "file-diff": "M6 3h8l4 4v14H6ZM12 9v6M9 12h6M9 18h6",
  "exit-outline": "M10 4H5v16h5M14 8l4 4-4 4M18 12H9",
  "globe-outline": "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18ZM3 12h18M12 3c2.5 2.5 3.5 5.5 3.5 9s-1 6.5-3.5 9c-2.5-2.5-3.5-5.5-3.5-9s1-6.5 3.5-9Z",
  "bulb-outline": "M9 18h6M10 21h4M12 3a6 6 0 0 0-3.5 10.9c.6.5 1 1.2 1 2.1h5c0-.9.4-1.6 1-2.1A6 6 0 0 0 12 3Z",
  "light-bulb": "M9 18h6M10 21h4M12 3a6 6 0 0 0-3.5 10.9c.6.5 1 1.2 1 2.1h5c0-.9.4-1.6 1-2.1A6 6 0 0 0 12 3Z",
  "help-circle-outline": "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18ZM9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.6.3-1 .9-1 1.6v.6M12 17h.01",
  "remove-circle": "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18ZM8 12h8",
  "alert-circle": "M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18ZM12 7.5v6M12 16.5h.01",
  check: "M5 12.5l4.5 4.5L19 7.5",
  close: "M6 6l12 12M18 6 6 18",
  warning: "M12 3.5 2.5 20h19ZM12 9.5v5M12 17.5h.01",
  folder: "M3 6.5h6l2 2h10V19H3Z",
};

export function ToolIcon({ name, size = 18, className }: { name: string; size?: number; className?: string }) {
  return (
    <svg className={className} width={size} height={size} viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth={1.8} strokeLinecap="round" strokeLinejoin="round" aria-hidden="true">
      <path d={paths[name] ?? paths["construct-outline"]} />
    </svg>
  );
}

export function Spinner({ scale = 1 }: { scale?: number }) {
  return <span className="tool-spinner" style={{ transform: `scale(${scale})` }} role="progressbar" aria-label="running" />;
}
