// The building blocks of the settings screens: titled groups of rows, where a
// row opens something, shows a value, or is a switch.
import type { ReactNode } from "react";
import { Glyph, type GlyphName } from "./glyphs";
import "./settings.css";

export function Group({ title, footer, children, testId }: { title?: string; footer?: string; children: ReactNode; testId?: string }) {
  return (
    <div className="group" data-testid={testId}>
      {title && <div className="group-title">{title}</div>}
      <div className="group-body">{children}</div>
      {footer && <div className="group-footer">{footer}</div>}
    </div>
  );
}

export interface RowProps {
  title: string;
  subtitle?: string;
  detail?: string;
  icon?: GlyphName | ReactNode;
  iconColor?: string;
  onPress?: () => void;
  busy?: boolean;
  disabled?: boolean;
  destructive?: boolean;
  selected?: boolean;
  chevron?: boolean;
  testId?: string;
  /** Drawn after the detail. */
  right?: ReactNode;
  /** Extra `data-` attributes, for tests that read a row's state. */
  data?: Record<`data-${string}`, string>;
}

function RowIcon({ icon, color }: { icon: RowProps["icon"]; color?: string }) {
  if (icon === undefined) return null;
  return <span className="row-icon">{typeof icon === "string" ? <Glyph name={icon as GlyphName} color={color} /> : icon}</span>;
}

export function Row({ title, subtitle, detail, icon, iconColor, onPress, busy, disabled, destructive, selected, chevron, testId, right, data }: RowProps) {
  const content = (
    <>
      <RowIcon icon={icon} color={iconColor} />
      <span className="row-text">
        <span className="row-title">{title}</span>
        {subtitle && <span className="row-subtitle">{subtitle}</span>}
      </span>
      {detail !== undefined && <span className="row-detail">{detail}</span>}
      {right}
      {busy && <span className="spinner small" data-testid={testId ? `${testId}-busy` : undefined} />}
      {selected && (
        <span className="row-check" data-testid="row-check">
          <Glyph name="check" size={18} />
        </span>
      )}
      {chevron && !busy && (
        <span className="row-chevron">
          <Glyph name="chevron" size={16} />
        </span>
      )}
    </>
  );
  const className = `row${destructive ? " destructive" : ""}${onPress ? "" : " static"}`;
  if (!onPress) {
    return (
      <div className={className} data-testid={testId} {...data}>
        {content}
      </div>
    );
  }
  return (
    <button className={className} onClick={onPress} disabled={disabled || busy} aria-busy={busy || undefined} data-testid={testId}
      aria-current={selected || undefined} {...data}>
      {content}
    </button>
  );
}

export function SwitchRow({ title, subtitle, value, onChange, testId, icon, iconColor }: {
  title: string;
  subtitle?: string;
  value: boolean;
  onChange: (next: boolean) => void;
  testId?: string;
  icon?: GlyphName;
  iconColor?: string;
}) {
  return (
    <label className="row switch-row" data-testid={testId}>
      <RowIcon icon={icon} color={iconColor} />
      <span className="row-text">
        <span className="row-title">{title}</span>
        {subtitle && <span className="row-subtitle">{subtitle}</span>}
      </span>
      <input type="checkbox" role="switch" className="switch" checked={value} onChange={(e) => onChange(e.target.checked)} aria-label={title} />
    </label>
  );
}
