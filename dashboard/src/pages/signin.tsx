import { useEffect, useRef, useState } from "preact/hooks";
import { api, ApiError, errorText, Me, SignedIn } from "../api";
import { useAction } from "../ui";
import { passkeyFailure, passkeysPossibleHere, usePasskey } from "../passkey";

// Mirrors the gateway's own rules, so the browser can say what is wrong before asking.
const USERNAME_PATTERN = "[A-Za-z0-9._\\-]{3,32}";
const PASSWORD_MIN = 8;

// `again`: over the page whose session ended (the page keeps what was typed under it).
export function SignIn(props: { notice?: string; again?: boolean; onSignedIn: (s: SignedIn) => void }) {
  // On a gateway nobody has set up yet there is no account to sign in to: the page opens on the
  // first-run step, with the sign-in form a click away.
  const [firstRun, setFirstRun] = useState<boolean | null>(props.again ? false : null);
  const [showForm, setShowForm] = useState(false);
  useEffect(() => {
    if (props.again) return;
    let live = true;
    api<{ firstRun: boolean }>("GET", "/api/auth/first-run", { anonymous: true })
      .then((r) => live && setFirstRun(r.firstRun === true))
      .catch(() => live && setFirstRun(false));
    return () => {
      live = false;
    };
  }, []);
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [recovering, setRecovering] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  async function submit(event: Event) {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const signed = await api<SignedIn>("POST", "/api/auth/login", {
        anonymous: true,
        body: { username: username.trim(), password, device: "Dashboard in a browser" },
      });
      props.onSignedIn(signed);
    } catch (err) {
      // What was typed stays in the form, so a failed attempt costs only another click.
      setError(err instanceof ApiError && err.status === 401 ? "Wrong user name or password." : errorText(err));
      setBusy(false);
    }
  }

  async function signInWithPasskey() {
    if (busy) return;
    setError(null);
    const name = username.trim();
    if (!name) {
      setError("Type your user name first, then choose Sign in with a passkey.");
      return;
    }
    if (!passkeysPossibleHere()) {
      setError(`Passkeys work only at a named address: open http://localhost:${location.port}/ instead.`);
      return;
    }
    setBusy(true);
    try {
      const started = await api<{ challenge: { publicKey: Record<string, unknown> }; stateId: string }>(
        "POST",
        "/api/auth/passkey/login/start",
        { anonymous: true, body: { username: name } },
      );
      const credential = await usePasskey(started.challenge);
      const signed = await api<SignedIn>("POST", "/api/auth/passkey/login/finish", {
        anonymous: true,
        body: { stateId: started.stateId, credential },
      });
      props.onSignedIn(signed);
    } catch (err) {
      if (err instanceof ApiError && err.status === 404) setError("No passkey is registered for this user name.");
      else if (err instanceof ApiError && err.status === 401) setError("The passkey was not accepted.");
      else setError(passkeyFailure(err) ?? errorText(err));
      setBusy(false);
    }
  }

  if (firstRun === null) {
    return (
      <main class="signin" id="main" aria-busy="true">
        <p class="muted">Loading…</p>
      </main>
    );
  }
  if (firstRun && !showForm) {
    return (
      <main class="signin" id="main">
        <FirstRun onSignedIn={props.onSignedIn} primary />
        <button type="button" class="link" onClick={() => setShowForm(true)}>
          I already have a user name and password
        </button>
      </main>
    );
  }
  const Outer = props.again ? "div" : "main";
  return (
    <Outer class="signin" id={props.again ? undefined : "main"}>
      <form onSubmit={submit} aria-labelledby="signin-title" aria-busy={busy}>
        <h1 id="signin-title">{props.again ? "Sign in again" : "Sign in to Quorvessan"}</h1>
        {props.notice && !error && (
          <p class="notice" role="status">
            {props.notice}
          </p>
        )}
        <label>
          User name
          <input
            id="signin-username"
            name="username"
            autoComplete="username"
            autoCapitalize="none"
            spellcheck={false}
            required
            value={username}
            onInput={(e) => setUsername(e.currentTarget.value)}
          />
        </label>
        <label>
          Password
          <input
            name="password"
            type="password"
            autoComplete="current-password"
            required
            value={password}
            onInput={(e) => setPassword(e.currentTarget.value)}
          />
        </label>
        {error && (
          <p class="error" role="alert">
            {error}
          </p>
        )}
        <button type="submit" disabled={busy}>
          {busy ? "Signing in…" : "Sign in"}
        </button>
        <button type="button" class="secondary" disabled={busy} onClick={signInWithPasskey}>
          Sign in with a passkey
        </button>
        {!props.again && (
          <button type="button" class="link" aria-expanded={recovering} onClick={() => setRecovering(!recovering)}>
            Forgot your password? Use a recovery code
          </button>
        )}
      </form>
      {recovering && <Recover username={username} onSignedIn={props.onSignedIn} />}
      {!props.again && <DeviceRequest username={username} onSignedIn={props.onSignedIn} />}
      {!props.again && <FirstRun onSignedIn={props.onSignedIn} />}
      {!props.again && <SignUp onSignedIn={props.onSignedIn} />}
    </Outer>
  );
}

