// Settings about the gateway as a whole: what the models have cost since it started, what its
// runtime holds, the workspaces it keeps apart, the departments work is filed under and the
// conversations it remembers.
import { useEffect, useState } from "preact/hooks";
import { api, Me, Page } from "../api";
import { ErrorLine, formatTime, kindWords, Pager, SectionState, useAction, useLoader, usePaged } from "../ui";

interface Counters {
  input_tokens: number;
  output_tokens: number;
  cost_usd: number;
  request_count: number;
  latency_p50_ms?: number;
  latency_p95_ms?: number;
}

interface Metrics {
  total_requests: number;
  total_input_tokens: number;
  total_output_tokens: number;
  total_cost_usd: number;
  per_model: Record<string, Counters>;
  per_agent: Record<string, Counters>;
}

interface RuntimeStatus {
  messagingEnabled: boolean;
  adapters: string[];
  agentIds: string[];
  pluginCount: number;
}

interface Workspace {
  id: string;
  name: string;
  status: string;
  entityCount: number;
}

interface Department {
  id: string;
  name: string;
  icon: string;
  agents: number;
  files: number;
  status: string;
}

const count = new Intl.NumberFormat();
const dollars = new Intl.NumberFormat(undefined, { style: "currency", currency: "USD", maximumFractionDigits: 4 });

export function Usage() {
  const [metrics, refresh] = useLoader(() => api<Metrics>("GET", "/api/metrics"));
  const [runtime, refreshRuntime] = useLoader(() => api<RuntimeStatus>("GET", "/api/runtime/status"));
  useEffect(() => {
    void Promise.all([refresh(), refreshRuntime()]);
  }, []);
  const m = metrics.data;
  const models = m ? Object.entries(m.per_model).sort((a, b) => b[1].cost_usd - a[1].cost_usd || a[0].localeCompare(b[0])) : [];
  const r = runtime.data;
  return (
    <section class="card" aria-labelledby="usage-title">
      <h2 id="usage-title">Usage and cost</h2>
      <p class="muted">
        Counted since the gateway last started: the model calls of the runtime agents, those that answer on the messaging channels. Chat,
        capture interpretation, directors, missions and entity enrichment call the models without being counted here.
      </p>
      <SectionState loaded={metrics} what="the usage counters" />
      {m && (
        <dl class="stats">
          <div>
            <dt>Model calls</dt>
            <dd>{count.format(m.total_requests)}</dd>
          </div>
          <div>
            <dt>Tokens in</dt>
            <dd>{count.format(m.total_input_tokens)}</dd>
          </div>
          <div>
            <dt>Tokens out</dt>
            <dd>{count.format(m.total_output_tokens)}</dd>
          </div>
          <div>
            <dt>Cost</dt>
            <dd>{dollars.format(m.total_cost_usd)}</dd>
          </div>
        </dl>
      )}
      {models.length > 0 && (
        <ul class="list" aria-label="Usage by model">
          {models.map(([name, c]) => (
            <li class="item" key={name} aria-label={name || "unnamed model"}>
              <div class="item-main">
                <strong>{name || "unnamed model"}</strong>
                <span class="muted">
                  {count.format(c.request_count)} {c.request_count === 1 ? "call" : "calls"} · {count.format(c.input_tokens)} tokens in ·{" "}
                  {count.format(c.output_tokens)} out · {dollars.format(c.cost_usd)}
                  {c.latency_p50_ms !== undefined && ` · half within ${c.latency_p50_ms} ms, 95 in 100 within ${c.latency_p95_ms} ms`}
                </span>
              </div>
            </li>
          ))}
        </ul>
      )}
      <div class="actions">
        <button type="button" class="secondary" onClick={() => void Promise.all([refresh(), refreshRuntime()])}>
          Count again
        </button>
      </div>
      <h3>Runtime</h3>
      <SectionState loaded={runtime} what="the runtime's status" />
      {r && (
        <p>
          {r.messagingEnabled ? `Messaging is on for ${r.agentIds.join(", ")}.` : "Messaging is off: no runtime agent is configured."}{" "}
          {r.adapters.length > 0 ? `Channels: ${r.adapters.join(", ")}. ` : "No channels. "}
          {r.pluginCount === 1 ? "1 plug-in is loaded." : `${r.pluginCount} plug-ins are loaded.`}
        </p>
      )}
    </section>
  );
}

// A registered account's workspace has no name of its own: the gateway lists it by its id (the
// account's own id, at times with a capital first letter), which says nothing to a person.
const ACCOUNT_ID = /^[0-9a-f]{32}$/;

function workspaceName(w: Workspace, me: Me): string {
  if (w.name.toLowerCase() !== w.id || !ACCOUNT_ID.test(w.id)) return w.name;
  return w.id === me.workspaceId ? `Your own workspace (${me.username})` : "An account's own workspace";
}

