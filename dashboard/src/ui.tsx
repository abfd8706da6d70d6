// Small pieces every page uses: a loader that keeps the last good data when a refresh fails and asks
// again by itself when the gateway answers after an outage, the words for a loading or failed section, a pager, and dates as a person reads them.
import type { ComponentChildren } from "preact";
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { api, errorText, Page } from "./api";
import { onAskAgain } from "./live";

export interface Loaded<T> {
  data: T | null;
  error: string | null;
}

export function useLoader<T>(load: () => Promise<T>): [Loaded<T>, () => Promise<void>] {
  const [state, setState] = useState<Loaded<T>>({ data: null, error: null });
  const loadRef = useRef(load);
  loadRef.current = load;
  // Only the newest request's answer counts: an older one that comes back late is dropped.
  const seq = useRef(0);
  // Asked at least once by its page: what it holds (or failed to get) is asked again when the gateway
  // answers after an outage, on every page alike.
  const asked = useRef(false);
  const refresh = useCallback(async () => {
    asked.current = true;
    const mine = ++seq.current;
    try {
      const data = await loadRef.current();
      if (mine === seq.current) setState({ data, error: null });
    } catch (err) {
      if (mine === seq.current) setState((prev) => ({ data: prev.data, error: errorText(err) }));
    }
  }, []);
  useEffect(
    () =>
      onAskAgain(() => {
        if (asked.current) void refresh();
      }),
    [],
  );
  return [state, refresh];
}

export function SectionState(props: { loaded: Loaded<unknown>; what: string }) {
  if (props.loaded.error) {
    return (
      <p class="error" role="alert">
        {props.loaded.data ? `Could not refresh ${props.what}. ` : `Could not load ${props.what}. `}
        {props.loaded.error}
      </p>
    );
  }
  if (!props.loaded.data) return <p class="muted">Loading…</p>;
  return null;
}

export function Pager(props: { page: Page<unknown> | null; label: string; onOffset: (offset: number) => void }) {
  const p = props.page;
  if (!p || (p.offset === 0 && !p.hasMore)) return null;
  const size = Math.max(1, p.limit);
  return (
    <nav class="pager" aria-label={props.label}>
      <button type="button" class="secondary" disabled={p.offset === 0} onClick={() => props.onOffset(Math.max(0, p.offset - size))}>
        Previous
      </button>
      <span class="muted">
        {p.items.length ? `${p.offset + 1}–${p.offset + p.items.length}` : "none"} of {p.total}
      </span>
      <button type="button" class="secondary" disabled={!p.hasMore} onClick={() => props.onOffset(p.offset + size)}>
        Next
      </button>
    </nav>
  );
}

const when = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });

export function formatTime(iso: string | null | undefined): string {
  if (!iso) return "";
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : when.format(d);
}

