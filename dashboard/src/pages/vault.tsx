import { useEffect, useState } from "preact/hooks";
import { api, ApiError, errorText } from "../api";
import { ErrorLine, formatTime, kindWords, SectionState, useAction, useLoader, usePaged } from "../ui";
import { Generator, ImportCsv, Secrets } from "./vault_tools";

interface VaultStatus {
  initialized: boolean;
  unlocked: boolean;
  locksInSeconds?: number | null;
}

interface ItemSummary {
  id: string;
  kind: string;
  name: string;
  uris: string[];
  updatedAt: string;
}

interface OneTimeCode {
  code: string;
  secondsRemaining: number;
  period: number;
  issuer: string | null;
  account: string | null;
}

export function Vault() {
  const [status, refresh] = useLoader(() => api<VaultStatus>("GET", "/api/vault/status"));
  useEffect(() => {
    void refresh();
  }, []);
  const s = status.data;
  return (
    <div class="stack">
      <h1>Vault</h1>
      <SectionState loaded={status} what="the vault's state" />
      {s && !s.initialized && <SetUp onDone={refresh} />}
      {s && s.initialized && !s.unlocked && <Unlock onDone={refresh} />}
      {s && s.initialized && s.unlocked && <Items onLocked={refresh} />}
    </div>
  );
}

function SetUp(props: { onDone: () => void }) {
  const [password, setPassword] = useState("");
  const [repeat, setRepeat] = useState("");
  const { busy, error, setError, run } = useAction();
  const [code, setCode] = useState<string | null>(null);

  function submit(event: Event) {
    event.preventDefault();
    if (password !== repeat) {
      setError("The two passwords differ.");
      return;
    }
    void run(async () => {
      const made = await api<{ recoveryCode: string }>("POST", "/api/vault/init", { body: { masterPassword: password } });
      setPassword("");
      setRepeat("");
      setCode(made.recoveryCode);
    });
  }

  if (code) {
    return (
      <section class="card form" aria-labelledby="vault-code-title">
        <h2 id="vault-code-title">Keep your vault's recovery code</h2>
        <p>It opens the vault if you forget the master password. It is shown only now.</p>
        <p>
          <code class="recovery">{code}</code>
        </p>
        <div>
          <button type="button" onClick={props.onDone}>
            I have kept it: continue
          </button>
        </div>
      </section>
    );
  }
  return (
    <form class="card form" onSubmit={submit} aria-labelledby="vault-setup-title" aria-busy={busy}>
      <h2 id="vault-setup-title">Set up the vault</h2>
      <p class="muted">The master password encrypts everything in the vault; the gateway does not keep it.</p>
      <label>
        Master password
        <input type="password" autoComplete="new-password" required value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
      </label>
      <label>
        Master password again
        <input type="password" autoComplete="new-password" required value={repeat} onInput={(e) => setRepeat(e.currentTarget.value)} />
      </label>
      <ErrorLine error={error} prefix="Could not set up the vault." />
      <div>
        <button type="submit" disabled={busy}>
          {busy ? "Setting up…" : "Set up the vault"}
        </button>
      </div>
    </form>
  );
}

function Unlock(props: { onDone: () => void }) {
  const [password, setPassword] = useState("");
  const { busy, error, run } = useAction();

  function submit(event: Event) {
    event.preventDefault();
    void run(
      async () => {
        await api("POST", "/api/vault/unlock", { body: { masterPassword: password }, ownSecret401: true });
        setPassword("");
        props.onDone();
      },
      (err) => (err instanceof ApiError && err.status === 401 ? "That is not the master password." : errorText(err)),
    );
  }

  return (
    <form class="card form" onSubmit={submit} aria-labelledby="vault-unlock-title" aria-busy={busy}>
      <h2 id="vault-unlock-title">Unlock the vault</h2>
      <label>
        Master password
        <input type="password" autoComplete="current-password" required value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
      </label>
      <ErrorLine error={error} prefix="Could not unlock the vault." />
      <div>
        <button type="submit" disabled={busy}>
          {busy ? "Unlocking…" : "Unlock"}
        </button>
      </div>
    </form>
  );
}

