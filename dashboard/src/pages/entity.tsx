import { useEffect, useState } from "preact/hooks";
import { api, currentOf, etagOf, Heartbeat, HeartbeatResult, mergeChange, Page, newIdempotencyKey } from "../api";
import { useRefreshOn } from "../live";
import { navigate } from "../router";
import { isOperator, useMe } from "../api_more";
import { ConfirmButton, ErrorLine, formatTime, kindWords, labelOf, Options, Pager, SectionState, useAction, useEntityChoices, useLoader, usePaged } from "../ui";
import { CreateTask, TaskFull, TaskItem, tasksQuery } from "./tasks";
import { CreateMission, Mission, MissionRow, missionsQuery } from "./missions";
import { EntityAgentRuns, EntityCanvas, EntityEnrichment, EntityFiles, EntityWorkspace, Enrichment } from "./entity_sections";
import { EntityDiagrams, FlowDiagrams } from "./entity_diagrams";
import { ChangedElsewhere } from "../ui";
import { ConnectGithub, connectionEventWords, hasOwnCheck, nextStepOf, OpenSession, usable } from "./connection_sessions";

interface EntityFull {
  id: string;
  name: string;
  description: string | null;
  status: string;
  type: string | null;
  stage?: string;
  profile?: string;
  goals?: string;
  activeContext?: string;
  operatingRules?: string;
  notes?: string;
  domains?: string[];
  readiness?: { percent: number; label: string; nextQuestion?: string; missingFields?: string[] };
  setup?: Record<string, unknown>;
  isPersonal?: boolean;
  relationships?: { type: string; target: string; status: string; notes?: string }[];
  flowDiagrams?: FlowDiagrams | null;
  enrichment?: Enrichment | null;
  owner?: string | null;
}

// A relationship whose type names a chat service or channel is one of the entity's channels.
const isChannel = (type: string) => /channel|slack|discord|telegram/.test(type.toLowerCase());

function Relationships(props: { entity: EntityFull }) {
  const links = props.entity.relationships ?? [];
  const names = useEntityChoices();
  const nameOf = new Map((names.data?.items ?? []).map((e) => [e.id, e.name]));
  if (links.length === 0) return null;
  const channels = links.filter((r) => isChannel(r.type));
  return (
    <section class="card" aria-labelledby="entity-links">
      <h2 id="entity-links">Linked entities</h2>
      <ul class="list" aria-label="Linked entities">
        {links.map((r, i) => (
          <li class="item" key={i}>
            <div class="item-main">
              <span>
                {r.type} · <a href={`/entities/${encodeURIComponent(r.target)}`}>{nameOf.get(r.target) ?? r.target}</a>
              </span>
              <span class="muted">
                {r.status}
                {r.notes && <> · {r.notes}</>}
              </span>
            </div>
          </li>
        ))}
      </ul>
      {channels.length > 0 && (
        <>
          <h3 id="entity-channels">Passive channels</h3>
          <ul class="list" aria-labelledby="entity-channels">
            {channels.map((r, i) => (
              <li class="item" key={i}>
                <span>
                  {r.type} · <span class="muted">{r.status}</span>
                </span>
              </li>
            ))}
          </ul>
        </>
      )}
    </section>
  );
}

interface Connection {
  id: string;
  kind: string;
  provider: string;
  label: string;
  status: string;
  externalHandle?: string;
  lastCheckedAt?: string;
  lastError?: string;
  capabilityState?: unknown;
  config?: unknown;
  secretRef?: string;
}

