import { useEffect, useState } from "preact/hooks";
import { api, ApiError, errorText, Page } from "../api";
import { navigate } from "../router";
import { createWords, sendCreate, useCreate, useDraft } from "../drafts";
import { useAskAgain, useRefreshOn } from "../live";
import { ConfirmButton, ErrorLine, formatTime, labelOf, Options, Pager, SectionState, useAction, useEntityChoices, useLoader } from "../ui";
import { CreateTask, TaskFull, TaskItem, tasksQuery } from "./tasks";

const PAGE_SIZE = 50;

export interface Mission {
  id: string;
  entity_id: string;
  title: string;
  summary: string;
  status: string;
  priority: string;
  goal: string;
  created_at: string;
  updated_at: string;
  final_report?: string;
  loop_config?: { definitionOfDone: string; maxIterations: number; budgetUsd?: number };
  loop_state?: { iteration: number; costUsd: number; lastVerdict?: string; lastAdvancedAt?: string };
}

interface Dod {
  status: string;
  reason: string;
  totalTasks: number;
  completed: number;
  open: number;
  failed: number;
  needsReview: number;
  pendingApproval: number;
}

interface EngineStatus {
  missionId: string;
  attached: boolean;
  taskId?: string;
  cwd?: string;
  nextBeatAt?: string;
  lastSummary?: string;
  beatCount: number;
  costUsd: number;
  paused: boolean;
  waitingOnUsageUntil?: string;
}

export const MISSION_STATUSES: { value: string; label: string }[] = [
  { value: "planned", label: "Planned" },
  { value: "active", label: "Active" },
  { value: "blocked", label: "Blocked" },
  { value: "user-input-needed", label: "Waiting for your input" },
  { value: "completed", label: "Completed" },
  { value: "cancelled", label: "Cancelled" },
];

export const missionStatusLabel = (s: string) => labelOf(MISSION_STATUSES, s);

export function missionsQuery(f: { status?: string; entity?: string; offset: number }): string {
  const q = new URLSearchParams({ limit: String(PAGE_SIZE), offset: String(f.offset) });
  if (f.status) q.set("status", f.status);
  if (f.entity) q.set("entity_id", f.entity);
  return `/api/missions?${q}`;
}

export function MissionRow(props: { mission: Mission; entityName?: string }) {
  const m = props.mission;
  return (
    <li class="item">
      <div class="item-main">
        <a href={`/missions/${encodeURIComponent(m.id)}`}>
          <strong>{m.title}</strong>
        </a>
        <span class="muted">
          {missionStatusLabel(m.status)}
          {props.entityName && <> · {props.entityName}</>}
          {m.priority && <> · {m.priority}</>}
        </span>
        {m.summary && <span>{m.summary}</span>}
      </div>
    </li>
  );
}

export function Missions() {
  const [status, setStatus] = useState("");
  const [entity, setEntity] = useState("");
  const [offset, setOffset] = useState(0);
  const entities = useEntityChoices();
  const [list, refresh] = useLoader(() => api<Page<Mission>>("GET", missionsQuery({ status, entity, offset })));
  useRefreshOn(["missions"], refresh);
  useEffect(() => {
    void refresh();
  }, [status, entity, offset]);
  const names = new Map((entities.data?.items ?? []).map((e) => [e.id, e.name]));

  return (
    <div class="stack">
      <h1>Missions</h1>
      <CreateMission entities={entities.data?.items ?? []} entitiesError={entities.error} />
      <section class="card" aria-labelledby="missions-title">
        <h2 id="missions-title">All missions</h2>
        <div class="filters" role="group" aria-label="Filter missions">
          <label>
            Status
            <select
              value={status}
              onChange={(e) => {
                setStatus(e.currentTarget.value);
                setOffset(0);
              }}
            >
              <option value="">Any status</option>
              <Options items={MISSION_STATUSES} />
            </select>
          </label>
          <label>
            Entity
            <select
              value={entity}
              onChange={(e) => {
                setEntity(e.currentTarget.value);
                setOffset(0);
              }}
            >
              <option value="">Any entity</option>
              <Options items={entities.data?.items ?? []} />
            </select>
          </label>
        </div>
        {entities.data?.partial && <p class="muted">Only the first 200 entities can be chosen here.</p>}
        <SectionState loaded={list} what="the missions" />
        {list.data && list.data.total === 0 && <p class="muted">No mission matches.</p>}
        <ul class="list" aria-label="Missions">
          {list.data?.items.map((m) => <MissionRow key={m.id} mission={m} entityName={names.get(m.entity_id)} />)}
        </ul>
        <Pager page={list.data} label="Pages of missions" onOffset={setOffset} />
      </section>
    </div>
  );
}

