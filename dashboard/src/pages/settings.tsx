import { useEffect, useState } from "preact/hooks";
import { api, errorText, Me } from "../api";
import { OPERATOR_WORKSPACE } from "../api_more";
import { ApiKeys, ChangePassword, Devices, Sessions, SignInRequests, Webhooks } from "./access";
import { createPasskey, passkeyFailure, passkeysPossibleHere } from "../passkey";
import { ConfirmButton, ErrorLine, formatTime, Loaded, SectionState, useAction, useLoader, usePaged } from "../ui";
import { ModelSettings } from "./models";
import { RemoteAccess } from "./remote";
import { Backups } from "./backups";
import { CloudAndStorage, ConversationMemory, Departments, Usage, Workspaces } from "./organisation";
import { CodingAgents } from "./connections";

interface PasskeyInfo {
  id: string;
  createdAt: string;
  credentialId?: string;
}

// The gateway's own settings (models, backups, remembered conversations, storage, programs on this
// computer) are the operator's: another person sees only what their account may read and change.

export function Settings() {
  const [me, refreshMe] = useLoader(() => api<Me>("GET", "/api/auth/me"));
  // The providers are both listed and offered in the model choices below.
  const [providers, refreshProviders] = useLoader(() => api<ProviderStatus[]>("GET", "/api/llm/provider-status"));
  useEffect(() => {
    void Promise.all([refreshMe(), refreshProviders()]);
  }, []);
  if (!me.data) {
    return (
      <div class="stack">
        <h1>Settings</h1>
        <SectionState loaded={me} what="who you are" />
      </div>
    );
  }
  const operator = me.data.workspaceId === OPERATOR_WORKSPACE;
  return (
    <div class="stack">
      <h1>Settings</h1>
      {!operator && (
        <p class="muted">
          The models, backups, storage and the programs of this computer are set by the gateway's operator; here are the settings of your own
          account.
        </p>
      )}
      <Navigation me={me.data} />
      <Providers list={providers} refresh={refreshProviders} operator={operator} />
      {operator && <ModelSettings providers={(providers.data ?? []).map((p) => p.name)} />}
      {operator && <CodingAgents />}
      <RemoteAccess />
      {operator && <Backups />}
      {operator && <Usage />}
      <Workspaces me={me.data} />
      <Departments />
      {operator && <ConversationMemory />}
      {operator && <CloudAndStorage />}
      <Passkeys />
      <SignInRequests />
      <ChangePassword />
      <Sessions />
      <ApiKeys />
      <Devices />
      <Webhooks />
    </div>
  );
}

// The navigation shows every page, or, for someone who works on one thing at a time, only where the
// day's work is; the choice is kept in the account's profile.
function Navigation(props: { me: Me }) {
  const profile = props.me.profile;
  const focused = profile?.workingStyle === "linear" && profile?.showAllNav !== true;
  const [choice, setChoice] = useState(focused ? "focused" : "all");
  const { busy, error, run } = useAction();
  function submit(event: Event) {
    event.preventDefault();
    void run(async () => {
      const body = choice === "focused" ? { workingStyle: "linear", showAllNav: false } : { showAllNav: true };
      await api("PUT", "/api/me/profile", { body });
      // The navigation reads the profile when the app opens: open it again to follow the choice.
      location.reload();
    });
  }
  return (
    <section class="card" aria-labelledby="navigation-title">
      <h2 id="navigation-title">Navigation</h2>
      <form class="form" onSubmit={submit} aria-label="Choose the navigation" aria-busy={busy}>
        <fieldset>
          <legend>Pages in the navigation</legend>
          <label>
            <input type="radio" name="navigation" value="all" checked={choice === "all"} onChange={() => setChoice("all")} /> Every page
          </label>
          <label>
            <input type="radio" name="navigation" value="focused" checked={choice === "focused"} onChange={() => setChoice("focused")} /> Only
            the day's work: Today, Tasks, Missions, Chat, Captures and Settings
          </label>
        </fieldset>
        <ErrorLine error={error} prefix="Could not change the navigation." />
        <div>
          <button type="submit" class="secondary" disabled={busy || choice === (focused ? "focused" : "all")}>
            {busy ? "Saving…" : "Save the navigation"}
          </button>
        </div>
      </form>
    </section>
  );
}