export function Workspaces(props: { me: Me }) {
  const [list, refresh] = useLoader(() => api<Workspace[]>("GET", "/api/workspaces"));
  const [name, setName] = useState("");
  const [made, setMade] = useState<string | null>(null);
  const action = useAction();
  useEffect(() => {
    void refresh();
  }, []);
  const [shown, pager] = usePaged(list.data, "Pages of workspaces");
  function submit(event: Event) {
    event.preventDefault();
    setMade(null);
    void action.run(async () => {
      const created = await api<{ id: string; name: string; localPath: string }>("POST", "/api/workspaces", { body: { name: name.trim() } });
      setName("");
      setMade(`Workspace “${created.name}” made; its files are kept in ${created.localPath}.`);
      await refresh();
    });
  }
  return (
    <section class="card" aria-labelledby="workspaces-title">
      <h2 id="workspaces-title">Workspaces</h2>
      <SectionState loaded={list} what="the workspaces" />
      <ul class="list" aria-label="Workspaces">
        {shown.map((w) => (
          <li class="item" key={w.id} aria-label={workspaceName(w, props.me)}>
            <div class="item-main">
              <strong>{workspaceName(w, props.me)}</strong>
              <span class="muted">
                {ACCOUNT_ID.test(w.id) ? "" : `${w.id} · `}
                {w.status} · {w.entityCount === 1 ? "1 entity" : `${w.entityCount} entities`}
              </span>
            </div>
          </li>
        ))}
      </ul>
      {pager}
      <form class="form" onSubmit={submit} aria-label="Make a workspace" aria-busy={action.busy}>
        <label>
          Name of the new workspace
          <input name="workspace-name" required value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <ErrorLine error={action.error} prefix="Could not make the workspace." />
        <p class={made ? "notice" : undefined} role="status">
          {made}
        </p>
        <div>
          <button type="submit" disabled={action.busy}>
            {action.busy ? "Making…" : "Make workspace"}
          </button>
        </div>
      </form>
    </section>
  );
}

export function Departments() {
  const [list, refresh] = useLoader(() => api<Department[]>("GET", "/api/departments"));
  useEffect(() => {
    void refresh();
  }, []);
  const [shown, pager] = usePaged(list.data, "Pages of departments");
  return (
    <section class="card" aria-labelledby="departments-title">
      <h2 id="departments-title">Departments</h2>
      <SectionState loaded={list} what="the departments" />
      {list.data && list.data.length === 0 && <p class="muted">No departments yet.</p>}
      <ul class="list" aria-label="Departments">
        {shown.map((d) => (
          <li class="item" key={d.id} aria-label={d.name}>
            <div class="item-main">
              <strong>{d.name}</strong>
              <span class="muted">
                {d.agents === 1 ? "1 agent" : `${d.agents} agents`} · {d.files === 1 ? "1 file" : `${d.files} files`}
                {d.status && <> · {d.status}</>}
              </span>
            </div>
          </li>
        ))}
      </ul>
      {pager}
    </section>
  );
}

interface MemorySession {
  id: string;
  agent_id: string;
  channel: string;
  peer_id: string;
  scope_type: string;
  scope_id: string;
  created_at: string;
  last_active: string;
}

const SESSIONS_PAGE = 20;

// What the gateway's conversation memory holds, to read: each conversation it keeps, and its newest
// messages when opened. Nothing here changes it.
export function ConversationMemory() {
  const [offset, setOffset] = useState(0);
  const [page, refresh] = useLoader(() => api<Page<MemorySession>>("GET", `/api/sessions?limit=${SESSIONS_PAGE}&offset=${offset}`));
  useEffect(() => {
    void refresh();
  }, [offset]);
  const p = page.data;
  return (
    <section class="card" aria-labelledby="memory-title">
      <h2 id="memory-title">Conversation memory</h2>
      <p class="muted">The conversations the gateway remembers, to read; nothing here changes them.</p>
      <SectionState loaded={page} what="the conversation memory" />
      {p && p.total === 0 && <p class="muted">No conversations are remembered yet.</p>}
      <ul class="list" aria-label="Remembered conversations">
        {p?.items.map((s) => (
          <MemoryItem key={s.id} session={s} />
        ))}
      </ul>
      <Pager page={p} label="Pages of remembered conversations" onOffset={setOffset} />
    </section>
  );
}

function MemoryItem(props: { session: MemorySession }) {
  const s = props.session;
  const [messages, setMessages] = useState<{ role: string; content: string }[] | null>(null);
  const action = useAction();
  const label = `${s.agent_id || "no agent"} with ${s.peer_id || "no one"}`;
  const toggle = () =>
    action.run(async () => {
      if (messages) setMessages(null);
      else setMessages(await api<{ role: string; content: string }[]>("GET", `/api/sessions/${encodeURIComponent(s.id)}/messages`));
    });
  return (
    <li class="item" aria-label={label}>
      <div class="item-main">
        <strong>{label}</strong>
        <span class="muted">
          {kindWords(s.channel)} · began {formatTime(s.created_at)} · last active {formatTime(s.last_active)}
        </span>
        {messages && messages.length === 0 && <p class="muted">It holds no messages.</p>}
        {messages && messages.length > 0 && (
          <ol class="list" aria-label={`Messages of ${label}`}>
            {messages.map((m, i) => (
              <li class="item" key={i}>
                <div class="item-main">
                  <span class="muted">{m.role === "assistant" ? "Assistant" : m.role === "user" ? "Person" : kindWords(m.role)}</span>
                  <span class="details">{m.content}</span>
                </div>
              </li>
            ))}
          </ol>
        )}
        <ErrorLine error={action.error} prefix="Could not read its messages." />
      </div>
      <div class="actions">
        <button type="button" class="secondary" aria-expanded={messages !== null} onClick={() => void toggle()} aria-label={`${messages ? "Hide" : "Read"} messages: ${label}`}>
          {messages ? "Hide messages" : "Read messages"}
        </button>
      </div>
    </li>
  );
}