export function EntityPage(props: { id: string }) {
  const id = props.id;
  const base = `/api/entities/${encodeURIComponent(id)}`;
  const [entity, refreshEntity] = useLoader(() => api<EntityFull>("GET", base));
  useRefreshOn(["entities"], refreshEntity);
  useEffect(() => {
    void refreshEntity();
  }, [id]);
  const e = entity.data;
  const choices = e ? [{ id: e.id, name: e.name }] : [];
  const operator = isOperator(useMe());

  return (
    <div class="stack">
      <p class="link-line">
        <a href="/entities">All entities</a>
      </p>
      <h1>{e ? e.name : "Entity"}</h1>
      <SectionState loaded={entity} what="the entity" />
      {e && <Profile entity={e} onChanged={() => void refreshEntity()} />}
      {e && !e.isPersonal && (
        <EntityEnrichment base={base} id={id} enrichment={e.enrichment} operator={operator} onChanged={() => void refreshEntity()} />
      )}
      {e && <Relationships entity={e} />}
      {e && <EntityDiagrams diagrams={e.flowDiagrams} />}
      {/* The rest only for an entity the gateway showed: one this account cannot see asks nothing more. */}
      {e && (
        <>
          <EntityTasks id={id} entities={choices} />
          <EntityMissions id={id} entities={choices} />
          <Connections base={base} />
          <Heartbeats id={id} base={base} />
          <EntityFiles base={base} />
          <EntityWorkspace base={base} />
          <EntityCanvas id={id} />
          <EntityAgentRuns base={base} />
        </>
      )}
    </div>
  );
}

// Where the answer to each readiness question is kept. An asset is a mail address, a folder or a
// domain, told apart by its form.
export function answerPatch(e: EntityFull, missing: string, answer: string): Record<string, unknown> {
  const setup = { ...(e.setup ?? {}) };
  const text = answer.trim();
  switch (missing) {
    case "what_it_is":
      return { setup: { ...setup, whatItIs: text }, ...(e.description ? {} : { description: text }) };
    case "primary_goal":
      return { setup: { ...setup, primaryGoal: text } };
    case "stage":
      return { stage: text };
    case "success_criteria":
      return { setup: { ...setup, successCriteria: text } };
    case "asset":
      if (text.includes("@")) return { setup: { ...setup, primaryEmail: text } };
      if (/^[~/.]/.test(text)) return { setup: { ...setup, repoPath: text } };
      return { setup: { ...setup, primaryDomain: text } };
    default:
      return { setup: { ...setup, backendStack: text } };
  }
}

function NextQuestion(props: { entity: EntityFull; onChanged: () => void }) {
  const e = props.entity;
  const r = e.readiness!;
  const missing = r.missingFields?.[0] ?? "";
  const [answer, setAnswer] = useState("");
  const action = useAction();
  const submit = (event: Event) => {
    event.preventDefault();
    if (!answer.trim()) return;
    void action.run(async () => {
      // Merged into the entity as the gateway holds it now: an answer given in another tab stays.
      await mergeChange<EntityFull>(`/api/entities/${encodeURIComponent(e.id)}`, (now) => answerPatch(now, missing, answer));
      setAnswer("");
      props.onChanged();
    });
  };
  return (
    <form class="form" onSubmit={submit} aria-label="Answer the next question" aria-busy={action.busy}>
      <label>
        <span>
          <strong>Next question:</strong> {r.nextQuestion}
        </span>
        <textarea name="answer" rows={2} required value={answer} onInput={(ev) => setAnswer(ev.currentTarget.value)} />
      </label>
      <ErrorLine error={action.error} prefix="Could not save the answer." />
      <div>
        <button type="submit" disabled={action.busy || !answer.trim()}>
          {action.busy ? "Saving…" : "Answer"}
        </button>
      </div>
    </form>
  );
}

const EDITABLE: [keyof EntityFull, string, boolean][] = [
  ["description", "What it is", true],
  ["stage", "Stage", false],
  ["profile", "Profile", true],
  ["goals", "Goals", true],
  ["activeContext", "What is going on", true],
  ["operatingRules", "Operating rules", true],
  ["notes", "Notes", true],
];

