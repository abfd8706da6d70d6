// Which models do the work: the mode, the default provider and model, the two tiers, the catalogue
// of named models and where work can run. Each form keeps what was typed when saving fails.
import { useEffect, useRef, useState } from "preact/hooks";
import { api } from "../api";
import { ErrorLine, SectionState, useAction, useLoader, usePaged } from "../ui";

const MODES = [
  { value: "fast", label: "Fast: quick, short answers" },
  { value: "balance", label: "Balanced" },
  { value: "sleeping", label: "Sleeping: cheap, for work while you are away" },
];

interface Profile {
  mode: string;
  current_model: string;
  provider?: string | null;
  model?: string | null;
  secret_configured: boolean;
}

interface Tier {
  tier: string;
  provider?: string | null;
  model?: string | null;
  mode?: string | null;
}

interface CatalogueModel {
  id: string;
  provider_id: string;
  name: string;
  is_default: boolean;
}

interface Muscle {
  provider: string;
  needsKey: boolean;
  cost: string;
  note: string;
}

export function ModelSettings(props: { providers: string[] }) {
  return (
    <section class="card stack" aria-labelledby="models-title">
      <h2 id="models-title">Models</h2>
      <Mode />
      <DefaultModel providers={props.providers} />
      <Tiers providers={props.providers} />
      <Catalogue providers={props.providers} />
      <Muscles />
    </section>
  );
}

function Mode() {
  const [loaded, refresh] = useLoader(() => api<{ mode: string }>("GET", "/api/llm/mode"));
  const [chosen, setChosen] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const { busy, error, run } = useAction();
  useEffect(() => {
    void refresh();
  }, []);
  const value = chosen ?? loaded.data?.mode ?? "";

  function submit(event: Event) {
    event.preventDefault();
    setSaved(false);
    void run(async () => {
      await api("POST", "/api/llm/mode", { body: { mode: value } });
      setSaved(true);
      setChosen(null);
      await refresh();
    });
  }

  return (
    <form class="form" onSubmit={submit} aria-label="Mode">
      <h3>Mode</h3>
      <SectionState loaded={loaded} what="the mode" />
      {loaded.data && (
        <div class="key-form">
          <label>
            How the models work
            <select value={value} onChange={(e) => setChosen(e.currentTarget.value)}>
              {!MODES.some((m) => m.value === value) && <option value={value}>{value}</option>}
              {MODES.map((m) => (
                <option key={m.value} value={m.value}>
                  {m.label}
                </option>
              ))}
            </select>
          </label>
          <button type="submit" class="secondary" disabled={busy}>
            {busy ? "Saving…" : "Save mode"}
          </button>
        </div>
      )}
      {saved && (
        <p class="notice" role="status">
          Mode saved.
        </p>
      )}
      <ErrorLine error={error} prefix="Could not save the mode." />
    </form>
  );
}

// The models a provider lists, for the suggestions of a model field: asked once the field is first
// used (a provider that is down would otherwise fail a request on every visit), none when it
// cannot say.
function useProviderModels(provider: string): [string[], () => void] {
  const [models, setModels] = useState<{ provider: string; ids: string[] } | null>(null);
  const asked = useRef<string | null>(null);
  const ask = () => {
    if (!provider || asked.current === provider) return;
    asked.current = provider;
    api<{ models: { id: string }[] }>("GET", `/api/llm/providers/${encodeURIComponent(provider)}/models`)
      .then((r) => setModels({ provider, ids: r.models.map((m) => m.id) }))
      .catch(() => {
        // Only suggestions: the field still takes any name.
      });
  };
  return [models && models.provider === provider ? models.ids : [], ask];
}

function ProviderChoice(props: { providers: string[]; value: string; onChange: (v: string) => void; label?: string }) {
  const known = props.providers.includes(props.value) || !props.value;
  return (
    <label>
      {props.label ?? "Provider"}
      <select value={props.value} onChange={(e) => props.onChange(e.currentTarget.value)}>
        <option value="">Choose…</option>
        {!known && <option value={props.value}>{props.value}</option>}
        {props.providers.map((p) => (
          <option key={p} value={p}>
            {p}
          </option>
        ))}
      </select>
    </label>
  );
}

function ModelField(props: { id: string; provider: string; value: string; onInput: (v: string) => void; required?: boolean }) {
  const [suggestions, ask] = useProviderModels(props.provider);
  return (
    <label>
      Model
      <input
        list={props.id}
        required={props.required}
        value={props.value}
        onFocus={ask}
        onInput={(e) => props.onInput(e.currentTarget.value)}
      />
      <datalist id={props.id}>
        {suggestions.map((m) => (
          <option key={m} value={m} />
        ))}
      </datalist>
    </label>
  );
}

