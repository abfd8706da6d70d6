// What a person has typed into a form and not yet sent, kept while they look at another page, while
// the gateway is away or asks them to sign in again, while the vault locks, and through a reload of
// the tab. Kept in the tab's own storage, so two tabs never write over each other's drafts; signing
// out leaves none behind. A secret (a password being added to the vault) is kept only in the page's
// memory: it never reaches the browser's storage.
import { useCallback, useState } from "preact/hooks";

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