function EditEntity(props: { entity: EntityFull; onDone: (saved: boolean) => void }) {
  const path = `/api/entities/${encodeURIComponent(props.entity.id)}`;
  // The copy the form began from, and its ETag: what the person changed is told against it, and the
  // change applies only while the gateway still holds that copy.
  const [from, setFrom] = useState<{ entity: EntityFull; etag: string | null }>(() => ({ entity: props.entity, etag: etagOf(path) }));
  const e = from.entity;
  const [name, setName] = useState(e.name);
  const [type, setType] = useState(e.type ?? "");
  const [texts, setTexts] = useState<Record<string, string>>(() =>
    Object.fromEntries(EDITABLE.map(([k]) => [k, String(e[k] ?? "")])),
  );
  // Changed elsewhere since the form began: the fields as they are now beside what was typed.
  const [elsewhere, setElsewhere] = useState<{ label: string; now: string; mine: string }[] | null>(null);
  const action = useAction();
  const changes = (base: EntityFull) => {
    const body: Record<string, unknown> = {};
    if (name.trim() !== base.name) body.name = name.trim();
    if (type.trim() !== (base.type ?? "")) body.entityType = type.trim();
    for (const [k] of EDITABLE) {
      if (texts[k] !== String(base[k] ?? "")) body[k] = texts[k];
    }
    return body;
  };
  const save = (base: { entity: EntityFull; etag: string | null }, body: Record<string, unknown>) =>
    action.run(async () => {
      if (Object.keys(body).length) {
        // What it is also answers readiness's first question: merged into the setup as it is now.
        if ("description" in body) body.setup = { ...(base.entity.setup ?? {}), whatItIs: texts.description.trim() || undefined };
        try {
          await api("PATCH", path, { body, ifMatch: base.etag });
        } catch (err) {
          const now = currentOf<EntityFull>(err);
          if (!now) throw err;
          setFrom({ entity: now.data, etag: now.etag });
          const shown: { label: string; now: string; mine: string }[] = [];
          if (now.data.name !== e.name) shown.push({ label: "Name", now: now.data.name, mine: name.trim() });
          for (const [k, label] of EDITABLE) {
            if (String(now.data[k] ?? "") !== String(e[k] ?? "")) shown.push({ label, now: String(now.data[k] ?? ""), mine: texts[k] });
          }
          setElsewhere(shown);
          return;
        }
      }
      props.onDone(true);
    });
  const submit = (event: Event) => {
    event.preventDefault();
    if (!name.trim()) {
      action.setError("An entity needs a name.");
      return;
    }
    setElsewhere(null);
    void save(from, changes(e));
  };
  // The person's own edits laid onto the copy as it is now, under its ETag.
  const applyMine = () => {
    setElsewhere(null);
    void save(from, changes(from.entity));
  };

  return (
    <form class="form edit" onSubmit={submit} aria-label={`Edit ${e.name}`} aria-busy={action.busy}>
      {elsewhere && <ChangedElsewhere fields={elsewhere} onApply={applyMine} onDiscard={() => props.onDone(false)} />}
      <div class="row">
        <label>
          Name
          <input name="name" required value={name} onInput={(ev) => setName(ev.currentTarget.value)} />
        </label>
        <label>
          Type
          <input name="type" value={type} onInput={(ev) => setType(ev.currentTarget.value)} />
        </label>
      </div>
      {EDITABLE.map(([k, label, long]) => (
        <label key={k}>
          {label}
          {long ? (
            <textarea rows={2} value={texts[k]} onInput={(ev) => setTexts({ ...texts, [k]: ev.currentTarget.value })} />
          ) : (
            <input value={texts[k]} onInput={(ev) => setTexts({ ...texts, [k]: ev.currentTarget.value })} />
          )}
        </label>
      ))}
      <ErrorLine error={action.error} prefix="Could not save the entity." />
      <div class="actions">
        <button type="submit" disabled={action.busy}>
          {action.busy ? "Saving…" : "Save"}
        </button>
        <button type="button" class="secondary" onClick={() => props.onDone(false)}>
          Close
        </button>
      </div>
    </form>
  );
}

