// Approve or decline one waiting request: the same buttons on Today and under the chat answer that
// asked for it. A failure is said next to them and the request stays waiting.
import { useState } from "preact/hooks";
import { api, errorText } from "./api";

export function DecideButtons(props: { id: string; title: string; onDecided: (outcome: string) => void }) {
  const [busy, setBusy] = useState<"approved" | "rejected" | null>(null);
  const [error, setError] = useState<string | null>(null);

  async function decide(status: "approved" | "rejected") {
    setBusy(status);
    setError(null);
    try {
      await api("PATCH", `/api/approvals/${encodeURIComponent(props.id)}`, { body: { status } });
      props.onDecided(status === "approved" ? "Approved" : "Declined");
    } catch (err) {
      setError(errorText(err));
      setBusy(null);
    }
  }

  return (
    <>
      <div class="actions" aria-busy={busy !== null}>
        <button type="button" disabled={busy !== null} onClick={() => decide("approved")} aria-label={`Approve: ${props.title}`}>
          {busy === "approved" ? "Approving…" : "Approve"}
        </button>
        <button
          type="button"
          class="secondary"
          disabled={busy !== null}
          onClick={() => decide("rejected")}
          aria-label={`Decline: ${props.title}`}
        >
          {busy === "rejected" ? "Declining…" : "Decline"}
        </button>
      </div>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
    </>
  );
}
