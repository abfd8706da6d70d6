// The vault beyond its items: secrets kept per scope (everywhere, one entity, one project), the
// import of a password manager's CSV export, and the password generator with its strength estimate.
import { useEffect, useRef, useState } from "preact/hooks";
import { api, errorText } from "../api";
import { ErrorLine, SectionState, useAction, useEntityChoices, useLoader, usePaged } from "../ui";

interface ScopeSummary {
  scope: string;
  label: string;
  keyCount: number;
}

// The scopes to choose from: everywhere, each entity, the scopes already in use, and a project
// named here. Answers the chosen scope ("global", "entity:<id>", "project:<name>").
function ScopeChoice(props: { value: string; onChange: (scope: string) => void; options: Map<string, string> }) {
  const [project, setProject] = useState("");
  const options = props.options;
  const isNewProject = props.value === "project:" || (props.value.startsWith("project:") && !options.has(props.value));
  return (
    <div class="row">
      <label>
        Scope
        <select
          value={isNewProject ? "project:" : props.value}
          onChange={(e) => {
            const v = e.currentTarget.value;
            props.onChange(v === "project:" && project.trim() ? `project:${project.trim()}` : v);
          }}
        >
          {[...options].map(([value, label]) => (
            <option key={value} value={value}>
              {label}
            </option>
          ))}
          <option value="project:">A project…</option>
        </select>
      </label>
      {isNewProject && (
        <label>
          Project name
          <input
            value={project}
            required
            onInput={(e) => {
              setProject(e.currentTarget.value);
              props.onChange(`project:${e.currentTarget.value.trim()}`);
            }}
          />
        </label>
      )}
    </div>
  );
}

// The scopes in use, and the words for every scope to choose from: everywhere, each entity by its
// name, and the scopes in use.
function useScopes() {
  const [scopes, refresh] = useLoader(() => api<{ scopes: ScopeSummary[] }>("GET", "/api/vault/scopes"));
  const entities = useEntityChoices();
  useEffect(() => {
    void refresh();
  }, []);
  const options = new Map<string, string>([["global", "Everywhere"]]);
  for (const e of entities.data?.items ?? []) options.set(`entity:${e.id}`, `Entity · ${e.name}`);
  for (const s of scopes.data?.scopes ?? []) if (!options.has(s.scope)) options.set(s.scope, s.label);
  return { scopes, refresh, options };
}

const complete = (scope: string) => scope !== "project:";