function Profile(props: { entity: EntityFull; onChanged: () => void }) {
  const e = props.entity;
  const [editing, setEditing] = useState(false);
  const removal = useAction();
  const remove = () =>
    removal.run(async () => {
      await api("DELETE", `/api/entities/${encodeURIComponent(e.id)}`);
      navigate("/entities");
    });
  const r = e.readiness;
  const texts: [string, string | undefined | null][] = [
    ["What it is", e.description],
    ["Stage", e.stage],
    ["Profile", e.profile],
    ["Goals", e.goals],
    ["What is going on", e.activeContext],
    ["Operating rules", e.operatingRules],
    ["Notes", e.notes],
  ];
  return (
    <>
      <section class="card" aria-labelledby="entity-readiness">
        <h2 id="entity-readiness">Readiness</h2>
        {r ? (
          <>
            <p>
              <strong>{r.percent}%</strong> · {r.label}
            </p>
            <progress max={100} value={r.percent} aria-label="Readiness" />
            {r.nextQuestion && <NextQuestion entity={e} onChanged={props.onChanged} />}
            {r.missingFields && r.missingFields.length > 0 && <p class="muted">Still missing: {r.missingFields.map(kindWords).join(", ")}</p>}
          </>
        ) : (
          <p class="muted">No readiness was worked out.</p>
        )}
      </section>
      <section class="card" aria-labelledby="entity-profile">
        <h2 id="entity-profile">Profile</h2>
        <p class="muted">
          {e.type && <>{e.type} · </>}
          {e.status}
          {e.domains && e.domains.length > 0 && <> · {e.domains.join(", ")}</>}
        </p>
        <dl class="profile">
          {texts
            .filter(([, v]) => v && v.trim())
            .map(([k, v]) => (
              <div key={k}>
                <dt>{k}</dt>
                <dd>{v}</dd>
              </div>
            ))}
        </dl>
        {texts.every(([, v]) => !v || !v.trim()) && <p class="muted">Nothing written about it yet.</p>}
        {editing ? (
          <EditEntity
            entity={e}
            onDone={(saved) => {
              setEditing(false);
              if (saved) props.onChanged();
            }}
          />
        ) : (
          <div class="actions">
            <button type="button" class="secondary" onClick={() => setEditing(true)}>
              Edit
            </button>
            {!e.isPersonal && (
              <ConfirmButton
                label="Delete this entity"
                busyLabel="Deleting…"
                busy={removal.busy}
                question={`Delete “${e.name}”? This cannot be undone.`}
                yes="Yes, delete it"
                onConfirm={() => void remove()}
              />
            )}
          </div>
        )}
        <ErrorLine error={removal.error} prefix="Could not delete the entity." />
      </section>
    </>
  );
}

function EntityTasks(props: { id: string; entities: { id: string; name: string }[] }) {
  const [offset, setOffset] = useState(0);
  const [tasks, refresh] = useLoader(() => api<Page<TaskFull>>("GET", tasksQuery({ entity: props.id, offset })));
  useRefreshOn(["tasks"], refresh);
  useEffect(() => {
    void refresh();
  }, [props.id, offset]);
  return (
    <section class="card" aria-labelledby="entity-tasks">
      <h2 id="entity-tasks">Tasks</h2>
      <SectionState loaded={tasks} what="its tasks" />
      {tasks.data && tasks.data.total === 0 && <p class="muted">No tasks yet.</p>}
      <ul class="list" aria-label="Entity tasks">
        {tasks.data?.items.map((t) => <TaskItem key={t.id} task={t} onChanged={refresh} />)}
      </ul>
      <Pager page={tasks.data} label="Pages of its tasks" onOffset={setOffset} />
      <details>
        <summary>New task for it</summary>
        <CreateTask entities={props.entities} entityId={props.id} onCreated={() => void refresh()} />
      </details>
    </section>
  );
}

function EntityMissions(props: { id: string; entities: { id: string; name: string }[] }) {
  const [offset, setOffset] = useState(0);
  const [missions, refresh] = useLoader(() => api<Page<Mission>>("GET", missionsQuery({ entity: props.id, offset })));
  useRefreshOn(["missions"], refresh);
  useEffect(() => {
    void refresh();
  }, [props.id, offset]);
  return (
    <section class="card" aria-labelledby="entity-missions">
      <h2 id="entity-missions">Missions</h2>
      <SectionState loaded={missions} what="its missions" />
      {missions.data && missions.data.total === 0 && <p class="muted">No missions yet.</p>}
      <ul class="list" aria-label="Entity missions">
        {missions.data?.items.map((m) => <MissionRow key={m.id} mission={m} />)}
      </ul>
      <Pager page={missions.data} label="Pages of its missions" onOffset={setOffset} />
      <details>
        <summary>New mission for it</summary>
        <CreateMission entities={props.entities} entityId={props.id} />
      </details>
    </section>
  );
}

