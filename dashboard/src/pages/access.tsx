// Who and what can reach this account: signed-in sessions, API keys (a new key's secret shown once),
// registered devices, sign-in requests from a new device, and webhooks (a new one's signing secret
// shown once).
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";
import { api, ApiError, errorText, newIdempotencyKey } from "../api";
import { ConfirmButton, ErrorLine, Field, formatTime, Loaded, SectionState, useAction, useLoader, usePaged } from "../ui";

interface Session {
  id: string;
  deviceLabel: string | null;
  createdAt: string;
  expiresAt: string;
  lastUsedAt: string | null;
  current: boolean;
}
interface ApiKey {
  id: string;
  name: string;
  createdAt: string;
  expiresAt: string;
}
interface Device {
  deviceId: string;
  label: string;
  platform: string;
  createdAt: string;
}
interface Webhook {
  id: string;
  url: string;
  kinds: string[];
  createdAt: string;
}
interface SignInRequest {
  requestId: string;
  context: string | null;
  createdAt: string;
  expiresAt: string;
}

// One entry of a list with a button that removes it; a failure is said beside it and it stays.
function Removable(props: { title: string; detail: ComponentChildren; path: string; verb: string; onRemoved: () => void }) {
  const action = useAction();
  const remove = () =>
    action.run(async () => {
      await api("DELETE", props.path);
      props.onRemoved();
    });
  return (
    <li class="item" aria-busy={action.busy} aria-label={props.title}>
      <div class="item-main">
        <strong>{props.title}</strong>
        <span class="muted">{props.detail}</span>
      </div>
      {props.verb && (
        <ConfirmButton
          label={props.verb}
          disabled={action.busy}
          ariaLabel={`${props.verb}: ${props.title}`}
          question={`${props.verb} “${props.title}”?`}
          yes={`Yes, ${props.verb.toLowerCase()} it`}
          onConfirm={() => void remove()}
        />
      )}
      <ErrorLine error={action.error} prefix={`Could not ${props.verb.toLowerCase()} it.`} />
    </li>
  );
}

function useList<T>(path: string): [Loaded<T[]>, () => Promise<void>] {
  const [list, refresh] = useLoader(() => api<T[]>("GET", path));
  useEffect(() => {
    void refresh();
  }, []);
  return [list, refresh];
}

// A secret the gateway shows only in the answer that made it.
function OnceSecret(props: { what: string; value: string; onDone: () => void }) {
  return (
    <div class="notice" role="status">
      <p>
        {props.what} Copy it now: it is not shown again.
      </p>
      <input readOnly value={props.value} aria-label={props.what} onFocus={(e) => e.currentTarget.select()} />
      <button type="button" class="secondary" onClick={props.onDone}>
        I have copied it
      </button>
    </div>
  );
}

export function ChangePassword() {
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [repeat, setRepeat] = useState("");
  const [done, setDone] = useState<string | null>(null);
  const action = useAction();
  const submit = (event: Event) => {
    event.preventDefault();
    if (next !== repeat) {
      action.setError("The two new passwords differ.");
      return;
    }
    setDone(null);
    return action.run(
      async () => {
        const r = await api<{ revokedSessions: number }>("POST", "/api/auth/change-password", {
          body: { currentPassword: current, newPassword: next },
        });
        setCurrent("");
        setNext("");
        setRepeat("");
        setDone(`Your password is changed; ${r.revokedSessions === 1 ? "1 other session was" : `${r.revokedSessions} other sessions were`} signed out.`);
      },
      errorText,
    );
  };
  return (
    <form class="card form" onSubmit={submit} aria-labelledby="password-title" aria-busy={action.busy}>
      <h2 id="password-title">Change your password</h2>
      <p class="muted">Every other session is signed out when it changes.</p>
      <label>
        Current password
        <input type="password" autoComplete="current-password" required value={current} onInput={(e) => setCurrent(e.currentTarget.value)} />
      </label>
      <div class="row">
        <label>
          New password
          <input type="password" autoComplete="new-password" required value={next} onInput={(e) => setNext(e.currentTarget.value)} />
        </label>
        <label>
          New password again
          <input type="password" autoComplete="new-password" required value={repeat} onInput={(e) => setRepeat(e.currentTarget.value)} />
        </label>
      </div>
      <ErrorLine error={action.error} prefix="Could not change your password." />
      {done && (
        <p class="notice" role="status">
          {done}
        </p>
      )}
      <div>
        <button type="submit" disabled={action.busy}>
          {action.busy ? "Changing…" : "Change the password"}
        </button>
      </div>
    </form>
  );
}

