import { Component, type ReactNode } from "react";
import "../ui/NotAvailable.css";

/** Catches a screen's render error and offers to draw it again. */
export class ErrorBoundary extends Component<{ children: ReactNode; resetKey: string }, { error: Error | null }> {
  state = { error: null as Error | null };

  static getDerivedStateFromError(error: Error) {
    return { error };
  }

  componentDidUpdate(prev: { resetKey: string }) {
    if (prev.resetKey !== this.props.resetKey && this.state.error) this.setState({ error: null });
  }

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div className="not-available" role="alert">
        <div className="not-available-title">{this.state.error.message}</div>
        <button className="button secondary" onClick={() => this.setState({ error: null })}>
          Retry
        </button>
      </div>
    );
  }
}