// The kinds of account or service an entity can be connected to, as the gateway knows them.
const CONNECTION_KINDS = [
  { value: "social_account", label: "Social account" },
  { value: "email_account", label: "Email account" },
  { value: "domain", label: "Domain" },
  { value: "api_service", label: "API service" },
  { value: "storage", label: "Storage" },
  { value: "website", label: "Website" },
];

interface ConnectionEvent {
  id: string;
  timestamp: string;
  connectionId: string;
  kind: string;
  detail?: string | null;
}

function Connections(props: { base: string }) {
  const [list, refresh] = useLoader(() => api<Connection[]>("GET", `${props.base}/connections`));
  const [events, refreshEvents] = useLoader(() => api<ConnectionEvent[]>("GET", `${props.base}/connection-events`));
  const both = () => Promise.all([refresh(), refreshEvents()]);
  useEffect(() => {
    void both();
  }, [props.base]);
  const [shown, pager] = usePaged(list.data, "Pages of its connections");
  const [shownEvents, eventsPager] = usePaged(events.data, "Pages of its connection events", 10);
  const labels = new Map((list.data ?? []).map((c) => [c.id, c.label || c.provider]));
  // A completed authorization names its request by id: the request is told by when it started.
  const sessionTimes = new Map((events.data ?? []).filter((e) => e.kind === "o_auth_started").map((e) => [e.connectionId, formatTime(e.timestamp)]));
  return (
    <section class="card" aria-labelledby="entity-connections">
      <h2 id="entity-connections">Connections</h2>
      <SectionState loaded={list} what="its connections" />
      {list.data && list.data.length === 0 && <p class="muted">No accounts or services are connected.</p>}
      <ul class="list" aria-label="Connections">
        {shown.map((c) => (
          <ConnectionItem key={c.id} base={props.base} connection={c} onChanged={() => void both()} />
        ))}
      </ul>
      {pager}
      <ConnectGithub base={props.base} onChanged={() => void both()} />
      <AddConnection base={props.base} onAdded={() => void both()} />
      <h3>What happened to them</h3>
      <SectionState loaded={events} what="its connection events" />
      {events.data && events.data.length === 0 && <p class="muted">Nothing yet.</p>}
      <ul class="list" aria-label="Connection events">
        {shownEvents.map((e) => (
          <li class="item" key={e.id}>
            <div class="item-main">
              <span>
                {connectionEventWords(e).title}
                {labels.get(e.connectionId) && <> · {labels.get(e.connectionId)}</>}
              </span>
              {connectionEventWords(e, sessionTimes).detail && <span class="muted">{connectionEventWords(e, sessionTimes).detail}</span>}
              <span class="muted">
                <time dateTime={e.timestamp}>{formatTime(e.timestamp)}</time>
              </span>
            </div>
            {/* The start of an authorisation names its session, which can be followed up from here. */}
            {e.kind === "o_auth_started" && <OpenSession base={props.base} sessionId={e.connectionId} when={formatTime(e.timestamp)} onChanged={() => void both()} />}
          </li>
        ))}
      </ul>
      {eventsPager}
    </section>
  );
}

