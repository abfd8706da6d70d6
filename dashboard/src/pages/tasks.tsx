import { useEffect, useRef, useState } from "preact/hooks";
import { api, apiTagged, currentOf, errorText, Page, Task, TaskHome, taskHome, TaskStatus } from "../api";
import { createWords, sendCreate, useCreate, useDraft } from "../drafts";
import { useRefreshOn } from "../live";
import { ChangedElsewhere, ConfirmButton, ErrorLine, formatTime, labelOf, Options, useAction, fromLocalInput, kindWords, Pager, SectionState, toLocalInput, useEntityChoices, useLoader } from "../ui";

const PAGE_SIZE = 50;

export const STATUSES: { value: TaskStatus; label: string }[] = [
  { value: "backlog", label: "Backlog" },
  { value: "queued", label: "Queued" },
  { value: "in-progress", label: "In progress" },
  { value: "failed", label: "Failed" },
  { value: "completed", label: "Completed" },
  { value: "cancelled", label: "Cancelled" },
];

export const statusLabel = (s: string) => labelOf(STATUSES, s);

const OPEN: TaskStatus[] = ["backlog", "queued", "in-progress"];

export const PRIORITIES = [
  { value: "low", label: "Low" },
  { value: "medium", label: "Medium" },
  { value: "high", label: "High" },
  { value: "critical", label: "Critical" },
];

// The kind the person chooses. The gateway's agents take every open task except a personal to-do;
// any other kind is kept as typed (a director may be routed by it).
export const PERSONAL = "personal";
const KIND_CHOICES = [
  { value: "", label: "Work for the agents" },
  { value: PERSONAL, label: "Personal to-do" },
  { value: "other", label: "Another kind…" },
];

export function kindHint(kind: string): string {
  if (kind === PERSONAL) return "A personal to-do is yours: no agent picks it up. Mark it done when you have done it.";
  return "The agents may take this task: a director's agent picks up an open task on its next round (about a minute), works on it and writes its result here. Choose “Personal to-do” for something only you will do.";
}

// A task's details: the ones set later, else what was given at creation.
export function taskDetails(t: TaskFull): string {
  const d = t.metadata?.description;
  if (typeof d === "string") return d;
  const r = t.result ?? "";
  return r.startsWith("Capture:\n") ? r.slice("Capture:\n".length) : "";
}

export interface TaskFull extends Task {
  priority?: string;
  progress?: number;
  result?: string;
  created_at?: string;
  mission_id?: string;
}

interface Filters {
  status: string;
  entity: string;
  kind: string;
  offset: number;
  // One task asked for by its id (from Today's "Open"), shown above the list.
  task: string;
}

// The filters live in the address, so a reload or the back button keeps them.
function readFilters(): Filters {
  const q = new URLSearchParams(location.search);
  const offset = Number(q.get("offset") ?? "0");
  return {
    status: q.get("status") ?? "",
    entity: q.get("entity") ?? "",
    kind: q.get("kind") ?? "",
    offset: Number.isInteger(offset) && offset > 0 ? offset : 0,
    task: q.get("task") ?? "",
  };
}

function writeFilters(f: Filters): void {
  const q = new URLSearchParams();
  if (f.status) q.set("status", f.status);
  if (f.entity) q.set("entity", f.entity);
  if (f.kind) q.set("kind", f.kind);
  if (f.offset) q.set("offset", String(f.offset));
  if (f.task) q.set("task", f.task);
  const search = q.toString();
  history.replaceState(null, "", location.pathname + (search ? `?${search}` : ""));
}

export function tasksQuery(f: {
  status?: string;
  entity?: string;
  kind?: string;
  mission?: string;
  offset: number;
  limit?: number;
}): string {
  const q = new URLSearchParams({ limit: String(f.limit ?? PAGE_SIZE), offset: String(f.offset) });
  if (f.status) q.set("status", f.status);
  if (f.entity) q.set("entity_id", f.entity);
  if (f.kind) q.set("task_kind", f.kind);
  if (f.mission) q.set("mission_id", f.mission);
  return `/api/tasks?${q}`;
}

