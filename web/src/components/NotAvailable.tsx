/** The honest stand-in for a screen that a later piece of work brings. */
export function NotAvailable({ what }: { what?: string }) {
  return (
    <div className="not-available" data-testid="not-available">
      <div className="not-available-title">Not available yet</div>
      <div className="not-available-text">
        {what ? `${what} is not part of this version of Quorvel yet.` : "This screen is not part of this version of Quorvel yet."}
      </div>
    </div>
  );
}
