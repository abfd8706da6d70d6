// Captures: what was noted in passing (from the chat, outside apps, this page), reviewed one by one and
// filed under an entity, turned into a task, or dismissed.
import { useEffect, useState } from "preact/hooks";
import { api, Page, taskHome } from "../api";
import { createWords, sendCreate, useCreate, useDraft } from "../drafts";
import { useAskAgain } from "../live";
import { homeEntity, homeWords, useTaskHome } from "./tasks";
import { EntityName, ErrorLine, formatTime, kindWords, Options, Pager, SectionState, useAction, useEntityChoices, useLoader } from "../ui";

const PAGE_SIZE = 20;

interface RouteSuggestion {
  entityId: string | null;
  entityName: string | null;
  confidence: number;
  reason: string;
}

interface Capture {
  id: string;
  entity_id?: string | null;
  source: string;
  raw_text: string;
  summary?: string | null;
  status: string;
  promoted_task_id?: string | null;
  created_at: string;
  route?: RouteSuggestion;
}

// "To review" is what still waits to be filed; once filed under an entity a capture moves to "Filed".
const STATUSES = [
  { value: "raw", label: "To review" },
  { value: "filed", label: "Filed" },
  { value: "", label: "All" },
  { value: "promoted_to_task", label: "Made into tasks" },
  { value: "dismissed", label: "Dismissed" },
];

// What the interpreter read a capture as, and what committing it makes.
interface Interpretation {
  intent: "chat" | "create_entity" | "create_space" | "create_entity_and_space" | "create_task" | "clarify";
  confidence: number;
  entityMatch: string | null;
  candidateEntityIds: string[];
  clarifyingQuestion: string | null;
  draft: {
    entityName: string | null;
    entityType: string | null;
    entitySummary: string | null;
    spaceName: string | null;
    taskTitle: string | null;
    taskBody: string | null;
    chatMessage: string | null;
  };
}

interface Committed {
  ok: boolean;
  entityId?: string;
  taskId?: string;
  message?: string;
  clarifyingQuestion?: string;
}

const INTENT_WORDS: Record<Interpretation["intent"], string> = {
  chat: "a message for the chat",
  create_entity: "a new entity",
  create_space: "a new space",
  create_entity_and_space: "a new entity with its space",
  create_task: "a task",
  clarify: "unclear",
};

const COMMITTABLE = new Set(["chat", "create_entity", "create_space", "create_entity_and_space", "create_task"]);
const COMMIT_WORDS: Record<string, string> = { create_task: "Make this task", chat: "Send it to the agents" };

export function Captures() {
  const [status, setStatus] = useState("raw");
  const [offset, setOffset] = useState(0);
  const entities = useEntityChoices();
  const [list, refresh] = useLoader(() => {
    const q = new URLSearchParams({ limit: String(PAGE_SIZE), offset: String(offset), with_route: "true" });
    if (status === "raw") q.set("filed", "false");
    if (status === "filed") q.set("filed", "true");
    if (status) q.set("status", status === "filed" ? "raw" : status);
    return api<Page<Capture>>("GET", `/api/captures?${q}`);
  });
  useEffect(() => {
    void refresh();
  }, [status, offset]);
  useAskAgain(refresh);

  const names = entities.data?.items ?? [];
  // Said at the list's head: the capture it was about may leave the list once it is filed.
  const [done, setDone] = useState<string | null>(null);
  return (
    <div class="stack">
      <h1>Captures</h1>
      <NewCapture
        onCreated={() => {
          setOffset(0);
          void refresh();
        }}
      />
      <section class="card" aria-labelledby="captures-title">
        <h2 id="captures-title">Captured</h2>
        <label class="filters">
          Show
          <select
            value={status}
            onChange={(e) => {
              setStatus(e.currentTarget.value);
              setOffset(0);
            }}
          >
            <Options items={STATUSES} />
          </select>
        </label>
        <SectionState loaded={list} what="the captures" />
        <ErrorLine error={entities.error} prefix="Could not load the entities to file under." />
        {done && (
          <p class="notice" role="status">
            {done}
          </p>
        )}
        {list.data && list.data.total === 0 && <p class="muted">Nothing here.</p>}
        <ul class="list" aria-label="Captures">
          {list.data?.items.map((c) => (
            <CaptureItem
              key={c.id}
              capture={c}
              entities={names}
              onChanged={(words) => {
                setDone(words);
                void refresh();
              }}
            />
          ))}
        </ul>
        <Pager page={list.data} label="Pages of captures" onOffset={setOffset} />
      </section>
    </div>
  );
}

function nameOf(entities: EntityName[], id: string | null | undefined): string {
  if (!id) return "";
  return entities.find((e) => e.id === id)?.name ?? id;
}

