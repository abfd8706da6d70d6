import { useEffect, useState } from "preact/hooks";
import { api, errorText, Me, onSignedOut, sessionToken, setSessionToken } from "./api";
import { navigate, onLinkClick, usePath } from "./router";
import { SignIn } from "./pages/signin";
import { Today } from "./pages/today";
import { Entities } from "./pages/entities";

type Session = { state: "checking" } | { state: "signed-out"; notice?: string } | { state: "signed-in"; me: Me };

const PAGES: { path: string; label: string }[] = [
  { path: "/today", label: "Today" },
  { path: "/entities", label: "Entities" },
];

// Where to go after signing in: only a path of this app, never another site.
export function safeNext(raw: string | null): string {
  if (!raw || !raw.startsWith("/") || raw.startsWith("//") || raw.startsWith("/\\")) return "/today";
  if (raw.startsWith("/signin")) return "/today";
  return raw;
}

export function App() {
  const path = usePath();
  const [session, setSession] = useState<Session>(() =>
    sessionToken() ? { state: "checking" } : { state: "signed-out" },
  );

  useEffect(() => {
    if (session.state !== "checking") return;
    let live = true;
    api<Me>("GET", "/api/auth/me")
      .then((me) => live && setSession({ state: "signed-in", me }))
      .catch((err) => {
        if (!live) return;
        // A gateway that cannot be reached keeps the session: it may be good once the gateway is back.
        setSession({ state: "signed-out", notice: sessionToken() ? errorText(err) : undefined });
      });
    return () => {
      live = false;
    };
  }, [session.state]);

  useEffect(
    () => onSignedOut(() => setSession({ state: "signed-out", notice: "Your session has ended. Sign in again." })),
    [],
  );

  useEffect(() => {
    if (session.state === "signed-out" && path !== "/signin") {
      const here = location.pathname + location.search;
      navigate(here === "/" ? "/signin" : `/signin?next=${encodeURIComponent(here)}`, true);
    } else if (session.state === "signed-in" && (path === "/signin" || path === "/")) {
      navigate(safeNext(new URLSearchParams(location.search).get("next")), true);
    }
  }, [session.state, path]);

  useEffect(() => {
    const page = PAGES.find((p) => p.path === path);
    document.title = page ? `${page.label} · Quorvessan` : path === "/signin" ? "Sign in · Quorvessan" : "Quorvessan";
  }, [path]);

  if (session.state === "checking") return <p class="loading" role="status">Loading…</p>;
  if (session.state === "signed-out") {
    return (
      <SignIn
        notice={session.notice}
        onSignedIn={(signed) => {
          setSessionToken(signed.token);
          setSession({ state: "signed-in", me: { userId: signed.userId, username: signed.username, workspaceId: signed.workspaceId } });
        }}
      />
    );
  }
  return (
    <Shell
      me={session.me}
      path={path}
      onSignOut={() => {
        navigate("/signin", true);
        setSession({ state: "signed-out" });
      }}
    />
  );
}

function Shell(props: { me: Me; path: string; onSignOut: () => void }) {
  const [menuOpen, setMenuOpen] = useState(false);
  const [signOutError, setSignOutError] = useState<string | null>(null);

  useEffect(() => setMenuOpen(false), [props.path]);

  async function signOut() {
    setSignOutError(null);
    try {
      await api("POST", "/api/auth/logout");
    } catch (err) {
      // A session the gateway already forgot is signed out all the same; anything else is said, and
      // the session is kept so the user can try again.
      const status = (err as { status?: number }).status;
      if (status !== 401) {
        setSignOutError(errorText(err));
        return;
      }
    }
    setSessionToken(null);
    props.onSignOut();
  }

  const name = props.me.profile?.displayName || props.me.username;
  return (
    <div class="shell" onClick={onLinkClick}>
      <a class="skip" href="#main">
        Skip to content
      </a>
      <header class="bar">
        <span class="brand">Quorvessan</span>
        <button
          type="button"
          class="menu-button"
          aria-expanded={menuOpen}
          aria-controls="nav"
          onClick={() => setMenuOpen(!menuOpen)}
        >
          Menu
        </button>
        <nav id="nav" class={menuOpen ? "nav open" : "nav"} aria-label="Main">
          <ul>
            {PAGES.map((p) => (
              <li key={p.path}>
                <a href={p.path} aria-current={props.path === p.path ? "page" : undefined}>
                  {p.label}
                </a>
              </li>
            ))}
          </ul>
          <div class="account">
            <span class="who" title={props.me.username}>
              {name}
            </span>
            <button type="button" onClick={signOut}>
              Sign out
            </button>
          </div>
        </nav>
      </header>
      {signOutError && (
        <p class="error" role="alert">
          Could not sign out. {signOutError}
        </p>
      )}
      <main id="main" tabIndex={-1}>
        <Page path={props.path} />
      </main>
    </div>
  );
}

function Page(props: { path: string }) {
  switch (props.path) {
    case "/today":
      return <Today />;
    case "/entities":
      return <Entities />;
    case "/":
    case "/signin":
      return null;
    default:
      return <NotFound />;
  }
}

function NotFound() {
  return (
    <section>
      <h1>Page not found</h1>
      <p>
        There is no page at this address. <a href="/today">Go to Today</a>.
      </p>
    </section>
  );
}
