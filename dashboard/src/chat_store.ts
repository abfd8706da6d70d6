// The chat's conversations live here, above the page: the turns and the gateway's session id of the
// open conversation and of earlier ones, kept in this browser (so a reload keeps them), and the answer
// still streaming, which goes on while the person looks at another page.
import { useEffect, useState } from "preact/hooks";
import { apiLines, errorText } from "./api";

export interface ChatAction {
  actionType: string;
  description: string;
  resultId: string | null;
  status: string;
}

interface ChatReply {
  message: string;
  actions: ChatAction[];
  suggestions?: string[];
  sessionId?: string;
  routing?: { outcome: string; entityId?: string; reason?: string };
}

type StreamLine =
  | { type: "meta"; sessionId: string }
  | { type: "token"; text: string }
  | { type: "done"; payload: ChatReply };

export interface Turn {
  id: number;
  asked: string;
  answer: string;
  done: boolean;
  actions: ChatAction[];
  routingReason?: string;
  error?: string;
}

export interface Conversation {
  id: string;
  sessionId?: string;
  about: string;
  turns: Turn[];
  updatedAt: string;
}

interface Stored {
  owner: string | null;
  current: Conversation;
  past: Conversation[];
}

export interface ChatState extends Stored {
  busy: boolean;
  // The message box, kept while the person is elsewhere.
  draft: string;
}

const KEY = "qv.chats";
const MAX_PAST = 20;

function fresh(about = ""): Conversation {
  return { id: `c${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`, about, turns: [], updatedAt: new Date().toISOString() };
}

function load(): Stored {
  try {
    const raw = localStorage.getItem(KEY);
    if (raw) {
      const s = JSON.parse(raw) as Stored;
      // An answer that was streaming when the page went away stops where it was.
      const settle = (c: Conversation): Conversation => ({
        ...c,
        turns: c.turns.map((t) => (t.done ? t : { ...t, done: true, error: "The answer was cut off when the page was reloaded." })),
      });
      if (s && s.current && Array.isArray(s.past)) return { owner: s.owner ?? null, current: settle(s.current), past: s.past.map(settle) };
    }
  } catch {
    // Unreadable or refused storage: start empty.
  }
  return { owner: null, current: fresh(), past: [] };
}

let state: ChatState = { ...load(), busy: false, draft: "" };
let nextTurn = Math.max(0, ...[state.current, ...state.past].flatMap((c) => c.turns.map((t) => t.id))) + 1;
const watchers = new Set<() => void>();
let saveTimer = 0;
let controller: AbortController | null = null;

function flush() {
  window.clearTimeout(saveTimer);
  saveTimer = 0;
  try {
    const { owner, current, past } = state;
    localStorage.setItem(KEY, JSON.stringify({ owner, current, past }));
  } catch {
    // Storage full or refused: the conversation lasts as long as the page.
  }
}

// At most five writes a second while an answer streams, and the last one when the page goes.
function save() {
  if (!saveTimer) saveTimer = window.setTimeout(flush, 200);
}
addEventListener("pagehide", () => saveTimer && flush());

function set(change: Partial<ChatState>) {
  state = { ...state, ...change };
  // Only what is kept is written: an answer ending after sign-out (busy set back) writes nothing.
  if ("owner" in change || "current" in change || "past" in change) save();
  watchers.forEach((w) => w());
}

// Changes one conversation wherever it is now (open, or moved to the earlier ones meanwhile); one
// that is gone (forgotten at sign-out while its answer was still coming) stays gone.
function change(id: string, f: (c: Conversation) => Conversation) {
  const now = new Date().toISOString();
  if (state.current.id === id) set({ current: { ...f(state.current), updatedAt: now } });
  else if (state.past.some((c) => c.id === id)) set({ past: state.past.map((c) => (c.id === id ? { ...f(c), updatedAt: now } : c)) });
}

function changeTurn(conversation: string, turn: number, f: (t: Turn) => Turn) {
  change(conversation, (c) => ({ ...c, turns: c.turns.map((t) => (t.id === turn ? f(t) : t)) }));
}

export function useChat(): ChatState {
  const [, bump] = useState(0);
  useEffect(() => {
    const w = () => bump((n) => n + 1);
    watchers.add(w);
    return () => void watchers.delete(w);
  }, []);
  return state;
}

