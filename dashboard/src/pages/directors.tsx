// Directors (the groups of agents that lead kinds of work), the lessons each has learned, and the
// check-ins (heartbeats) they run on a schedule, with what those reported.
import { useEffect, useState } from "preact/hooks";
import { api, Heartbeat, HeartbeatResult, newIdempotencyKey } from "../api";
import { cronWords } from "../cron_words";
import { ConfirmButton, ErrorLine, formatTime, kindWords, Loaded, Options, SectionState, useAction, useEntityChoices, useLoader, usePaged } from "../ui";

interface Director {
  id: string;
  name: string;
  icon: string;
  description: string;
  heartbeatEnabled: boolean;
  modelProvider?: string;
  modelName?: string;
}

interface Lesson {
  id: string;
  scope: string;
  lesson: string;
  source: string;
  severity: string;
  created_at: string;
}

const path = (id: string) => `/api/directors/${encodeURIComponent(id)}`;

export function Directors() {
  const [list, refresh] = useLoader(() => api<Director[]>("GET", "/api/directors"));
  useEffect(() => {
    void refresh();
  }, []);
  const [shown, pager] = usePaged(list.data, "Pages of directors");
  return (
    <div class="stack">
      <h1>Directors</h1>
      <section class="card" aria-labelledby="directors-title">
        <h2 id="directors-title">Who leads the work</h2>
        <SectionState loaded={list} what="the directors" />
        {list.data && list.data.length === 0 && <p class="muted">This workspace has no directors.</p>}
        <ul class="list" aria-label="Directors">
          {shown.map((d) => (
            <li class="item" key={d.id}>
              <div class="item-main">
                <a href={`/directors/${encodeURIComponent(d.id)}`}>
                  <strong>{d.name}</strong>
                </a>
                <span>{d.description}</span>
                <span class="muted">
                  {d.heartbeatEnabled ? "Takes up open tasks" : "Takes up no tasks"}
                  {d.modelName && <> · {d.modelName}</>}
                </span>
              </div>
            </li>
          ))}
        </ul>
        {pager}
      </section>
      {list.data && <OrchestrationRules directors={list.data} />}
    </div>
  );
}

export function DirectorPage(props: { id: string }) {
  const [list, refresh] = useLoader(() => api<Director[]>("GET", "/api/directors"));
  const [lessons, refreshLessons] = useLoader(() => api<Lesson[]>("GET", `${path(props.id)}/lessons`));
  const [beats, refreshBeats] = useLoader(async () => (await api<Heartbeat[]>("GET", "/api/heartbeats")).filter((b) => b.director_id === props.id));
  useEffect(() => {
    void Promise.all([refresh(), refreshLessons(), refreshBeats()]);
  }, [props.id]);
  const director = list.data?.find((d) => d.id === props.id);
  const switcher = useAction();
  const toggle = () =>
    director &&
    switcher.run(async () => {
      await api("POST", `${path(props.id)}/heartbeat`, { body: { enabled: !director.heartbeatEnabled } });
      await refresh();
    });
  const [shownLessons, lessonsPager] = usePaged(lessons.data, "Pages of lessons");

  return (
    <div class="stack">
      <h1>{director?.name ?? "Director"}</h1>
      <SectionState loaded={list} what="the director" />
      {list.data && !director && <p class="error">There is no director “{props.id}”.</p>}
      {director && (
        <section class="card" aria-labelledby="director-about">
          <h2 id="director-about">About</h2>
          <p>{director.description}</p>
          <p class="muted">{director.modelName ? `Model: ${director.modelName}` : "Model: the default"}</p>
          <div class="actions">
            <button type="button" class="secondary" disabled={switcher.busy} onClick={toggle}>
              {director.heartbeatEnabled ? "Stop it taking up tasks" : "Let it take up tasks"}
            </button>
            <span class="muted" role="status">
              {director.heartbeatEnabled
                ? "It takes up open tasks on its rounds."
                : "It takes up no tasks now; its check-ins below still run as each one is set."}
            </span>
          </div>
          <ErrorLine error={switcher.error} prefix="Could not switch its check-ins." />
        </section>
      )}
      <section class="card" aria-labelledby="director-lessons">
        <h2 id="director-lessons">Lessons</h2>
        <SectionState loaded={lessons} what="its lessons" />
        {lessons.data && lessons.data.length === 0 && <p class="muted">It has learned no lessons yet.</p>}
        <ul class="list" aria-label="Lessons">
          {shownLessons.map((l) => (
            <LessonItem key={l.id} director={props.id} lesson={l} onRemoved={() => void refreshLessons()} />
          ))}
        </ul>
        {lessonsPager}
      </section>
      <section class="card" aria-labelledby="director-beats">
        <h2 id="director-beats">Its check-ins</h2>
        <BeatList loaded={beats} onChanged={() => void refreshBeats()} />
      </section>
    </div>
  );
}

