// The chat's conversations live here, above the page. The gateway keeps every exchange of the
// account's conversations, so another tab, another browser or the phone reopens them; this
// browser's storage is only a cache of them, which every tab reads again when another one writes
// it. The answer still streaming stays in its own tab and goes on while the person looks at
// another page.
import { useEffect, useState } from "preact/hooks";
import { api, apiLines, errorText, Page } from "./api";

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
  id: string;
  asked: string;
  answer: string;
  done: boolean;
  actions: ChatAction[];
  routingReason?: string;
  error?: string;
}

// One conversation; its id is the gateway's session id. `turnCount` is how many exchanges the
// gateway holds, which may be more than `turns` until the conversation is read back.
export interface Conversation {
  id: string;
  about: string;
  title?: string;
  turns: Turn[];
  turnCount: number;
  updatedAt: string;
}

interface Cached {
  owner: string | null;
  conversations: Conversation[];
}

export interface ChatState {
  owner: string | null;
  current: Conversation;
  past: Conversation[];
  busy: boolean;
  // The message box, kept while the person is elsewhere.
  draft: string;
}

interface KeptTurn {
  role: string;
  content: string;
  at: string;
}

interface ConversationSummary {
  id: string;
  entityId?: string;
  title: string;
  createdAt: string;
  updatedAt: string;
  turnCount: number;
}

interface KeptConversation extends Omit<ConversationSummary, "turnCount"> {
  turns: KeptTurn[];
}

const KEY = "qv.chats.v2";
const OLD_KEY = "qv.chats";
// Which conversation this tab has open, so a reload of the tab opens it again.
const OPEN_KEY = "qv.chat.open";
const LISTED = 50;

function newId(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return `c${Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("")}`;
}

function fresh(about = ""): Conversation {
  return { id: newId(), about, turns: [], turnCount: 0, updatedAt: new Date().toISOString() };
}

function readCache(): Cached {
  try {
    const raw = localStorage.getItem(KEY);
    if (raw) {
      const c = JSON.parse(raw) as Cached;
      if (c && Array.isArray(c.conversations)) return { owner: c.owner ?? null, conversations: c.conversations };
    }
  } catch {
    // Unreadable or refused storage: the gateway's copy is read again.
  }
  return { owner: null, conversations: [] };
}

function writeCache(c: Cached) {
  try {
    localStorage.setItem(KEY, JSON.stringify(c));
  } catch {
    // Storage full or refused: the gateway still has every exchange.
  }
}

function readOpen(): string | null {
  try {
    return sessionStorage.getItem(OPEN_KEY);
  } catch {
    return null;
  }
}

function writeOpen(id: string | null) {
  try {
    if (id) sessionStorage.setItem(OPEN_KEY, id);
    else sessionStorage.removeItem(OPEN_KEY);
  } catch {
    // The tab opens a new conversation after a reload.
  }
}

let cache: Cached = readCache();
let openId: string = readOpen() ?? newId();
// The open conversation while it has no exchange yet: it exists only in this tab.
let blank: Conversation = { ...fresh(), id: openId };
// The turn this tab is asking now, shown under the conversation it belongs to.
let pending: { conversation: string; turn: Turn } | null = null;
let busy = false;
let draft = "";
let controller: AbortController | null = null;
const watchers = new Set<() => void>();
const loading = new Set<string>();

function byRecent(a: Conversation, b: Conversation): number {
  return b.updatedAt.localeCompare(a.updatedAt);
}

function find(id: string): Conversation | undefined {
  return cache.conversations.find((c) => c.id === id);
}

function snapshot(): ChatState {
  const kept = find(openId) ?? (blank.id === openId ? blank : (blank = { ...fresh(blank.about), id: openId }));
  const current = pending && pending.conversation === kept.id ? { ...kept, turns: [...kept.turns, pending.turn] } : kept;
  const past = cache.conversations.filter((c) => c.id !== openId).sort(byRecent);
  return { owner: cache.owner, current, past, busy, draft };
}

let state: ChatState = snapshot();

function notify() {
  state = snapshot();
  watchers.forEach((w) => w());
}

// Changes one conversation in the cache as it is in storage now, so that what another tab wrote
// meanwhile (its own conversations, its own turns) is kept.
function update(id: string, f: (c: Conversation | undefined) => Conversation | null) {
  const now = readCache();
  if (now.owner !== cache.owner) return;
  const before = now.conversations.find((c) => c.id === id);
  const after = f(before);
  if (!after) return;
  now.conversations = [after, ...now.conversations.filter((c) => c.id !== id)];
  cache = now;
  writeCache(now);
  notify();
}

