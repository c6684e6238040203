// A QR code drawn as SVG: byte mode, error correction M, the smallest version
// that holds the text, black modules on white with a four-module quiet zone.
import qrcode from "qrcode-generator";
import { useMemo } from "react";

/** The dark modules of the code for `text`, row by row. */
export function qrMatrix(text: string): boolean[][] {
  const code = qrcode(0, "M");
  code.addData(text, "Byte");
  code.make();
  const n = code.getModuleCount();
  return Array.from({ length: n }, (_, r) => Array.from({ length: n }, (_, c) => code.isDark(r, c)));
}

const QUIET = 4;

/** One SVG path of unit squares for the dark modules, offset by the quiet zone. */
export function qrPath(matrix: boolean[][]): string {
  const parts: string[] = [];
  matrix.forEach((row, r) =>
    row.forEach((dark, c) => {
      if (dark) parts.push(`M${c + QUIET} ${r + QUIET}h1v1h-1z`);
    }),
  );
  return parts.join("");
}

export function QrCode({ text, size }: { text: string; size: number }) {
  const { path, extent } = useMemo(() => {
    const matrix = qrMatrix(text);
    return { path: qrPath(matrix), extent: matrix.length + 2 * QUIET };
  }, [text]);
  return (
    <svg
      className="qr-code"
      data-testid="qr-code"
      data-text={text}
      width={size}
      height={size}
      viewBox={`0 0 ${extent} ${extent}`}
      shapeRendering="crispEdges"
      role="img"
      aria-label="QR code"
    >
      <rect width={extent} height={extent} fill="#ffffff" />
      <path d={path} fill="#000000" />
    </svg>
  );
}