function LessonItem(props: { director: string; lesson: Lesson; onRemoved: () => void }) {
  const l = props.lesson;
  const action = useAction();
  const remove = () =>
    action.run(async () => {
      await api("DELETE", `${path(props.director)}/lessons/${encodeURIComponent(l.id)}`);
      props.onRemoved();
    });
  return (
    <li class="item" aria-busy={action.busy}>
      <div class="item-main">
        <span>{l.lesson}</span>
        <span class="muted">
          {kindWords(l.source)} · {l.severity === "hard" ? "a rule" : "a preference"} · {l.scope === "global" ? "everywhere" : "one entity"} ·{" "}
          {formatTime(l.created_at)}
        </span>
      </div>
      <ConfirmButton
        label="Forget"
        disabled={action.busy}
        ariaLabel={`Forget: ${l.lesson}`}
        question="Forget this lesson? It will not be applied again."
        yes="Yes, forget it"
        onConfirm={() => void remove()}
      />
      <ErrorLine error={action.error} prefix="Could not forget the lesson." />
    </li>
  );
}

function schedule(b: Heartbeat): string {
  if (b.cadence_secs) {
    const s = b.cadence_secs;
    return s % 3600 === 0 ? `every ${s / 3600} h` : s % 60 === 0 ? `every ${s / 60} min` : `every ${s} s`;
  }
  return b.cron ? cronWords(b.cron) : "";
}

function BeatList(props: { loaded: Loaded<Heartbeat[]>; onChanged: () => void }) {
  const [shown, pager] = usePaged(props.loaded.data, "Pages of check-ins");
  const entities = useEntityChoices();
  const names = new Map((entities.data?.items ?? []).map((e) => [e.id, e.name]));
  return (
    <>
      <SectionState loaded={props.loaded} what="the check-ins" />
      {props.loaded.data && props.loaded.data.length === 0 && <p class="muted">No check-ins.</p>}
      <ul class="list" aria-label="Check-ins">
        {shown.map((b) => (
          <BeatItem key={b.id} beat={b} target={b.target_id ? names.get(b.target_id) ?? b.target_id : "the whole workspace"} onChanged={props.onChanged} />
        ))}
      </ul>
      {pager}
    </>
  );
}

function BeatItem(props: { beat: Heartbeat; target: string; onChanged: () => void }) {
  const b = props.beat;
  const action = useAction();
  const [showResults, setShowResults] = useState(false);
  const change = (job: () => Promise<unknown>) =>
    action.run(async () => {
      await job();
      props.onChanged();
    });
  const id = encodeURIComponent(b.id);
  return (
    <li class="item" aria-busy={action.busy} aria-label={b.name}>
      <div class="item-main">
        <strong>{b.name}</strong>
        <span class="muted">
          {b.enabled ? "On" : "Off"} · {props.target} · {schedule(b)}
          {b.next_fire_at && b.enabled && <> · next {formatTime(b.next_fire_at)}</>}
          {b.last_fired_at && <> · last {formatTime(b.last_fired_at)}</>}
        </span>
      </div>
      <div class="actions">
        <button type="button" class="secondary" disabled={action.busy} onClick={() => change(() => api("PATCH", `/api/heartbeats/${id}`, { body: { enabled: !b.enabled } }))}>
          {b.enabled ? "Pause" : "Resume"}
        </button>
        {b.target_kind === "entity" && b.target_id && (
          <button type="button" class="secondary" aria-expanded={showResults} onClick={() => setShowResults(!showResults)}>
            Results
          </button>
        )}
        <ConfirmButton
          label="Delete"
          disabled={action.busy}
          ariaLabel={`Delete: ${b.name}`}
          question={`Delete the check-in “${b.name}”?`}
          yes="Yes, delete it"
          onConfirm={() => void change(() => api("DELETE", `/api/heartbeats/${id}`))}
        />
      </div>
      <ErrorLine error={action.error} prefix="That did not work." />
      {showResults && b.target_id && <BeatResults beat={b.id} entity={b.target_id} name={b.name} />}
    </li>
  );
}