export function Sessions() {
  const [list, refresh] = useList<Session>("/api/auth/sessions");
  const [shown, pager] = usePaged(list.data, "Pages of sessions");
  const everywhere = useAction();
  const [ended, setEnded] = useState<string | null>(null);
  const others = (list.data ?? []).filter((s) => !s.current).length;
  const signOutOthers = () =>
    everywhere.run(async () => {
      const r = await api<{ revokedSessions: number }>("DELETE", "/api/auth/sessions");
      setEnded(`${r.revokedSessions === 1 ? "1 session was" : `${r.revokedSessions} sessions were`} signed out, with the API keys.`);
      await refresh();
    });
  return (
    <section class="card" aria-labelledby="sessions-title">
      <h2 id="sessions-title">Signed-in sessions</h2>
      <SectionState loaded={list} what="your sessions" />
      <ul class="list" aria-label="Sessions">
        {shown.map((s) => (
          <Removable
            key={s.id}
            title={`${s.deviceLabel ?? "A browser"}${s.current ? " (this one)" : ""}`}
            detail={
              <>
                signed in {formatTime(s.createdAt)}
                {s.lastUsedAt && <> · last used {formatTime(s.lastUsedAt)}</>} · ends {formatTime(s.expiresAt)}
              </>
            }
            path={`/api/auth/sessions/${encodeURIComponent(s.id)}`}
            verb={s.current ? "" : "End"}
            onRemoved={() => void refresh()}
          />
        ))}
      </ul>
      {pager}
      {others > 0 && (
        <ConfirmButton
          label="Sign out every other session"
          busyLabel="Signing out…"
          busy={everywhere.busy}
          question="Sign out every other session? Your API keys end too."
          yes="Yes, sign them out"
          onConfirm={() => void signOutOthers()}
        />
      )}
      {ended && (
        <p class="notice" role="status">
          {ended}
        </p>
      )}
      <ErrorLine error={everywhere.error} prefix="Could not sign the other sessions out." />
    </section>
  );
}

export function ApiKeys() {
  const [list, refresh] = useList<ApiKey>("/api/auth/api-keys");
  const [shown, pager] = usePaged(list.data, "Pages of API keys");
  const [name, setName] = useState("");
  const [secret, setSecret] = useState<string | null>(null);
  const action = useAction();
  const create = (event: Event) => {
    event.preventDefault();
    return action.run(async () => {
      const made = await api<{ token: string }>("POST", "/api/auth/api-keys", { body: name.trim() ? { name: name.trim() } : {}, idempotencyKey: newIdempotencyKey() });
      setSecret(made.token);
      setName("");
      await refresh();
    });
  };
  return (
    <section class="card" aria-labelledby="keys-title">
      <h2 id="keys-title">API keys</h2>
      <SectionState loaded={list} what="your API keys" />
      {list.data && list.data.length === 0 && <p class="muted">No API keys.</p>}
      <ul class="list" aria-label="API keys">
        {shown.map((k) => (
          <Removable
            key={k.id}
            title={k.name}
            detail={
              <>
                made {formatTime(k.createdAt)} · ends {formatTime(k.expiresAt)}
              </>
            }
            path={`/api/auth/api-keys/${encodeURIComponent(k.id)}`}
            verb="Revoke"
            onRemoved={() => void refresh()}
          />
        ))}
      </ul>
      {pager}
      {secret && <OnceSecret what="The new API key." value={secret} onDone={() => setSecret(null)} />}
      <form class="form" onSubmit={create} aria-label="New API key" aria-busy={action.busy}>
        <Field label="Key name" hint="optional">
          <input value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </Field>
        <ErrorLine error={action.error} prefix="Could not make the key." />
        <div>
          <button type="submit" disabled={action.busy}>
            Make a key
          </button>
        </div>
      </form>
    </section>
  );
}

export function Devices() {
  const [list, refresh] = useList<Device>("/api/auth/devices");
  const [shown, pager] = usePaged(list.data, "Pages of devices");
  return (
    <section class="card" aria-labelledby="devices-title">
      <h2 id="devices-title">Devices</h2>
      <SectionState loaded={list} what="your devices" />
      {list.data && list.data.length === 0 && <p class="muted">No devices are registered.</p>}
      <ul class="list" aria-label="Devices">
        {shown.map((d) => (
          <Removable
            key={d.deviceId}
            title={d.label}
            detail={
              <>
                {d.platform} · added {formatTime(d.createdAt)}
              </>
            }
            path={`/api/auth/devices/${encodeURIComponent(d.deviceId)}`}
            verb="Remove"
            onRemoved={() => void refresh()}
          />
        ))}
      </ul>
      {pager}
    </section>
  );
}

// The words for a refused approval: the request's own state, not the general meaning of the status.
function approvalFailure(err: unknown): string {
  if (err instanceof ApiError) {
    if (err.status === 403) return "That is not the code the new device shows.";
    if (err.status === 410) return "This request has expired: start again on the new device.";
    if (err.status === 409) return "This request was already answered.";
    if (err.status === 429) return "Too many wrong codes: this request can no longer be approved.";
  }
  return errorText(err);
}