export function CreateMission(props: { entities: { id: string; name: string }[]; entitiesError?: string | null; entityId?: string }) {
  const [draft, setDraft, clearDraft] = useDraft(`mission.new:${props.entityId ?? ""}`, {
    entity: props.entityId ?? "",
    title: "",
    goal: "",
    done: "",
    priority: "medium",
  });
  const { entity, title, goal, done, priority } = draft;
  const field = (name: keyof typeof draft) => (value: string) => setDraft((d) => ({ ...d, [name]: value }));
  const setEntity = field("entity");
  const setTitle = field("title");
  const setGoal = field("goal");
  const setDone = field("done");
  const setPriority = field("priority");
  const [error, setError] = useState<string | null>(null);
  const formKey = `mission.new:${props.entityId ?? ""}`;
  const making = useCreate<typeof draft>(formKey, (back) => back && setDraft(back));
  const words = createWords(making, { making: "Creating", made: "Created", failed: "Could not create the mission." });
  const busy = making.phase === "sending";
  // A person with one entity to choose (a member's own space) has it chosen already.
  const only = props.entities.length === 1 ? props.entities[0].id : "";
  const shownEntity = entity || only;

  function submit(event: Event) {
    event.preventDefault();
    if (busy) return;
    const chosen = props.entityId ?? shownEntity;
    if (!chosen) {
      setError("Choose the entity the mission is for.");
      return;
    }
    const body: Record<string, unknown> = { entity_id: chosen, title: title.trim(), priority, created_by: "user", source: "entity-ui" };
    if (goal.trim()) body.goal = goal.trim();
    if (done.trim()) body.loop_config = { definitionOfDone: done.trim() };
    setError(null);
    let made: Mission | undefined;
    sendCreate(
      formKey,
      draft,
      title.trim(),
      async (idempotencyKey) => {
        made = await api<Mission>("POST", "/api/missions", { body, idempotencyKey });
        return made?.title;
      },
      // The new mission's own page says the rest, unless the person has gone elsewhere meanwhile.
      () => made && navigate(`/missions/${encodeURIComponent(made.id)}`),
    );
    clearDraft();
  }

  return (
    <form class="card form" onSubmit={submit} aria-labelledby="create-mission-title" aria-busy={busy}>
      <h2 id="create-mission-title">New mission</h2>
      {props.entityId === undefined && (
        <label>
          For entity
          <select required value={shownEntity} onChange={(e) => setEntity(e.currentTarget.value)}>
            {!only && <option value="">Choose…</option>}
            <Options items={props.entities} />
          </select>
        </label>
      )}
      <ErrorLine error={props.entitiesError ?? null} prefix="Could not load the entities." />
      <label>
        Mission title
        <input name="mission-title" required value={title} onInput={(e) => setTitle(e.currentTarget.value)} />
      </label>
      <label>
        Goal <span class="muted">(optional)</span>
        <textarea name="goal" rows={2} value={goal} onInput={(e) => setGoal(e.currentTarget.value)} />
      </label>
      <label>
        Definition of done <span class="muted">(optional: what finished looks like)</span>
        <textarea name="definition-of-done" rows={2} value={done} onInput={(e) => setDone(e.currentTarget.value)} />
      </label>
      <label>
        Priority
        <select value={priority} onChange={(e) => setPriority(e.currentTarget.value)}>
          <option value="low">Low</option>
          <option value="medium">Medium</option>
          <option value="high">High</option>
          <option value="critical">Critical</option>
        </select>
      </label>
      <ErrorLine error={error} prefix="Could not create the mission." />
      <ErrorLine error={words.error} />
      {words.status && (
        <p class="notice" role="status">
          {words.status}
        </p>
      )}
      <div>
        <button type="submit" disabled={busy}>
          {busy ? "Creating…" : "Create mission"}
        </button>
      </div>
    </form>
  );
}

const DOD_WORDS: Record<string, string> = {
  not_started: "Not started",
  in_progress: "In progress",
  blocked: "Blocked",
  needs_review: "Needs review",
  met: "Done",
};