export function Secrets() {
  const { scopes, refresh: refreshScopes, options } = useScopes();
  const [scope, setScope] = useState("global");
  const query = `scope=${encodeURIComponent(scope)}`;
  const [keys, refreshKeys] = useLoader(() =>
    complete(scope) ? api<{ keys: string[] }>("GET", `/api/vault/secrets?${query}`).then((r) => r.keys) : Promise.resolve([]),
  );
  useEffect(() => {
    void refreshKeys();
  }, [scope]);
  const [shown, pager] = usePaged(keys.data, "Pages of secrets");
  const [usedShown, usedPager] = usePaged(scopes.data?.scopes ?? null, "Pages of scopes in use");
  const [key, setKey] = useState("");
  const [value, setValue] = useState("");
  const [revealed, setRevealed] = useState<{ key: string; value: string } | null>(null);
  const save = useAction();
  const each = useAction();

  function submit(event: Event) {
    event.preventDefault();
    void save.run(async () => {
      await api("POST", "/api/vault/secrets", { body: { key: key.trim(), value, scope } });
      setKey("");
      setValue("");
      await Promise.all([refreshKeys(), refreshScopes()]);
    });
  }

  const reveal = (k: string) =>
    void each.run(async () => {
      const r = await api<{ value: string }>("GET", `/api/vault/secrets/${encodeURIComponent(k)}?${query}`);
      setRevealed({ key: k, value: r.value });
    });
  const remove = (k: string) =>
    void each.run(async () => {
      await api("DELETE", `/api/vault/secrets/${encodeURIComponent(k)}?${query}`);
      if (revealed?.key === k) setRevealed(null);
      await Promise.all([refreshKeys(), refreshScopes()]);
    });

  return (
    <section class="card stack" aria-labelledby="secrets-title">
      <h2 id="secrets-title">Secrets</h2>
      <p class="muted">
        Named values, such as API keys, given to the work done in their scope. A secret of an entity or project takes the place
        of one of the same name kept everywhere.
      </p>
      <SectionState loaded={scopes} what="the scopes in use" />
      {usedShown.length > 0 && (
        <ul class="list" aria-label="Scopes in use">
          {usedShown.map((s) => (
            <li class="item" key={s.scope}>
              <span class="item-main">
                {options.get(s.scope) ?? s.label} · {s.keyCount === 1 ? "1 secret" : `${s.keyCount} secrets`}
              </span>
            </li>
          ))}
        </ul>
      )}
      {usedPager}
      <ScopeChoice
        value={scope}
        onChange={(s) => {
          setScope(s);
          setRevealed(null);
        }}
        options={options}
      />
      <SectionState loaded={keys} what="the secrets of this scope" />
      {keys.data && keys.data.length === 0 && <p class="muted">No secrets in this scope.</p>}
      <ul class="list" aria-label="Secrets of this scope">
        {shown.map((k) => (
          <li class="item" key={k} aria-label={k}>
            <div class="item-main">
              <code>{k}</code>
              {revealed?.key === k && (
                <span>
                  <code class="secret-value">{revealed.value}</code>
                </span>
              )}
            </div>
            <div class="actions">
              {revealed?.key === k ? (
                <button type="button" class="secondary" onClick={() => setRevealed(null)} aria-label={`Hide ${k}`}>
                  Hide
                </button>
              ) : (
                <button type="button" class="secondary" disabled={each.busy} onClick={() => reveal(k)} aria-label={`Show ${k}`}>
                  Show
                </button>
              )}
              <button type="button" class="secondary" disabled={each.busy} onClick={() => remove(k)} aria-label={`Delete ${k}`}>
                Delete
              </button>
            </div>
          </li>
        ))}
      </ul>
      {pager}
      <ErrorLine error={each.error} prefix="Could not do that with the secret." />
      <form class="form" onSubmit={submit} aria-label="Keep a secret">
        <div class="row">
          <label>
            Name
            <input name="secret-key" required autoComplete="off" spellcheck={false} placeholder="e.g. STRIPE_API_KEY" value={key} onInput={(e) => setKey(e.currentTarget.value)} />
          </label>
          <label>
            Value
            <input name="secret-value" type="password" required autoComplete="off" value={value} onInput={(e) => setValue(e.currentTarget.value)} />
          </label>
        </div>
        <ErrorLine error={save.error} prefix="Could not keep the secret." />
        <div>
          <button type="submit" disabled={save.busy || !complete(scope)}>
            {save.busy ? "Keeping…" : "Keep secret"}
          </button>
        </div>
      </form>
    </section>
  );
}

interface CsvAnswer {
  format: string;
  detected: number;
  imported: number;
  committed: boolean;
  skipped: string[];
}

export function ImportCsv(props: { onImported: () => void }) {
  const [csv, setCsv] = useState("");
  const [scope, setScope] = useState("global");
  const { options } = useScopes();
  const [preview, setPreview] = useState<CsvAnswer | null>(null);
  const [done, setDone] = useState<CsvAnswer | null>(null);
  const { busy, error, setError, run } = useAction();
  const file = useRef<HTMLInputElement>(null);
  const [skippedShown, skippedPager] = usePaged(preview?.skipped ?? null, "Pages of skipped rows");

  async function readFile() {
    const f = file.current?.files?.[0];
    if (!f) return;
    setPreview(null);
    setDone(null);
    try {
      setCsv(await f.text());
    } catch (err) {
      setError(`The file could not be read: ${errorText(err)}`);
    }
  }

  const send = (commit: boolean) =>
    void run(async () => {
      setDone(null);
      const r = await api<CsvAnswer>("POST", "/api/vault/import/csv", { body: { csv, commit, scope } });
      if (commit) {
        setDone(r);
        setPreview(null);
        setCsv("");
        if (file.current) file.current.value = "";
        props.onImported();
      } else {
        setPreview(r);
      }
    });

  return (
    <section class="card stack" aria-labelledby="import-title">
      <h2 id="import-title">Import logins</h2>
      <p class="muted">From a password manager's or a browser's CSV export. Nothing is added until you choose Import.</p>
      <label>
        CSV file
        <input ref={file} type="file" accept=".csv,text/csv" onChange={readFile} />
      </label>
      <label>
        Or paste it
        <textarea
          rows={4}
          spellcheck={false}
          value={csv}
          onInput={(e) => {
            setCsv(e.currentTarget.value);
            setPreview(null);
          }}
        />
      </label>
      <ScopeChoice value={scope} onChange={setScope} options={options} />
      {preview && (
        <div role="status" class="notice">
          <p>
            {preview.detected === 1 ? "1 login" : `${preview.detected} logins`} found in a {preview.format} export.
          </p>
          {preview.skipped.length > 0 && (
            <ul aria-label="Rows that will be skipped">
              {skippedShown.map((s) => (
                <li key={s}>{s}</li>
              ))}
            </ul>
          )}
          {skippedPager}
        </div>
      )}
      {done && (
        <p class="notice" role="status">
          Imported {done.imported === 1 ? "1 login" : `${done.imported} logins`}.
          {done.skipped.length > 0 && ` ${done.skipped.length} skipped.`}
        </p>
      )}
      <ErrorLine error={error} prefix="Could not import." />
      <div class="actions">
        <button type="button" class="secondary" disabled={busy || !csv.trim() || !complete(scope)} onClick={() => send(false)}>
          Preview
        </button>
        <button type="button" disabled={busy || !preview || preview.detected === 0 || !complete(scope)} onClick={() => send(true)}>
          {busy ? "Working…" : "Import"}
        </button>
      </div>
    </section>
  );
}

