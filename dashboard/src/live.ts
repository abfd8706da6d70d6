// What keeps the pages current. The gateway tells each signed-in tab what changed in its workspace on
// one open event stream (`/api/events`): a feed event, a change of the tasks, missions, captures,
// entities, approvals, check-ins or directors, a turn of one of the person's own conversations. Each
// page that listens is told which kinds of record changed and asks for them again; the operator
// feed is read once per feed event. Only while the stream is down is the feed asked on a clock
// (every 5 s while the tab is visible, every 30 s while it is hidden so a person on another tab is
// still told, and at once when it comes back). When the gateway answers again after an outage, and
// when the stream opens anew, every page is told that anything may have changed, so that what
// failed to load meanwhile, or changed unseen, is asked again. A new approval or a reminder that
// fired raises a browser notification (when the person allowed it) and is counted in the tab's title
// until the person looks at Today.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, apiEvents, ApiError, FeedEvent, hasSession, onGatewayBack, onGatewayLost, Page } from "./api";

export const FEED_POLL_MS = 5000;
export const FEED_HIDDEN_POLL_MS = 30_000;
// How soon a stream that dropped is opened again.
export const STREAM_RETRY_MS = 2000;
const FEED_LIMIT = 25;

// The feed's kinds grouped by what a page shows.
export type Topic = "tasks" | "approvals" | "reminders" | "missions" | "entities" | "checkins" | "runs" | "captures";
const EVERY_TOPIC: Topic[] = ["tasks", "approvals", "reminders", "missions", "entities", "checkins", "runs", "captures"];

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
// The open event stream, and whether it has said it is ready.
let stream: AbortController | null = null;
let streaming = false;
let streamTimer = 0;
let streamedOnce = false;
const chatListeners = new Set<(sessionId: string) => void>();
const streamWatchers = new Set<(open: boolean) => void>();
let inFlight: Promise<void> | null = null;

function set(change: Partial<LiveState>) {
  state = { ...state, ...change };
  watchers.forEach((w) => w());
}

// Asks the feed once; new events (after the first answer, which is only a starting point) tell the
// listeners what changed.
// Asked for while a poll was on its way: that poll's request may have left before what asks now
// happened, so one more follows it (however many ask meanwhile).
let followUp: Promise<void>|null = null;

export function pollFeed(): Promise<void> {
  if (inFlight) {
    followUp ??= inFlight.then(() => {
      followUp = null;
      return pollFeed();
    });
    return followUp;
  }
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
  if (running === 0 || streaming) return;
  timer = window.setTimeout(tick, document.visibilityState === "visible" ? FEED_POLL_MS : FEED_HIDDEN_POLL_MS);
}

const tick = () => {
  if (hasSession()) void pollFeed().finally(schedule);
  else schedule();
};

const STREAM_TOPICS: Record<string, Topic[]> = {
  tasks: ["tasks", "reminders"],
  missions: ["missions", "tasks"],
  captures: ["captures"],
  entities: ["entities"],
  approvals: ["approvals"],
  checkins: ["checkins"],
  directors: ["checkins"],
};

function everything() {
  const all = new Set(EVERY_TOPIC);
  listeners.forEach((l) => l(all));
  backWatchers.forEach((w) => w());
}

function setStreaming(open: boolean) {
  if (streaming === open) return;
  streaming = open;
  streamWatchers.forEach((w) => w(open));
  schedule();
}

