import { useEffect, useRef, useState } from "preact/hooks";
import { api, errorText, Me, onAnswering, onSignedOut, sessionToken, setSessionToken } from "./api";
import { navigate, onLinkClick, usePath } from "./router";
import { SignIn } from "./pages/signin";
import { Today } from "./pages/today";
import { Entities } from "./pages/entities";
import { Tasks } from "./pages/tasks";
import { MissionPage, Missions } from "./pages/missions";
import { EntityPage } from "./pages/entity";
import { Chat } from "./pages/chat";
import { Voice } from "./pages/voice";
import { Captures } from "./pages/captures";
import { DirectorPage, Directors, Heartbeats } from "./pages/directors";
import { Settings } from "./pages/settings";
import { Vault } from "./pages/vault";
import { AgentGroupPage, Agents } from "./pages/agents";
import { onAskAgain, startLive, useLive } from "./live";
import { claimChats, forgetChats } from "./chat_store";

// With a kept session the app opens signed in at once, while the gateway confirms who it is: the page
// asks for its data in the same moment, and a 401 from any request goes back to sign-in.
// A session that ends while the person works (`expired`) keeps the page under a sign-in over it, so
// every form keeps what was typed; signing in again as the same person returns to it as it was.
type Session =
  | { state: "signed-out"; notice?: string }
  | { state: "signed-in"; me: Me | null; expired?: boolean; generation?: number };

const PAGES: { path: string; label: string }[] = [
  { path: "/today", label: "Today" },
  { path: "/entities", label: "Entities" },
  { path: "/tasks", label: "Tasks" },
  { path: "/missions", label: "Missions" },
  { path: "/chat", label: "Chat" },
  { path: "/voice", label: "Voice" },
  { path: "/captures", label: "Captures" },
  { path: "/directors", label: "Directors" },
  { path: "/heartbeats", label: "Check-ins" },
  { path: "/agents", label: "Agents" },
  { path: "/vault", label: "Vault" },
  { path: "/settings", label: "Settings" },
];

// What a person who works on one thing at a time is shown in the navigation, unless they ask for
// every page: where the day's work is, and where to change that.
const FOCUSED = new Set(["/today", "/tasks", "/missions", "/chat", "/captures", "/settings"]);

// Where to go after signing in: only a path of this app, never another site.
export function safeNext(raw: string | null): string {
  if (!raw || !raw.startsWith("/") || raw.startsWith("//") || raw.startsWith("/\\")) return "/today";
  if (raw.startsWith("/signin")) return "/today";
  return raw;
}

