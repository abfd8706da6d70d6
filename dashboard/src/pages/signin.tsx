import { useState } from "preact/hooks";
import { api, ApiError, errorText, SignedIn } from "../api";

export function SignIn(props: { notice?: string; onSignedIn: (s: SignedIn) => void }) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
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

  return (
    <main class="signin" id="main">
      <form onSubmit={submit} aria-labelledby="signin-title" aria-busy={busy}>
        <h1 id="signin-title">Sign in to Quorvessan</h1>
        {props.notice && !error && (
          <p class="notice" role="status">
            {props.notice}
          </p>
        )}
        <label>
          User name
          <input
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
        <details class="hint">
          <summary>First time on this computer?</summary>
          <p>
            The local operator has no password until one is set. With the token in{" "}
            <code>~/.quorvessan-world/gateway_auth_token</code>, ask <code>POST /api/auth/local-session</code> for a
            session, then <code>POST /api/auth/claim</code> with it and a user name and password.
          </p>
        </details>
      </form>
    </main>
  );
}