interface CloudConfig {
  provider?: string | null;
  region?: string | null;
  compute_profile?: string | null;
}

interface StorageBackend {
  id: string;
  name: string;
  backend_type: string;
  config?: Record<string, string> | null;
}

// Where the gateway would run work in a cloud, and the storage back-ends it knows. A back-end's
// settings may hold credentials, so only their names are shown.
export function CloudAndStorage() {
  const [cloud, refreshCloud] = useLoader(() => api<CloudConfig>("GET", "/api/cloud/config"));
  const [backends, refreshBackends] = useLoader(() => api<StorageBackend[]>("GET", "/api/storage/backends"));
  const [provider, setProvider] = useState("");
  const [region, setRegion] = useState("");
  const [profile, setProfile] = useState("");
  const [saved, setSaved] = useState(false);
  const [name, setName] = useState("");
  const [type, setType] = useState("");
  const save = useAction();
  const add = useAction();
  useEffect(() => {
    void Promise.all([refreshCloud(), refreshBackends()]);
  }, []);
  // The form starts from what is kept, once it is known.
  useEffect(() => {
    const c = cloud.data;
    if (!c) return;
    setProvider(c.provider ?? "");
    setRegion(c.region ?? "");
    setProfile(c.compute_profile ?? "");
  }, [cloud.data === null]);
  const [shown, pager] = usePaged(backends.data, "Pages of storage back-ends");

  function saveCloud(event: Event) {
    event.preventDefault();
    setSaved(false);
    void save.run(async () => {
      await api("PATCH", "/api/cloud/config", { body: { provider: provider.trim(), region: region.trim(), compute_profile: profile.trim() } });
      setSaved(true);
      await refreshCloud();
    });
  }
  function addBackend(event: Event) {
    event.preventDefault();
    void add.run(async () => {
      await api("POST", "/api/storage/backends", { body: { name: name.trim(), backend_type: type.trim() } });
      setName("");
      setType("");
      await refreshBackends();
    });
  }

  return (
    <section class="card" aria-labelledby="cloud-title">
      <h2 id="cloud-title">Cloud and storage</h2>
      <SectionState loaded={cloud} what="the cloud settings" />
      <form class="form" onSubmit={saveCloud} aria-label="Cloud" aria-busy={save.busy}>
        <div class="row">
          <label>
            Cloud provider
            <input name="cloud-provider" value={provider} onInput={(e) => setProvider(e.currentTarget.value)} />
          </label>
          <label>
            Region
            <input name="cloud-region" value={region} onInput={(e) => setRegion(e.currentTarget.value)} />
          </label>
          <label>
            Compute profile
            <input name="cloud-profile" value={profile} onInput={(e) => setProfile(e.currentTarget.value)} />
          </label>
        </div>
        <ErrorLine error={save.error} prefix="Could not save the cloud settings." />
        <p class={saved ? "notice" : undefined} role="status">
          {saved ? "Cloud settings saved." : ""}
        </p>
        <div>
          <button type="submit" disabled={save.busy || cloud.data === null}>
            Save cloud settings
          </button>
        </div>
      </form>
      <h3>Storage back-ends</h3>
      <SectionState loaded={backends} what="the storage back-ends" />
      {backends.data && backends.data.length === 0 && <p class="muted">No storage back-ends yet.</p>}
      <ul class="list" aria-label="Storage back-ends">
        {shown.map((b) => (
          <li class="item" key={b.id} aria-label={b.name}>
            <div class="item-main">
              <strong>{b.name}</strong>
              <span class="muted">
                {b.backend_type}
                {b.config && Object.keys(b.config).length > 0 && <> · settings: {Object.keys(b.config).join(", ")}</>}
              </span>
            </div>
          </li>
        ))}
      </ul>
      {pager}
      <form class="form" onSubmit={addBackend} aria-label="Add a storage back-end" aria-busy={add.busy}>
        <div class="row">
          <label>
            Back-end name
            <input name="backend-name" required value={name} onInput={(e) => setName(e.currentTarget.value)} />
          </label>
          <label>
            Kind <span class="muted">(for example s3 or local)</span>
            <input name="backend-type" required value={type} onInput={(e) => setType(e.currentTarget.value)} />
          </label>
        </div>
        <ErrorLine error={add.error} prefix="Could not add the back-end." />
        <div>
          <button type="submit" disabled={add.busy}>
            Add back-end
          </button>
        </div>
      </form>
    </section>
  );
}