// A new password set with one of the recovery codes kept at the first run. The gateway signs out
// every session and removes the passkeys when it works: whoever had the old password is out.
function Recover(props: { username: string; onSignedIn: (s: SignedIn) => void }) {
  const [username, setUsername] = useState(props.username);
  const [code, setCode] = useState("");
  const [next, setNext] = useState("");
  const [repeat, setRepeat] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  async function submit(event: Event) {
    event.preventDefault();
    if (busy) return;
    if (next !== repeat) {
      setError("The two new passwords differ.");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const signed = await api<SignedIn>("POST", "/api/auth/recover", {
        anonymous: true,
        body: { username: username.trim(), code: code.trim(), newPassword: next, device: "Dashboard in a browser" },
      });
      props.onSignedIn(signed);
    } catch (err) {
      setError(err instanceof ApiError && err.status === 401 ? "That user name and recovery code do not go together, or the code was used already." : errorText(err));
      setBusy(false);
    }
  }
  return (
    <form class="card form" onSubmit={submit} aria-labelledby="recover-title" aria-busy={busy}>
      <h2 id="recover-title">Set a new password with a recovery code</h2>
      <p class="muted">Each code works once. Every session is signed out and your passkeys are removed.</p>
      <label>
        User name
        <input autoComplete="username" autoCapitalize="none" spellcheck={false} required value={username} onInput={(e) => setUsername(e.currentTarget.value)} />
      </label>
      <label>
        Recovery code
        <input autoComplete="off" spellcheck={false} required value={code} onInput={(e) => setCode(e.currentTarget.value)} />
      </label>
      <label>
        New password
        <input type="password" autoComplete="new-password" required value={next} onInput={(e) => setNext(e.currentTarget.value)} />
      </label>
      <label>
        New password again
        <input type="password" autoComplete="new-password" required value={repeat} onInput={(e) => setRepeat(e.currentTarget.value)} />
      </label>
      {error && (
        <p class="error" role="alert">
          {error}
        </p>
      )}
      <button type="submit" disabled={busy}>
        {busy ? "Setting it…" : "Set the new password and sign in"}
      </button>
    </form>
  );
}