// Another tab wrote the cache (or signed out): take its copy.
addEventListener("storage", (e) => {
  if (e.storageArea !== localStorage || (e.key !== KEY && e.key !== null)) return;
  const now = readCache();
  if (now.owner !== cache.owner && now.owner !== null) return;
  cache = now.owner === null && cache.owner !== null && e.newValue === null ? { owner: cache.owner, conversations: [] } : now;
  notify();
});

// What the gateway keeps of a conversation, as turns; what only this browser knew of a turn (what
// the answer did) stays with the turn that matches it.
function fromKept(kept: KeptConversation, local: Conversation | undefined): Conversation {
  const known = [...(local?.turns ?? [])];
  const turns: Turn[] = [];
  for (let i = 0; i < kept.turns.length; i++) {
    const asked = kept.turns[i];
    if (asked.role !== "user") continue;
    const reply = kept.turns[i + 1]?.role === "assistant" ? kept.turns[++i] : undefined;
    const answer = reply?.content ?? "";
    const at = known.findIndex((t) => t.asked === asked.content && t.answer === answer);
    const same = at >= 0 ? known.splice(at, 1)[0] : undefined;
    turns.push({ id: `${kept.id}:${turns.length}`, asked: asked.content, answer, done: true, actions: same?.actions ?? [], routingReason: same?.routingReason });
  }
  return { id: kept.id, about: kept.entityId ?? "", title: kept.title, turns, turnCount: turns.length, updatedAt: kept.updatedAt };
}

async function load(id: string): Promise<void> {
  if (loading.has(id)) return;
  loading.add(id);
  const owner = cache.owner;
  try {
    const kept = await api<KeptConversation>("GET", `/api/chat/sessions/${encodeURIComponent(id)}`);
    if (cache.owner === owner) update(id, (local) => fromKept(kept, local));
  } catch {
    // Not kept (yet), or the gateway is away: the cached copy stands.
  } finally {
    loading.delete(id);
  }
}

// Reads the account's conversations from the gateway: the list of the latest, and the open one
// whole when the cache has fewer of its exchanges.
export async function syncChats(): Promise<void> {
  const owner = cache.owner;
  if (owner === null) return;
  let page: Page<ConversationSummary>;
  try {
    page = await api<Page<ConversationSummary>>("GET", `/api/chat/sessions?limit=${LISTED}`);
  } catch {
    return;
  }
  if (cache.owner !== owner) return;
  for (const s of page.items) {
    const local = find(s.id);
    if (local && local.turnCount >= s.turnCount && local.updatedAt >= s.updatedAt) continue;
    update(s.id, (c) =>
      c
        ? { ...c, title: s.title, turnCount: Math.max(c.turnCount, s.turnCount), updatedAt: s.updatedAt }
        : { id: s.id, about: s.entityId ?? "", title: s.title, turns: [], turnCount: s.turnCount, updatedAt: s.updatedAt },
    );
  }
  const open = find(openId);
  if (open && open.turns.length < open.turnCount) await load(openId);
}

addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") void syncChats();
});

export function useChat(): ChatState {
  const [, bump] = useState(0);
  useEffect(() => {
    const w = () => bump((n) => n + 1);
    watchers.add(w);
    return () => void watchers.delete(w);
  }, []);
  return state;
}

// The kept conversations belong to one person: another one signing in starts from none of the
// last one's, and from all of their own that the gateway keeps.
// The workspace the signed-in account works in: each message tells the assistant, so what it makes
// (and what it says it made) is about this workspace.
let workspace: string | null = null;

export function claimChats(userId: string, workspaceId?: string): void {
  workspace = workspaceId ?? null;
  if (cache.owner !== userId) {
    if (cache.owner !== null) forgetChats();
    cache = { owner: userId, conversations: [] };
    writeCache(cache);
    notify();
  }
  void syncChats();
}

// Signing out leaves nothing of the conversations in this browser; the gateway keeps them.
export function forgetChats(): void {
  controller?.abort();
  workspace = null;
  pending = null;
  busy = false;
  draft = "";
  cache = { owner: null, conversations: [] };
  try {
    localStorage.removeItem(KEY);
    // What an earlier version of this page kept, the whole conversations of this browser only.
    localStorage.removeItem(OLD_KEY);
  } catch {
    // Nothing kept.
  }
  openId = newId();
  blank = { ...fresh(), id: openId };
  writeOpen(null);
  notify();
}