function CaptureItem(props: { capture: Capture; entities: EntityName[]; onChanged: (words: string) => void }) {
  const c = props.capture;
  const label = c.summary || c.raw_text;
  const short = label.length > 60 ? `${label.slice(0, 60)}…` : label;
  const [target, setTarget] = useState(c.route?.entityId ?? c.entity_id ?? "");
  const [promoting, setPromoting] = useState(false);
  const [title, setTitle, clearTitle] = useDraft(`capture.task:${c.id}`, short);
  const action = useAction();
  const open = c.status === "raw";
  const home = useTaskHome();
  // Where a task made of it goes: the entity chosen, the one it is filed under, else the person's own
  // space where the workspace needs one.
  const taskTo = target || c.entity_id || undefined;
  const taskToName = taskTo ? nameOf(props.entities, taskTo) : undefined;
  const placeTask = async (): Promise<string | undefined> => taskTo ?? homeEntity(home ?? (await taskHome().catch(() => null)));

  // Each action answers what a person reads once it worked; the list is then asked again. A failure
  // leaves the capture and what was typed as they were.
  const act = (job: () => Promise<string>) =>
    action.run(async () => {
      props.onChanged(await job());
    });

  const file = () =>
    act(async () => {
      await api("POST", `/api/captures/${encodeURIComponent(c.id)}/attach`, { body: { entity_id: target } });
      return `Filed under ${nameOf(props.entities, target)}.`;
    });
  const route = () =>
    act(async () => {
      const r = await api<{ suggestion: RouteSuggestion; applied: boolean }>(
        "POST",
        `/api/captures/${encodeURIComponent(c.id)}/route`,
        { body: { auto_apply: true } },
      );
      if (r.applied) return `Filed under ${r.suggestion.entityName ?? r.suggestion.entityId}.`;
      if (r.suggestion.entityId) {
        setTarget(r.suggestion.entityId);
        return `Not sure enough to file it alone: it may belong to ${r.suggestion.entityName ?? r.suggestion.entityId} (${quoted(r.suggestion.reason)}).`;
      }
      return `No entity fits it: ${quoted(r.suggestion.reason)}`;
    });
  const [reading, setReading] = useState<Interpretation | null>(null);
  const interpret = () =>
    action.run(async () => {
      const body: Record<string, unknown> = { text: c.raw_text };
      if (target) body.entityId = target;
      setReading(await api<Interpretation>("POST", "/api/capture/interpret", { body }));
    });
  const commit = () =>
    act(async () => {
      const r = reading!;
      const entityId = target || r.entityMatch || (r.intent === "create_task" ? await placeTask() : undefined);
      const made = await api<Committed>("POST", "/api/capture/commit", {
        body: {
          intent: r.intent,
          draft: r.draft,
          entityId,
          captureIntent: r.intent,
          clarifyingQuestion: r.clarifyingQuestion ?? undefined,
          candidateEntityIds: r.candidateEntityIds,
        },
      });
      if (!made.ok) {
        setReading(null);
        return made.clarifyingQuestion ?? made.message ?? "Nothing was made from it.";
      }
      // The capture leaves "To review": filed under the entity it made, or marked as made into a task.
      if (made.taskId) {
        await api("PATCH", `/api/captures/${encodeURIComponent(c.id)}`, { body: { status: "promoted_to_task" } });
      } else if (made.entityId) {
        await api("POST", `/api/captures/${encodeURIComponent(c.id)}/attach`, { body: { entity_id: made.entityId } });
      }
      setReading(null);
      if (made.taskId) return `Task made: ${r.draft.taskTitle ?? short}.`;
      return made.message ?? `Made ${INTENT_WORDS[r.intent]}${r.draft.entityName ? `: ${r.draft.entityName}` : ""}.`;
    });
  const dismiss = () =>
    act(async () => {
      await api("POST", `/api/captures/${encodeURIComponent(c.id)}/dismiss`);
      return "Dismissed.";
    });
  const promote = (event: Event) => {
    event.preventDefault();
    return act(async () => {
      const body = title.trim() ? { title: title.trim() } : {};
      // The task goes where its capture is filed: filed first where the page said it would go.
      const to = await placeTask();
      if (to && to !== c.entity_id) await api("POST", `/api/captures/${encodeURIComponent(c.id)}/attach`, { body: { entity_id: to } });
      const r = await api<{ task: { title: string } }>("POST", `/api/captures/${encodeURIComponent(c.id)}/promote-task`, { body });
      setPromoting(false);
      clearTitle();
      return `Task made: ${r.task.title}.`;
    });
  };

  return (
    <li class="item" aria-busy={action.busy} aria-label={short}>
      <div class="item-main">
        <span>{c.raw_text}</span>
        {c.summary && <span class="muted">{c.summary}</span>}
        <span class="muted">
          {kindWords(c.source)} · {formatTime(c.created_at)}
          {c.entity_id && <> · {nameOf(props.entities, c.entity_id)}</>}
          {!open && <> · {kindWords(c.status)}</>}
        </span>
        {open && c.route?.entityId && c.route.entityId !== c.entity_id && (
          <span class="muted">
            Perhaps {c.route.entityName ?? c.route.entityId}: {quoted(c.route.reason)}
          </span>
        )}
        {open && (
          <div class="actions">
            <label>
              File under
              <select value={target} onChange={(e) => setTarget(e.currentTarget.value)} aria-label={`File under: ${short}`}>
                <option value="">Choose an entity</option>
                <Options items={props.entities} />
              </select>
            </label>
            <button type="button" class="secondary" disabled={action.busy || !target} onClick={file}>
              File
            </button>
            <button type="button" class="secondary" disabled={action.busy} onClick={route}>
              Find its entity
            </button>
            <button type="button" class="secondary" disabled={action.busy} aria-expanded={promoting} onClick={() => setPromoting(!promoting)}>
              Make a task
            </button>
            <button type="button" class="secondary" disabled={action.busy} onClick={() => void interpret()}>
              Interpret
            </button>
            <button type="button" class="secondary" disabled={action.busy} onClick={dismiss}>
              Dismiss
            </button>
          </div>
        )}
        {open && reading && (
          <div class="interpretation" role="group" aria-label={`Read as: ${short}`}>
            <p>
              Reads as <strong>{INTENT_WORDS[reading.intent]}</strong> ({Math.round(reading.confidence * 100)}% sure)
              {reading.entityMatch && <> · for {nameOf(props.entities, reading.entityMatch)}</>}
            </p>
            {reading.draft.taskTitle && (
              <p>
                Task: <strong>{reading.draft.taskTitle}</strong>
                {reading.draft.taskBody && <> · {reading.draft.taskBody}</>}
              </p>
            )}
            {reading.intent === "create_task" && (
              <p class="muted">{homeWords(home, taskToName ?? (reading.entityMatch ? nameOf(props.entities, reading.entityMatch) : undefined), "task")}</p>
            )}
            {reading.draft.entityName && (
              <p>
                Entity: <strong>{reading.draft.entityName}</strong>
                {reading.draft.entityType && <> ({reading.draft.entityType})</>}
                {reading.draft.entitySummary && <> · {reading.draft.entitySummary}</>}
              </p>
            )}
            {reading.draft.spaceName && <p>Space: {reading.draft.spaceName}</p>}
            {reading.draft.chatMessage && <p>{reading.draft.chatMessage}</p>}
            {reading.clarifyingQuestion && <p class="muted">{reading.clarifyingQuestion}</p>}
            <div class="actions">
              {COMMITTABLE.has(reading.intent) && (
                <button type="button" disabled={action.busy} onClick={() => void commit()}>
                  {COMMIT_WORDS[reading.intent] ?? "Make it"}
                </button>
              )}
              <button type="button" class="secondary" onClick={() => setReading(null)}>
                Not this
              </button>
            </div>
          </div>
        )}
        {promoting && (
          <form class="form edit" onSubmit={promote} aria-label={`Make a task of: ${short}`}>
            <label>
              Task title
              <input value={title} onInput={(e) => setTitle(e.currentTarget.value)} />
            </label>
            <p class="muted hint">{homeWords(home, taskToName, "task")}</p>
            <div>
              <button type="submit" disabled={action.busy}>
                Make the task
              </button>
            </div>
          </form>
        )}
        <ErrorLine error={action.error} prefix="That did not work." />
      </div>
    </li>
  );
}

