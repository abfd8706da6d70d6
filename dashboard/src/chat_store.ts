// The chat's conversations live here, above the page. The gateway keeps every exchange of the
// account's conversations, so another tab, another browser or the phone reopens them; this
// browser's storage is only a cache of them, which every tab reads again when another one writes
// it. The answer still streaming stays in its own tab and goes on while the person looks at
// another page. The gateway's copy is the conversation: it tells this tab when a turn of one of the
// person's conversations is kept (on another device too), which is then read; only while that stream
// is down is the list asked every few seconds. A message goes at once, with the turns this page holds.
import { useEffect, useState } from "preact/hooks";
import { api, ApiError, apiLines, errorText, Page } from "./api";
import { claimDrafts, forgetDrafts, readDraft, writeDraft } from "./drafts";
import { onAskAgain, onChatTurn, onStreamChange, streamOpen } from "./live";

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

// One conversation; its id is the gateway's session id. `turnCount` is how many messages (each
// question and each answer) the gateway holds, which may be more than `turns` has until the
// conversation is read back.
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
  // How far the gateway's list has been read (newest first), and whether it holds older ones.
  listed?: number;
  more?: boolean;
  total?: number;
}

export interface ChatState {
  owner: string | null;
  current: Conversation;
  past: Conversation[];
  busy: boolean;
  // The message box, kept while the person is elsewhere.
  draft: string;
  // How many conversations the gateway keeps, and whether older ones than those listed are left.
  total: number;
  more: boolean;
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
// While a conversation is open on the page, the gateway's newest few are asked this often: any new
// turn, here or on another device, makes its conversation the newest.
export const FOLLOW_MS = 1500;
const FOLLOWED = 5;
const DRAFT = "chat.message";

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
      if (c && Array.isArray(c.conversations)) return { ...c, owner: c.owner ?? null };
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
  const total = Math.max(cache.total ?? 0, cache.conversations.length);
  return { owner: cache.owner, current, past, busy, draft: readDraft(DRAFT, ""), total, more: cache.more === true };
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
  return { id: kept.id, about: kept.entityId ?? "", title: kept.title, turns, turnCount: kept.turns.length, updatedAt: kept.updatedAt };
}

// Reads one conversation whole from the gateway into the cache; answers what the gateway keeps of it,
// or null when it keeps nothing (a new conversation) or cannot be asked.
async function readKept(id: string, signal?: AbortSignal): Promise<KeptConversation | null> {
  const owner = cache.owner;
  try {
    const kept = await api<KeptConversation>("GET", `/api/chat/sessions/${encodeURIComponent(id)}`, { signal });
    if (cache.owner === owner) update(id, (local) => fromKept(kept, local));
    return kept;
  } catch {
    return null;
  }
}

async function load(id: string): Promise<void> {
  if (loading.has(id)) return;
  loading.add(id);
  try {
    // Not kept (yet), or the gateway is away: the cached copy stands.
    await readKept(id);
  } finally {
    loading.delete(id);
  }
}

// Whether the gateway's summary says it holds more of the conversation than the cache.
function behind(s: ConversationSummary): boolean {
  const local = find(s.id);
  return !local || local.turnCount < s.turnCount || (s.title !== "" && local.title !== s.title);
}

function takeSummary(s: ConversationSummary) {
  update(s.id, (c) =>
    c
      ? { ...c, title: s.title, turnCount: Math.max(c.turnCount, s.turnCount), updatedAt: s.updatedAt > c.updatedAt ? s.updatedAt : c.updatedAt }
      : { id: s.id, about: s.entityId ?? "", title: s.title, turns: [], turnCount: s.turnCount, updatedAt: s.updatedAt },
  );
}

function setListing(change: Pick<Cached, "listed" | "more" | "total">) {
  const now = readCache();
  if (now.owner !== cache.owner) return;
  cache = { ...now, ...change };
  writeCache(cache);
  notify();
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
  if (unkept) {
    unkept = false;
    followLater();
  }
  for (const s of page.items) if (behind(s)) takeSummary(s);
  setListing({ listed: Math.max(cache.listed ?? 0, page.items.length), more: (cache.listed ?? 0) > page.items.length ? cache.more : page.hasMore, total: page.total });
  const open = find(openId);
  if (open && open.turns.length * 2 < open.turnCount) await load(openId);
}

// The next older page of the gateway's list, for a person looking for an old conversation.
export async function listOlderChats(): Promise<void> {
  const owner = cache.owner;
  if (owner === null) return;
  const from = cache.listed ?? 0;
  const page = await api<Page<ConversationSummary>>("GET", `/api/chat/sessions?limit=${LISTED}&offset=${from}`);
  if (cache.owner !== owner) return;
  for (const s of page.items) if (behind(s)) takeSummary(s);
  setListing({ listed: Math.max(from + page.items.length, cache.listed ?? 0), more: page.hasMore, total: page.total });
}