// Read at the moment of asking, not from a page's last render.
export function answering(): boolean {
  return busy;
}

export function setDraft(text: string): void {
  draft = text;
  notify();
}

export function setAbout(about: string): void {
  if (find(openId)) update(openId, (c) => (c ? { ...c, about } : null));
  else {
    blank = { ...blank, about };
    notify();
  }
}

export function stopAnswer(): void {
  controller?.abort();
}

export function newConversation(): void {
  if (busy) return;
  const about = state.current.about;
  openId = newId();
  blank = { ...fresh(about), id: openId };
  writeOpen(openId);
  notify();
}

export function reopen(id: string): void {
  if (busy) return;
  const chosen = find(id);
  if (!chosen) return;
  openId = id;
  writeOpen(id);
  notify();
  if (chosen.turns.length < chosen.turnCount) void load(id);
}

export function titleOf(c: Conversation): string {
  const first = c.turns[0]?.asked.split("\n")[0] ?? c.title ?? "";
  return first.length > 60 ? `${first.slice(0, 60)}…` : first || "An empty conversation";
}

// Sends one message in the open conversation, with the attached files named by their ids. Answers
// an error in words when nothing was answered at all (the message then belongs back in the box),
// else null.
export async function sendMessage(message: string, attachmentIds: string[] = []): Promise<string | null> {
  if (busy) return null;
  const c = state.current;
  const conversation = c.id;
  writeOpen(conversation);
  const turn: Turn = { id: `${conversation}:pending`, asked: message, answer: "", done: false, actions: [] };
  pending = { conversation, turn };
  busy = true;
  notify();
  controller = new AbortController();
  const changeTurn = (f: (t: Turn) => Turn) => {
    if (pending?.conversation !== conversation) return;
    pending = { conversation, turn: f(pending.turn) };
    notify();
  };
  const body: Record<string, unknown> = { message, sessionId: conversation, timezoneOffsetMinutes: -new Date().getTimezoneOffset() };
  if (c.about) {
    body.scope = "entity";
    body.entityId = c.about;
  } else {
    body.scope = "workspace";
  }
  if (attachmentIds.length) body.attachmentIds = attachmentIds;
  if (workspace) body.workspaceContext = `workspace:${workspace}`;
  // The conversation so far goes with each message: the model answers in its light (the gateway
  // keeps the newest of it).
  body.history = c.turns
    .filter((t) => t !== turn)
    .flatMap((t) => [{ role: "user", content: t.asked }, ...(t.answer ? [{ role: "assistant", content: t.answer }] : [])]);
  let heard = false;
  let kept = false;
  try {
    await apiLines("/api/capture/chat/stream", { body, signal: controller.signal }, (raw) => {
      const line = raw as StreamLine;
      if (line.type === "token") {
        heard = true;
        changeTurn((t) => ({ ...t, answer: t.answer + line.text }));
      } else if (line.type === "done") {
        heard = true;
        kept = true;
        const p = line.payload;
        changeTurn((t) => ({ ...t, answer: p.message, done: true, actions: p.actions ?? [], routingReason: p.routing?.reason }));
      }
    });
    changeTurn((t) => (t.done ? t : { ...t, done: true, error: t.answer ? "The answer ended early." : "No answer came." }));
    return null;
  } catch (err) {
    const stopped = err instanceof DOMException && err.name === "AbortError";
    if (!heard && !stopped) {
      pending = null;
      return errorText(err);
    }
    changeTurn((t) => ({ ...t, done: true, error: stopped ? "Stopped." : `The answer broke off. ${errorText(err)}` }));
    return null;
  } finally {
    controller = null;
    const ended = pending?.conversation === conversation ? pending.turn : null;
    pending = null;
    busy = false;
    if (ended) {
      const done: Turn = { ...ended, id: `${conversation}:local:${newId()}` };
      update(conversation, (x) => {
        const base = x ?? { ...c, turns: c.turns.filter((t) => t !== turn) };
        return { ...base, turns: [...base.turns, done], turnCount: base.turnCount + (kept ? 1 : 0), updatedAt: new Date().toISOString() };
      });
      // The gateway's copy settles the order of exchanges asked in two tabs at once.
      if (kept) void load(conversation);
    } else {
      notify();
    }
  }
}