// A reason the gateway marks names in with backticks (`Acme Garden Shop`) reads with quotation marks.
function quoted(reason: string): string {
  return reason.replace(/`([^`]+)`/g, "“$1”");
}

function NewCapture(props: { onCreated: () => void }) {
  const [text, setText, clearText] = useDraft("capture.new", "");
  const making = useCreate<string>("capture.new", (back) => back !== undefined && setText(back));
  const words = createWords(making, { making: "Keeping", made: "Kept", failed: "Could not keep the note." });
  const submit = (event: Event) => {
    event.preventDefault();
    const raw = text;
    sendCreate("capture.new", raw, raw.trim().split("\n")[0], async (idempotencyKey) => {
      await api("POST", "/api/captures", { body: { raw_text: raw, source: "dashboard" }, idempotencyKey });
    }, props.onCreated);
    clearText();
  };
  const busy = making.phase === "sending";
  return (
    <form class="card form" onSubmit={submit} aria-labelledby="new-capture-title" aria-busy={busy}>
      <h2 id="new-capture-title">Note something</h2>
      <label>
        Note
        <textarea rows={2} required value={text} onInput={(e) => setText(e.currentTarget.value)} />
      </label>
      <ErrorLine error={words.error} />
      {words.status && (
        <p class="notice" role="status">
          {words.status}
        </p>
      )}
      <div>
        <button type="submit" disabled={busy}>
          {busy ? "Keeping…" : "Keep it"}
        </button>
      </div>
    </form>
  );
}