function Items(props: { onLocked: () => void }) {
  const [items, refresh] = useLoader(() => api<{ items: ItemSummary[] }>("GET", "/api/vault/items"));
  const [error, setError] = useState<string | null>(null);
  // A generated password handed to the new-login form, with a count so the same one can be used twice.
  const [generated, setGenerated] = useState<{ value: string; n: number } | null>(null);
  useEffect(() => {
    void refresh();
  }, []);
  const [shown, pager] = usePaged(items.data?.items ?? null, "Pages of vault items");

  async function lock() {
    setError(null);
    try {
      await api("POST", "/api/vault/lock");
      props.onLocked();
    } catch (err) {
      setError(errorText(err));
    }
  }

  return (
    <>
      <section class="card" aria-labelledby="vault-items-title">
        <h2 id="vault-items-title">Items</h2>
        <SectionState loaded={items} what="the vault's items" />
        {items.data && items.data.items.length === 0 && <p class="muted">The vault is empty.</p>}
        <ul class="list" aria-label="Vault items">
          {shown.map((i) => (
            <VaultItem key={i.id} item={i} />
          ))}
        </ul>
        {pager}
        <ErrorLine error={error} prefix="Could not lock the vault." />
        <button type="button" class="secondary" onClick={lock}>
          Lock the vault
        </button>
      </section>
      <AddItem onAdded={refresh} generated={generated} />
      <Generator onUse={(value) => setGenerated((g) => ({ value, n: (g?.n ?? 0) + 1 }))} />
      <Secrets />
      <ImportCsv onImported={refresh} />
    </>
  );
}

function VaultItem(props: { item: ItemSummary }) {
  const i = props.item;
  const [code, setCode] = useState<OneTimeCode | null>(null);
  const { busy, error, run } = useAction();

  const showCode = () =>
    run(async () => setCode(await api<OneTimeCode>("GET", `/api/vault/items/${encodeURIComponent(i.id)}/totp`)));

  return (
    <li class="item">
      <div class="item-main">
        <strong>{i.name}</strong>
        <span class="muted">
          {kindWords(i.kind)}
          {i.uris.length > 0 && <> · {i.uris[0]}</>} · changed {formatTime(i.updatedAt)}
        </span>
      </div>
      <div class="actions">
        <button type="button" class="secondary" disabled={busy} onClick={showCode} aria-label={`One-time code for ${i.name}`}>
          {busy ? "Working…" : "One-time code"}
        </button>
      </div>
      {code && (
        <p class="notice" role="status">
          Code <code class="otp">{code.code}</code>, good for {code.secondsRemaining} s more
        </p>
      )}
      <ErrorLine error={error} prefix="No one-time code." />
    </li>
  );
}

function AddItem(props: { onAdded: () => void; generated: { value: string; n: number } | null }) {
  const [name, setName] = useState("");
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  useEffect(() => {
    if (props.generated) setPassword(props.generated.value);
  }, [props.generated?.n]);
  const [totp, setTotp] = useState("");
  const { busy, error, run } = useAction();

  function submit(event: Event) {
    event.preventDefault();
    const secret: Record<string, string> = {};
    if (username.trim()) secret.username = username.trim();
    if (password) secret.password = password;
    if (totp.trim()) secret.totpSecret = totp.trim();
    void run(async () => {
      await api("POST", "/api/vault/items", { body: { kind: "login", name: name.trim(), secret } });
      setName("");
      setUsername("");
      setPassword("");
      setTotp("");
      props.onAdded();
    });
  }

  return (
    <form class="card form" onSubmit={submit} aria-labelledby="vault-add-title" aria-busy={busy}>
      <h2 id="vault-add-title">New login</h2>
      <label>
        Name
        <input name="item-name" required value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <div class="row">
        <label>
          User name <span class="muted">(optional)</span>
          <input name="item-username" autoComplete="off" value={username} onInput={(e) => setUsername(e.currentTarget.value)} />
        </label>
        <label>
          Password <span class="muted">(optional)</span>
          <input name="item-password" type="password" autoComplete="new-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
        </label>
      </div>
      <label>
        One-time code secret <span class="muted">(optional: the otpauth:// link or its Base32 key)</span>
        <input name="item-totp" autoComplete="off" spellcheck={false} value={totp} onInput={(e) => setTotp(e.currentTarget.value)} />
      </label>
      <ErrorLine error={error} prefix="Could not add the item." />
      <div>
        <button type="submit" disabled={busy}>
          {busy ? "Adding…" : "Add to the vault"}
        </button>
      </div>
    </form>
  );
}