// Opens the event stream and keeps it open: when it drops, the feed is asked on the clock again
// until a new one opens. A stream that opens anew may have missed changes: everything is asked again.
function openStream() {
  window.clearTimeout(streamTimer);
  if (running === 0 || stream || document.visibilityState !== "visible") return;
  if (!hasSession()) {
    streamTimer = window.setTimeout(openStream, STREAM_RETRY_MS);
    return;
  }
  const mine = new AbortController();
  stream = mine;
  void apiEvents("/api/events", mine.signal, (name, data) => {
    if (stream !== mine) return;
    if (name === "ready") {
      setStreaming(true);
      if (streamedOnce) {
        void pollFeed();
        everything();
      }
      streamedOnce = true;
      return;
    }
    if (name === "feed") {
      void pollFeed();
      return;
    }
    if (name === "chat") {
      const id = (data as { sessionId?: unknown } | null)?.sessionId;
      if (typeof id === "string") chatListeners.forEach((l) => l(id));
      return;
    }
    const topics = STREAM_TOPICS[name];
    if (topics) {
      const changed = new Set(topics);
      listeners.forEach((l) => l(changed));
    }
  })
    .catch((err: unknown) => {
      // A route this gateway lacks: the clock stays the way the pages are kept.
      if (err instanceof ApiError && err.status === 404) return "no stream";
      return null;
    })
    .then((why) => {
      if (stream !== mine) return;
      stream = null;
      setStreaming(false);
      if (why !== "no stream" && running > 0) streamTimer = window.setTimeout(openStream, STREAM_RETRY_MS);
    });
}

// A request that found no gateway: an open stream may be as dead, with nothing to say so until the
// connection times out. It is opened again, and the clock asks meanwhile.
function restartStream() {
  if (!stream) return;
  const old = stream;
  stream = null;
  old.abort();
  setStreaming(false);
  openStream();
}

// Whether the gateway is telling this tab what changes now (the clocks of the pages then rest).
export function streamOpen(): boolean {
  return streaming;
}

export function onStreamChange(watch: (open: boolean) => void): () => void {
  streamWatchers.add(watch);
  return () => void streamWatchers.delete(watch);
}

// Told the session id of each turn of the person's own conversations kept on the gateway.
export function onChatTurn(listener: (sessionId: string) => void): () => void {
  chatListeners.add(listener);
  return () => void chatListeners.delete(listener);
}

// A browser keeps only a few connections open to one gateway, and each open stream holds one: a tab
// out of sight gives its stream up after a while and is asked on the slow clock, so that many tabs
// open at once never starve the one in use.
export const HIDDEN_STREAM_MS = 10_000;
let hiddenTimer = 0;

// Coming back to the tab asks at once (and opens the stream again); leaving it only slows the clock.
const onVisibility = () => {
  window.clearTimeout(hiddenTimer);
  if (document.visibilityState === "visible") {
    if (!stream) openStream();
    tick();
  } else {
    hiddenTimer = window.setTimeout(() => {
      if (document.visibilityState === "visible" || !stream) return;
      const old = stream;
      stream = null;
      window.clearTimeout(streamTimer);
      old.abort();
      setStreaming(false);
    }, HIDDEN_STREAM_MS);
    schedule();
  }
};

// Started by the signed-in shell; stopped when it goes.
export function startLive(): () => void {
  if (running++ === 0) {
    document.addEventListener("visibilitychange", onVisibility);
    const stopOnBack = onGatewayBack(() => {
      void pollFeed();
      everything();
      if (!stream) openStream();
    });
    const stopOnLost = onGatewayLost(restartStream);
    stopBack = () => {
      stopOnBack();
      stopOnLost();
    };
    tick();
    openStream();
  }
  return () => {
    if (--running > 0) return;
    stopBack?.();
    stopBack = null;
    window.clearTimeout(timer);
    window.clearTimeout(streamTimer);
    window.clearTimeout(hiddenTimer);
    stream?.abort();
    stream = null;
    streamedOnce = false;
    setStreaming(false);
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

// Told when the gateway answers again after an outage and when the change stream opens anew: what
// every loader of the pages asks again (ui.tsx's useLoader).
export function onAskAgain(watch: () => void): () => void {
  backWatchers.add(watch);
  return () => void backWatchers.delete(watch);
}

export function notificationsAsked(): "unsupported" | NotificationPermission {
  return typeof Notification === "undefined" ? "unsupported" : Notification.permission;
}
