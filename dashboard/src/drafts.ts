// What a person has typed into a form and not yet sent, kept while they look at another page, while
// the gateway is away or asks them to sign in again, while the vault locks, and through a reload of
// the tab. Kept in the tab's own storage, so two tabs never write over each other's drafts; signing
// out leaves none behind. A secret (a password being added to the vault) is kept only in the page's
// memory: it never reaches the browser's storage.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { ApiError, newIdempotencyKey } from "./api";

const KEY = "qv.drafts";

interface Kept {
  owner: string | null;
  forms: Record<string, unknown>;
}

function readKept(): Kept {
  try {
    const raw = sessionStorage.getItem(KEY);
    if (raw) {
      const k = JSON.parse(raw) as Kept;
      if (k && typeof k.forms === "object" && k.forms !== null) return { owner: k.owner ?? null, forms: k.forms };
    }
  } catch {
    // Unreadable or refused storage: drafts then last as long as the page.
  }
  return { owner: null, forms: {} };
}

let kept: Kept = readKept();
// The drafts that stay in memory only, by form.
const secret = new Map<string, unknown>();

function writeKept() {
  try {
    if (Object.keys(kept.forms).length === 0 && kept.owner === null) sessionStorage.removeItem(KEY);
    else sessionStorage.setItem(KEY, JSON.stringify(kept));
  } catch {
    // Storage full or refused: the draft is still in memory until a reload.
  }
}

// The drafts belong to the person signed in: someone else signing in here starts from none.
export function claimDrafts(owner: string): void {
  if (kept.owner !== null && kept.owner !== owner) {
    kept = { owner, forms: {} };
    secret.clear();
  } else {
    kept = { ...kept, owner };
  }
  writeKept();
}

export function forgetDrafts(): void {
  kept = { owner: null, forms: {} };
  secret.clear();
  writeKept();
}

export interface DraftOptions {
  // Kept in memory only: a reload loses it, the browser's storage never holds it.
  secret?: boolean;
}

export function readDraft<T>(key: string, initial: T, options: DraftOptions = {}): T {
  const value = options.secret ? secret.get(key) : kept.forms[key];
  return value === undefined ? initial : (value as T);
}

// Keeps `value` as the draft of `key`; undefined drops it (the form was sent, or emptied).
export function writeDraft(key: string, value: unknown, options: DraftOptions = {}): void {
  if (options.secret) {
    if (value === undefined) secret.delete(key);
    else secret.set(key, value);
    return;
  }
  const forms = { ...kept.forms };
  if (value === undefined) delete forms[key];
  else forms[key] = value;
  kept = { ...kept, forms };
  writeKept();
}

// A form's fields as one draft: the value, a setter (a value or a change of the last one) and the
// clearing that goes back to `initial` once what was typed has been sent.
export function useDraft<T>(key: string, initial: T, options: DraftOptions = {}): [T, (next: T | ((now: T) => T)) => void, () => void] {
  const [value, setValue] = useState<T>(() => readDraft(key, initial, options));
  const set = useCallback(
    (next: T | ((now: T) => T)) => {
      setValue((now) => {
        const v = typeof next === "function" ? (next as (now: T) => T)(now) : next;
        writeDraft(key, v, options);
        return v;
      });
    },
    [key, options.secret],
  );
  const clear = useCallback(() => {
    writeDraft(key, undefined, options);
    setValue(initial);
  }, [key, options.secret]);
  return [value, set, clear];
}

// ---- A create on its way
//
// One press of a form that makes something sends it once: the draft leaves the store as the request
// goes (so a form mounted again meanwhile, here or after another page, starts empty and says that
// the create is on its way, with its button held), and comes back only if the request fails. Each
// press carries its own idempotency key; a failure whose outcome is unknown (no answer) keeps that
// key for the same draft's next press, so the gateway answers a repeat with what the first made.
// What a form said last (made, or why not) stays with it until its next press.


export type CreatePhase = "idle" | "sending" | "made" | "failed";

export interface CreateState {
  phase: CreatePhase;
  // What is being made or was made, in the person's words (a task's title).
  what?: string;
  error?: string;
}

interface Sending<T = unknown> extends CreateState {
  draft?: T;
  // The key of the last press whose outcome is unknown, with the draft it sent.
  unknownKey?: string;
  unknownDraft?: string;
}

const creates = new Map<string, Sending>();
const createWatchers = new Map<string, Set<() => void>>();

function setCreate(form: string, next: Sending) {
  creates.set(form, next);
  createWatchers.get(form)?.forEach((w) => w());
}

// Sends `draft` through `job` (given the press's idempotency key; it answers the words for what was
// made) unless this form's create is already on its way. A failed draft goes back into the form shown
// then (useCreate's `onBack`); `after` runs once it was made, only while the person is still on the
// page where they pressed.
export function sendCreate<T>(
  form: string,
  draft: T,
  what: string,
  job: (idempotencyKey: string) => Promise<string | void>,
  after?: () => void,
): void {
  const now = creates.get(form);
  if (now?.phase === "sending") return;
  const sent = JSON.stringify(draft);
  const key = now?.unknownKey && now.unknownDraft === sent ? now.unknownKey : newIdempotencyKey();
  writeDraft(form, undefined);
  setCreate(form, { phase: "sending", what, draft });
  // The page it was pressed on: one the person has left meanwhile is not brought back by `after`.
  const page = location.pathname;
  job(key).then(
    (made) => {
      setCreate(form, { phase: "made", what: made || what });
      if (location.pathname === page) after?.();
    },
    (err: unknown) => {
      // The person may have typed a new draft meanwhile: theirs stays.
      if (readDraft<unknown>(form, undefined) === undefined) writeDraft(form, draft);
      const unknown = err instanceof ApiError && err.status === 0;
      setCreate(form, {
        phase: "failed",
        what,
        error: err instanceof Error ? err.message : String(err),
        unknownKey: unknown ? key : undefined,
        unknownDraft: unknown ? sent : undefined,
      });
    },
  );
}


// The state of `form`'s create, kept current; `onBack` is given the draft of a create that failed.
export function useCreate<T>(form: string, onBack?: (draft: T) => void): CreateState {
  const [, bump] = useState(0);
  const back = useRef(onBack);
  back.current = onBack;
  useEffect(() => {
    const w = () => {
      bump((n) => n + 1);
      if (creates.get(form)?.phase === "failed") back.current?.(readDraft(form, undefined as T));
    };
    let set = createWatchers.get(form);
    if (!set) createWatchers.set(form, (set = new Set()));
    set.add(w);
    return () => void set!.delete(w);
  }, [form]);
  const s = creates.get(form);
  return s ? { phase: s.phase, what: s.what, error: s.error } : { phase: "idle" };
}

// The words a form shows for its create: on its way, made, or why not (with what was typed back).
export function createWords(s: CreateState, words: { making: string; made: string; failed: string }): { status: string | null; error: string | null } {
  const what = s.what ? ` “${s.what.length > 80 ? `${s.what.slice(0, 80)}…` : s.what}”` : "";
  if (s.phase === "sending") return { status: `${words.making}${what}: it is on its way, and shows here once made.`, error: null };
  if (s.phase === "made") return { status: `${words.made}${what}.`, error: null };
  if (s.phase === "failed") return { status: null, error: `${words.failed} ${s.error ?? ""}`.trim() };
  return { status: null, error: null };
}