interface Strength {
  score: number;
  label: string;
  acceptable: boolean;
  suggestion?: string | null;
  warning?: string | null;
}

export function Generator(props: { onUse: (value: string) => void }) {
  const [mode, setMode] = useState<"password" | "passphrase">("password");
  const [length, setLength] = useState(20);
  const [symbols, setSymbols] = useState(true);
  const [words, setWords] = useState(5);
  const [value, setValue] = useState("");
  const [strength, setStrength] = useState<Strength | null>(null);
  const [strengthError, setStrengthError] = useState<string | null>(null);
  const { busy, error, run } = useAction();

  // The estimate follows the field, asked a moment after typing stops; only the newest answer counts.
  const seq = useRef(0);
  useEffect(() => {
    const mine = ++seq.current;
    setStrength(null);
    setStrengthError(null);
    if (!value) return;
    const timer = setTimeout(() => {
      api<Strength>("POST", "/api/vault/password-strength", { body: { password: value } })
        .then((s) => mine === seq.current && setStrength(s))
        .catch((err) => mine === seq.current && setStrengthError(errorText(err)));
    }, 250);
    return () => clearTimeout(timer);
  }, [value]);

  function submit(event: Event) {
    event.preventDefault();
    const body = mode === "passphrase" ? { mode, words } : { mode, length, symbols };
    void run(async () => {
      const r = await api<{ value: string }>("POST", "/api/vault/generate", { body });
      setValue(r.value);
    });
  }

  return (
    <form class="card form" onSubmit={submit} aria-labelledby="generator-title">
      <h2 id="generator-title">Password generator</h2>
      <div class="row">
        <label>
          Kind
          <select value={mode} onChange={(e) => setMode(e.currentTarget.value as "password" | "passphrase")}>
            <option value="password">Password</option>
            <option value="passphrase">Passphrase of words</option>
          </select>
        </label>
        {mode === "password" ? (
          <>
            <label>
              Length
              <input type="number" min={8} max={128} value={length} onInput={(e) => setLength(Number(e.currentTarget.value))} />
            </label>
            <label class="check">
              <input type="checkbox" checked={symbols} onChange={(e) => setSymbols(e.currentTarget.checked)} /> Symbols
            </label>
          </>
        ) : (
          <label>
            Words
            <input type="number" min={3} max={20} value={words} onInput={(e) => setWords(Number(e.currentTarget.value))} />
          </label>
        )}
      </div>
      <label>
        Password to use or check
        <input class="generated" autoComplete="off" spellcheck={false} value={value} onInput={(e) => setValue(e.currentTarget.value)} />
      </label>
      {strength && (
        <p class={strength.acceptable ? "notice" : "error"} role="status">
          Strength: {strength.label}.{strength.warning ? ` ${strength.warning}.` : ""}
          {strength.suggestion ? ` ${strength.suggestion}` : ""}
        </p>
      )}
      <ErrorLine error={strengthError} prefix="Could not rate the password." />
      <ErrorLine error={error} prefix="Could not make a password." />
      <div class="actions">
        <button type="submit" disabled={busy}>
          {busy ? "Making…" : "Generate"}
        </button>
        <button type="button" class="secondary" disabled={!value} onClick={() => props.onUse(value)}>
          Use for a new login
        </button>
      </div>
    </form>
  );
}