export function Tasks() {
  const [filters, setFilters] = useState<Filters>(readFilters);
  const [kindText, setKindText] = useState(filters.kind);
  const entities = useEntityChoices();
  const [list, refresh] = useLoader(() => api<Page<TaskFull>>("GET", tasksQuery(filters)));
  useRefreshOn(["tasks"], refresh);

  useEffect(() => {
    writeFilters(filters);
    void refresh();
  }, [filters.status, filters.entity, filters.kind, filters.offset, filters.task]);

  // The list is oldest first, so a new task is on the last page: go there.
  async function showLastPage() {
    try {
      const counted = await api<Page<TaskFull>>("GET", tasksQuery({ ...filters, limit: 0 }));
      const last = Math.max(0, Math.floor((counted.total - 1) / PAGE_SIZE) * PAGE_SIZE);
      if (last === filters.offset) void refresh();
      else setFilters((f) => ({ ...f, offset: last }));
    } catch {
      void refresh();
    }
  }

  const names = new Map((entities.data?.items ?? []).map((e) => [e.id, e.name]));
  const change = (patch: Partial<Filters>) => setFilters((f) => ({ ...f, offset: 0, ...patch }));

  return (
    <div class="stack">
      <h1>Tasks</h1>
      {filters.task && <OneTask id={filters.task} names={names} onClose={() => setFilters((f) => ({ ...f, task: "" }))} />}
      <CreateTask entities={entities.data?.items ?? []} onCreated={() => void showLastPage()} />
      <section class="card" aria-labelledby="tasks-title">
        <h2 id="tasks-title">All tasks</h2>
        <form
          class="filters"
          aria-label="Filter tasks"
          onSubmit={(e) => {
            e.preventDefault();
            change({ kind: kindText.trim() });
          }}
        >
          <label>
            Status
            <select value={filters.status} onChange={(e) => change({ status: e.currentTarget.value })}>
              <option value="">Any status</option>
              <Options items={STATUSES} />
            </select>
          </label>
          <label>
            Entity
            <select value={filters.entity} onChange={(e) => change({ entity: e.currentTarget.value })}>
              <option value="">Any entity</option>
              {filters.entity && !names.has(filters.entity) && <option value={filters.entity}>{filters.entity}</option>}
              <Options items={entities.data?.items ?? []} />
            </select>
          </label>
          <label>
            Kind
            <input
              name="kind"
              placeholder="e.g. reminder"
              value={kindText}
              onInput={(e) => setKindText(e.currentTarget.value)}
              onBlur={() => kindText.trim() !== filters.kind && change({ kind: kindText.trim() })}
            />
          </label>
          <button type="submit" class="secondary">
            Filter
          </button>
        </form>
        <ErrorLine error={entities.error} prefix="Could not load the entities to filter by." />
        {entities.data?.partial && <p class="muted">Only the first 200 entities can be chosen here.</p>}
        <SectionState loaded={list} what="the tasks" />
        {list.data && list.data.total === 0 && <p class="muted">No task matches these filters.</p>}
        <ul class="list" aria-label="Tasks">
          {list.data?.items.map((t) => (
            <TaskItem key={t.id} task={t} entityName={t.entity_id ? names.get(t.entity_id) : undefined} onChanged={refresh} />
          ))}
        </ul>
        <Pager page={list.data} label="Pages of tasks" onOffset={(offset) => setFilters((f) => ({ ...f, offset }))} />
      </section>
    </div>
  );
}

// The task a link named, with what can be done to it, before the list it is somewhere in.
function OneTask(props: { id: string; names: Map<string, string>; onClose: () => void }) {
  const [task, refresh] = useLoader(() => api<TaskFull>("GET", `/api/tasks/${encodeURIComponent(props.id)}`));
  useRefreshOn(["tasks"], refresh);
  useEffect(() => {
    void refresh();
  }, [props.id]);
  const heading = useRef<HTMLHeadingElement>(null);
  const t = task.data;
  // Once it is shown, keyboard and screen-reader users start from it.
  useEffect(() => {
    if (t) heading.current?.focus();
  }, [t?.id]);
  return (
    <section class="card" aria-labelledby="one-task-title">
      <h2 id="one-task-title" tabIndex={-1} ref={heading}>
        {t ? t.title : "The task"}
      </h2>
      <SectionState loaded={task} what="the task" />
      {t && (
        <ul class="list" aria-label="The task">
          <TaskItem task={t} entityName={t.entity_id ? props.names.get(t.entity_id) : undefined} onChanged={refresh} />
        </ul>
      )}
      <button type="button" class="secondary" onClick={props.onClose}>
        Show only the list
      </button>
    </section>
  );
}

