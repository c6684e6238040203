// Small marks of the agents for the avatar badge, drawn here (no logos are
// shipped): a spark for claude, a knot of arcs for codex, a four-point star
// for gemini.
export type AgentMark = "claude" | "codex" | "gemini";

export function AgentMarkIcon({ mark, size }: { mark: AgentMark; size: number }) {
  if (mark === "codex")
    return (
      <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" className="avatar-mark avatar-mark-codex">
        <path
          d="M12 3a4.5 4.5 0 0 1 4.4 3.6 4.5 4.5 0 0 1 2.3 7.3 4.5 4.5 0 0 1-4.9 6.1A4.5 4.5 0 0 1 7.6 17.4a4.5 4.5 0 0 1-2.3-7.3A4.5 4.5 0 0 1 10.2 4 4.5 4.5 0 0 1 12 3Zm0 5.5-3 1.75v3.5l3 1.75 3-1.75v-3.5Z"
          fill="none"
          stroke="currentColor"
          strokeWidth="1.8"
          strokeLinejoin="round"
        />
      </svg>
    );
  if (mark === "gemini")
    return (
      <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" className="avatar-mark">
        <path d="M12 2c.6 5.4 4.6 9.4 10 10-5.4.6-9.4 4.6-10 10-.6-5.4-4.6-9.4-10-10 5.4-.6 9.4-4.6 10-10Z" fill="#4A7BF7" />
      </svg>
    );
  return (
    <svg width={size} height={size} viewBox="0 0 24 24" aria-hidden="true" className="avatar-mark">
      <path
        d="M12 2.5 13.4 9l5.3-4-3.1 5.9 6.4.6-6.2 1.7 4.5 4.6-6-2.5.2 6.7-2.5-6.2-2.5 6.2.2-6.7-6 2.5 4.5-4.6-6.2-1.7 6.4-.6L5.3 5l5.3 4Z"
        fill="#D97757"
      />
    </svg>
  );
}