export function App() {
  const path = usePath();
  const [session, setSession] = useState<Session>(() =>
    sessionToken() ? { state: "signed-in", me: null } : { state: "signed-out" },
  );
  const [meError, setMeError] = useState<string | null>(null);

  const needMe = session.state === "signed-in" && session.me === null;
  // Asked again when the gateway answers after an outage that kept it from being asked.
  const [meAsked, askMeAgain] = useState(0);
  useEffect(() => (needMe ? onAskAgain(() => askMeAgain((n) => n + 1)) : undefined), [needMe]);
  useEffect(() => {
    if (!needMe) return;
    let live = true;
    api<Me>("GET", "/api/auth/me")
      .then((me) => {
        if (!live) return;
        setMeError(null);
        claimChats(me.userId, me.workspaceId);
        setSession((now) => (now.state === "signed-in" ? { ...now, me } : now));
      })
      // A 401 has already signed the app out; anything else (the gateway down) keeps the session,
      // which may be good once the gateway is back, and the pages say what failed.
      .catch((err) => live && setMeError(errorText(err)));
    return () => {
      live = false;
    };
  }, [needMe, meAsked]);

  // Where keyboard focus was when the session ended: it goes back there once signed in again. A
  // button that waits on its request is disabled meanwhile and so loses the focus: the control last
  // focused, the one that was pressed, is where it goes back then.
  const returnTo = useRef<Element | null>(null);
  const lastFocused = useRef<Element | null>(null);
  useEffect(() => {
    const onFocus = (e: FocusEvent) => {
      if (e.target instanceof HTMLElement && !e.target.closest(".overlay")) lastFocused.current = e.target;
    };
    document.addEventListener("focusin", onFocus);
    return () => document.removeEventListener("focusin", onFocus);
  }, []);
  const dialog = useRef<HTMLDivElement>(null);
  useEffect(
    () =>
      onSignedOut(() => {
        const now = document.activeElement;
        returnTo.current = now && now !== document.body ? now : lastFocused.current;
        setSession((now) =>
          now.state === "signed-in" && now.me
            ? { ...now, expired: true }
            : { state: "signed-out", notice: "Your session has ended. Sign in again." },
        );
      }),
    [],
  );

  const expired = session.state === "signed-in" && session.expired === true;
  const wasExpired = useRef(false);
  useEffect(() => {
    if (expired) {
      dialog.current?.querySelector<HTMLElement>("input, button")?.focus();
    } else if (wasExpired.current) {
      const back = returnTo.current;
      returnTo.current = null;
      if (back instanceof HTMLElement && back.isConnected && back !== document.body) back.focus();
      else document.getElementById("main")?.focus();
    }
    wasExpired.current = expired;
  }, [expired]);

  useEffect(() => {
    if (session.state === "signed-out" && path !== "/signin") {
      const here = location.pathname + location.search;
      navigate(here === "/" ? "/signin" : `/signin?next=${encodeURIComponent(here)}`, true);
    } else if (session.state === "signed-in" && (path === "/signin" || path === "/")) {
      navigate(safeNext(new URLSearchParams(location.search).get("next")), true);
    }
  }, [session.state, path]);

  const live = useLive();
  const unseen = session.state === "signed-in" ? live.unseen : 0;
  useEffect(() => {
    const page = PAGES.find((p) => p.path === path);
    const words = page ? `${page.label} · Quorvessan` : path === "/signin" ? "Sign in · Quorvessan" : "Quorvessan";
    // New approvals and fired reminders not yet looked at, counted where a person sees other tabs.
    document.title = unseen ? `(${unseen}) ${words}` : words;
  }, [path, unseen]);

  if (session.state === "signed-out") {
    return (
      <SignIn
        notice={session.notice}
        onSignedIn={(signed) => {
          setSessionToken(signed.token);
          claimChats(signed.userId, signed.workspaceId);
          setSession({ state: "signed-in", me: { userId: signed.userId, username: signed.username, workspaceId: signed.workspaceId } });
        }}
      />
    );
  }
  const me = session.me;
  return (
    <>
      <Shell
        key={session.generation ?? 0}
        me={me}
        meError={meError}
        path={path}
        inert={session.expired === true}
        onSignOut={() => {
          forgetChats();
          navigate("/signin", true);
          setSession({ state: "signed-out" });
        }}
      />
      {session.expired && (
        <div class="overlay" role="dialog" aria-modal="true" aria-label="Sign in again" ref={dialog}>
          <SignIn
            notice="Your session has ended. Sign in again: what you typed is kept."
            again
            onSignedIn={(signed) => {
              setSessionToken(signed.token);
              const next = { userId: signed.userId, username: signed.username, workspaceId: signed.workspaceId };
              if (me && signed.userId === me.userId && signed.workspaceId === me.workspaceId) {
                setSession({ state: "signed-in", me: { ...me, ...next } });
              } else {
                // Someone else signed in: nothing of the last person's page is theirs to see.
                forgetChats();
                setSession({ state: "signed-in", me: next, generation: (session.generation ?? 0) + 1 });
                navigate("/today", true);
              }
            }}
          />
        </div>
      )}
    </>
  );
}