function ConnectionItem(props: { base: string; connection: Connection; onChanged: () => void }) {
  const c = props.connection;
  const name = c.label || c.provider;
  const path = `${props.base}/connections/${encodeURIComponent(c.id)}`;
  const action = useAction();
  const [tested, setTested] = useState<string | null>(null);
  const step = nextStepOf(c);
  const test = () =>
    action.run(async () => {
      setTested(null);
      const after = await api<Connection>("POST", `${path}/test`);
      if (after.lastError) {
        setTested(`It does not work: ${after.lastError}`);
      } else if (!usable(after)) {
        // The check proved the key: from now on the connection counts as usable.
        await api("PATCH", path, { body: { status: "connected" } });
        setTested("It works: the check passed, and it is marked connected.");
      } else {
        setTested(hasOwnCheck(after) ? "It works." : "Marked connected; nothing checked: the gateway has no check of its own for this kind.");
      }
      props.onChanged();
    });
  const verify = () =>
    action.run(async () => {
      setTested(null);
      const after = await api<Connection>("POST", `${path}/verify`, { body: {} });
      setTested(usable(after) ? "Verified: the domain serves the token, and it is connected." : null);
      props.onChanged();
    });
  const markConnected = () =>
    action.run(async () => {
      setTested(null);
      await api("PATCH", path, { body: { status: "connected" } });
      setTested("Marked connected.");
      props.onChanged();
    });
  const remove = () =>
    action.run(async () => {
      await api("DELETE", path);
      props.onChanged();
    });
  return (
    <li class="item" aria-label={name}>
      <div class="item-main">
        <strong>{name}</strong>
        <span class="muted">
          {labelOf(CONNECTION_KINDS, c.kind)} · {c.provider} · {kindWords(c.status)}
          {c.externalHandle && <> · {c.externalHandle}</>}
          {c.lastCheckedAt && <> · checked {formatTime(c.lastCheckedAt)}</>}
        </span>
        {flagsOf(c).length > 0 && <span class="muted">Can: {flagsOf(c).map(kindWords).join(", ").toLowerCase()}</span>}
        {/* Where to serve the token is said below, with the token. */}
        {c.lastError && !tested && step.kind !== "mark" && !(step.token && c.lastError.startsWith("Place the issued token")) && <span class="error">{c.lastError}</span>}
        {step.words && <span class="next-step">{step.words}</span>}
        {step.token && (
          <span>
            Token to serve: <code class="verification-token">{step.token}</code>
          </span>
        )}
        {takesWork(c) && <WorkFlags path={path} connection={c} name={name} onChanged={props.onChanged} />}
        {step.kind === "key" && <ReplaceKey path={path} name={name} hasKey={!!c.secretRef} onChanged={props.onChanged} />}
        <p class={tested ? "notice" : undefined} role="status">
          {tested}
        </p>
        <ErrorLine error={action.error} prefix="That did not work." />
      </div>
      <div class="actions">
        {step.kind === "verify" && (
          <button type="button" disabled={action.busy} onClick={() => void verify()} aria-label={`${step.token ? "Verify again" : "Verify ownership"}: ${name}`}>
            {action.busy ? "Asking…" : step.token ? "Verify again" : "Verify ownership"}
          </button>
        )}
        {step.kind === "mark" && (
          <button type="button" disabled={action.busy} onClick={() => void markConnected()} aria-label={`Mark connected: ${name}`}>
            Mark connected
          </button>
        )}
        {step.testable && (
          <button type="button" class="secondary" disabled={action.busy} onClick={() => void test()} aria-label={`Test: ${name}`}>
            {action.busy ? "Testing…" : "Test"}
          </button>
        )}
        <ConfirmButton label="Remove" ariaLabel={`Remove: ${name}`} question={`Remove the connection “${name}”?`} yes="Yes, remove it" onConfirm={() => void remove()} />
      </div>
    </li>
  );
}