function DefaultModel(props: { providers: string[] }) {
  const [loaded, refresh] = useLoader(() => api<Profile>("GET", "/api/llm/profile"));
  const [provider, setProvider] = useState<string | null>(null);
  const [model, setModel] = useState<string | null>(null);
  const [saved, setSaved] = useState(false);
  const { busy, error, run } = useAction();
  useEffect(() => {
    void refresh();
  }, []);
  const p = loaded.data;
  const providerValue = provider ?? p?.provider ?? "";
  const modelValue = model ?? p?.model ?? "";

  function submit(event: Event) {
    event.preventDefault();
    setSaved(false);
    void run(async () => {
      await api("POST", "/api/llm/profile", { body: { provider: providerValue, model: modelValue.trim() } });
      setSaved(true);
      setProvider(null);
      setModel(null);
      await refresh();
    });
  }

  return (
    <form class="form" onSubmit={submit} aria-label="Default model">
      <h3>Default model</h3>
      <SectionState loaded={loaded} what="the default model" />
      {p && (
        <p>
          Now: <strong>{p.current_model || "none chosen"}</strong>
          {p.provider && !p.secret_configured && <span class="muted"> (its provider has no key yet)</span>}
        </p>
      )}
      <div class="row">
        <ProviderChoice providers={props.providers} value={providerValue} onChange={(v) => setProvider(v)} />
        <ModelField id="default-model-names" provider={providerValue} value={modelValue} onInput={(v) => setModel(v)} required />
      </div>
      {saved && (
        <p class="notice" role="status">
          Default model saved.
        </p>
      )}
      <ErrorLine error={error} prefix="Could not save the default model." />
      <div>
        <button type="submit" disabled={busy || !providerValue}>
          {busy ? "Saving…" : "Save default model"}
        </button>
      </div>
    </form>
  );
}

const TIER_WORDS: Record<string, string> = {
  operator: "Operator: the deeper work",
  interpreter: "Interpreter: quick intake and sorting",
};

function Tiers(props: { providers: string[] }) {
  const [loaded, refresh] = useLoader(() => api<Tier[]>("GET", "/api/routing/model-tiers"));
  useEffect(() => {
    void refresh();
  }, []);
  const [shown, pager] = usePaged(loaded.data, "Pages of model tiers");
  return (
    <div>
      <h3>Tiers</h3>
      <SectionState loaded={loaded} what="the model tiers" />
      {loaded.data && loaded.data.length === 0 && <p class="muted">No tiers are set up.</p>}
      <ul class="list" aria-label="Model tiers">
        {shown.map((t) => (
          <TierItem key={t.tier} tier={t} providers={props.providers} onSaved={refresh} />
        ))}
      </ul>
      {pager}
    </div>
  );
}

function TierItem(props: { tier: Tier; providers: string[]; onSaved: () => Promise<void> }) {
  const t = props.tier;
  const [provider, setProvider] = useState(t.provider ?? "");
  const [model, setModel] = useState(t.model ?? "");
  const [mode, setMode] = useState(t.mode ?? "");
  const [saved, setSaved] = useState(false);
  const { busy, error, run } = useAction();

  function submit(event: Event) {
    event.preventDefault();
    setSaved(false);
    void run(async () => {
      const body: Record<string, string> = {};
      if (provider) body.provider = provider;
      if (model.trim()) body.model = model.trim();
      if (mode) body.mode = mode;
      await api("PATCH", `/api/routing/model-tiers/${encodeURIComponent(t.tier)}`, { body });
      setSaved(true);
      await props.onSaved();
    });
  }

  return (
    <li class="item" aria-label={t.tier}>
      <form class="form edit" onSubmit={submit} aria-label={`Tier ${t.tier}`}>
        <strong>{TIER_WORDS[t.tier] ?? t.tier}</strong>
        <div class="row">
          <ProviderChoice providers={props.providers} value={provider} onChange={setProvider} />
          <ModelField id={`tier-${t.tier}-models`} provider={provider} value={model} onInput={setModel} />
          <label>
            Effort
            <select value={mode} onChange={(e) => setMode(e.currentTarget.value)}>
              <option value="">Default</option>
              {["deep", "balance", "fast", "sleeping"].includes(mode) || !mode ? null : <option value={mode}>{mode}</option>}
              <option value="deep">Deep</option>
              <option value="balance">Balanced</option>
              <option value="fast">Fast</option>
              <option value="sleeping">Sleeping</option>
            </select>
          </label>
        </div>
        {saved && (
          <p class="notice" role="status">
            Tier {t.tier} saved.
          </p>
        )}
        <ErrorLine error={error} prefix={`Could not save the tier ${t.tier}.`} />
        <div>
          <button type="submit" class="secondary" disabled={busy}>
            {busy ? "Saving…" : "Save tier"}
          </button>
        </div>
      </form>
    </li>
  );
}

