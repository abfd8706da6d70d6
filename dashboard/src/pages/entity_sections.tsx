// More of one entity's page: its files, where its work happens, its canvas as lists of nodes and
// links, and the coding-agent runs on it (start, output, cancel). Each section says in words what
// failed while the others still show.
import { useEffect, useState } from "preact/hooks";
import { api, apiBlob, Page, newIdempotencyKey } from "../api";
import { ErrorLine, Field, formatTime, kindWords, Pager, SectionState, useAction, useLoader, usePaged } from "../ui";
import "./choices.css";
import { tasksQuery } from "./tasks";
import { missionsQuery } from "./missions";

// ---- Files

interface EntityFile {
  id: string;
  filename: string;
  content_type: string;
  size_bytes: number;
  uploaded_at: string;
}

export function sizeWords(bytes: number): string {
  if (bytes < 1024) return `${bytes} bytes`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

export function EntityFiles(props: { base: string }) {
  const [files, refresh] = useLoader(() => api<EntityFile[]>("GET", `${props.base}/files`));
  useEffect(() => {
    void refresh();
  }, [props.base]);
  // Newest first.
  const [shown, pager] = usePaged(files.data ? [...files.data].reverse() : null, "Pages of its files");
  const [chosen, setChosen] = useState<File | null>(null);
  const [field, setField] = useState(0);
  const upload = useAction();
  const submit = (event: Event) => {
    event.preventDefault();
    if (!chosen) return;
    void upload.run(async () => {
      const form = new FormData();
      form.append("file", chosen, chosen.name);
      await api("POST", `${props.base}/files`, { form });
      setChosen(null);
      // A new input empties the chooser; on a failure the chosen file stays for another try.
      setField((n) => n + 1);
      await refresh();
    });
  };
  return (
    <section class="card" aria-labelledby="entity-files">
      <h2 id="entity-files">Files</h2>
      <SectionState loaded={files} what="its files" />
      {files.data && files.data.length === 0 && <p class="muted">No files yet.</p>}
      <ul class="list" aria-label="Files">
        {shown.map((f) => (
          <li class="item" key={f.id}>
            <div class="item-main">
              <strong>{f.filename}</strong>
              <span class="muted">
                {sizeWords(f.size_bytes)} · {f.content_type} · {formatTime(f.uploaded_at)}
              </span>
            </div>
          </li>
        ))}
      </ul>
      {pager}
      <form class="form" onSubmit={submit} aria-label="Add a file" aria-busy={upload.busy}>
        <Field label="File to add">
          <input key={field} type="file" onChange={(e) => setChosen(e.currentTarget.files?.[0] ?? null)} />
        </Field>
        <ErrorLine error={upload.error} prefix="Could not add the file." />
        <div>
          <button type="submit" disabled={upload.busy || !chosen}>
            {upload.busy ? "Adding…" : "Add file"}
          </button>
        </div>
      </form>
    </section>
  );
}

// ---- Where its work happens

interface WorkspaceOption {
  choice: string;
  label: string;
  detail: string;
  needsPath: boolean;
  via?: string;
}

interface WorkspaceStatus {
  kind: string;
  path?: string;
  exists: boolean;
  isVaultFallback: boolean;
  needsDecision: boolean;
  choice?: string;
  question?: string;
  options: WorkspaceOption[];
}

const KIND_WORDS: Record<string, string> = {
  repo: "A repository",
  local_folder: "A folder of its own",
  vault_only: "Notes only",
  unset: "Not decided",
};

export function EntityWorkspace(props: { base: string }) {
  const [status, refresh] = useLoader(() => api<WorkspaceStatus>("GET", `${props.base}/workspace`));
  useEffect(() => {
    void refresh();
  }, [props.base]);
  const s = status.data;
  return (
    <section class="card" aria-labelledby="entity-workspace">
      <h2 id="entity-workspace">Where its work happens</h2>
      <SectionState loaded={status} what="where its work happens" />
      {s && (
        <>
          <p>
            <strong>{s.needsDecision ? "Not decided" : (KIND_WORDS[s.kind] ?? kindWords(s.kind))}</strong>
            {s.path && (
              <>
                {" "}
                · <code>{s.path}</code>
                {!s.exists && " (not there)"}
              </>
            )}
          </p>
          {s.isVaultFallback && <p class="muted">Only its notes folder in the gateway's own data: agents do not build there.</p>}
          {s.question && <p>{s.question}</p>}
          <Decide status={s} base={props.base} onDecided={() => void refresh()} />
        </>
      )}
    </section>
  );
}

function Decide(props: { status: WorkspaceStatus; base: string; onDecided: () => void }) {
  const [choice, setChoice] = useState("");
  const [path, setPath] = useState("");
  const [gitInit, setGitInit] = useState(false);
  const [done, setDone] = useState<string | null>(null);
  const action = useAction();
  const option = props.status.options.find((o) => o.choice === choice);
  const submit = (event: Event) => {
    event.preventDefault();
    if (!option) return;
    setDone(null);
    void action.run(async () => {
      const body: Record<string, unknown> = { choice: option.choice };
      if (option.needsPath || path.trim()) body.path = path.trim();
      if (option.choice === "new_project") body.gitInit = gitInit;
      const answer = await api<{ message: string; nextEndpoint?: string }>("POST", `${props.base}/workspace`, { body });
      setDone(answer.nextEndpoint ? `${answer.message} Next: connect the account on its connections.` : answer.message);
      setPath("");
      props.onDecided();
    });
  };
  return (
    <details open={props.status.needsDecision}>
      <summary>{props.status.needsDecision ? "Decide" : "Change it"}</summary>
      <form class="form" onSubmit={submit} aria-label="Where its work happens" aria-busy={action.busy}>
        <fieldset class="choice-group">
          <legend>Its work happens</legend>
          {props.status.options.map((o) => (
            <label key={o.choice} class="choice">
              <input type="radio" name="workspace-choice" value={o.choice} checked={choice === o.choice} onChange={() => setChoice(o.choice)} />
              <span>
                {o.label} <span class="muted">{o.detail}</span>
              </span>
            </label>
          ))}
        </fieldset>
        {option?.needsPath && (
          <Field label="Folder" hint="a full path on the gateway's computer">
            <input required value={path} onInput={(e) => setPath(e.currentTarget.value)} placeholder="~/projects/…" />
          </Field>
        )}
        {option?.choice === "new_project" && (
          <label class="choice">
            <input type="checkbox" checked={gitInit} onChange={(e) => setGitInit(e.currentTarget.checked)} />
            <span>Make it a git repository</span>
          </label>
        )}
        <ErrorLine error={action.error} prefix="Could not set where its work happens." />
        {done && (
          <p class="notice" role="status">
            {done}
          </p>
        )}
        <div>
          <button type="submit" disabled={action.busy || !option}>
            Save
          </button>
        </div>
      </form>
    </details>
  );
}

interface PendingWorkspace {
  entityId: string;
  entityName: string;
  question: string;
}

// The entities with work waiting and no folder decided, each with the question to answer on its page.
export function PendingWorkspaces() {
  const [pending, refresh] = useLoader(() => api<PendingWorkspace[]>("GET", "/api/entity-workspace/pending"));
  useEffect(() => {
    void refresh();
  }, []);
  const [shown, pager] = usePaged(pending.data, "Pages of entities waiting for a decision", 10);
  if (pending.data && pending.data.length === 0) return null;
  return (
    <section class="card" aria-labelledby="pending-workspaces">
      <h2 id="pending-workspaces">Where should their work happen?</h2>
      <SectionState loaded={pending} what="the entities waiting for a decision" />
      <ul class="list" aria-label="Waiting for a decision">
        {shown.map((p) => (
          <li class="item" key={p.entityId}>
            <div class="item-main">
              <a href={`/entities/${encodeURIComponent(p.entityId)}`}>
                <strong>{p.entityName}</strong>
              </a>
              <span class="muted">{p.question}</span>
            </div>
          </li>
        ))}
      </ul>
      {pager}
    </section>
  );
}

// ---- The canvas

interface CanvasNode {
  id: string;
  kind: string;
  refId?: string;
  label?: string;
  content?: string;
  x: number;
  y: number;
  live?: { title: string; status: string; exists: boolean };
}

interface CanvasEdge {
  id: string;
  fromNode: string;
  toNode: string;
  label?: string;
}

// A page of the canvas: its items in the order they were made, and the links that start or end at
// one of them.
interface CanvasPage extends Page<CanvasNode> {
  entityId: string;
  edges: CanvasEdge[];
}

const CANVAS_PAGE_SIZE = 20;

function canvasQuery(entityId: string, offset: number, limit = CANVAS_PAGE_SIZE): string {
  const q = new URLSearchParams({ entity_id: entityId, limit: String(limit), offset: String(offset) });
  return `/api/canvas?${q}`;
}

const NODE_KINDS = ["note", "text", "link", "shape", "task", "mission", "entity"];

export function nodeName(n: CanvasNode): string {
  if (n.live) return n.live.exists ? n.live.title || n.label || kindWords(n.kind) : `${n.label || kindWords(n.kind)} (removed)`;
  return n.label || n.content || kindWords(n.kind);
}

export function EntityCanvas(props: { id: string }) {
  const [offset, setOffset] = useState(0);
  const [canvas, refresh] = useLoader(() => api<CanvasPage>("GET", canvasQuery(props.id, offset)));
  useEffect(() => setOffset(0), [props.id]);
  useEffect(() => {
    void refresh();
  }, [props.id, offset]);
  const c = canvas.data;
  // A page emptied by a removal gives way to the one before it.
  useEffect(() => {
    if (c && c.items.length === 0 && c.offset > 0) setOffset(Math.max(0, c.offset - CANVAS_PAGE_SIZE));
  }, [c]);
  const [edges, edgesPager] = usePaged(c?.edges ?? null, "Pages of the canvas's links");
  const names = new Map((c?.items ?? []).map((n) => [n.id, nodeName(n)]));
  const nameOf = (id: string) => names.get(id) ?? "an item on another page";
  // Items are listed oldest first, so a new one is on the last page: go there.
  async function showLastPage() {
    try {
      const counted = await api<CanvasPage>("GET", canvasQuery(props.id, 0, 0));
      const last = Math.max(0, Math.floor((counted.total - 1) / CANVAS_PAGE_SIZE) * CANVAS_PAGE_SIZE);
      if (last === offset) void refresh();
      else setOffset(last);
    } catch {
      void refresh();
    }
  }
  return (
    <section class="card" aria-labelledby="entity-canvas">
      <h2 id="entity-canvas">Canvas</h2>
      <SectionState loaded={canvas} what="its canvas" />
      {c && c.total === 0 && <p class="muted">The canvas is empty.</p>}
      <h3>Items</h3>
      <ul class="list" aria-label="Canvas items">
        {(c?.items ?? []).map((n) => (
          <CanvasNodeItem key={n.id} node={n} onRemoved={() => void refresh()} />
        ))}
      </ul>
      <Pager page={c} label="Pages of the canvas's items" onOffset={setOffset} />
      <h3>Links</h3>
      {c && c.edges.length === 0 && <p class="muted">{c.total > c.items.length ? "No links to these items." : "No links between items."}</p>}
      <ul class="list" aria-label="Canvas links">
        {edges.map((e) => (
          <CanvasEdgeItem key={e.id} edge={e} from={nameOf(e.fromNode)} to={nameOf(e.toNode)} onRemoved={() => void refresh()} />
        ))}
      </ul>
      {edgesPager}
      <details>
        <summary>Add an item</summary>
        <AddNode entityId={props.id} count={c?.total ?? 0} onAdded={() => void showLastPage()} />
      </details>
      {c && c.items.length > 1 && (
        <details>
          <summary>Link two items{c.hasMore || c.offset > 0 ? " of this page" : ""}</summary>
          <AddEdge nodes={c.items} onAdded={() => void refresh()} />
        </details>
      )}
    </section>
  );
}

function CanvasNodeItem(props: { node: CanvasNode; onRemoved: () => void }) {
  const n = props.node;
  const action = useAction();
  const name = nodeName(n);
  const remove = () =>
    action.run(async () => {
      await api("DELETE", `/api/canvas/nodes/${encodeURIComponent(n.id)}`);
      props.onRemoved();
    });
  return (
    <li class="item" aria-busy={action.busy}>
      <div class="item-main">
        <strong>{name}</strong>
        <span class="muted">
          {kindWords(n.kind)}
          {n.live?.exists && n.live.status && <> · {kindWords(n.live.status)}</>}
        </span>
        {n.content && n.content !== name && <span>{n.content}</span>}
      </div>
      <button type="button" class="secondary" disabled={action.busy} onClick={() => void remove()} aria-label={`Remove item: ${name}`}>
        Remove
      </button>
      <ErrorLine error={action.error} prefix="Could not remove the item." />
    </li>
  );
}

function CanvasEdgeItem(props: { edge: CanvasEdge; from: string; to: string; onRemoved: () => void }) {
  const action = useAction();
  const words = `${props.from} → ${props.to}`;
  const remove = () =>
    action.run(async () => {
      await api("DELETE", `/api/canvas/edges/${encodeURIComponent(props.edge.id)}`);
      props.onRemoved();
    });
  return (
    <li class="item" aria-busy={action.busy}>
      <div class="item-main">
        <span>{words}</span>
        {props.edge.label && <span class="muted">{props.edge.label}</span>}
      </div>
      <button type="button" class="secondary" disabled={action.busy} onClick={() => void remove()} aria-label={`Remove link: ${props.from} to ${props.to}`}>
        Remove
      </button>
      <ErrorLine error={action.error} prefix="Could not remove the link." />
    </li>
  );
}

function AddNode(props: { entityId: string; count: number; onAdded: () => void }) {
  const [kind, setKind] = useState("note");
  const [label, setLabel] = useState("");
  const [content, setContent] = useState("");
  const [refId, setRefId] = useState("");
  const action = useAction();
  const isRef = kind === "task" || kind === "mission" || kind === "entity";
  const submit = (event: Event) => {
    event.preventDefault();
    void action.run(async () => {
      // New items go in a column, one below the other, where a drawing view would show them.
      const body: Record<string, unknown> = { entityId: props.entityId, kind, x: 40, y: 40 + props.count * 120 };
      if (label.trim()) body.label = label.trim();
      if (content.trim()) body.content = content.trim();
      if (isRef) body.refId = refId.trim();
      await api("POST", "/api/canvas/nodes", { body, idempotencyKey: newIdempotencyKey() });
      setLabel("");
      setContent("");
      setRefId("");
      props.onAdded();
    });
  };
  return (
    <form class="form" onSubmit={submit} aria-label="Add a canvas item" aria-busy={action.busy}>
      <Field label="Kind">
        <select value={kind} onChange={(e) => setKind(e.currentTarget.value)}>
          {NODE_KINDS.map((k) => (
            <option key={k} value={k}>
              {kindWords(k)}
            </option>
          ))}
        </select>
      </Field>
      {isRef && <RefChoice kind={kind} entityId={props.entityId} value={refId} onChange={setRefId} />}
      <Field label="Label" hint="optional">
        <input value={label} onInput={(e) => setLabel(e.currentTarget.value)} />
      </Field>
      <Field label={kind === "link" ? "Address" : "Text"} hint="optional">
        <textarea rows={2} value={content} onInput={(e) => setContent(e.currentTarget.value)} />
      </Field>
      <ErrorLine error={action.error} prefix="Could not add the item." />
      <div>
        <button type="submit" disabled={action.busy}>
          Add item
        </button>
      </div>
    </form>
  );
}

// The task, mission or entity a reference item stands for: the entity's own tasks and missions (the
// first page of each), or any entity.
function RefChoice(props: { kind: string; entityId: string; value: string; onChange: (id: string) => void }) {
  const [choices, refresh] = useLoader(async () => {
    if (props.kind === "task") {
      const page = await api<Page<{ id: string; title: string }>>("GET", tasksQuery({ entity: props.entityId, offset: 0, limit: 200 }));
      return page.items.map((t) => ({ id: t.id, name: t.title }));
    }
    if (props.kind === "mission") {
      const page = await api<Page<{ id: string; title: string }>>("GET", missionsQuery({ entity: props.entityId, offset: 0 }));
      return page.items.map((m) => ({ id: m.id, name: m.title }));
    }
    const page = await api<Page<{ id: string; name: string }>>("GET", "/api/entities?limit=200");
    return page.items.map((e) => ({ id: e.id, name: e.name }));
  });
  useEffect(() => {
    void refresh();
  }, [props.kind, props.entityId]);
  const items = choices.data ?? [];
  const chosen = items.some((c) => c.id === props.value) ? props.value : "";
  return (
    <>
      <SectionState loaded={choices} what={`the ${props.kind}s to choose from`} />
      {choices.data && items.length === 0 && <p class="muted">There is no {props.kind} to show.</p>}
      {items.length > 0 && (
        <Field label={`Which ${props.kind}`}>
          <select required value={chosen} onChange={(e) => props.onChange(e.currentTarget.value)}>
            <option value="" disabled>
              Choose one
            </option>
            {items.map((c) => (
              <option key={c.id} value={c.id}>
                {c.name}
              </option>
            ))}
          </select>
        </Field>
      )}
    </>
  );
}

function AddEdge(props: { nodes: CanvasNode[]; onAdded: () => void }) {
  const [from, setFrom] = useState("");
  const [to, setTo] = useState("");
  const [label, setLabel] = useState("");
  const action = useAction();
  const fromId = from || props.nodes[0]?.id || "";
  const toId = to || props.nodes[1]?.id || "";
  const submit = (event: Event) => {
    event.preventDefault();
    void action.run(async () => {
      const body: Record<string, string> = { fromNode: fromId, toNode: toId };
      if (label.trim()) body.label = label.trim();
      await api("POST", "/api/canvas/edges", { body, idempotencyKey: newIdempotencyKey() });
      setLabel("");
      props.onAdded();
    });
  };
  const options = props.nodes.map((n) => (
    <option key={n.id} value={n.id}>
      {nodeName(n)}
    </option>
  ));
  return (
    <form class="form" onSubmit={submit} aria-label="Link two canvas items" aria-busy={action.busy}>
      <Field label="From">
        <select value={fromId} onChange={(e) => setFrom(e.currentTarget.value)}>
          {options}
        </select>
      </Field>
      <Field label="To">
        <select value={toId} onChange={(e) => setTo(e.currentTarget.value)}>
          {options}
        </select>
      </Field>
      <Field label="Link label" hint="optional">
        <input value={label} onInput={(e) => setLabel(e.currentTarget.value)} />
      </Field>
      <ErrorLine error={action.error} prefix="Could not link the items." />
      <div>
        <button type="submit" disabled={action.busy || fromId === toId}>
          Link them
        </button>
      </div>
    </form>
  );
}

// ---- Agent runs

interface AgentRun {
  runId: string;
  title?: string;
  provider: string;
  cwd: string;
  status: string;
  output: string;
  error?: string | null;
  startedAt: string;
  completedAt?: string | null;
}

const RUN_KINDS = [
  { value: "claude", label: "Claude Code" },
  { value: "opencode", label: "OpenCode" },
  { value: "cursor-agent", label: "Cursor agent" },
];
const RUNS_PAGE = 10;

export function EntityAgentRuns(props: { base: string }) {
  const [offset, setOffset] = useState(0);
  const [runs, refresh] = useLoader(() => api<Page<AgentRun>>("GET", `${props.base}/agent-runs?limit=${RUNS_PAGE}&offset=${offset}`));
  useEffect(() => {
    void refresh();
  }, [props.base, offset]);
  return (
    <section class="card" aria-labelledby="entity-runs">
      <h2 id="entity-runs">Agent runs</h2>
      <SectionState loaded={runs} what="its agent runs" />
      {runs.data && runs.data.total === 0 && <p class="muted">No agent has run for it yet.</p>}
      <ul class="list" aria-label="Agent runs">
        {runs.data?.items.map((r) => <RunItem key={r.runId} base={props.base} run={r} onChanged={() => void refresh()} />)}
      </ul>
      <Pager page={runs.data} label="Pages of its agent runs" onOffset={setOffset} />
      <details>
        <summary>Start an agent run</summary>
        <StartRun
          base={props.base}
          onStarted={() => {
            setOffset(0);
            void refresh();
          }}
        />
      </details>
    </section>
  );
}

function StartRun(props: { base: string; onStarted: () => void }) {
  const [kind, setKind] = useState("claude");
  const [prompt, setPrompt] = useState("");
  const action = useAction();
  const submit = (event: Event) => {
    event.preventDefault();
    void action.run(async () => {
      await api("POST", `${props.base}/agent-runs`, { body: { kind, prompt: prompt.trim() }, idempotencyKey: newIdempotencyKey() });
      setPrompt("");
      props.onStarted();
    });
  };
  return (
    <form class="form" onSubmit={submit} aria-label="Start an agent run" aria-busy={action.busy}>
      <Field label="Program">
        <select value={kind} onChange={(e) => setKind(e.currentTarget.value)}>
          {RUN_KINDS.map((k) => (
            <option key={k.value} value={k.value}>
              {k.label}
            </option>
          ))}
        </select>
      </Field>
      <Field label="What it should do">
        <textarea required rows={3} value={prompt} onInput={(e) => setPrompt(e.currentTarget.value)} />
      </Field>
      <p class="muted">It runs on the gateway's computer, in the entity's folder.</p>
      <ErrorLine error={action.error} prefix="Could not start the run." />
      <div>
        <button type="submit" disabled={action.busy || !prompt.trim()}>
          Start the run
        </button>
      </div>
    </form>
  );
}

function RunItem(props: { base: string; run: AgentRun; onChanged: () => void }) {
  const [run, setRun] = useState<AgentRun>(props.run);
  const [open, setOpen] = useState(false);
  const load = useAction();
  const cancel = useAction();
  useEffect(() => setRun(props.run), [props.run]);
  const path = `${props.base}/agent-runs/${encodeURIComponent(run.runId)}`;
  const name = run.title || `${run.provider} run`;

  const toggle = () => {
    if (open) {
      setOpen(false);
      return;
    }
    setOpen(true);
    void load.run(async () => setRun({ ...(await api<AgentRun>("GET", path)), title: run.title }));
  };
  const stop = () =>
    cancel.run(async () => {
      setRun({ ...(await api<AgentRun>("POST", `${path}/cancel`)), title: run.title });
      props.onChanged();
    });

  return (
    <li class="item" aria-label={name}>
      <div class="item-main">
        <strong>{name}</strong>
        <span class="muted">
          {kindWords(run.status)} · {run.provider} agent run · {formatTime(run.startedAt)}
          {run.completedAt && <> to {formatTime(run.completedAt)}</>}
        </span>
        {run.error && <span class="error">{run.error}</span>}
      </div>
      <div class="actions">
        <button type="button" class="secondary" aria-expanded={open} onClick={toggle}>
          {open ? "Hide output" : "Show output"}
        </button>
        {run.status === "running" && (
          <button type="button" class="secondary" disabled={cancel.busy} onClick={() => void stop()}>
            Cancel the run
          </button>
        )}
      </div>
      <ErrorLine error={cancel.error} prefix="Could not cancel the run." />
      {open && (
        <div class="run-output">
          {load.busy && <p class="muted">Loading…</p>}
          <ErrorLine error={load.error} prefix="Could not load the run." />
          <p class="muted">
            Ran in <code>{run.cwd}</code>
          </p>
          {run.output ? <pre class="report">{run.output}</pre> : <p class="muted">No output yet.</p>}
          <Artifacts runId={run.runId} />
        </div>
      )}
    </li>
  );
}

interface Artifact {
  name: string;
  bytes: number;
}

// The files a run left in its artifact folder, each saved through the session (a plain link would
// go without it).
function Artifacts(props: { runId: string }) {
  const base = `/api/agent-runs/${encodeURIComponent(props.runId)}/artifacts`;
  const [list, refresh] = useLoader(async () => (await api<{ items: Artifact[] }>("GET", base)).items);
  useEffect(() => {
    void refresh();
  }, [base]);
  const [shown, pager] = usePaged(list.data, "Pages of the run's files", 10);
  if (list.data && list.data.length === 0) return null;
  return (
    <>
      <SectionState loaded={list} what="the files it left" />
      <ul class="list" aria-label="Files it left">
        {shown.map((a) => (
          <ArtifactItem key={a.name} path={`${base}/${encodeURIComponent(a.name)}`} artifact={a} />
        ))}
      </ul>
      {pager}
    </>
  );
}

function ArtifactItem(props: { path: string; artifact: Artifact }) {
  const action = useAction();
  const save = () =>
    action.run(async () => {
      const blob = await apiBlob(props.path);
      const url = URL.createObjectURL(blob);
      const link = document.createElement("a");
      link.href = url;
      link.download = props.artifact.name;
      link.click();
      setTimeout(() => URL.revokeObjectURL(url), 10_000);
    });
  return (
    <li class="item">
      <div class="item-main">
        <span>{props.artifact.name}</span>
        <span class="muted">{sizeWords(props.artifact.bytes)}</span>
      </div>
      <button type="button" class="secondary" disabled={action.busy} onClick={() => void save()} aria-label={`Save ${props.artifact.name}`}>
        Save
      </button>
      <ErrorLine error={action.error} prefix="Could not save the file." />
    </li>
  );
}

// ---- Enrichment: a model's draft of the entity's profile texts

export interface Enrichment {
  status: string;
  error?: string;
  draft?: Record<string, string | undefined>;
  generatedAt?: string;
  model?: string;
  draftVersion?: number;
}

interface EnrichmentTask {
  id: string;
  title: string;
  status: string;
  result?: string;
}

interface DirectorLite {
  id: string;
  name: string;
  heartbeatEnabled?: boolean;
}

const DRAFT_FIELDS: [string, string][] = [
  ["profile", "Profile"],
  ["goals", "Goals"],
  ["activeContext", "Active context"],
  ["operatingRules", "Operating rules"],
  ["notes", "Notes"],
  ["contentPipeline", "Content pipeline"],
];

// The words for a waiting enrichment: its task is queued, and a queued task is taken up only by a
// director whose check-in is on. Someone outside the operator's workspace sees no directors.
function waitingWords(task: EnrichmentTask, directors: DirectorLite[] | null, operator: boolean): string {
  if (task.status === "in-progress") return `Running now: “${task.title}”.`;
  if (!operator) return `Waiting: “${task.title}” is queued, and runs once the gateway's operator lets a director take up tasks.`;
  if (directors && !directors.some((d) => d.heartbeatEnabled)) {
    return `Waiting: “${task.title}” is queued, but no director takes up tasks now. Let one take them up on the Directors page, and it starts.`;
  }
  return `Waiting: “${task.title}” is queued, for the next director that takes up a task.`;
}

export function EntityEnrichment(props: { base: string; id: string; enrichment?: Enrichment | null; operator: boolean; onChanged: () => void }) {
  const e = props.enrichment ?? null;
  const waiting = e !== null && (e.status === "pending" || e.status === "running");
  const [task, refreshTask] = useLoader(async () => {
    const page = await api<Page<EnrichmentTask>>("GET", tasksQuery({ entity: props.id, kind: "entity-enrichment", offset: 0, limit: 20 }));
    return { open: page.items.find((t) => t.status === "queued" || t.status === "in-progress") ?? null };
  });
  const [directors, refreshDirectors] = useLoader(() => api<DirectorLite[]>("GET", "/api/directors"));
  useEffect(() => {
    if (!waiting) return;
    void refreshTask();
    if (props.operator) void refreshDirectors();
  }, [props.id, e?.status, e?.draftVersion, props.operator]);
  const action = useAction();
  const [said, setSaid] = useState<string | null>(null);
  const act = (what: string, body: unknown, done: string) =>
    action.run(async () => {
      setSaid(null);
      await api("POST", `${props.base}/enrichment/${what}`, { body });
      setSaid(done);
      props.onChanged();
    });
  // A pending draft whose task has ended (cancelled, or removed) waits for nothing: it is asked again.
  const stalled = waiting && task.data !== null && task.data.open === null;
  // The gateway's own words for a draft that could not be written name this button.
  const retry = e !== null && (stalled || !["ready", "applied", "discarded", "pending", "running"].includes(e.status));
  const draft = e?.draft ?? {};
  const texts = DRAFT_FIELDS.filter(([key]) => typeof draft[key] === "string" && draft[key]!.trim());
  let state: string;
  if (!e) state = "No draft has been asked for.";
  else if (stalled) state = "Its task ended before it wrote a draft: ask for a new one.";
  else if (waiting) state = task.data?.open ? waitingWords(task.data.open, directors.data, props.operator) : "Waiting…";
  else if (e.status === "ready") state = `Ready: a draft${e.model ? ` by ${e.model}` : ""}${e.generatedAt ? `, written ${formatTime(e.generatedAt)}` : ""}.`;
  else if (e.status === "applied") state = "Its last draft was applied to the profile.";
  else if (e.status === "discarded") state = "Its last draft was set aside.";
  else if (e.status === "ai_unavailable") state = `No model can write it: ${e.error ?? "none is set up for enrichment"}`;
  else state = `Failed: ${e.error ?? kindWords(e.status)}`;
  return (
    <section class="card" aria-labelledby="entity-enrichment">
      <h2 id="entity-enrichment">Profile draft</h2>
      <p role="status" class={e && (stalled || !waiting) && e.status !== "ready" && e.status !== "applied" && e.status !== "discarded" ? "error" : undefined}>
        {state}
      </p>
      {waiting && <SectionState loaded={task} what="its enrichment task" />}
      {waiting && !stalled && props.operator && directors.data && !directors.data.some((d) => d.heartbeatEnabled) && (
        <p class="link-line">
          <a href="/directors">Go to the directors</a>
        </p>
      )}
      {e?.status === "ready" && texts.length > 0 && (
        <dl class="draft">
          {texts.map(([key, label]) => (
            <div key={key}>
              <dt>{label}</dt>
              <dd>{draft[key]}</dd>
            </div>
          ))}
        </dl>
      )}
      <ErrorLine error={action.error} prefix="That did not work." />
      {said && (
        <p class="notice" role="status">
          {said}
        </p>
      )}
      <div class="actions">
        {e?.status === "ready" && (
          <>
            <button type="button" disabled={action.busy} onClick={() => void act("apply", { draft_version: e.draftVersion }, "The draft is now its profile.")}>
              Apply the draft
            </button>
            <button type="button" class="secondary" disabled={action.busy} onClick={() => void act("discard", {}, "The draft is set aside.")}>
              Set it aside
            </button>
          </>
        )}
        {(!waiting || stalled) && (
          <button type="button" class="secondary" disabled={action.busy} onClick={() => void act("regenerate", undefined, "A new draft is asked for.")}>
            {!e ? "Write a draft" : retry ? "Retry enrichment" : "Write a new draft"}
          </button>
        )}
      </div>
    </section>
  );
}