// The kept conversations belong to one person: another one signing in starts from none.
export function claimChats(userId: string): void {
  if (state.owner === userId) return;
  if (state.owner !== null) forgetChats();
  set({ owner: userId });
}

export function forgetChats(): void {
  controller?.abort();
  // A write still waiting would put the conversations back after they were removed.
  window.clearTimeout(saveTimer);
  saveTimer = 0;
  state = { owner: null, current: fresh(), past: [], busy: false, draft: "" };
  try {
    localStorage.removeItem(KEY);
  } catch {
    // Nothing kept.
  }
  watchers.forEach((w) => w());
}

// Read at the moment of asking, not from a page's last render.
export function answering(): boolean {
  return state.busy;
}

export function setDraft(text: string): void {
  state = { ...state, draft: text };
  watchers.forEach((w) => w());
}

export function setAbout(about: string): void {
  change(state.current.id, (c) => ({ ...c, about }));
}

export function stopAnswer(): void {
  controller?.abort();
}

export function newConversation(): void {
  if (state.busy) return;
  const past = state.current.turns.length ? [state.current, ...state.past].slice(0, MAX_PAST) : state.past;
  set({ current: fresh(state.current.about), past });
}

export function reopen(id: string): void {
  if (state.busy) return;
  const chosen = state.past.find((c) => c.id === id);
  if (!chosen) return;
  const rest = state.past.filter((c) => c.id !== id);
  set({ current: chosen, past: state.current.turns.length ? [state.current, ...rest].slice(0, MAX_PAST) : rest });
}

export function titleOf(c: Conversation): string {
  const first = c.turns[0]?.asked.split("\n")[0] ?? "";
  return first.length > 60 ? `${first.slice(0, 60)}…` : first || "An empty conversation";
}

// Sends one message in the open conversation. Answers an error in words when nothing was answered
// at all (the message then belongs back in the box), else null.
export async function sendMessage(message: string): Promise<string | null> {
  if (state.busy) return null;
  const conversation = state.current.id;
  const id = nextTurn++;
  change(conversation, (c) => ({ ...c, turns: [...c.turns, { id, asked: message, answer: "", done: false, actions: [] }] }));
  set({ busy: true });
  controller = new AbortController();
  const c = state.current;
  const body: Record<string, unknown> = { message, timezoneOffsetMinutes: -new Date().getTimezoneOffset() };
  if (c.about) {
    body.scope = "entity";
    body.entityId = c.about;
  } else {
    body.scope = "workspace";
  }
  if (c.sessionId) body.sessionId = c.sessionId;
  // The conversation so far goes with each message: the model answers in its light (the gateway
  // keeps the newest of it).
  body.history = c.turns
    .filter((t) => t.id !== id)
    .flatMap((t) => [
      { role: "user", content: t.asked },
      ...(t.answer ? [{ role: "assistant", content: t.answer }] : []),
    ]);
  const keepSession = (sessionId: string) => change(conversation, (x) => ({ ...x, sessionId }));
  let heard = false;
  try {
    await apiLines("/api/capture/chat/stream", { body, signal: controller.signal }, (raw) => {
      const line = raw as StreamLine;
      if (line.type === "meta") keepSession(line.sessionId);
      else if (line.type === "token") {
        heard = true;
        changeTurn(conversation, id, (t) => ({ ...t, answer: t.answer + line.text }));
      } else if (line.type === "done") {
        heard = true;
        const p = line.payload;
        if (p.sessionId) keepSession(p.sessionId);
        changeTurn(conversation, id, (t) => ({ ...t, answer: p.message, done: true, actions: p.actions ?? [], routingReason: p.routing?.reason }));
      }
    });
    changeTurn(conversation, id, (t) => (t.done ? t : { ...t, done: true, error: t.answer ? "The answer ended early." : "No answer came." }));
    return null;
  } catch (err) {
    const stopped = err instanceof DOMException && err.name === "AbortError";
    if (!heard && !stopped) {
      change(conversation, (x) => ({ ...x, turns: x.turns.filter((t) => t.id !== id) }));
      return errorText(err);
    }
    changeTurn(conversation, id, (t) => ({ ...t, done: true, error: stopped ? "Stopped." : `The answer broke off. ${errorText(err)}` }));
    return null;
  } finally {
    controller = null;
    set({ busy: false });
  }
}
