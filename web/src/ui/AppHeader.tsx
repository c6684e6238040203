import type { ReactNode } from "react";
import { Icon } from "./icons";
import "./AppHeader.css";

export interface AppHeaderProps {
  title?: ReactNode;
  subtitle?: ReactNode;
  left?: ReactNode;
  right?: ReactNode;
  onBack?: () => void;
  backTitle?: string;
}

/** The header every stack screen gets unless its options hide it. */
export function AppHeader({ title, subtitle, left, right, onBack, backTitle }: AppHeaderProps) {
  return (
    <header className="app-header" data-testid="app-header">
      <div className="app-header-content">
        <div className="app-header-left">
          {left ??
            (onBack && (
              <button className="icon-button" onClick={onBack} aria-label={backTitle} title={backTitle} data-testid="header-back">
                <Icon name="back" />
              </button>
            ))}
        </div>
        <div className="app-header-center">
          {typeof title === "string" ? <div className="app-header-title">{title}</div> : title}
          {subtitle && <div className="app-header-subtitle">{subtitle}</div>}
        </div>
        <div className="app-header-right">{right}</div>
      </div>
    </header>
  );
}

export function Logo({ size = 28 }: { size?: number }) {
  return <img className="logo" src="/icon-128.png" width={size} height={size} alt="" draggable={false} />;
}