// Asks the gateway's newest conversations once: a turn made in one of them on another device (or in
// another browser) is taken up, and the open one is read again when it has one this page lacks.
async function followOnce(): Promise<void> {
  const owner = cache.owner;
  if (owner === null) return;
  let page: Page<ConversationSummary>;
  try {
    page = await api<Page<ConversationSummary>>("GET", `/api/chat/sessions?limit=${FOLLOWED}`);
  } catch (err) {
    // A gateway that keeps no conversations (no database) says so each time: it is not asked again
    // until the list is read whole.
    if (err instanceof ApiError && err.status === 503) unkept = true;
    return;
  }
  if (cache.owner !== owner) return;
  const changed = page.items.filter(behind);
  changed.forEach(takeSummary);
  if (page.total !== cache.total) setListing({ total: page.total });
  // The turn this tab is asking is read back when it ends.
  const open = find(openId);
  if (!busy && open && (changed.some((s) => s.id === openId) || open.turns.length * 2 < open.turnCount)) await load(openId);
}

let following = 0;
let followTimer = 0;
let unkept = false;

function followLater() {
  window.clearTimeout(followTimer);
  if (following === 0 || unkept || streamOpen() || document.visibilityState !== "visible") return;
  followTimer = window.setTimeout(() => void followOnce().finally(followLater), FOLLOW_MS);
}

// Held by the chat page while it is shown: its conversation follows the gateway's.
export function followChats(): () => void {
  if (following++ === 0) followLater();
  return () => {
    if (--following === 0) window.clearTimeout(followTimer);
  };
}

addEventListener("visibilitychange", () => {
  if (document.visibilityState !== "visible") return;
  void syncChats();
  followLater();
});

// What the list missed while the gateway was away (or the stream was down) is read once it answers.
onAskAgain(() => void syncChats());
// The stream says a turn was kept: the list and, when it is the one open, the conversation are read.
onChatTurn(() => void followOnce());
// The clock runs only while the stream is down.
onStreamChange(() => followLater());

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
  claimDrafts(userId);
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
  forgetDrafts();
  cache = { owner: null, conversations: [] };
  try {
    localStorage.removeItem(KEY);
    // What an earlier version of this page kept, the whole conversations of this browser only.
    localStorage.removeItem(OLD_KEY);
  } catch {
    // Nothing kept.
  }
  openId = newId();
  homeAbout = "";
  aboutChosen = false;
  blank = { ...fresh(), id: openId };
  writeOpen(null);
  notify();
}

// Read at the moment of asking, not from a page's last render.
export function answering(): boolean {
  return busy;
}

export function setDraft(text: string): void {
  writeDraft(DRAFT, text || undefined);
  notify();
}

export function setAbout(about: string): void {
  aboutChosen = true;
  if (find(openId)) update(openId, (c) => (c ? { ...c, about } : null));
  else {
    blank = { ...blank, about };
    notify();
  }
}

// Where a new conversation is about when the person has not said: their personal space where the
// workspace needs an entity for what the chat makes (a task, a reminder), else the whole workspace.
let homeAbout = "";
let aboutChosen = false;

export function setHomeAbout(about: string): void {
  if (homeAbout === about) return;
  homeAbout = about;
  if (!aboutChosen && !find(openId) && blank.id === openId && blank.turns.length === 0) {
    blank = { ...blank, about };
    notify();
  }
}

export function stopAnswer(): void {
  controller?.abort();
}

export function newConversation(): void {
  if (busy) return;
  const about = aboutChosen ? state.current.about : homeAbout;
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
  if (chosen.turns.length * 2 < chosen.turnCount) void load(id);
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
  let heard = false;
  let kept = false;
  try {
    // The conversation so far goes with each message: the model answers in its light. The page holds
    // every turn the gateway told it of (those asked on another device included), so the message goes
    // at once; only a conversation this page has not read whole is read first.
    const known = find(conversation);
    const held = known && known.turns.length * 2 < known.turnCount ? await readKept(conversation, controller.signal) : null;
    body.history = held
      ? held.turns.filter((t) => t.role === "user" || t.role === "assistant").map((t) => ({ role: t.role, content: t.content }))
      : c.turns.flatMap((t) => [{ role: "user", content: t.asked }, ...(t.answer ? [{ role: "assistant", content: t.answer }] : [])]);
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
        return { ...base, turns: [...base.turns, done], turnCount: base.turnCount + (kept ? 2 : 0), updatedAt: new Date().toISOString() };
      });
      // The gateway's copy settles the order of exchanges asked in two tabs at once.
      if (kept) void load(conversation);
    } else {
      notify();
    }
  }
}