function Passkeys() {
  const [list, refresh] = useLoader(() => api<PasskeyInfo[]>("GET", "/api/auth/passkeys"));
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [added, setAdded] = useState(false);
  useEffect(() => {
    void refresh();
  }, []);
  const [shown, pager] = usePaged(list.data, "Pages of passkeys");

  async function add() {
    setBusy("add");
    setError(null);
    setAdded(false);
    try {
      const started = await api<{ challenge: { publicKey: Record<string, unknown> }; stateId: string }>(
        "POST",
        "/api/auth/passkey/register/start",
      );
      const credential = await createPasskey(started.challenge);
      await api("POST", "/api/auth/passkey/register/finish", { body: { stateId: started.stateId, credential } });
      setAdded(true);
      void refresh();
    } catch (err) {
      setError(passkeyFailure(err) ?? errorText(err));
    } finally {
      setBusy(null);
    }
  }

  async function remove(id: string) {
    setBusy(id);
    setError(null);
    try {
      await api("DELETE", `/api/auth/passkeys/${encodeURIComponent(id)}`);
      void refresh();
    } catch (err) {
      setError(errorText(err));
    } finally {
      setBusy(null);
    }
  }

  const possible = passkeysPossibleHere();
  return (
    <section class="card" aria-labelledby="passkeys-title">
      <h2 id="passkeys-title">Passkeys</h2>
      <p class="muted">A passkey signs you in with this device's lock instead of your password.</p>
      {!possible && (
        <p class="notice">
          Passkeys work only at a named address: open <a href={`http://localhost:${location.port}/settings`}>{`http://localhost:${location.port}/`}</a>.
        </p>
      )}
      <SectionState loaded={list} what="your passkeys" />
      {list.data && list.data.length === 0 && <p class="muted">No passkeys yet.</p>}
      <ul class="list" aria-label="Your passkeys">
        {shown.map((p) => (
          <li class="item" key={p.id}>
            <div class="item-main">
              <strong>Passkey</strong>
              <span class="muted">added {formatTime(p.createdAt)}</span>
            </div>
            <ConfirmButton
              label="Remove"
              busyLabel="Removing…"
              busy={busy === p.id}
              disabled={busy !== null}
              ariaLabel={`Remove the passkey added ${formatTime(p.createdAt)}`}
              question="Remove this passkey? It will no longer sign you in."
              yes="Yes, remove it"
              onConfirm={() => void remove(p.id)}
            />
          </li>
        ))}
      </ul>
      {pager}
      {added && (
        <p class="notice" role="status">
          Passkey added.
        </p>
      )}
      <ErrorLine error={error} prefix="Could not change your passkeys." />
      <button type="button" disabled={busy !== null || !possible} onClick={add}>
        {busy === "add" ? "Waiting for the passkey…" : "Add a passkey"}
      </button>
    </section>
  );
}

interface ProviderStatus {
  name: string;
  baseUrl: string;
  apiKeyEnv: string;
  keyless: boolean;
  secretConfigured: boolean;
  secretSource: string;
  maskedSecretTail?: string;
  keyWithheld?: string;
}

function Providers(props: { list: Loaded<ProviderStatus[]>; refresh: () => Promise<void>; operator: boolean }) {
  const { list, refresh, operator } = props;
  const [shown, pager] = usePaged(list.data, "Pages of model providers");
  return (
    <section class="card" aria-labelledby="providers-title">
      <h2 id="providers-title">Model providers</h2>
      <SectionState loaded={list} what="the model providers" />
      <ul class="list" aria-label="Model providers">
        {shown.map((p) => (
          <ProviderItem key={p.name} provider={p} onChanged={refresh} operator={operator} />
        ))}
      </ul>
      {pager}
      {operator && (
        <details>
          <summary>Add a model provider</summary>
          <AddProvider onAdded={refresh} />
        </details>
      )}
    </section>
  );
}

interface TestResult {
  ok: boolean;
  httpStatus?: number;
  error?: string;
  modelCount?: number;
}

