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

// ---- From "added" to "works": what each kind of connection needs next, in the gateway's terms

// The part of a connection that tells what it needs next.
export interface ConnectionState {
  kind: string;
  provider: string;
  status: string;
  config?: unknown;
  secretRef?: string;
}

// "limited" counts as usable, like "connected", everywhere the gateway uses a connection.
export const usable = (c: { status: string }) => c.status === "connected" || c.status === "limited";

export interface NextStep {
  // "verify": the domain's ownership check; "key": a check of its key, by Test; "github": the
  // authorization session; "mark": nothing the gateway can check, so the person says it works;
  // "none": it is usable.
  kind: "verify" | "key" | "github" | "mark" | "none";
  words: string | null;
  testable: boolean;
  token?: string;
}

const stringAt = (value: unknown, key: string): string | undefined => {
  if (!value || typeof value !== "object" || Array.isArray(value)) return undefined;
  const v = (value as Record<string, unknown>)[key];
  return typeof v === "string" && v.trim() ? v : undefined;
};

const isX = (provider: string) => ["x", "twitter"].includes(provider.trim().toLowerCase());

// A kind of connection as a person says it, with its article: "an API service", "a storage service".
const KIND_NOUNS: Record<string, string> = {
  api_service: "an API service",
  storage: "a storage service",
  email_account: "an e-mail account",
  social_account: "a social account",
  website: "a website",
  domain: "a domain",
  repository: "a repository",
  payment: "a payment service",
  analytics: "an analytics service",
};
export function kindNoun(kind: string): string {
  if (KIND_NOUNS[kind]) return KIND_NOUNS[kind];
  const words = kind.replace(/_/g, " ").trim();
  return `${/^[aeiou]/i.test(words) ? "an" : "a"} ${words}`;
}

// Whether the gateway has a check of its own for the connection (a test of any other only says it
// was marked connected).
export function hasOwnCheck(c: { kind: string; provider: string }): boolean {
  return c.kind === "domain" || c.kind === "email_account" || (c.kind === "social_account" && isX(c.provider));
}

// The checks the gateway has: a domain's ownership, a SendGrid key and an X account's bearer
// token; GitHub through its own authorization. Every other kind it cannot check.
export function nextStepOf(c: ConnectionState): NextStep {
  const ok = usable(c);
  if (c.kind === "domain") {
    const domain = stringAt(c.config, "domain") ?? stringAt(c.config, "hostname");
    const token = ok ? undefined : stringAt(c.config, "verification_token");
    if (ok) return { kind: "none", words: null, testable: true };
    if (!domain) return { kind: "none", words: "It names no domain: remove it and add it again with its domain.", testable: false };
    return {
      kind: "verify",
      token,
      testable: !!token,
      words: token
        ? `Serve the token below as the whole text of https://${domain}/.well-known/quorvessan-world-verification.txt, then verify again.`
        : `The gateway checks that you own ${domain}: verifying gives you a token to serve there.`,
    };
  }
  if (c.kind === "email_account" || (c.kind === "social_account" && isX(c.provider))) {
    const what = c.kind === "email_account" ? "its SendGrid API key (e-mail is checked and sent through SendGrid)" : "its bearer token";
    return {
      kind: "key",
      testable: !!c.secretRef,
      words: ok ? null : c.secretRef ? `Test checks ${what}; a passing test marks it connected.` : `Give ${what} below, then test it.`,
    };
  }
  if (ok) return { kind: "none", words: null, testable: true };
  if (c.provider.trim().toLowerCase() === "github") {
    return { kind: "github", testable: false, words: "GitHub is connected through its own approval: use “Connect GitHub” below, which adds a connected GitHub connection." };
  }
  return {
    kind: "mark",
    testable: false,
    words: `The gateway has no check of its own for ${kindNoun(c.kind)} at ${c.provider}: it counts as working once you mark it connected.`,
  };
}

interface ConnectionEventLike {
  kind: string;
  detail?: string | null;
}

const EVENT_TITLES: Record<string, string> = {
  connection_created: "Connection added",
  o_auth_started: "OAuth started",
  o_auth_completed: "OAuth completed",
  verification_requested: "Verification asked for",
  verification_succeeded: "Ownership verified",
  connection_reauth_required: "Needs signing in again",
  connection_validated: "Check passed",
  connection_test_failed: "Check failed",
  connection_disconnected: "Connection removed",
  action_attempted: "Action tried",
  action_blocked_by_policy: "Action blocked by its policy",
  action_succeeded: "Action done",
  secret_rotated: "Key replaced",
};

const PROVIDER_NAMES: Record<string, string> = { github: "GitHub", x: "X", twitter: "X" };
const providerName = (p: string) => PROVIDER_NAMES[p.toLowerCase()] ?? p;

// "a=1 b=two words" as its pairs; none when the text is not only such pairs.
function pairsOf(text: string): Map<string, string> | null {
  const out = new Map<string, string>();
  const re = /([a-z_]+)=(\S*)/g;
  let rest = text.trim();
  let m: RegExpExecArray | null;
  while ((m = re.exec(text)) !== null) {
    out.set(m[1], m[2]);
    rest = rest.replace(m[0], "").trim();
  }
  return out.size > 0 && rest === "" ? out : null;
}

// An event of a connection as a person reads it: what happened, and its details in words.
export function connectionEventWords(e: ConnectionEventLike, sessionTimes?: Map<string, string>): { title: string; detail: string | null } {
  const title = EVENT_TITLES[e.kind] ?? kindWords(e.kind);
  const text = e.detail?.trim() ?? "";
  if (!text) return { title, detail: null };
  const order = /^openclaw_order_ingested\s+(.*)$/.exec(text);
  const pairs = pairsOf(order ? order[1] : text);
  if (!pairs) return { title, detail: text };
  if (order) return { title, detail: `Order ${pairs.get("external_id") ?? ""} taken in as a task`.trim() };
  const parts: string[] = [];
  const source = pairs.get("source");
  if (source === "api") parts.push("Added in the dashboard or through the API");
  else if (source === "delete_endpoint") parts.push("Removed in the dashboard or through the API");
  else if (source) parts.push(`From ${source.replace(/_/g, " ")}`);
  const provider = pairs.get("provider");
  const action = pairs.get("action");
  if (action) parts.push(`${kindWords(action)}${provider ? ` at ${providerName(provider)}` : ""}`);
  else if (provider) parts.push(`With ${providerName(provider)}`);
  const channel = pairs.get("channel");
  if (channel) parts.push(`on ${channel.replace(/_/g, " ")}`);
  const session = pairs.get("session_id");
  if (session) {
    const when = sessionTimes?.get(session);
    parts.push(when ? `Through the request started ${when}` : "Through an earlier request");
  }
  if (pairs.get("verification") === "domain_http") {
    const file = pairs.get("file");
    parts.push(file ? `Proof file to serve: ${file}` : "The domain serves its token");
  }
  const keys = pairs.get("payload_keys");
  if (keys) parts.push(`with ${keys.split(",").join(", ")}`);
  return { title, detail: parts.length ? parts.join(" · ") : text };
}