// A connection whose check needs its key: the key can be given or replaced here, and is kept only in
// the gateway's credential store.
function ReplaceKey(props: { path: string; name: string; hasKey: boolean; onChanged: () => void }) {
  const [key, setKey] = useState("");
  const [saved, setSaved] = useState(false);
  const action = useAction();
  function submit(event: Event) {
    event.preventDefault();
    setSaved(false);
    void action.run(async () => {
      await api("PATCH", props.path, { body: { secretValue: key } });
      setKey("");
      setSaved(true);
      props.onChanged();
    });
  }
  return (
    <form class="key-form" onSubmit={submit} aria-label={`Key of ${props.name}`} aria-busy={action.busy}>
      <label>
        {props.hasKey ? "Replace its key" : "Its key"}
        <input type="password" autoComplete="off" required value={key} onInput={(e) => setKey(e.currentTarget.value)} />
      </label>
      <button type="submit" class="secondary" disabled={action.busy}>
        {action.busy ? "Saving…" : "Save key"}
      </button>
      {saved && (
        <span class="notice" role="status">
          Key saved: test it now.
        </span>
      )}
      <ErrorLine error={action.error} prefix="Could not save the key." />
    </form>
  );
}

// The capabilities a connection says are on: the flags of its capability state that are true.
function flagsOf(c: Connection): string[] {
  const state = c.capabilityState;
  if (!state || typeof state !== "object" || Array.isArray(state)) return [];
  return Object.entries(state as Record<string, unknown>)
    .filter(([, v]) => v === true)
    .map(([k]) => k);
}

// An outside agent product reached through an API service connection takes orders and tasks only
// when the person turns them on here.
function takesWork(c: Connection): boolean {
  return c.kind === "api_service" && c.provider.toLowerCase() === "openclaw";
}

function WorkFlags(props: { path: string; connection: Connection; name: string; onChanged: () => void }) {
  const state = props.connection.capabilityState;
  const flags = state && typeof state === "object" && !Array.isArray(state) ? (state as Record<string, unknown>) : {};
  const action = useAction();
  const set = (flag: "orders" | "tasks", on: boolean) =>
    action.run(async () => {
      // The state is sent whole with the one flag changed, so what else it holds stays.
      await api("PATCH", props.path, { body: { capabilityState: { ...flags, [flag]: on } } });
      props.onChanged();
    });
  return (
    <fieldset class="flags" aria-busy={action.busy}>
      <legend>What {props.name} may take</legend>
      <label>
        <input type="checkbox" checked={flags.orders === true} onChange={(e) => void set("orders", e.currentTarget.checked)} /> Orders
      </label>
      <label>
        <input type="checkbox" checked={flags.tasks === true} onChange={(e) => void set("tasks", e.currentTarget.checked)} /> Tasks
      </label>
      <ErrorLine error={action.error} prefix="Could not change what it may take." />
    </fieldset>
  );
}

// The one mail service the gateway checks a key at and sends through.
const MAIL_SERVICE = "sendgrid";

