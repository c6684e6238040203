import "./NotAvailable.css";

/** The honest stand-in for a screen or area that a later piece of work brings. */
export function NotAvailable({ what }: { what?: string }) {
  return (
    <div className="not-available" data-testid="not-available">
      <div className="not-available-title">Not available yet</div>
      <div className="not-available-text">
        {what ? `${what} will come in a later version of Quorvel.` : "This screen will come in a later version of Quorvel."}
      </div>
    </div>
  );
}