function BeatResults(props: { beat: string; entity: string; name: string }) {
  const [results, refresh] = useLoader(async () =>
    (await api<HeartbeatResult[]>("GET", `/api/entities/${encodeURIComponent(props.entity)}/heartbeat-results`)).filter((r) => r.heartbeat_id === props.beat),
  );
  useEffect(() => {
    void refresh();
  }, [props.beat]);
  const [shown, pager] = usePaged(results.data, `Pages of results of ${props.name}`, 10);
  return (
    <div class="item-main">
      <SectionState loaded={results} what="its results" />
      {results.data && results.data.length === 0 && <p class="muted">It has not reported yet.</p>}
      <ul class="list" aria-label={`Results of ${props.name}`}>
        {shown.map((r) => (
          <li class="item" key={r.id}>
            <span class="result">{r.summary}</span>
            <span class="muted">{formatTime(r.fired_at)}</span>
          </li>
        ))}
      </ul>
      {pager}
    </div>
  );
}

export function Heartbeats() {
  const [beats, refresh] = useLoader(() => api<Heartbeat[]>("GET", "/api/heartbeats"));
  useEffect(() => {
    void refresh();
  }, []);
  return (
    <div class="stack">
      <h1>Check-ins</h1>
      <NewBeat onCreated={() => void refresh()} />
      <section class="card" aria-labelledby="beats-title">
        <h2 id="beats-title">Scheduled check-ins</h2>
        <BeatList loaded={beats} onChanged={() => void refresh()} />
      </section>
    </div>
  );
}

function NewBeat(props: { onCreated: () => void }) {
  const entities = useEntityChoices();
  const [directors, refreshDirectors] = useLoader(() => api<Director[]>("GET", "/api/directors"));
  useEffect(() => {
    void refreshDirectors();
  }, []);
  const [name, setName] = useState("");
  const [target, setTarget] = useState("");
  const [director, setDirector] = useState("");
  const [hours, setHours] = useState("24");
  const action = useAction();
  const submit = (event: Event) => {
    event.preventDefault();
    return action.run(async () => {
      const h = Number(hours);
      if (!Number.isFinite(h) || h <= 0) throw new Error("Say how many hours apart, a number above 0.");
      await api("POST", "/api/heartbeats", {
        body: { name: name.trim(), targetKind: "entity", targetId: target, directorId: director, cadenceSecs: Math.round(h * 3600) },
        idempotencyKey: newIdempotencyKey(),
      });
      setName("");
      props.onCreated();
    });
  };
  return (
    <form class="card form" onSubmit={submit} aria-labelledby="new-beat-title" aria-busy={action.busy}>
      <h2 id="new-beat-title">New check-in</h2>
      <SectionState loaded={directors} what="the directors" />
      <div class="row">
        <label>
          Name
          <input required value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <label>
          On entity
          <select required value={target} onChange={(e) => setTarget(e.currentTarget.value)}>
            <option value="">Choose one</option>
            <Options items={entities.data?.items ?? []} />
          </select>
        </label>
        <label>
          Led by
          <select required value={director} onChange={(e) => setDirector(e.currentTarget.value)}>
            <option value="">Choose one</option>
            <Options items={directors.data ?? []} />
          </select>
        </label>
        <label>
          Hours apart
          <input type="number" min="0.1" step="any" required value={hours} onInput={(e) => setHours(e.currentTarget.value)} />
        </label>
      </div>
      <ErrorLine error={action.error} prefix="Could not add the check-in." />
      <div>
        <button type="submit" disabled={action.busy}>
          Add check-in
        </button>
      </div>
    </form>
  );
}

interface OrchestrationRule {
  id: string;
  match_project: string | null;
  match_department: string | null;
  match_tag: string | null;
  director_id: string | null;
  model_id: string | null;
  retry_count: number | null;
}

