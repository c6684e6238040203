// The files screens' own glyphs: folder, file sheets by type, branch, change marks.
import type { ChangedFile } from "../../bridge/protocol";
import { t } from "../../text";
import { useTheme } from "../../theme/ThemeProvider";
import { fileIconFor, PALETTE } from "./fileIcons";

const stroke = { fill: "none", stroke: "currentColor", strokeWidth: 1.8, strokeLinecap: "round", strokeLinejoin: "round" } as const;

export function BranchGlyph({ size = 16 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" {...stroke}>
      <circle cx="6" cy="5" r="2.2" />
      <circle cx="6" cy="19" r="2.2" />
      <circle cx="18" cy="7" r="2.2" />
      <path d="M6 7.2v9.6M18 9.2c0 5-12 3.5-12 7.6" />
    </svg>
  );
}

export function SearchGlyph({ size = 16 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" {...stroke}>
      <path d="M10.5 17a6.5 6.5 0 1 0 0-13 6.5 6.5 0 0 0 0 13Zm4.6-1.9L20 20" />
    </svg>
  );
}

export function RefreshGlyph({ size = 18 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" {...stroke}>
      <path d="M20 11a8 8 0 0 0-14.6-4.5M4 4v3.5h3.5M4 13a8 8 0 0 0 14.6 4.5M20 20v-3.5h-3.5" />
    </svg>
  );
}

export function FolderGlyph({ size = 32 }: { size?: number }) {
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" aria-hidden="true" className="files-folder-glyph">
      <path d="M3 9a2 2 0 0 1 2-2h7l3 3h12a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2Z" fill="currentColor" opacity="0.85" />
    </svg>
  );
}

/** A sheet in the colour of the file's type, with its short mark. */
export function FileTypeIcon({ fileName, size = 32 }: { fileName: string; size?: number }) {
  const { dark } = useTheme();
  const found = fileIconFor(fileName);
  const color = PALETTE[dark ? "dark" : "light"][found.color];
  const fontSize = found.label.length > 2 ? 7 : 9;
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" aria-hidden="true" style={{ color }} data-icon={found.label || "file"} className="files-type-icon">
      <path d="M8 3h11l7 7v17a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2Z" {...stroke} strokeWidth={1.6} />
      <path d="M19 3v7h7" {...stroke} strokeWidth={1.6} />
      {found.label && (
        <text x="16" y="23" textAnchor="middle" fontSize={fontSize} fontWeight="600" fill="currentColor" fontFamily="'IBM Plex Mono', monospace">
          {found.label}
        </text>
      )}
    </svg>
  );
}

const STATUS_MARK: Record<ChangedFile["status"], string> = {
  modified: "M",
  added: "+",
  deleted: "−",
  renamed: "→",
  untracked: "?",
};

const STATUS_COLOR: Record<ChangedFile["status"], string> = {
  modified: "#FF9500",
  added: "#34C759",
  deleted: "#FF3B30",
  renamed: "#007AFF",
  untracked: "",
};

/** The change mark of a row in its status's colour. */
export function StatusGlyph({ status }: { status: ChangedFile["status"] }) {
  const { dark } = useTheme();
  const color = STATUS_COLOR[status] || (dark ? "#b0b0b0" : "#8E8E93");
  return (
    <span className="files-status" style={{ color, borderColor: color }} data-status={status} title={t(`files.status.${status}`)} aria-label={t(`files.status.${status}`)}>
      {STATUS_MARK[status]}
    </span>
  );
}