function b64url(bytes: ArrayBuffer | Uint8Array): string {
  let raw = "";
  for (const b of new Uint8Array(bytes)) raw += String.fromCharCode(b);
  return btoa(raw).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// This browser asks a device already signed in to let it in: the request shows a code, the person
// approves it under Settings there, and this page's poll then holds a session. The poll carries a
// PKCE verifier, so whoever sees the request id alone cannot take the session.
function DeviceRequest(props: { username: string; onSignedIn: (s: SignedIn) => void }) {
  const [asked, setAsked] = useState<{ requestId: string; code: string; verifier: string } | null>(null);
  const [ended, setEnded] = useState<string | null>(null);
  const action = useAction();
  useEffect(() => {
    if (!asked) return;
    let live = true;
    const poll = async () => {
      try {
        const r = await api<{ status: string; token?: string }>(
          "GET",
          `/api/auth/approval/${encodeURIComponent(asked.requestId)}?verifier=${encodeURIComponent(asked.verifier)}`,
          { anonymous: true },
        );
        if (!live) return;
        if (r.status === "approved" && r.token) {
          const me = await api<Me>("GET", "/api/auth/me", { bearer: r.token });
          props.onSignedIn({ token: r.token, userId: me.userId, username: me.username, workspaceId: me.workspaceId });
          return;
        }
        if (r.status !== "pending") {
          setAsked(null);
          setEnded(r.status === "expired" ? "The request expired before it was approved: ask again." : "The request was refused.");
          return;
        }
      } catch {
        // A missed poll is tried again at the next tick.
      }
      if (live) timer = setTimeout(poll, 2000);
    };
    let timer = setTimeout(poll, 1000);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [asked?.requestId]);
  const ask = () =>
    action.run(async () => {
      setEnded(null);
      // Without a user name the request would go to no one's devices, so nobody could approve it.
      if (!props.username.trim()) {
        document.getElementById("signin-username")?.focus();
        throw new Error("Type your user name above first: the request goes to that person's signed-in devices.");
      }
      const verifier = b64url(crypto.getRandomValues(new Uint8Array(32)));
      const challenge = b64url(await crypto.subtle.digest("SHA-256", new TextEncoder().encode(verifier)));
      const body: Record<string, string> = { context: `A browser on ${navigator.platform || "another computer"}`, codeChallenge: challenge };
      body.username = props.username.trim();
      const started = await api<{ requestId: string; code: string }>("POST", "/api/auth/approval/start", { anonymous: true, body });
      setAsked({ requestId: started.requestId, code: started.code, verifier });
    });
  return (
    <section class="card form" aria-labelledby="device-request-title" aria-busy={action.busy}>
      <h2 id="device-request-title">Let a signed-in device approve this browser</h2>
      {asked ? (
        <p role="status">
          On a device where you are signed in, open Settings, find this request under “Sign-in requests” and approve it with the code{" "}
          <code class="otp">{asked.code}</code>. This page signs in by itself once you have.
        </p>
      ) : (
        <>
          <p class="muted">No password at hand? Type your user name above, then ask.</p>
          <div>
            <button type="button" class="secondary" disabled={action.busy} onClick={() => void ask()}>
              Ask to sign in from another device
            </button>
          </div>
        </>
      )}
      {ended && <p class="notice">{ended}</p>}
      {action.error && (
        <p class="error" role="alert">
          {action.error}
        </p>
      )}
    </section>
  );
}

// The first run on this computer: the local operator has no password yet. The gateway's own token,
// pasted once, opens a session for it (the gateway grants that only when it listens on this computer
// alone), and with that session the operator chooses a user name and password. The token is never kept.
type FirstRunStep =
  | { step: "token" }
  | { step: "choose"; session: SignedIn }
  | { step: "codes"; session: SignedIn; codes: string[] }
  | { step: "already"; username: string };

function FirstRun(props: { onSignedIn: (s: SignedIn) => void; primary?: boolean }) {
  const [state, setState] = useState<FirstRunStep>({ step: "token" });
  const [gatewayToken, setGatewayToken] = useState("");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  async function useToken(event: Event) {
    event.preventDefault();
    if (busy) return;
    setBusy(true);
    setError(null);
    try {
      const session = await api<SignedIn>("POST", "/api/auth/local-session", { bearer: gatewayToken.trim() });
      const account = await api<{ hasPassword: boolean; username: string }>("GET", "/api/auth/account", {
        bearer: session.token,
      });
      setGatewayToken("");
      if (account.hasPassword) {
        // Set-up is done already: this session is not needed, the password signs in.
        await api("POST", "/api/auth/logout", { bearer: session.token }).catch(() => undefined);
        setState({ step: "already", username: account.username });
      } else {
        setState({ step: "choose", session });
      }
    } catch (err) {
      if (err instanceof ApiError && err.status === 401) setError("That is not this gateway's token.");
      else if (err instanceof ApiError && err.status === 403)
        setError(
          "This token cannot set up the local operator: it has to be the gateway's own token, and the gateway has to listen on this computer only.",
        );
      else setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  async function claim(event: Event, session: SignedIn) {
    event.preventDefault();
    if (busy) return;
    if (password !== repeat) {
      setError("The two passwords differ.");
      return;
    }
    setBusy(true);
    setError(null);
    try {
      const claimed = await api<{ username: string; recoveryCodes: string[] }>("POST", "/api/auth/claim", {
        bearer: session.token,
        body: { username: username.trim(), password },
      });
      setPassword("");
      setRepeat("");
      setState({ step: "codes", session: { ...session, username: claimed.username }, codes: claimed.recoveryCodes });
    } catch (err) {
      if (err instanceof ApiError && err.status === 409) setError("That user name is taken: choose another.");
      else if (err instanceof ApiError && err.status === 400)
        setError(
          `The gateway refused this user name or password: a user name has 3 to 32 letters, digits, dots, dashes or underscores, and a password at least ${PASSWORD_MIN} characters.`,
        );
      else if (err instanceof ApiError && err.status === 401) {
        setError("The set-up session has ended: paste the token again.");
        setState({ step: "token" });
      } else setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  // Each step's change puts the focus where the next step starts, not on the page's body (the form
  // that had it is gone).
  const firstStep = useRef(true);
  const codesTitle = useRef<HTMLHeadingElement>(null);
  const newUsername = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (firstStep.current) {
      firstStep.current = false;
      return;
    }
    if (state.step === "choose") newUsername.current?.focus();
    else if (state.step === "codes") codesTitle.current?.focus();
    else if (state.step === "already") document.getElementById("signin-username")?.focus();
  }, [state.step]);

  const failure = error && (
    <p class="error" role="alert">
      {error}
    </p>
  );

  const steps = (
    <>
      {state.step === "token" && (
        <form onSubmit={useToken} aria-labelledby="first-run-title" aria-busy={busy}>
          <h2 id="first-run-title">Set up the local operator</h2>
          <p class="muted">
            Paste the gateway's token from <code>~/.quorvessan-world/gateway_auth_token</code> on the computer the
            gateway runs on. It is used once, to choose your user name and password, and is not kept.
          </p>
          <label>
            Gateway token
            <input
              name="gateway-token"
              type="password"
              autoComplete="off"
              spellcheck={false}
              required
              value={gatewayToken}
              onInput={(e) => setGatewayToken(e.currentTarget.value)}
            />
          </label>
          {failure}
          <button type="submit" class="secondary" disabled={busy}>
            {busy ? "Checking…" : "Continue"}
          </button>
        </form>
      )}
      {state.step === "choose" && (
        <form onSubmit={(e) => claim(e, state.session)} aria-labelledby="first-run-title" aria-busy={busy}>
          <h2 id="first-run-title">Choose your user name and password</h2>
          <label>
            New user name
            <input
              ref={newUsername}
              name="new-username"
              autoComplete="username"
              autoCapitalize="none"
              spellcheck={false}
              required
              pattern={USERNAME_PATTERN}
              title="3 to 32 letters, digits, dots, dashes or underscores"
              value={username}
              onInput={(e) => setUsername(e.currentTarget.value)}
            />
          </label>
          <label>
            New password
            <input
              name="new-password"
              type="password"
              autoComplete="new-password"
              required
              minLength={PASSWORD_MIN}
              value={password}
              onInput={(e) => setPassword(e.currentTarget.value)}
            />
          </label>
          <label>
            New password again
            <input
              name="repeat-password"
              type="password"
              autoComplete="new-password"
              required
              minLength={PASSWORD_MIN}
              value={repeat}
              onInput={(e) => setRepeat(e.currentTarget.value)}
            />
          </label>
          {failure}
          <button type="submit" disabled={busy}>
            {busy ? "Saving…" : "Set password"}
          </button>
        </form>
      )}
      {state.step === "codes" && (
        <div class="form" role="region" aria-labelledby="codes-title">
          <h2 id="codes-title" tabIndex={-1} ref={codesTitle}>
            Keep your recovery codes
          </h2>
          <p>
            Each code resets your password once if you forget it. They are shown only now: write them down or keep
            them in a password manager.
          </p>
          <ul class="codes" aria-label="Recovery codes">
            {state.codes.map((c) => (
              <li key={c}>
                <code>{c}</code>
              </li>
            ))}
          </ul>
          <button type="button" onClick={() => props.onSignedIn(state.session)}>
            I have kept them: continue
          </button>
        </div>
      )}
      {state.step === "already" && (
        <p class="notice" role="status">
          The local operator already has a password (user name “{state.username}”): sign in with it above.
        </p>
      )}
    </>
  );
  if (props.primary) {
    return (
      <section class="first-run" aria-label="First run">
        <h1>Welcome to Quorvessan</h1>
        {steps}
      </section>
    );
  }
  return (
    <details class="first-run" open={state.step !== "token"}>
      <summary>First time on this computer?</summary>
      {steps}
    </details>
  );
}

// A new account where the gateway lets people register: open to anyone, or with the invite code
// it was given. The account gets its own workspace and recovery codes, shown once.
function SignUp(props: { onSignedIn: (s: SignedIn) => void }) {
  const [open, setOpen] = useState(false);
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const [invite, setInvite] = useState("");
  const [made, setMade] = useState<{ session: SignedIn; codes: string[] } | null>(null);
  const action = useAction();
  const codesRef = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    if (made) codesRef.current?.focus();
  }, [made]);

  function submit(event: Event) {
    event.preventDefault();
    void action.run(
      async () => {
        if (password !== repeat) throw new Error("The two passwords differ: type the same one twice.");
        const body: Record<string, string> = { username: username.trim(), password, device: "Dashboard in a browser" };
        if (invite.trim()) body.inviteCode = invite.trim();
        const r = await api<SignedIn & { recoveryCodes: string[] }>("POST", "/api/auth/register", { anonymous: true, body });
        setMade({ session: { token: r.token, userId: r.userId, username: r.username, workspaceId: r.workspaceId }, codes: r.recoveryCodes });
      },
      (err) => {
        if (!(err instanceof ApiError)) return errorText(err);
        // The gateway says why (no code, or not its code); the person is told what to do about it.
        if (err.status === 403) return "This gateway makes accounts only with its invite code, and the one given is missing or wrong: type the invite code you were given.";
        if (err.status === 409) return "That user name is taken: choose another.";
        return errorText(err);
      },
    );
  }

  if (made) {
    return (
      <section class="card form" aria-labelledby="signup-codes-title">
        <h2 id="signup-codes-title" tabIndex={-1} ref={codesRef}>
          Keep your recovery codes
        </h2>
        <p>Each code resets your password once if you forget it. They are shown only now: write them down or keep them in a password manager.</p>
        <ul class="codes" aria-label="Recovery codes">
          {made.codes.map((c) => (
            <li key={c}>
              <code>{c}</code>
            </li>
          ))}
        </ul>
        <div>
          <button type="button" onClick={() => props.onSignedIn(made.session)}>
            I have kept them: continue
          </button>
        </div>
      </section>
    );
  }
  return (
    <details class="first-run" open={open} onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary>New here? Make an account</summary>
      {/* Only while open: its fields would otherwise stand beside the sign-in's for every name lookup. */}
      {open && (
        <form class="form" onSubmit={submit} aria-label="Make an account" aria-busy={action.busy}>
          <label>
            User name for the account
            <input
              name="signup-username"
              autoComplete="username"
              autoCapitalize="none"
              spellcheck={false}
              required
              pattern={USERNAME_PATTERN}
              title="3 to 32 letters, digits, dots, dashes or underscores"
              value={username}
              onInput={(e) => setUsername(e.currentTarget.value)}
            />
          </label>
          <label>
            Password for the account
            <input name="signup-password" type="password" autoComplete="new-password" required minLength={PASSWORD_MIN} value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
          </label>
          <label>
            Password for the account again
            <input name="signup-repeat" type="password" autoComplete="new-password" required minLength={PASSWORD_MIN} value={repeat} onInput={(e) => setRepeat(e.currentTarget.value)} />
          </label>
          <label>
            Invite code <span class="muted">(if the gateway asks for one)</span>
            <input name="signup-invite" autoComplete="off" spellcheck={false} value={invite} onInput={(e) => setInvite(e.currentTarget.value)} />
          </label>
          {action.error && (
            <p class="error" role="alert">
              {action.error}
            </p>
          )}
          <div>
            <button type="submit" disabled={action.busy}>
              {action.busy ? "Making the account…" : "Make the account"}
            </button>
          </div>
        </form>
      )}
    </details>
  );
}