function Catalogue(props: { providers: string[] }) {
  const [loaded, refresh] = useLoader(() => api<CatalogueModel[]>("GET", "/api/llm/models"));
  // A named model points at a stored provider by its id; providers that live only in the
  // configuration file have none, and are named instead.
  const [stored, refreshStored] = useLoader(() => api<{ id: string; name: string }[]>("GET", "/api/llm/providers"));
  const nameOf = (id: string) => stored.data?.find((p) => p.id === id)?.name ?? id;
  const idOf = (name: string) => stored.data?.find((p) => p.name === name)?.id ?? name;
  const [provider, setProvider] = useState("");
  const [name, setName] = useState("");
  const [makeDefault, setMakeDefault] = useState(false);
  const add = useAction();
  const choose = useAction();
  useEffect(() => {
    void refresh();
  }, []);
  useEffect(() => {
    void refreshStored();
  }, []);
  const [shown, pager] = usePaged(loaded.data, "Pages of named models");

  function submit(event: Event) {
    event.preventDefault();
    void add.run(async () => {
      await api("POST", "/api/llm/models", { body: { provider_id: idOf(provider), name: name.trim(), is_default: makeDefault } });
      setName("");
      setMakeDefault(false);
      await refresh();
    });
  }

  return (
    <div>
      <h3>Named models</h3>
      <SectionState loaded={loaded} what="the named models" />
      {loaded.data && loaded.data.length === 0 && <p class="muted">No named models yet.</p>}
      <ul class="list" aria-label="Named models">
        {shown.map((m) => (
          <li class="item" key={m.id} aria-label={m.name}>
            <div class="item-main">
              <strong>{m.name}</strong>
              <span class="muted">
                {nameOf(m.provider_id)}
                {m.is_default ? " · the default" : ""}
              </span>
            </div>
            {!m.is_default && (
              <button
                type="button"
                class="secondary"
                disabled={choose.busy}
                aria-label={`Make ${m.name} the default`}
                onClick={() =>
                  void choose.run(async () => {
                    await api("PATCH", `/api/llm/models/${encodeURIComponent(m.id)}`, { body: { is_default: true } });
                    await refresh();
                  })
                }
              >
                Make default
              </button>
            )}
          </li>
        ))}
      </ul>
      {pager}
      <ErrorLine error={choose.error} prefix="Could not change the default." />
      <form class="form" onSubmit={submit} aria-label="Add a named model">
        <div class="row">
          <ProviderChoice providers={props.providers} value={provider} onChange={setProvider} />
          <ModelField id="catalogue-model-names" provider={provider} value={name} onInput={setName} required />
        </div>
        <label class="check">
          <input type="checkbox" checked={makeDefault} onChange={(e) => setMakeDefault(e.currentTarget.checked)} /> Make it the default
        </label>
        <ErrorLine error={add.error} prefix="Could not add the model." />
        <div>
          <button type="submit" class="secondary" disabled={add.busy || !provider}>
            {add.busy ? "Adding…" : "Add model"}
          </button>
        </div>
      </form>
    </div>
  );
}

function Muscles() {
  const [loaded, refresh] = useLoader(() => api<Muscle[]>("GET", "/api/llm/muscles"));
  useEffect(() => {
    void refresh();
  }, []);
  const [shown, pager] = usePaged(loaded.data, "Pages of places work can run");
  return (
    <div>
      <h3>Where work can run</h3>
      <SectionState loaded={loaded} what="where work can run" />
      <ul class="list" aria-label="Where work can run">
        {shown.map((m) => (
          <li class="item" key={m.provider}>
            <div class="item-main">
              <strong>{m.provider}</strong>
              <span class="muted">
                {m.cost} · {m.note}
              </span>
            </div>
          </li>
        ))}
      </ul>
      {pager}
    </div>
  );
}
