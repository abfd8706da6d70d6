import { useEffect, useState } from "preact/hooks";
import { api, errorText, Page } from "../api";
import { createWords, sendCreate, useCreate, useDraft } from "../drafts";
import { useAskAgain, useRefreshOn } from "../live";
import { ErrorLine, Pager } from "../ui";
import { CreateFromSource, EntityInterview } from "./entity_create";
import { PendingWorkspaces } from "./entity_sections";

const PAGE_SIZE = 50;

interface Entity {
  id: string;
  name: string;
  description?: string;
  status: string;
  type?: string;
  readiness?: { percent: number; label: string };
}

export function Entities() {
  const [offset, setOffset] = useState(0);
  const [page, setPage] = useState<Page<Entity> | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [reload, setReload] = useState(0);

  useEffect(() => {
    let live = true;
    api<Page<Entity>>("GET", `/api/entities?limit=${PAGE_SIZE}&offset=${offset}`)
      .then((p) => {
        if (!live) return;
        setPage(p);
        setError(null);
      })
      .catch((err) => live && setError(errorText(err)));
    return () => {
      live = false;
    };
  }, [offset, reload]);
  const again = () => setReload((n) => n + 1);
  useRefreshOn(["entities"], again);
  useAskAgain(again);

  return (
    <div class="stack">
      <h1>Entities</h1>
      <CreateEntity
        onCreated={() => {
          setOffset(0);
          setReload((n) => n + 1);
        }}
      />
      <CreateFromSource
        onCreated={() => {
          setOffset(0);
          setReload((n) => n + 1);
        }}
      />
      <EntityInterview
        onCreated={() => {
          setOffset(0);
          setReload((n) => n + 1);
        }}
      />
      <PendingWorkspaces />
      <section class="card" aria-labelledby="entities-title">
        <h2 id="entities-title">Your entities</h2>
        {error && (
          <p class="error" role="alert">
            {page ? "Could not refresh the list. " : "Could not load the list. "}
            {error}
          </p>
        )}
        {!page && !error && <p class="muted">Loading…</p>}
        {page && page.total === 0 && <p class="muted">No entities yet: create the first one above.</p>}
        <ul class="list" aria-label="Entities">
          {page?.items.map((e) => (
            <li class="item" key={e.id}>
              <div class="item-main">
                <a href={`/entities/${encodeURIComponent(e.id)}`}>
                  <strong>{e.name}</strong>
                </a>
                {e.description && <span>{e.description}</span>}
                <span class="muted">
                  {e.type && <>{e.type} · </>}
                  {e.status}
                  {e.readiness && (
                    <>
                      {" "}
                      · {e.readiness.label} ({e.readiness.percent}%)
                    </>
                  )}
                </span>
              </div>
            </li>
          ))}
        </ul>
        <Pager page={page} label="Pages of entities" onOffset={setOffset} />
      </section>
    </div>
  );
}

function CreateEntity(props: { onCreated: () => void }) {
  const [draft, setDraft, clearDraft] = useDraft("entity.new", { name: "", description: "" });
  const { name, description } = draft;
  const setName = (name: string) => setDraft((d) => ({ ...d, name }));
  const setDescription = (description: string) => setDraft((d) => ({ ...d, description }));
  const making = useCreate<{ name: string; description: string }>("entity.new", (back) => back && setDraft(back));
  const words = createWords(making, { making: "Creating", made: "Created", failed: "Could not create the entity." });
  const busy = making.phase === "sending";

  function submit(event: Event) {
    event.preventDefault();
    const body: Record<string, string> = { name: name.trim() };
    if (description.trim()) body.description = description.trim();
    // The form's draft leaves as the request goes and comes back only if it fails, so nothing typed
    // is lost when the gateway refuses or cannot be reached, and nothing is sent twice.
    sendCreate("entity.new", draft, name.trim(), async (idempotencyKey) => {
      const entity = await api<Entity>("POST", "/api/entities", { body, idempotencyKey });
      return entity?.name;
    }, props.onCreated);
    clearDraft();
  }

  return (
    <form class="card form" onSubmit={submit} aria-labelledby="create-entity-title" aria-busy={busy}>
      <h2 id="create-entity-title">New entity</h2>
      <label>
        Name
        <input name="name" required value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <label>
        What it is <span class="muted">(optional)</span>
        <textarea name="description" rows={3} value={description} onInput={(e) => setDescription(e.currentTarget.value)} />
      </label>
      <ErrorLine error={words.error} />
      {words.status && (
        <p class="notice" role="status">
          {words.status}
        </p>
      )}
      <div>
        <button type="submit" disabled={busy}>
          {busy ? "Creating…" : "Create entity"}
        </button>
      </div>
    </form>
  );
}
