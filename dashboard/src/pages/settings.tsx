import { useEffect, useState } from "preact/hooks";
import { api, errorText } from "../api";
import { createPasskey, passkeyFailure, passkeysPossibleHere } from "../passkey";
import { ErrorLine, formatTime, SectionState, useLoader, usePaged } from "../ui";

interface PasskeyInfo {
  id: string;
  createdAt: string;
  credentialId?: string;
}

export function Settings() {
  return (
    <div class="stack">
      <h1>Settings</h1>
      <Passkeys />
    </div>
  );
}

function Passkeys() {
  const [list, refresh] = useLoader(() => api<PasskeyInfo[]>("GET", "/api/auth/passkeys"));
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [added, setAdded] = useState(false);
  useEffect(() => {
    void refresh();
  }, []);
  const [shown, pager] = usePaged(list.data, "Pages of passkeys");

  async function add() {
    setBusy("add");
    setError(null);
    setAdded(false);
    try {
      const started = await api<{ challenge: { publicKey: Record<string, unknown> }; stateId: string }>(
        "POST",
        "/api/auth/passkey/register/start",
      );
      const credential = await createPasskey(started.challenge);
      await api("POST", "/api/auth/passkey/register/finish", { body: { stateId: started.stateId, credential } });
      setAdded(true);
      void refresh();
    } catch (err) {
      setError(passkeyFailure(err) ?? errorText(err));
    } finally {
      setBusy(null);
    }
  }

  async function remove(id: string) {
    setBusy(id);
    setError(null);
    try {
      await api("DELETE", `/api/auth/passkeys/${encodeURIComponent(id)}`);
      void refresh();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  }

  const possible = passkeysPossibleHere();
  return (
    <section class="card" aria-labelledby="passkeys-title">
      <h2 id="passkeys-title">Passkeys</h2>
      <p class="muted">A passkey signs you in with this device's lock instead of your password.</p>
      {!possible && (
        <p class="notice">
          Passkeys work only at a named address: open <a href={`http://localhost:${location.port}/settings`}>{`http://localhost:${location.port}/`}</a>.
        </p>
      )}
      <SectionState loaded={list} what="your passkeys" />
      {list.data && list.data.length === 0 && <p class="muted">No passkeys yet.</p>}
      <ul class="list" aria-label="Your passkeys">
        {shown.map((p) => (
          <li class="item" key={p.id}>
            <div class="item-main">
              <strong>Passkey</strong>
              <span class="muted">added {formatTime(p.createdAt)}</span>
            </div>
            <button type="button" class="secondary" disabled={busy !== null} onClick={() => remove(p.id)} aria-label={`Remove the passkey added ${formatTime(p.createdAt)}`}>
              {busy === p.id ? "Removing…" : "Remove"}
            </button>
          </li>
        ))}
      </ul>
      {pager}
      {added && (
        <p class="notice" role="status">
          Passkey added.
        </p>
      )}
      <ErrorLine error={error} prefix="Could not change your passkeys." />
      <button type="button" disabled={busy !== null || !possible} onClick={add}>
        {busy === "add" ? "Waiting for the passkey…" : "Add a passkey"}
      </button>
    </section>
  );
}