// Which director takes which work: a rule matches work by project, department or tag, and names the
// director (and, when given, the model and how many times to retry).
export function OrchestrationRules(props: { directors: Director[] }) {
  const [rules, refresh] = useLoader(() => api<OrchestrationRule[]>("GET", "/api/orchestration/rules"));
  useEffect(() => {
    void refresh();
  }, []);
  const [project, setProject] = useState("");
  const [department, setDepartment] = useState("");
  const [tag, setTag] = useState("");
  const [director, setDirector] = useState("");
  const [model, setModel] = useState("");
  const [retries, setRetries] = useState("");
  const action = useAction();
  const names = new Map(props.directors.map((d) => [d.id, d.name]));
  const [shown, pager] = usePaged(rules.data, "Pages of orchestration rules");

  function submit(event: Event) {
    event.preventDefault();
    void action.run(async () => {
      if (!project.trim() && !department.trim() && !tag.trim()) {
        throw new Error("Say what work the rule matches: a project, a department or a tag.");
      }
      const body: Record<string, unknown> = {};
      if (project.trim()) body.match_project = project.trim();
      if (department.trim()) body.match_department = department.trim();
      if (tag.trim()) body.match_tag = tag.trim();
      if (director) body.director_id = director;
      if (model.trim()) body.model_id = model.trim();
      if (retries !== "") body.retry_count = Number(retries);
      await api("POST", "/api/orchestration/rules", { body, idempotencyKey: newIdempotencyKey() });
      setProject("");
      setDepartment("");
      setTag("");
      setModel("");
      setRetries("");
      await refresh();
    });
  }

  return (
    <section class="card" aria-labelledby="rules-title">
      <h2 id="rules-title">Orchestration rules</h2>
      <SectionState loaded={rules} what="the orchestration rules" />
      {rules.data && rules.data.length === 0 && <p class="muted">No rules: work goes to the director its task names.</p>}
      <ul class="list" aria-label="Orchestration rules">
        {shown.map((r) => (
          <li class="item" key={r.id}>
            <div class="item-main">
              <strong>{ruleMatch(r)}</strong>
              <span class="muted">
                {r.director_id ? `goes to ${names.get(r.director_id) ?? r.director_id}` : "names no director"}
                {r.model_id && ` · model ${r.model_id}`}
                {r.retry_count !== null && r.retry_count !== undefined && ` · retried ${r.retry_count === 1 ? "once" : `${r.retry_count} times`}`}
              </span>
            </div>
          </li>
        ))}
      </ul>
      {pager}
      <form class="form" onSubmit={submit} aria-label="Add an orchestration rule" aria-busy={action.busy}>
        <div class="row">
          <label>
            Project <span class="muted">(optional)</span>
            <input name="rule-project" value={project} onInput={(e) => setProject(e.currentTarget.value)} />
          </label>
          <label>
            Department <span class="muted">(optional)</span>
            <input name="rule-department" value={department} onInput={(e) => setDepartment(e.currentTarget.value)} />
          </label>
          <label>
            Tag <span class="muted">(optional)</span>
            <input name="rule-tag" value={tag} onInput={(e) => setTag(e.currentTarget.value)} />
          </label>
        </div>
        <div class="row">
          <label>
            Director
            <select value={director} onChange={(e) => setDirector(e.currentTarget.value)}>
              <option value="">None</option>
              <Options items={props.directors} />
            </select>
          </label>
          <label>
            Model <span class="muted">(optional)</span>
            <input name="rule-model" value={model} onInput={(e) => setModel(e.currentTarget.value)} />
          </label>
          <label>
            Retries <span class="muted">(optional)</span>
            <input name="rule-retries" type="number" min={0} max={20} step={1} value={retries} onInput={(e) => setRetries(e.currentTarget.value)} />
          </label>
        </div>
        <ErrorLine error={action.error} prefix="Could not add the rule." />
        <div>
          <button type="submit" disabled={action.busy}>
            Add rule
          </button>
        </div>
      </form>
    </section>
  );
}

function ruleMatch(r: OrchestrationRule): string {
  const parts: string[] = [];
  if (r.match_project) parts.push(`project ${r.match_project}`);
  if (r.match_department) parts.push(`department ${r.match_department}`);
  if (r.match_tag) parts.push(`tag ${r.match_tag}`);
  return parts.length ? `Work of ${parts.join(", ")}` : "All work";
}