function ProviderItem(props: { provider: ProviderStatus; onChanged: () => void; operator: boolean }) {
  const p = props.provider;
  const path = `/api/llm/providers/${encodeURIComponent(p.name)}`;
  const [busy, setBusy] = useState<string | null>(null);
  const [outcome, setOutcome] = useState<{ ok: boolean; text: string } | null>(null);
  const [models, setModels] = useState<string[] | null>(null);
  const [key, setKey] = useState("");

  async function run(what: string, job: () => Promise<{ ok: boolean; text: string }>) {
    setBusy(what);
    setOutcome(null);
    try {
      setOutcome(await job());
    } catch (err) {
      setOutcome({ ok: false, text: errorText(err) });
    } finally {
      setBusy(null);
    }
  }

  const test = () =>
    run("test", async () => {
      const r = await api<TestResult>("POST", `${path}/test`, { body: {} });
      return r.ok
        ? { ok: true, text: `It answers: ${r.modelCount ?? 0} models.` }
        : { ok: false, text: `It does not answer: ${r.error ?? "no reason given"}.` };
    });
  const listModels = () =>
    run("models", async () => {
      const r = await api<{ models: { id: string }[] }>("GET", `${path}/models`);
      setModels(r.models.map((m) => m.id));
      return { ok: true, text: `${r.models.length} models.` };
    });
  const saveKey = (event: Event) => {
    event.preventDefault();
    void run("key", async () => {
      try {
        const r = await api<{ ok: boolean; modelCount?: number; storedIn?: string }>("POST", `${path}/credential`, {
          body: { api_key: key },
        });
        setKey("");
        props.onChanged();
        return { ok: true, text: `Key saved in the ${r.storedIn ?? "keychain"}; it lists ${r.modelCount ?? 0} models.` };
      } catch (err) {
        // The key stays in the field to correct.
        return { ok: false, text: `The key was not saved. ${errorText(err)}` };
      }
    });
  };

  return (
    <li class="item">
      <div class="item-main">
        <strong>{p.name}</strong>
        <span class="muted">
          <code>{p.baseUrl}</code> ·{" "}
          {p.keyless
            ? "no key needed"
            : !p.secretConfigured
              ? `sends no key: ${p.apiKeyEnv} is not set yet`
              : p.keyWithheld
                ? `sends no key: ${p.apiKeyEnv} is set (${p.secretSource}) but withheld, ${p.keyWithheld}`
                : `sends the key ${p.apiKeyEnv} (${p.secretSource}${p.maskedSecretTail ? `, ${p.maskedSecretTail}` : ""})`}
        </span>
      </div>
      {props.operator && (
      <div class="actions">
        <button type="button" class="secondary" disabled={busy !== null} onClick={test} aria-label={`Test ${p.name}`}>
          {busy === "test" ? "Testing…" : "Test"}
        </button>
        <button type="button" class="secondary" disabled={busy !== null} onClick={listModels} aria-label={`Models of ${p.name}`}>
          {busy === "models" ? "Asking…" : "Models"}
        </button>
      </div>
      )}
      {outcome && (
        <p class={outcome.ok ? "notice" : "error"} role={outcome.ok ? "status" : "alert"}>
          {outcome.text}
        </p>
      )}
      {models && (
        <ul class="models" aria-label={`Models of ${p.name}`}>
          {models.map((m) => (
            <li key={m}>
              <code>{m}</code>
            </li>
          ))}
        </ul>
      )}
      {props.operator && !p.keyless && (
        <form class="key-form" onSubmit={saveKey} aria-label={`Key for ${p.name}`}>
          <label>
            API key
            <input type="password" autoComplete="off" required value={key} onInput={(e) => setKey(e.currentTarget.value)} />
          </label>
          <button type="submit" class="secondary" disabled={busy !== null}>
            {busy === "key" ? "Checking…" : "Save key"}
          </button>
        </form>
      )}
    </li>
  );
}

const asciiLower = (text: string) => text.replace(/[A-Z]/g, (c) => c.toLowerCase());

function AddProvider(props: { onAdded: () => void }) {
  const [name, setName] = useState("");
  const [type, setType] = useState("openai");
  const [baseUrl, setBaseUrl] = useState("");
  const [keyEnv, setKeyEnv] = useState("");
  const { busy, error, run } = useAction();

  function submit(event: Event) {
    event.preventDefault();
    void run(async () => {
      const wanted = name.trim();
      const body: Record<string, string> = { provider_type: type };
      if (baseUrl.trim()) body.base_url = baseUrl.trim();
      if (keyEnv.trim()) body.api_key_env = keyEnv.trim();
      // The gateway finds providers by name whatever the letter case and uses the first of a name,
      // so a name already kept (in any case) changes that record instead of adding one never used.
      const stored = await api<{ id: string; name: string }[]>("GET", "/api/llm/providers");
      const same = stored.find((p) => asciiLower(p.name) === asciiLower(wanted));
      if (same) await api("PATCH", `/api/llm/providers/${encodeURIComponent(same.id)}`, { body });
      else await api("POST", "/api/llm/providers", { body: { name: wanted, ...body } });
      setName("");
      setBaseUrl("");
      setKeyEnv("");
      props.onAdded();
    });
  }

  return (
    <form class="form" onSubmit={submit} aria-label="Add a model provider" aria-busy={busy}>
      <div class="row">
        <label>
          Provider name
          <input name="provider-name" required value={name} onInput={(e) => setName(e.currentTarget.value)} />
        </label>
        <label>
          Kind
          <select value={type} onChange={(e) => setType(e.currentTarget.value)}>
            <option value="openai">OpenAI-compatible</option>
            <option value="anthropic">Anthropic</option>
            <option value="ollama">Ollama</option>
            <option value="gemini">Gemini</option>
          </select>
        </label>
      </div>
      <label>
        Base URL
        <input name="base-url" type="url" placeholder="https://…/v1" value={baseUrl} onInput={(e) => setBaseUrl(e.currentTarget.value)} />
      </label>
      <label>
        Variable that holds its key <span class="muted">(optional)</span>
        <input name="key-variable" placeholder="e.g. MY_PROVIDER_API_KEY" value={keyEnv} onInput={(e) => setKeyEnv(e.currentTarget.value)} />
      </label>
      <ErrorLine error={error} prefix="Could not add the provider." />
      <div>
        <button type="submit" disabled={busy}>
          {busy ? "Adding…" : "Add provider"}
        </button>
      </div>
    </form>
  );
}