function AddConnection(props: { base: string; onAdded: () => void }) {
  const [kind, setKind] = useState("website");
  const [provider, setProvider] = useState("");
  const [label, setLabel] = useState("");
  const [secret, setSecret] = useState("");
  const [domain, setDomain] = useState("");
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const action = useAction();
  function submit(event: Event) {
    event.preventDefault();
    void action.run(async () => {
      // E-mail is checked and sent through SendGrid only: the account is SendGrid's.
      const body: Record<string, unknown> = { kind, provider: kind === "email_account" ? MAIL_SERVICE : provider.trim(), createdBy: "user" };
      if (label.trim()) body.label = label.trim();
      // Ownership is checked at the domain the connection names.
      if (kind === "domain") body.config = { domain: domain.trim() };
      // Mail the entity sends goes from and to these addresses.
      if (kind === "email_account" && (from.trim() || to.trim())) {
        body.config = { ...(from.trim() ? { from: from.trim() } : {}), ...(to.trim() ? { to: to.trim() } : {}) };
      }
      // Kept by the gateway in its credential store; the page never sees it again.
      if (secret) body.secretValue = secret;
      await api("POST", `${props.base}/connections`, { body, idempotencyKey: newIdempotencyKey() });
      setProvider("");
      setLabel("");
      setSecret("");
      setDomain("");
      setFrom("");
      setTo("");
      props.onAdded();
    });
  }
  return (
    <form class="form" onSubmit={submit} aria-label="Connect an account or service" aria-busy={action.busy}>
      <div class="row">
        <label>
          Kind
          <select value={kind} onChange={(e) => setKind(e.currentTarget.value)}>
            <Options items={CONNECTION_KINDS} />
          </select>
        </label>
        {kind === "email_account" ? (
          <p class="muted hint" id="mail-service-hint">
            E-mail is checked and sent through SendGrid: the key below is a SendGrid API key.
          </p>
        ) : (
          <label>
            Provider
            <input name="connection-provider" required value={provider} onInput={(e) => setProvider(e.currentTarget.value)} />
          </label>
        )}
        <label>
          Label <span class="muted">(optional)</span>
          <input name="connection-label" value={label} onInput={(e) => setLabel(e.currentTarget.value)} />
        </label>
      </div>
      {kind === "domain" && (
        <label>
          Domain <span class="muted">(its host name, such as shop.example)</span>
          <input name="connection-domain" required value={domain} onInput={(e) => setDomain(e.currentTarget.value)} />
        </label>
      )}
      {kind === "email_account" && (
        <div class="row">
          <label>
            Sends from <span class="muted">(needed to send mail)</span>
            <input name="connection-from" type="email" value={from} onInput={(e) => setFrom(e.currentTarget.value)} />
          </label>
          <label>
            Sends to <span class="muted">(needed to send mail)</span>
            <input name="connection-to" type="email" value={to} onInput={(e) => setTo(e.currentTarget.value)} />
          </label>
        </div>
      )}
      <label>
        Token or password <span class="muted">(optional; kept in the credential store, never shown again)</span>
        <input name="connection-secret" type="password" autoComplete="off" value={secret} onInput={(e) => setSecret(e.currentTarget.value)} />
      </label>
      <ErrorLine error={action.error} prefix="Could not connect it." />
      <div>
        <button type="submit" disabled={action.busy}>
          Connect
        </button>
      </div>
    </form>
  );
}

function Heartbeats(props: { id: string; base: string }) {
  const [beats, refreshBeats] = useLoader(async () => {
    const all = await api<Heartbeat[]>("GET", "/api/heartbeats");
    return all.filter((b) => b.target_kind === "entity" && b.target_id === props.id);
  });
  const [results, refreshResults] = useLoader(() => api<HeartbeatResult[]>("GET", `${props.base}/heartbeat-results`));
  useEffect(() => {
    void Promise.all([refreshBeats(), refreshResults()]);
  }, [props.id]);
  const [shownBeats, beatsPager] = usePaged(beats.data, "Pages of its check-ins");
  const [shownResults, resultsPager] = usePaged(results.data, "Pages of its check-in results", 10);
  const names = new Map((beats.data ?? []).map((b) => [b.id, b.name]));
  return (
    <section class="card" aria-labelledby="entity-heartbeats">
      <h2 id="entity-heartbeats">Check-ins</h2>
      <SectionState loaded={beats} what="its check-ins" />
      {beats.data && beats.data.length === 0 && <p class="muted">No check-ins look at it.</p>}
      <ul class="list" aria-label="Check-ins">
        {shownBeats.map((b) => (
          <li class="item" key={b.id}>
            <div class="item-main">
              <strong>{b.name}</strong>
              <span class="muted">
                {b.enabled ? "On" : "Off"}
                {b.next_fire_at && <> · next {formatTime(b.next_fire_at)}</>}
                {b.last_fired_at && <> · last {formatTime(b.last_fired_at)}</>}
              </span>
            </div>
          </li>
        ))}
      </ul>
      {beatsPager}
      <h3>Results</h3>
      <SectionState loaded={results} what="the check-ins' results" />
      {results.data && results.data.length === 0 && <p class="muted">No check-in has reported on it yet.</p>}
      <ul class="list" aria-label="Check-in results">
        {shownResults.map((r) => (
          <li class="item" key={r.id}>
            <div class="item-main">
              <span class="result">{r.summary}</span>
              <span class="muted">
                {names.get(r.heartbeat_id) ?? "Check-in"} · {formatTime(r.fired_at)}
              </span>
            </div>
          </li>
        ))}
      </ul>
      {resultsPager}
    </section>
  );
}
