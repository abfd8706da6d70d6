// Connecting an entity to GitHub through its device flow: the gateway asks GitHub for a code, the
// person types it at GitHub's page and approves there, and the page then asks the gateway to finish.
// Nothing polls on its own at the gateway: this page repeats the finish after the session's wait for
// as long as GitHub says the approval has not come yet, and only while the dialog is open.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, ApiError, errorText } from "../api";
import { formatTime, kindWords } from "../ui";

export interface ConnectionSession {
  id: string;
  entityId: string;
  provider: string;
  requestedCapabilities: string[];
  authorizationUrl?: string;
  verificationUri?: string;
  userCode?: string;
  pollIntervalSeconds?: number;
  providerMessage?: string;
  status: string;
  expiresAt: string;
  createdAt: string;
}

interface MadeConnection {
  id: string;
  label: string;
  provider: string;
  status: string;
  externalHandle?: string;
  scopes?: string[];
}

// What GitHub is asked to allow: reading and writing the entity's repositories, and who the account is.
const GITHUB_CAPABILITIES = ["repo", "read:user"];
const DEFAULT_WAIT_SECONDS = 5;

// The session's status as the person reads it.
function statusWords(s: ConnectionSession): string {
  switch (s.status) {
    case "pending_auth":
    case "pending":
      return "Waiting for your approval";
    case "completed":
      return "Approved";
    case "expired":
      return "Expired";
    case "denied":
      return "Denied";
    case "config_required":
      return "Not set up on this gateway";
    default:
      return kindWords(s.status);
  }
}

// The gateway's own reason for a refusal, without the general words for its status: here the reason
// (GitHub has not seen the approval, the person said no there) is the whole story.
function reasonOf(err: unknown): string {
  const words = errorText(err);
  if (!(err instanceof ApiError) || err.status === 0) return words;
  const at = words.indexOf(": ");
  return at >= 0 && at + 2 < words.length ? words.slice(at + 2) : words;
}

const isOver = (s: ConnectionSession) => ["completed", "expired", "denied", "config_required"].includes(s.status);

// The button that starts a GitHub session, and the dialog that follows it through.
export function ConnectGithub(props: { base: string; onChanged: () => void }) {
  const [open, setOpen] = useState(false);
  const [session, setSession] = useState<ConnectionSession | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const opener = useRef<HTMLButtonElement>(null);
  const start = async () => {
    if (starting) return;
    setStarting(true);
    setError(null);
    try {
      const made = await api<ConnectionSession>("POST", `${props.base}/connections/sessions`, {
        body: { provider: "github", requestedCapabilities: GITHUB_CAPABILITIES, createdBy: "user" },
      });
      setSession(made);
      setOpen(true);
      props.onChanged();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setStarting(false);
    }
  };
  return (
    <div class="connect-github">
      <button type="button" class="secondary" ref={opener} disabled={starting} onClick={() => void start()}>
        {starting ? "Asking GitHub…" : "Connect GitHub"}
      </button>
      {error && (
        <p class="error" role="alert">
          Could not start the GitHub connection. {error}
        </p>
      )}
      {open && session && (
        <SessionDialog
          base={props.base}
          session={session}
          onChanged={props.onChanged}
          onClose={() => {
            setOpen(false);
            opener.current?.focus();
          }}
        />
      )}
    </div>
  );
}

// Opens a session started earlier (from the connection events), read afresh from the gateway.
// `when` tells the request apart from the entity's others, for those who hear the button's name.
export function OpenSession(props: { base: string; sessionId: string; when: string; onChanged: () => void }) {
  const [session, setSession] = useState<ConnectionSession | null>(null);
  const [error, setError] = useState<string | null>(null);
  const opener = useRef<HTMLButtonElement>(null);
  const open = async () => {
    setError(null);
    try {
      setSession(await api<ConnectionSession>("GET", `${props.base}/connections/sessions/${encodeURIComponent(props.sessionId)}`));
    } catch (err) {
      setError(errorText(err));
    }
  };
  return (
    <>
      <button type="button" class="secondary" ref={opener} aria-label={`Show the request of ${props.when}`} onClick={() => void open()}>
        Show the request
      </button>
      {error && (
        <span class="error" role="alert">
          {error}
        </span>
      )}
      {session && (
        <SessionDialog
          base={props.base}
          session={session}
          onChanged={props.onChanged}
          onClose={() => {
            setSession(null);
            opener.current?.focus();
          }}
        />
      )}
    </>
  );
}