export function TaskItem(props: { task: TaskFull; entityName?: string; onChanged: () => void }) {
  const [task, setTask] = useState(props.task);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [editing, setEditing] = useState(false);
  useEffect(() => setTask(props.task), [props.task]);

  async function act(what: string, path: string, body?: unknown) {
    setBusy(what);
    setError(null);
    try {
      const changed = await api<TaskFull>("POST", `/api/tasks/${encodeURIComponent(task.id)}/${path}`, body === undefined ? {} : { body });
      if (changed) setTask(changed);
      props.onChanged();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  }

  async function done() {
    setBusy("done");
    setError(null);
    try {
      const changed = await api<TaskFull>("PATCH", `/api/tasks/${encodeURIComponent(task.id)}`, { body: { status: "completed" } });
      if (changed) setTask(changed);
      props.onChanged();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  }

  const open = OPEN.includes(task.status);
  const canCancel = task.status !== "completed" && task.status !== "cancelled";
  const canRequeue = !open;
  const t = task;
  return (
    <li class="item" aria-busy={busy !== null}>
      <div class="item-main">
        <strong>{t.title}</strong>
        <span class="muted">
          <span class={`status status-${t.status}`}>{statusLabel(t.status)}</span>
          {props.entityName && <> · {props.entityName}</>}
          {t.task_kind && <> · {t.task_kind === PERSONAL ? "Personal to-do" : kindWords(t.task_kind)}</>}
          {t.priority && <> · {t.priority}</>}
          {t.due_at && <> · due {formatTime(t.due_at)}</>}
        </span>
        {taskDetails(t) && <span class="details">{taskDetails(t)}</span>}
        {t.result && !t.result.startsWith("Capture:\n") && <span class="result">{t.result}</span>}
      </div>
      <div class="actions">
        <button type="button" class="secondary" aria-expanded={editing} onClick={() => setEditing(!editing)} aria-label={`Edit: ${t.title}`}>
          Edit
        </button>
        {open && (
          <button type="button" disabled={busy !== null} onClick={() => void done()} aria-label={`Done: ${t.title}`}>
            {busy === "done" ? "Saving…" : "Done"}
          </button>
        )}
        {open && (
          <button type="button" class="secondary" disabled={busy !== null} onClick={() => act("snooze", "snooze", { hours: 24 })} aria-label={`Snooze a day: ${t.title}`}>
            {busy === "snooze" ? "Snoozing…" : "Snooze a day"}
          </button>
        )}
        {canRequeue && (
          <button type="button" class="secondary" disabled={busy !== null} onClick={() => act("requeue", "requeue")} aria-label={`Requeue: ${t.title}`}>
            {busy === "requeue" ? "Requeuing…" : "Requeue"}
          </button>
        )}
        {canCancel && (
          <ConfirmButton
            label="Cancel"
            busyLabel="Cancelling…"
            busy={busy === "cancel"}
            disabled={busy !== null}
            ariaLabel={`Cancel: ${t.title}`}
            question={`Cancel “${t.title}”?`}
            yes="Yes, cancel it"
            onConfirm={() => void act("cancel", "cancel")}
          />
        )}
      </div>
      <ErrorLine error={error} />
      {editing && (
        <EditTask
          task={t}
          onSaved={(changed) => {
            setTask(changed);
            setEditing(false);
            props.onChanged();
          }}
        />
      )}
    </li>
  );
}

// The kind field: a choice of the two kinds that matter, and a text for any other kind.
function KindField(props: { kind: string; onKind: (k: string) => void }) {
  const known = props.kind === "" || props.kind === PERSONAL;
  const [other, setOther] = useState(!known);
  const choice = other ? "other" : props.kind;
  return (
    <>
      <label>
        Kind
        <select
          value={choice}
          onChange={(e) => {
            const v = e.currentTarget.value;
            setOther(v === "other");
            props.onKind(v === "other" ? "" : v);
          }}
        >
          <Options items={KIND_CHOICES} />
        </select>
      </label>
      {other && (
        <label>
          Kind name
          <input name="task-kind" value={props.kind} onInput={(e) => props.onKind(e.currentTarget.value)} />
        </label>
      )}
    </>
  );
}

function EditTask(props: { task: TaskFull; onSaved: (t: TaskFull) => void }) {
  const path = `/api/tasks/${encodeURIComponent(props.task.id)}`;
  // The copy the form began from and its ETag (read as it opens): the change applies only while the
  // gateway still holds that copy, and what the person changed is told against it.
  const [from, setFrom] = useState<{ task: TaskFull; etag: string | null }>({ task: props.task, etag: null });
  useEffect(() => {
    let live = true;
    apiTagged<TaskFull>("GET", path).then(
      (r) => live && setFrom((f) => (f.etag === null ? { task: props.task, etag: r.etag } : f)),
      () => undefined,
    );
    return () => void (live = false);
  }, [path]);
  const t = from.task;
  const [title, setTitle] = useState(t.title);
  const [priority, setPriority] = useState(t.priority ?? "");
  const [kind, setKind] = useState(t.task_kind ?? "");
  const [details, setDetails] = useState(taskDetails(t));
  const [status, setStatus] = useState<string>(t.status);
  const [due, setDue] = useState(toLocalInput(t.due_at));
  const [progress, setProgress] = useState(String(t.progress ?? 0));
  const [result, setResult] = useState(t.result?.startsWith("Capture:\n") ? "" : t.result ?? "");
  const [elsewhere, setElsewhere] = useState<{ label: string; now: string; mine: string }[] | null>(null);
  const { busy, error, setError, run } = useAction();

  const resultOf = (x: TaskFull) => (x.result?.startsWith("Capture:\n") ? "" : x.result ?? "");
  // What the person changed, against `base`.
  function changes(base: TaskFull, dueIso: string | undefined, p: number): Record<string, unknown> {
    const body: Record<string, unknown> = {};
    if (title.trim() !== base.title) body.title = title.trim();
    if (priority !== (base.priority ?? "")) body.priority = priority;
    if (kind.trim() !== (base.task_kind ?? "")) body.task_kind = kind.trim();
    if (details.trim() !== taskDetails(base).trim()) body.details = details;
    if (status !== base.status) body.status = status;
    if (dueIso && due !== toLocalInput(base.due_at)) body.due_at = dueIso;
    if (progress !== String(base.progress ?? 0)) body.progress = p;
    if (result !== resultOf(base)) body.result = result;
    return body;
  }

  function send(base: { task: TaskFull; etag: string | null }, body: Record<string, unknown>) {
    // On failure the form keeps what was typed.
    void run(async () => {
      try {
        const changed = await api<TaskFull>("PATCH", path, { body, ifMatch: base.etag });
        props.onSaved(changed ?? base.task);
      } catch (err) {
        const now = currentOf<TaskFull>(err);
        if (!now) throw err;
        const was = base.task;
        setFrom({ task: now.data, etag: now.etag });
        const shown: { label: string; now: string; mine: string }[] = [];
        if (now.data.title !== was.title) shown.push({ label: "Title", now: now.data.title, mine: title.trim() });
        if (now.data.status !== was.status) shown.push({ label: "Status", now: now.data.status, mine: status });
        if (taskDetails(now.data) !== taskDetails(was)) shown.push({ label: "Details", now: taskDetails(now.data), mine: details });
        if ((now.data.priority ?? "") !== (was.priority ?? "")) shown.push({ label: "Priority", now: now.data.priority ?? "", mine: priority });
        if (resultOf(now.data) !== resultOf(was)) shown.push({ label: "Result or notes", now: resultOf(now.data), mine: result });
        setElsewhere(shown);
      }
    });
  }

  function checked(): { dueIso: string | undefined; p: number } | null {
    if (!title.trim()) {
      setError("A task needs a title.");
      return null;
    }
    const dueIso = fromLocalInput(due);
    if (due && !dueIso) {
      setError("The due date is not a date.");
      return null;
    }
    const p = Number(progress);
    if (progress !== String(t.progress ?? 0) && (!Number.isInteger(p) || p < 0 || p > 100)) {
      setError("Progress is a whole number from 0 to 100.");
      return null;
    }
    return { dueIso, p };
  }

  function save(event: Event) {
    event.preventDefault();
    const ok = checked();
    if (!ok) return;
    setElsewhere(null);
    send(from, changes(t, ok.dueIso, ok.p));
  }

  // The person's edits laid onto the copy as it is now, under its ETag.
  function applyMine() {
    const ok = checked();
    if (!ok) return;
    setElsewhere(null);
    send(from, changes(from.task, ok.dueIso, ok.p));
  }

  return (
    <form class="form edit" onSubmit={save} aria-label={`Edit ${t.title}`} aria-busy={busy}>
      {elsewhere && <ChangedElsewhere fields={elsewhere} onApply={applyMine} onDiscard={() => props.onSaved(from.task)} />}
      <label>
        Title
        <input name="title" required value={title} onInput={(e) => setTitle(e.currentTarget.value)} />
      </label>
      <div class="row">
        <label>
          Priority
          <select value={priority} onChange={(e) => setPriority(e.currentTarget.value)}>
            <option value="">None</option>
            <Options items={PRIORITIES} />
          </select>
        </label>
        <KindField kind={kind} onKind={setKind} />
        <label>
          Status
          <select value={status} onChange={(e) => setStatus(e.currentTarget.value)}>
            <Options items={STATUSES} />
          </select>
        </label>
        <label>
          Due
          <input type="datetime-local" value={due} onInput={(e) => setDue(e.currentTarget.value)} />
        </label>
        <label>
          Progress (%)
          <input type="number" min={0} max={100} step={1} value={progress} onInput={(e) => setProgress(e.currentTarget.value)} />
        </label>
      </div>
      <p class="muted hint">{kindHint(kind.trim())}</p>
      <label>
        Details
        <textarea name="details" rows={3} value={details} onInput={(e) => setDetails(e.currentTarget.value)} />
      </label>
      <label>
        Result or notes
        <textarea rows={2} value={result} onInput={(e) => setResult(e.currentTarget.value)} />
      </label>
      <ErrorLine error={error} prefix="Could not save the task." />
      <div>
        <button type="submit" disabled={busy}>
          {busy ? "Saving…" : "Save"}
        </button>
      </div>
    </form>
  );
}

// Where what the person makes lands when they name no entity; null until the gateway has said.
export function useTaskHome(): TaskHome | null {
  const [home, setHome] = useState<TaskHome | null>(null);
  useEffect(() => {
    let live = true;
    taskHome().then(
      (h) => live && setHome(h),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return home;
}

// The entity a new item goes to when none is chosen: none in a workspace that takes items without
// one, else the person's personal space.
export function homeEntity(home: TaskHome | null): string | undefined {
  return home && !home.entityless ? home.personal?.id : undefined;
}

// The words for that default, in a choice of entity.
export function homeChoice(home: TaskHome | null, none = "None"): string {
  if (!home || home.entityless) return none;
  return `${home.personal?.name ?? "Personal"} (your own space)`;
}

// Said before the person sends: where the item goes.
export function homeWords(home: TaskHome | null, chosen: string | undefined, what: string): string {
  if (chosen) return `The ${what} goes to ${chosen}.`;
  if (!home) return "";
  if (home.entityless) return `The ${what} goes to no entity: it is the workspace's own.`;
  return `The ${what} goes to your personal space${home.personal ? ` (“${home.personal.name}”)` : ""}: only you see it. Choose an entity to file it there instead.`;
}

interface TaskDraft {
  title: string;
  entity: string;
  kind: string;
  priority: string;
  due: string;
  content: string;
}

export function CreateTask(props: {
  entities: { id: string; name: string }[];
  entityId?: string;
  missionId?: string;
  onCreated: (t: TaskFull) => void;
}) {
  const blank: TaskDraft = { title: "", entity: props.entityId ?? "", kind: "", priority: "", due: "", content: "" };
  const formKey = `task.new:${props.entityId ?? ""}:${props.missionId ?? ""}`;
  const [draft, setDraft, clearDraft] = useDraft<TaskDraft>(formKey, blank);
  const { title, entity, kind, priority, due, content } = draft;
  const field = (name: keyof TaskDraft) => (value: string) => setDraft((d) => ({ ...d, [name]: value }));
  const setTitle = field("title");
  const setEntity = field("entity");
  const setKind = field("kind");
  const setPriority = field("priority");
  const setDue = field("due");
  const setContent = field("content");
  // Bumped to reset the kind field's own choice with the form.
  const [kindKey, setKindKey] = useState(0);
  const [error, setError] = useState<string | null>(null);
  const making = useCreate<TaskDraft>(formKey, (back) => back && setDraft(back));
  const busy = making.phase === "sending";
  const words = createWords(making, { making: "Creating", made: "Created", failed: "Could not create the task." });
  const home = useTaskHome();
  const personal = home && !home.entityless ? home.personal?.id : undefined;
  const chosenName = entity ? props.entities.find((e) => e.id === entity)?.name ?? entity : undefined;

  function submit(event: Event) {
    event.preventDefault();
    const body: Record<string, unknown> = { title: title.trim() };
    if (props.missionId) body.mission_id = props.missionId;
    if (kind.trim()) body.task_kind = kind.trim();
    if (priority) body.priority = priority;
    if (content.trim()) body.content = content.trim();
    if (due) {
      const iso = fromLocalInput(due);
      if (!iso) {
        setError("The due date is not a date.");
        return;
      }
      body.due_at = iso;
    }
    setError(null);
    let made: TaskFull | undefined;
    sendCreate(
      formKey,
      draft,
      title.trim(),
      async (idempotencyKey) => {
        // A mission's task goes where the mission is; any other goes where the page said.
        const to = entity || (props.missionId ? undefined : homeEntity(home ?? (await taskHome().catch(() => null))));
        if (to) body.entity_id = to;
        made = await api<TaskFull>("POST", "/api/tasks", { body, idempotencyKey });
        return made?.title;
      },
      () => made && props.onCreated(made),
    );
    clearDraft();
    setKindKey((k) => k + 1);
  }

  return (
    <form class="card form" onSubmit={submit} aria-labelledby="create-task-title" aria-busy={busy}>
      <h2 id="create-task-title">New task</h2>
      <label>
        Title
        <input name="title" required value={title} onInput={(e) => setTitle(e.currentTarget.value)} />
      </label>
      <div class="row">
        {props.entityId === undefined && (
          <label>
            For entity
            <select value={entity} onChange={(e) => setEntity(e.currentTarget.value)} aria-describedby={props.missionId ? undefined : "task-home-hint"}>
              <option value="">{props.missionId ? "None" : homeChoice(home)}</option>
              <Options items={props.entities.filter((e) => e.id !== personal)} />
            </select>
          </label>
        )}
        <KindField key={kindKey} kind={kind} onKind={setKind} />
        <label>
          Priority
          <select value={priority} onChange={(e) => setPriority(e.currentTarget.value)}>
            <option value="">None</option>
            <Options items={PRIORITIES} />
          </select>
        </label>
        <label>
          Due <span class="muted">(optional)</span>
          <input type="datetime-local" value={due} onInput={(e) => setDue(e.currentTarget.value)} />
        </label>
      </div>
      {props.entityId === undefined && !props.missionId && (
        <p class="muted hint" id="task-home-hint">
          {homeWords(home, chosenName, "task")}
        </p>
      )}
      <p class="muted hint" id="task-kind-hint">
        {kindHint(kind.trim())}
      </p>
      <label>
        Details <span class="muted">(optional)</span>
        <textarea name="content" rows={2} value={content} onInput={(e) => setContent(e.currentTarget.value)} />
      </label>
      <ErrorLine error={error} prefix="Could not create the task." />
      <ErrorLine error={words.error} />
      {words.status && (
        <p class="notice" role="status">
          {words.status}
        </p>
      )}
      <div>
        <button type="submit" disabled={busy}>
          {busy ? "Creating…" : "Create task"}
        </button>
      </div>
    </form>
  );
}