export function SignInRequests() {
  const [list, refresh] = useList<SignInRequest>("/api/auth/approvals");
  const [shown, pager] = usePaged(list.data, "Pages of sign-in requests");
  const [said, setSaid] = useState<string | null>(null);
  return (
    <section class="card" aria-labelledby="signin-requests-title">
      <h2 id="signin-requests-title">Sign-in requests from a new device</h2>
      <SectionState loaded={list} what="the sign-in requests" />
      {list.data && list.data.length === 0 && <p class="muted">No device is waiting.</p>}
      {said && (
        <p class="notice" role="status">
          {said}
        </p>
      )}
      <ul class="list" aria-label="Sign-in requests">
        {shown.map((r) => (
          <SignInRequestItem
            key={r.requestId}
            request={r}
            onAnswered={(words) => {
              setSaid(words);
              void refresh();
            }}
          />
        ))}
      </ul>
      {pager}
    </section>
  );
}

function SignInRequestItem(props: { request: SignInRequest; onAnswered: (words: string) => void }) {
  const r = props.request;
  const [code, setCode] = useState("");
  const [device, setDevice] = useState("");
  const action = useAction();
  const base = `/api/auth/approvals/${encodeURIComponent(r.requestId)}`;
  const title = r.context || "A new device";
  const approve = (event: Event) => {
    event.preventDefault();
    return action.run(async () => {
      const body: Record<string, string> = { code: code.trim() };
      if (device.trim()) body.device = device.trim();
      await api("POST", `${base}/approve`, { body });
      props.onAnswered(`Approved: ${title} is signed in.`);
    }, approvalFailure);
  };
  const deny = () =>
    action.run(async () => {
      await api("POST", `${base}/deny`);
      props.onAnswered(`Refused: ${title}.`);
    }, approvalFailure);
  return (
    <li class="item" aria-busy={action.busy} aria-label={title}>
      <div class="item-main">
        <strong>{title}</strong>
        <span class="muted">
          asked {formatTime(r.createdAt)} · ends {formatTime(r.expiresAt)}
        </span>
        <form class="form edit" onSubmit={approve} aria-label={`Approve ${title}`}>
          <div class="row">
            <Field label="Code it shows">
              <input required autoComplete="off" value={code} onInput={(e) => setCode(e.currentTarget.value)} />
            </Field>
            <Field label="Name it" hint="optional">
              <input value={device} onInput={(e) => setDevice(e.currentTarget.value)} />
            </Field>
          </div>
          <div class="actions">
            <button type="submit" disabled={action.busy}>
              Approve
            </button>
            <button type="button" class="secondary" disabled={action.busy} onClick={deny}>
              Refuse
            </button>
          </div>
        </form>
        <ErrorLine error={action.error} prefix="Could not answer the request." />
      </div>
    </li>
  );
}

export function Webhooks() {
  const [list, refresh] = useList<Webhook>("/api/webhooks");
  const [shown, pager] = usePaged(list.data, "Pages of webhooks");
  const [url, setUrl] = useState("");
  const [kinds, setKinds] = useState("");
  const [secret, setSecret] = useState<string | null>(null);
  const action = useAction();
  const create = (event: Event) => {
    event.preventDefault();
    return action.run(async () => {
      const chosen = kinds
        .split(",")
        .map((k) => k.trim())
        .filter(Boolean);
      const made = await api<{ secret: string }>("POST", "/api/webhooks", { body: { url: url.trim(), kinds: chosen }, idempotencyKey: newIdempotencyKey() });
      setSecret(made.secret);
      setUrl("");
      setKinds("");
      await refresh();
    });
  };
  return (
    <section class="card" aria-labelledby="webhooks-title">
      <h2 id="webhooks-title">Webhooks</h2>
      <SectionState loaded={list} what="the webhooks" />
      {list.data && list.data.length === 0 && <p class="muted">No webhooks.</p>}
      <ul class="list" aria-label="Webhooks">
        {shown.map((w) => (
          <Removable
            key={w.id}
            title={w.url}
            detail={
              <>
                {w.kinds.length ? w.kinds.join(", ") : "every event"} · added {formatTime(w.createdAt)}
              </>
            }
            path={`/api/webhooks/${encodeURIComponent(w.id)}`}
            verb="Delete"
            onRemoved={() => void refresh()}
          />
        ))}
      </ul>
      {pager}
      {secret && <OnceSecret what="The webhook's signing secret." value={secret} onDone={() => setSecret(null)} />}
      <form class="form" onSubmit={create} aria-label="New webhook" aria-busy={action.busy}>
        <Field label="Address to post to">
          <input type="url" required value={url} onInput={(e) => setUrl(e.currentTarget.value)} />
        </Field>
        <Field label="Events" hint="comma-separated; empty for all">
          <input value={kinds} onInput={(e) => setKinds(e.currentTarget.value)} />
        </Field>
        <ErrorLine error={action.error} prefix="Could not add the webhook." />
        <div>
          <button type="submit" disabled={action.busy}>
            Add webhook
          </button>
        </div>
      </form>
    </section>
  );
}