function SessionDialog(props: { base: string; session: ConnectionSession; onChanged: () => void; onClose: () => void }) {
  const dialog = useRef<HTMLDialogElement>(null);
  const [session, setSession] = useState(props.session);
  const [made, setMade] = useState<MadeConnection | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const [failure, setFailure] = useState<string | null>(null);
  const [waiting, setWaiting] = useState(false);
  // The next repeat of the finish; cleared when the person closes the dialog or the session ends.
  const timer = useRef<number | null>(null);
  const closed = useRef(false);
  const path = `${props.base}/connections/sessions/${encodeURIComponent(session.id)}`;

  useEffect(() => {
    dialog.current?.showModal();
    return () => {
      closed.current = true;
      if (timer.current !== null) clearTimeout(timer.current);
    };
  }, []);

  const reread = async () => {
    try {
      const now = await api<ConnectionSession>("GET", path);
      if (!closed.current) setSession(now);
      return now;
    } catch {
      return null;
    }
  };

  const finish = async () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
    setWaiting(true);
    setFailure(null);
    try {
      const connection = await api<MadeConnection>("POST", path, { body: {} });
      if (closed.current) return;
      setMade(connection);
      setNote(null);
      await reread();
      props.onChanged();
    } catch (err) {
      if (closed.current) return;
      const after = await reread();
      if (err instanceof ApiError && err.status === 409 && after && !isOver(after)) {
        // GitHub has not seen the approval yet (or wants to be asked less often): ask again after
        // the session's wait, which the gateway lengthens when GitHub says so.
        const wait = after.pollIntervalSeconds ?? DEFAULT_WAIT_SECONDS;
        setNote(`${reasonOf(err)}. Asking again in ${wait} ${wait === 1 ? "second" : "seconds"}.`);
        timer.current = window.setTimeout(() => void finish(), wait * 1000);
      } else {
        setNote(null);
        setFailure(reasonOf(err));
      }
    } finally {
      if (!closed.current) setWaiting(false);
    }
  };

  const close = () => {
    closed.current = true;
    if (timer.current !== null) clearTimeout(timer.current);
    dialog.current?.close();
    props.onClose();
  };

  const s = session;
  const titleId = `session-title-${s.id}`;
  return (
    <dialog
      ref={dialog}
      class="card session-dialog"
      aria-labelledby={titleId}
      onCancel={(e) => {
        e.preventDefault();
        close();
      }}
    >
      <h2 id={titleId}>Connect {s.provider === "github" ? "GitHub" : s.provider}</h2>
      {s.providerMessage && <p>{s.providerMessage}</p>}
      <p role="status">
        State: <strong class="session-state">{statusWords(s)}</strong>
      </p>
      {s.userCode && (
        <p>
          Your code: <code class="user-code">{s.userCode}</code>
        </p>
      )}
      {s.verificationUri && <p>Enter it at {s.verificationUri}</p>}
      <p>
        Asks for: {s.requestedCapabilities.length ? s.requestedCapabilities.join(", ") : "what GitHub gives by default"} · good until{" "}
        <time dateTime={s.expiresAt}>{formatTime(s.expiresAt)}</time>
      </p>
      {made && (
        <p class="notice" role="status">
          Connected: {made.label}
          {made.externalHandle && <> as {made.externalHandle}</>}
          {made.scopes && made.scopes.length > 0 && <> · allowed: {made.scopes.join(", ")}</>}.
        </p>
      )}
      {note && <p class="notice">{note}</p>}
      {failure && (
        <p class="error" role="alert">
          {failure}
        </p>
      )}
      <div class="actions">
        {s.authorizationUrl && !isOver(s) && (
          <a class="button" href={s.authorizationUrl} target="_blank" rel="noopener noreferrer">
            Open GitHub to approve (new window)
          </a>
        )}
        {!isOver(s) && (
          <button type="button" disabled={waiting} onClick={() => void finish()}>
            {waiting ? "Asking GitHub…" : "I have approved it"}
          </button>
        )}
        <button type="button" class="secondary" onClick={close}>
          Close
        </button>
      </div>
    </dialog>
  );
}