// A stored date as the value of a datetime-local field (local time), or "" when it is not a date.
export function toLocalInput(iso: string | null | undefined): string {
  if (!iso) return "";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return "";
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}`;
}

// A datetime-local value as the instant it names, or undefined when empty or not a date.
export function fromLocalInput(value: string): string | undefined {
  if (!value) return undefined;
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? undefined : d.toISOString();
}

// "approval_request_resolved" reads "Approval request resolved".
// Kinds whose plain words would say something else than what happened: a task whose due date a
// person moved later and one the gateway will run again both come as "task_retry_scheduled".
const KIND_WORDS: Record<string, string> = { task_retry_scheduled: "Task rescheduled" };

export function kindWords(kind: string): string {
  if (KIND_WORDS[kind]) return KIND_WORDS[kind];
  const words = kind.replace(/[_-]+/g, " ").trim();
  return words ? words[0].toUpperCase() + words.slice(1) : "";
}

export function ErrorLine(props: { error: string | null; prefix?: string }) {
  if (!props.error) return null;
  return (
    <p class="error" role="alert">
      {props.prefix ? `${props.prefix} ` : ""}
      {props.error}
    </p>
  );
}

export function Field(props: { label: string; hint?: string; children: ComponentChildren }) {
  return (
    <label>
      {props.label}
      {props.hint && <span class="muted"> ({props.hint})</span>}
      {props.children}
    </label>
  );
}

export interface EntityName {
  id: string;
  name: string;
}

// The entities to choose from in a filter or a form: the first 200 (the most a page holds), with
// `partial` set when there are more.
export function useEntityChoices(): Loaded<{ items: EntityName[]; partial: boolean }> {
  const [loaded, refresh] = useLoader(async () => {
    const page = await api<Page<EntityName>>("GET", "/api/entities?limit=200");
    return { items: page.items.map((e) => ({ id: e.id, name: e.name })), partial: page.hasMore };
  });
  useEffect(() => {
    void refresh();
  }, []);
  return loaded;
}

// A list the gateway answers whole, shown a page at a time.
export function usePaged<T>(items: T[] | null, label: string, size = 20): [T[], ComponentChildren] {
  const [offset, setOffset] = useState(0);
  const all = items ?? [];
  const start = offset >= all.length ? Math.max(0, Math.floor((all.length - 1) / size) * size) : offset;
  const page: Page<T> = {
    items: all.slice(start, start + size),
    total: all.length,
    limit: size,
    offset: start,
    hasMore: start + size < all.length,
  };
  return [page.items, <Pager page={page} label={label} onOffset={setOffset} />];
}

// The <option>s of a choice: each value with its words (an entity's id with its name).
export function Options(props: { items: { value?: string; id?: string; label?: string; name?: string }[] }) {
  return (
    <>
      {props.items.map((o) => {
        const value = o.value ?? o.id ?? "";
        return (
          <option key={value} value={value}>
            {o.label ?? o.name ?? value}
          </option>
        );
      })}
    </>
  );
}

// The words for a value of a choice list, or the value itself when the list does not know it.
export function labelOf(items: { value: string; label: string }[], value: string): string {
  return items.find((x) => x.value === value)?.label ?? value;
}

// One request a form or button makes: busy while it runs, its failure in words afterwards. A second
// run while one is under way is ignored. `job` answers normally on success; what it throws is shown.
export function useAction(): {
  busy: boolean;
  error: string | null;
  setError: (e: string | null) => void;
  run: (job: () => Promise<void>, words?: (err: unknown) => string) => Promise<void>;
} {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const running = useRef(false);
  const run = async (job: () => Promise<void>, words: (err: unknown) => string = errorText) => {
    if (running.current) return;
    running.current = true;
    setBusy(true);
    setError(null);
    try {
      await job();
    } catch (err) {
      setError(words(err));
    } finally {
      running.current = false;
      setBusy(false);
    }
  };
  return { busy, error, setError, run };
}

// A button for what cannot be undone: the first press asks, in place, and only "Yes" acts. "Keep"
// (or Escape) leaves everything as it was.
export function ConfirmButton(props: {
  label: string;
  question: string;
  yes: string;
  busyLabel?: string;
  busy?: boolean;
  disabled?: boolean;
  ariaLabel?: string;
  onConfirm: () => void;
}) {
  const [asking, setAsking] = useState(false);
  const yesRef = useRef<HTMLButtonElement>(null);
  const askRef = useRef<HTMLButtonElement>(null);
  // Set when the question is dismissed, so keyboard users land back on the button they pressed.
  const back = useRef(false);
  useEffect(() => {
    if (asking) yesRef.current?.focus();
    else if (back.current) {
      back.current = false;
      askRef.current?.focus();
    }
  }, [asking]);
  const keep = () => {
    back.current = true;
    setAsking(false);
  };
  if (!asking) {
    return (
      <button type="button" class="secondary" ref={askRef} disabled={props.disabled || props.busy} aria-label={props.ariaLabel} onClick={() => setAsking(true)}>
        {props.busy ? props.busyLabel ?? props.label : props.label}
      </button>
    );
  }
  return (
    <span class="confirm" role="group" aria-label={props.question} onKeyDown={(e) => e.key === "Escape" && keep()}>
      <span>{props.question}</span>
      <button
        type="button"
        class="danger"
        ref={yesRef}
        onClick={() => {
          setAsking(false);
          props.onConfirm();
        }}
      >
        {props.yes}
      </button>
      <button type="button" class="secondary" onClick={keep}>
        Keep
      </button>
    </span>
  );
}

// Said when a change was refused because the record changed elsewhere since the form began (412):
// each field as it is now beside what the person typed, and a way to lay theirs onto the current copy
// or leave it as it is now.
export function ChangedElsewhere(props: { fields: { label: string; now: string; mine: string }[]; onApply: () => void; onDiscard: () => void }) {
  return (
    <div class="notice" role="alert">
      <p>This was changed elsewhere (another tab or device) since you began. Nothing of yours was saved yet.</p>
      {props.fields.length > 0 && (
        <dl class="elsewhere">
          {props.fields.map((f) => (
            <div key={f.label}>
              <dt>{f.label}</dt>
              <dd>
                Now: {f.now || "(empty)"}
                <br />
                Yours: {f.mine || "(empty)"}
              </dd>
            </div>
          ))}
        </dl>
      )}
      <div class="row">
        <button type="button" onClick={props.onApply}>
          Save mine over it
        </button>
        <button type="button" class="secondary" onClick={props.onDiscard}>
          Keep it as it is now
        </button>
      </div>
    </div>
  );
}