export function MissionPage(props: { id: string }) {
  const id = props.id;
  const path = `/api/missions/${encodeURIComponent(id)}`;
  const [mission, refreshMission] = useLoader(() => api<Mission>("GET", path));
  useRefreshOn(["missions", "tasks"], refreshMission);
  const [dod, refreshDod] = useLoader(() => api<Dod>("GET", `${path}/dod`));
  const [engine, refreshEngine] = useLoader(() => api<EngineStatus>("GET", `${path}/engine`));
  const [offset, setOffset] = useState(0);
  const [tasks, refreshTasks] = useLoader(() => api<Page<TaskFull>>("GET", tasksQuery({ mission: id, offset })));
  useEffect(() => {
    void Promise.all([refreshMission(), refreshDod(), refreshEngine()]);
  }, [id]);
  useEffect(() => {
    void refreshTasks();
  }, [id, offset]);
  useRefreshOn(["tasks"], refreshTasks);
  // The mission and its tasks follow the feed; what no feed topic covers is asked again after an outage.
  useAskAgain(() => Promise.all([refreshDod(), refreshEngine(), refreshEntity()]));
  const entityId = mission.data?.entity_id;
  const [entity, refreshEntity] = useLoader(async () =>
    entityId ? api<{ id: string; name: string }>("GET", `/api/entities/${encodeURIComponent(entityId)}`) : null,
  );
  useEffect(() => {
    void refreshEntity();
  }, [entityId]);
  const cancel = useAction();
  const cancelMission = () =>
    cancel.run(async () => {
      await api("POST", `${path}/cancel`);
      await Promise.all([refreshMission(), refreshDod(), refreshTasks()]);
    });

  const m = mission.data;
  const finished = m?.status === "completed" || m?.status === "cancelled";
  return (
    <div class="stack">
      <p class="link-line">
        <a href="/missions">All missions</a>
      </p>
      <h1>{m ? m.title : "Mission"}</h1>
      <SectionState loaded={mission} what="the mission" />
      {m && (
        <section class="card" aria-labelledby="mission-about">
          <h2 id="mission-about">About</h2>
          <p class="muted">
            {missionStatusLabel(m.status)} · {m.priority} · for{" "}
            <a href={`/entities/${encodeURIComponent(m.entity_id)}`}>{entity.data?.name ?? (entity.error ? "its entity" : "…")}</a> · updated{" "}
            {formatTime(m.updated_at)}
          </p>
          {m.summary && <p>{m.summary}</p>}
          {m.goal && (
            <p>
              <strong>Goal:</strong> {m.goal}
            </p>
          )}
          {!finished && (
            <ConfirmButton
              label="Cancel the mission"
              busyLabel="Cancelling…"
              busy={cancel.busy}
              question={`Cancel “${m.title}” and its open tasks?`}
              yes="Yes, cancel it"
              onConfirm={() => void cancelMission()}
            />
          )}
          <ErrorLine error={cancel.error} prefix="Could not cancel the mission." />
        </section>
      )}
      <section class="card" aria-labelledby="mission-dod">
        <h2 id="mission-dod">Definition of done</h2>
        {m?.loop_config ? (
          <DefinitionOfDone path={path} text={m.loop_config.definitionOfDone} onSaved={() => void Promise.all([refreshMission(), refreshDod()])} />
        ) : (
          m && <p class="muted">No definition of done was written: this mission was made without one.</p>
        )}
        <SectionState loaded={dod} what="how far it is" />
        {dod.data && (
          <>
            <p>
              <strong>{DOD_WORDS[dod.data.status] ?? dod.data.status}</strong>: {dod.data.reason}
            </p>
            <dl class="stats">
              <div>
                <dt>Tasks</dt>
                <dd>{dod.data.totalTasks}</dd>
              </div>
              <div>
                <dt>Done</dt>
                <dd>{dod.data.completed}</dd>
              </div>
              <div>
                <dt>Open</dt>
                <dd>{dod.data.open}</dd>
              </div>
              <div>
                <dt>Failed</dt>
                <dd>{dod.data.failed}</dd>
              </div>
            </dl>
          </>
        )}
      </section>
      <EngineSection missionPath={path} loaded={engine.data} error={engine.error} onChanged={refreshEngine} />
      <ReportSection missionPath={path} />
      <section class="card" aria-labelledby="mission-tasks">
        <h2 id="mission-tasks">Its tasks</h2>
        <SectionState loaded={tasks} what="its tasks" />
        {tasks.data && tasks.data.total === 0 && <p class="muted">No tasks yet.</p>}
        <ul class="list" aria-label="Mission tasks">
          {tasks.data?.items.map((t) => <TaskItem key={t.id} task={t} onChanged={refreshTasks} />)}
        </ul>
        <Pager page={tasks.data} label="Pages of the mission's tasks" onOffset={setOffset} />
        {m && !finished && (
          <details>
            <summary>Add a task to it</summary>
            <CreateTask entities={[]} entityId={m.entity_id} missionId={m.id} onCreated={() => void refreshTasks()} />
          </details>
        )}
      </section>
    </div>
  );
}