function Shell(props: { me: Me | null; meError: string | null; path: string; inert: boolean; onSignOut: () => void }) {
  const [menuOpen, setMenuOpen] = useState(false);
  const menuButton = useRef<HTMLButtonElement>(null);
  useEffect(() => startLive(), []);
  // Escape closes the phone menu from anywhere in it, and keyboard users go on from its button.
  useEffect(() => {
    if (!menuOpen) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      setMenuOpen(false);
      menuButton.current?.focus();
    };
    document.addEventListener("keydown", onKey);
    return () => document.removeEventListener("keydown", onKey);
  }, [menuOpen]);
  const [signOutError, setSignOutError] = useState<string | null>(null);
  // Up while requests time out; the next answer of any kind (the feed's poll asks every few seconds)
  // takes it away.
  const [notAnswering, setNotAnswering] = useState(false);
  useEffect(() => onAnswering((answering) => setNotAnswering(!answering)), []);

  // After moving to another page, keyboard and screen-reader users start at its content, not at the
  // link they used.
  const firstPath = useRef(props.path);
  useEffect(() => {
    setMenuOpen(false);
    if (props.path !== firstPath.current) document.getElementById("main")?.focus();
    firstPath.current = "";
  }, [props.path]);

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
  const shell = useRef<HTMLDivElement>(null);
  // Under the sign-in, the page can be neither clicked nor reached by keyboard.
  useEffect(() => {
    if (props.inert) shell.current?.setAttribute("inert", "");
    else shell.current?.removeAttribute("inert");
  }, [props.inert]);

  const name = props.me ? props.me.profile?.displayName || props.me.username : "";
  const linear = props.me?.profile?.workingStyle === "linear";
  // Kept here once changed, so the navigation follows at once; the profile keeps it for next time.
  const [showAll, setShowAll] = useState<boolean | null>(null);
  const allPages = showAll ?? props.me?.profile?.showAllNav === true;
  const [navError, setNavError] = useState<string | null>(null);
  const pages = linear && !allPages ? PAGES.filter((p) => FOCUSED.has(p.path) || p.path === props.path) : PAGES;
  async function chooseAll(all: boolean) {
    setNavError(null);
    const was = allPages;
    setShowAll(all);
    try {
      await api("PUT", "/api/me/profile", { body: { showAllNav: all } });
    } catch (err) {
      setShowAll(was);
      setNavError(errorText(err));
    }
  }
  return (
    <div class="shell" onClick={onLinkClick} ref={shell} aria-hidden={props.inert || undefined}>
      <a class="skip" href="#main">
        Skip to content
      </a>
      <header class="bar">
        <span class="brand">Quorvessan</span>
        <button
          type="button"
          class="menu-button"
          ref={menuButton}
          aria-expanded={menuOpen}
          aria-controls="nav"
          onClick={() => setMenuOpen(!menuOpen)}
        >
          Menu
        </button>
        <nav id="nav" class={menuOpen ? "nav open" : "nav"} aria-label="Main">
          <ul>
            {pages.map((p) => (
              <li key={p.path}>
                <a href={p.path} aria-current={props.path === p.path ? "page" : undefined}>
                  {p.label}
                </a>
              </li>
            ))}
          </ul>
          {linear && (
            <button type="button" class="secondary nav-more" aria-pressed={allPages} onClick={() => void chooseAll(!allPages)}>
              Every page
            </button>
          )}
          <div class="account">
            <span class="who" title={props.me?.username}>
              {name}
            </span>
            <button type="button" onClick={signOut}>
              Sign out
            </button>
          </div>
        </nav>
      </header>
      {props.meError && (
        <p class="error" role="alert">
          Could not check your session. {props.meError}
        </p>
      )}
      <div role="status" class="live-notice">
        {notAnswering && (
          <p class="error">The gateway is not answering. The page keeps asking, and this goes once it answers; what you change meanwhile may not be saved.</p>
        )}
      </div>
      {navError && (
        <p class="error" role="alert">
          Could not change the navigation. {navError}
        </p>
      )}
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

// "/missions/abc" is one mission's page: the id, or null for any other path.
function idUnder(path: string, prefix: string): string | null {
  if (!path.startsWith(prefix)) return null;
  const rest = path.slice(prefix.length);
  if (!rest || rest.includes("/")) return null;
  try {
    return decodeURIComponent(rest);
  } catch {
    return null;
  }
}

function Page(props: { path: string }) {
  const mission = idUnder(props.path, "/missions/");
  if (mission !== null) return <MissionPage key={mission} id={mission} />;
  const director = idUnder(props.path, "/directors/");
  if (director !== null) return <DirectorPage key={director} id={director} />;
  const entity = idUnder(props.path, "/entities/");
  if (entity !== null) return <EntityPage key={entity} id={entity} />;
  const agentGroup = idUnder(props.path, "/agents/");
  if (agentGroup !== null) return <AgentGroupPage key={agentGroup} id={agentGroup} />;
  switch (props.path) {
    case "/today":
      return <Today />;
    case "/entities":
      return <Entities />;
    case "/tasks":
      return <Tasks />;
    case "/missions":
      return <Missions />;
    case "/chat":
      return <Chat />;
    case "/voice":
      return <Voice />;
    case "/captures":
      return <Captures />;
    case "/directors":
      return <Directors />;
    case "/heartbeats":
      return <Heartbeats />;
    case "/agents":
      return <Agents />;
    case "/vault":
      return <Vault />;
    case "/settings":
      return <Settings />;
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
