// What keeps the pages current: one poll of the operator feed for the whole app (every 5 s while the
// tab is visible, every 30 s while it is hidden so a person on another tab is still told, and at once
// when it comes back), which tells each page that listens which kinds of
// record changed (and every page that anything may have changed when the gateway answers again after
// an outage, so that what failed to load meanwhile is asked again), raises a browser notification for a new approval or a reminder that fired (when
// the person allowed it) and counts them in the tab's title until the person looks at Today.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, FeedEvent, hasSession, onGatewayBack, Page } from "./api";

export const FEED_POLL_MS = 5000;
export const FEED_HIDDEN_POLL_MS = 30_000;
const FEED_LIMIT = 25;

// The feed's kinds grouped by what a page shows.
export type Topic = "tasks" | "approvals" | "reminders" | "missions" | "entities" | "checkins" | "runs";
const EVERY_TOPIC: Topic[] = ["tasks", "approvals", "reminders", "missions", "entities", "checkins", "runs"];

export function topicsOf(kind: string): Topic[] {
  if (kind === "approval_request_created" || kind === "approval_request_resolved" || kind === "approval_needed") return ["approvals"];
  if (kind === "scheduled_task_fired") return ["reminders", "tasks"];
  if (kind.startsWith("task_")) return ["tasks", "reminders"];
  if (kind.startsWith("mission_") || kind === "goal_loop_decision" || kind === "verification_needs_review") return ["missions", "tasks"];
  if (kind === "heartbeat_result" || kind === "daily_digest") return ["checkins"];
  if (kind.startsWith("agent_run_")) return ["runs", "tasks"];
  if (kind.startsWith("entity_") || kind.startsWith("connection_")) return ["entities"];
  return [];
}

// Kinds a person is told about when they arrive.
function attention(e: FeedEvent): string | null {
  if (e.kind === "approval_request_created" || e.kind === "approval_needed") return "Waiting for your approval";
  if (e.kind === "scheduled_task_fired") return "Reminder";
  return null;
}

type Listener = (topics: Set<Topic>) => void;

interface LiveState {
  feed: Page<FeedEvent> | null;
  error: string | null;
  unseen: number;
}

let state: LiveState = { feed: null, error: null, unseen: 0 };
const listeners = new Set<Listener>();
const backWatchers = new Set<() => void>();
let stopBack: (() => void) | null = null;
const watchers = new Set<() => void>();
let seen: Set<string> | null = null;
let timer = 0;
let running = 0;
let inFlight: Promise<void> | null = null;

function set(change: Partial<LiveState>) {
  state = { ...state, ...change };
  watchers.forEach((w) => w());
}

// Asks the feed once; new events (after the first answer, which is only a starting point) tell the
// listeners what changed.
export function pollFeed(): Promise<void> {
  if (inFlight) return inFlight;
  inFlight = (async () => {
    try {
      const page = await api<Page<FeedEvent>>("GET", `/api/operator-feed?limit=${FEED_LIMIT}`);
      const fresh = seen ? page.items.filter((e) => !seen!.has(e.id)) : [];
      seen = new Set([...(seen ?? []), ...page.items.map((e) => e.id)]);
      const topics = new Set<Topic>();
      let calls = 0;
      for (const e of fresh) {
        topicsOf(e.kind).forEach((t) => topics.add(t));
        const why = attention(e);
        if (why) {
          calls++;
          // An approval's own words are its detail; its title carries an id. A reminder's title opens
          // with the word the notification's own title already says.
          const title = why === "Reminder" ? e.title.replace(/^\s*reminder\b[:\s]*/i, "") || e.title : e.title;
          notify(why, (why.startsWith("Waiting") && e.detail?.trim()) || title);
        }
      }
      set({ feed: page, error: null, unseen: state.unseen + calls });
      if (topics.size) listeners.forEach((l) => l(topics));
    } catch (err) {
      set({ error: err instanceof Error ? err.message : String(err) });
    } finally {
      inFlight = null;
    }
  })();
  return inFlight;
}

function notify(title: string, body: string) {
  try {
    if (typeof Notification === "undefined" || Notification.permission !== "granted") return;
    new Notification(title, { body, tag: `qv-${title}-${body}` });
  } catch {
    // A browser that refuses notifications here still shows the count in the title.
  }
}

// The next poll after the last one: sooner while the tab is seen. Without a session (it ended, the
// sign-in is open) there is nothing to ask, and the clock only waits.
function schedule() {
  window.clearTimeout(timer);
  if (running === 0) return;
  timer = window.setTimeout(tick, document.visibilityState === "visible" ? FEED_POLL_MS : FEED_HIDDEN_POLL_MS);
}

const tick = () => {
  if (hasSession()) void pollFeed().finally(schedule);
  else schedule();
};

// Coming back to the tab asks at once; leaving it only slows the clock.
const onVisibility = () => {
  if (document.visibilityState === "visible") tick();
  else schedule();
};

// Started by the signed-in shell; stopped when it goes.
export function startLive(): () => void {
  if (running++ === 0) {
    document.addEventListener("visibilitychange", onVisibility);
    stopBack = onGatewayBack(() => {
      void pollFeed();
      const all = new Set(EVERY_TOPIC);
      listeners.forEach((l) => l(all));
      backWatchers.forEach((w) => w());
    });
    tick();
  }
  return () => {
    if (--running > 0) return;
    stopBack?.();
    stopBack = null;
    window.clearTimeout(timer);
    document.removeEventListener("visibilitychange", onVisibility);
    state = { feed: null, error: null, unseen: 0 };
    seen = null;
  };
}

// The count of arrivals the person has not looked at yet is cleared (they are looking at Today).
export function markSeen(): void {
  if (state.unseen) set({ unseen: 0 });
}

export function useLive(): LiveState {
  const [, bump] = useState(0);
  useEffect(() => {
    const w = () => bump((n) => n + 1);
    watchers.add(w);
    return () => void watchers.delete(w);
  }, []);
  return state;
}

// Calls `refresh` whenever the feed says one of `topics` changed, and when the gateway answers again
// after an outage.
export function useRefreshOn(topics: Topic[], refresh: () => unknown): void {
  const ref = useRef(refresh);
  ref.current = refresh;
  useEffect(() => {
    const l: Listener = (changed) => {
      if (topics.some((t) => changed.has(t))) void ref.current();
    };
    listeners.add(l);
    return () => void listeners.delete(l);
  }, [topics.join(",")]);
}

// Calls `refresh` when the gateway answers again after an outage: for what no feed topic covers.
export function useAskAgain(refresh: () => unknown): void {
  const ref = useRef(refresh);
  ref.current = refresh;
  useEffect(() => {
    const w = () => void ref.current();
    backWatchers.add(w);
    return () => void backWatchers.delete(w);
  }, []);
}

export function notificationsAsked(): "unsupported" | NotificationPermission {
  return typeof Notification === "undefined" ? "unsupported" : Notification.permission;
}
