// The round (or square) picture of a session, project or person: an uploaded
// picture when there is one, else one generated from the identifier in the
// style the account chose. Generated pictures are inline SVG, so nothing is
// fetched and every client draws the same one.
import { memo, useId, useMemo, useState } from "react";
import { thumbHashToDataURL } from "thumbhash";
import { useCoreState } from "../../core/state";
import { brutalistChoice, gradientChoice, PIXEL_PALETTE, PIXEL_PALETTE_MONO, pixelCells } from "./hash";
import { allGradients, allPictograms } from "./generate";
import { AgentMarkIcon, type AgentMark } from "./marks";
import "./avatar.css";

export interface AvatarProps {
  id: string;
  size?: number;
  square?: boolean;
  monochrome?: boolean;
  flavor?: string | null;
  imageUrl?: string | null;
  thumbhash?: string | null;
}

export interface AvatarLook {
  avatarStyle: string;
  showFlavorIcons: boolean;
}

/** The avatar in the account's chosen style. */
export const Avatar = memo(function Avatar(props: AvatarProps) {
  const avatarStyle = useCoreState((s) => s.settings.avatarStyle);
  const showFlavorIcons = useCoreState((s) => s.settings.showFlavorIcons);
  return <AvatarView {...props} avatarStyle={avatarStyle} showFlavorIcons={showFlavorIcons} />;
});

/** The avatar with its style given, for places outside the signed-in state (and tests). */
export function AvatarView({ id, size = 48, square = false, monochrome = false, flavor, imageUrl, thumbhash, avatarStyle, showFlavorIcons }: AvatarProps & AvatarLook) {
  const radius = square ? 0 : size / 2;
  const uploaded = !!imageUrl;
  // An uploaded picture carries a badge only for a named agent; a generated one always does.
  const badge: string | null = !showFlavorIcons ? null : uploaded ? (flavor ?? null) : (flavor ?? "claude");
  const style = avatarStyle === "pixelated" || avatarStyle === "brutalist" ? avatarStyle : "gradient";
  return (
    <span className="avatar" style={{ width: size, height: size }} data-testid="avatar" data-style={uploaded ? "image" : style} data-mono={monochrome ? "" : undefined}>
      <span className="avatar-clip" style={{ borderRadius: radius }}>
        {uploaded ? (
          <UploadedPicture url={imageUrl!} thumbhash={thumbhash ?? null} />
        ) : style === "pixelated" ? (
          <Pixelated id={id} monochrome={monochrome} />
        ) : style === "brutalist" ? (
          <Brutalist id={id} monochrome={monochrome} round={!square} />
        ) : (
          <Gradient id={id} />
        )}
      </span>
      {badge !== null && <FlavorBadge flavor={badge} size={size} />}
    </span>
  );
}

function Pixelated({ id, monochrome }: { id: string; monochrome: boolean }) {
  const cells = useMemo(() => pixelCells(id), [id]);
  const palette = monochrome ? PIXEL_PALETTE_MONO : PIXEL_PALETTE;
  return (
    <svg viewBox="0 0 8 8" width="100%" height="100%" shapeRendering="crispEdges" aria-hidden="true">
      {cells.map((c, k) => (
        <rect key={k} x={k % 8} y={Math.floor(k / 8)} width="1" height="1" fill={palette[c]} />
      ))}
    </svg>
  );
}

function Brutalist({ id, monochrome, round }: { id: string; monochrome: boolean; round: boolean }) {
  const clip = useId();
  const { pictogram, colors } = brutalistChoice(id, monochrome);
  const picture = allPictograms()[pictogram];
  return (
    <svg viewBox="0 0 100 100" width="100%" height="100%" aria-hidden="true" data-picture={picture.name}>
      <rect width="100" height="100" fill={colors.background} />
      {round && (
        <clipPath id={clip}>
          <circle cx="50" cy="50" r="40" />
        </clipPath>
      )}
      <g clipPath={round ? `url(#${clip})` : undefined}>
        <path d={picture.d} fill={colors.tint} fillRule={picture.evenOdd ? "evenodd" : "nonzero"} transform="translate(10 10) scale(0.8)" />
      </g>
    </svg>
  );
}

function Gradient({ id }: { id: string }) {
  const key = useId();
  const g = allGradients()[gradientChoice(id)];
  return (
    <svg viewBox="0 0 100 100" width="100%" height="100%" aria-hidden="true" data-picture={g.name}>
      <defs>
        <linearGradient id={`${key}l`} gradientTransform={`rotate(${g.angle} .5 .5)`}>
          <stop offset="0" stopColor={g.stops[0]} />
          <stop offset=".5" stopColor={g.stops[1]} />
          <stop offset="1" stopColor={g.stops[2]} />
        </linearGradient>
        <radialGradient id={`${key}r`} cx={g.glow.x / 100} cy={g.glow.y / 100} r={g.glow.r / 100}>
          <stop offset="0" stopColor={g.glow.color} stopOpacity=".85" />
          <stop offset="1" stopColor={g.glow.color} stopOpacity="0" />
        </radialGradient>
      </defs>
      <rect width="100" height="100" fill={`url(#${key}l)`} />
      <rect width="100" height="100" fill={`url(#${key}r)`} />
    </svg>
  );
}

/** The thumbhash placeholder as a data URL, or null when the text is not one. */
export function thumbhashDataUrl(thumbhash: string | null): string | null {
  if (!thumbhash) return null;
  try {
    const bytes = Uint8Array.from(atob(thumbhash), (c) => c.charCodeAt(0));
    if (bytes.length < 5) return null;
    return thumbHashToDataURL(bytes);
  } catch {
    return null;
  }
}

function UploadedPicture({ url, thumbhash }: { url: string; thumbhash: string | null }) {
  const [loaded, setLoaded] = useState(false);
  const placeholder = useMemo(() => thumbhashDataUrl(thumbhash), [thumbhash]);
  return (
    <>
      {placeholder && !loaded && <img className="avatar-image" src={placeholder} alt="" aria-hidden="true" data-testid="avatar-placeholder" />}
      <img className="avatar-image" src={url} alt="" onLoad={() => setLoaded(true)} style={loaded ? undefined : { opacity: 0 }} />
    </>
  );
}

const MARK_SCALE: Record<AgentMark, number> = { claude: 0.28, codex: 0.25, gemini: 0.35 };

function FlavorBadge({ flavor, size }: { flavor: string; size: number }) {
  const known = flavor === "claude" || flavor === "codex" || flavor === "gemini";
  const mark: AgentMark = known ? flavor : "claude";
  const markSize = Math.round((known ? MARK_SCALE[mark] : 0.35) * size);
  const disc = Math.round(0.35 * size);
  return (
    <span className="avatar-badge" style={{ width: disc, height: disc }} data-testid="avatar-badge" data-flavor={mark}>
      <AgentMarkIcon mark={mark} size={markSize} />
    </span>
  );
}