function DefinitionOfDone(props: { path: string; text: string; onSaved: () => void }) {
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState(props.text);
  const action = useAction();
  if (!editing) {
    return (
      <div class="actions">
        <p>{props.text}</p>
        <button
          type="button"
          class="secondary"
          onClick={() => {
            setText(props.text);
            setEditing(true);
          }}
        >
          Edit
        </button>
      </div>
    );
  }
  const submit = (event: Event) => {
    event.preventDefault();
    if (!text.trim()) {
      action.setError("A definition of done cannot be blank.");
      return;
    }
    void action.run(async () => {
      await api("PATCH", props.path, { body: { definition_of_done: text.trim() } });
      setEditing(false);
      props.onSaved();
    });
  };
  return (
    <form class="form" onSubmit={submit} aria-label="Edit the definition of done" aria-busy={action.busy}>
      <label>
        Definition of done
        <textarea rows={2} value={text} onInput={(e) => setText(e.currentTarget.value)} />
      </label>
      <ErrorLine error={action.error} prefix="Could not save it." />
      <div class="actions">
        <button type="submit" disabled={action.busy}>
          {action.busy ? "Saving…" : "Save"}
        </button>
        <button type="button" class="secondary" onClick={() => setEditing(false)}>
          Close
        </button>
      </div>
    </form>
  );
}

function EngineSection(props: { missionPath: string; loaded: EngineStatus | null; error: string | null; onChanged: () => void }) {
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const e = props.loaded;

  async function act(what: string, method: string, suffix: string) {
    setBusy(what);
    setError(null);
    try {
      await api(method, `${props.missionPath}/engine${suffix}`);
      props.onChanged();
    } catch (err) {
      if (err instanceof ApiError && err.status === 404 && what === "beat")
        setError("The engine is not attached to this mission: start it first.");
      else setError(errorText(err));
    } finally {
      setBusy(null);
    }
  }

  return (
    <section class="card" aria-labelledby="mission-engine">
      <h2 id="mission-engine">Engine</h2>
      {props.error && (
        <p class="error" role="alert">
          {e ? "Could not refresh the engine's status. " : "Could not load the engine's status. "}
          {props.error}
        </p>
      )}
      {!e && !props.error && <p class="muted">Loading…</p>}
      {e && (
        <p>
          {e.attached ? (e.paused ? "Attached, paused" : "Attached and running") : "Not attached"}
          {e.attached && (
            <span class="muted">
              {" "}
              · {e.beatCount} beats · ${e.costUsd.toFixed(2)}
              {e.nextBeatAt && <> · next beat {formatTime(e.nextBeatAt)}</>}
              {e.waitingOnUsageUntil && <> · waiting on usage limits until {formatTime(e.waitingOnUsageUntil)}</>}
            </span>
          )}
        </p>
      )}
      {e?.lastSummary && <p class="result">{e.lastSummary}</p>}
      <div class="actions">
        {e && !e.attached && (
          <button type="button" class="secondary" disabled={busy !== null} onClick={() => act("start", "POST", "")}>
            {busy === "start" ? "Starting…" : "Start engine"}
          </button>
        )}
        <button type="button" disabled={busy !== null} onClick={() => act("beat", "POST", "/beat-now")}>
          {busy === "beat" ? "Asking…" : "Beat now"}
        </button>
        {e?.attached && (
          <button type="button" class="secondary" disabled={busy !== null} onClick={() => act("stop", "DELETE", "")}>
            {busy === "stop" ? "Stopping…" : "Stop engine"}
          </button>
        )}
      </div>
      <ErrorLine error={error} />
    </section>
  );
}

function ReportSection(props: { missionPath: string }) {
  const [report, setReport] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  async function load() {
    setBusy(true);
    setError(null);
    try {
      const r = await api<{ report: string }>("GET", `${props.missionPath}/report`);
      setReport(r.report);
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(false);
    }
  }

  return (
    <section class="card" aria-labelledby="mission-report">
      <h2 id="mission-report">Report</h2>
      {report !== null && <pre class="report">{report}</pre>}
      <ErrorLine error={error} prefix="Could not get the report." />
      {report === null && (
        <button type="button" class="secondary" disabled={busy} onClick={load}>
          {busy ? "Writing…" : "Show the report"}
        </button>
      )}
    </section>
  );
}
