import { useEffect, useRef, useState } from "preact/hooks";
import { api, ApiError, errorText, onVaultLocked, etagOf } from "../api";
import { useDraft } from "../drafts";
import { useAskAgain } from "../live";
import { ConfirmButton, ErrorLine, formatTime, kindWords, SectionState, useAction, useLoader, usePaged } from "../ui";
import { Generator, ImportCsv, Secrets } from "./vault_tools";
import { passkeysPossibleHere, passkeyFailure } from "../passkey";
import { enrolVaultPasskey, vaultPasskeyKey } from "../vault_passkey";

interface UnlockMethod {
  id: string;
  kind: string;
  label: string;
  params?: Record<string, string>;
  createdAt: string;
  lastUsedAt?: string;
}

const listMethods = async () => (await api<{ methods: UnlockMethod[] }>("GET", "/api/vault/unlock-methods")).methods.filter((m) => m.kind === "passkey");

function PasskeyUnlock(props: { onDone: () => void }) {
  const [methods, refresh] = useLoader(listMethods);
  useEffect(() => {
    void refresh();
  }, []);
  const action = useAction();
  if (!passkeysPossibleHere() || !methods.data || methods.data.length === 0) return null;
  const unlockWith = (m: UnlockMethod) =>
    action.run(
      async () => {
        const key = await vaultPasskeyKey(m.params ?? {});
        await api("POST", "/api/vault/unlock/key", { body: { methodId: m.id, key }, ownSecret401: true });
        props.onDone();
      },
      (err) => (err instanceof ApiError && err.status === 401 ? "That passkey did not open the vault." : passkeyFailure(err) ?? errorText(err)),
    );
  return (
    <div class="stack" aria-busy={action.busy}>
      <div class="actions">
        {methods.data.map((m) => (
          <button key={m.id} type="button" class="secondary" disabled={action.busy} onClick={() => void unlockWith(m)}>
            Unlock with the passkey “{m.label}”
          </button>
        ))}
      </div>
      <ErrorLine error={action.error} prefix="Could not unlock the vault." />
    </div>
  );
}

function VaultPasskeys() {
  const [methods, refresh] = useLoader(listMethods);
  useEffect(() => {
    void refresh();
  }, []);
  const [label, setLabel] = useState("This device");
  const [added, setAdded] = useState(false);
  const action = useAction();
  const possible = passkeysPossibleHere();
  const add = (event: Event) => {
    event.preventDefault();
    setAdded(false);
    void action.run(
      async () => {
        const me = await api<{ username: string }>("GET", "/api/auth/me");
        const random = await api<{ saltB64: string }>("GET", "/api/vault/random-key");
        await api("POST", "/api/vault/unlock-methods", { body: await enrolVaultPasskey(random.saltB64, label.trim() || "Passkey", me.username) });
        setAdded(true);
        await refresh();
      },
      (err) => passkeyFailure(err) ?? errorText(err),
    );
  };
  const remove = (id: string) =>
    action.run(async () => {
      await api("DELETE", `/api/vault/unlock-methods/${encodeURIComponent(id)}`);
      await refresh();
    });
  return (
    <form class="card form" onSubmit={add} aria-labelledby="vault-passkeys-title" aria-busy={action.busy}>
      <h2 id="vault-passkeys-title">Unlock with a passkey</h2>
      <p class="muted">A passkey whose authenticator gives a PRF secret can open the vault instead of the master password.</p>
      {!possible && <p class="notice">Passkeys work only at a named address: open {`http://localhost:${location.port}/vault`}.</p>}
      <SectionState loaded={methods} what="the vault's passkeys" />
      <ul class="list" aria-label="Vault passkeys">
        {(methods.data ?? []).map((m) => (
          <li class="item" key={m.id} aria-label={m.label}>
            <div class="item-main">
              <strong>{m.label}</strong>
              <span class="muted">
                added {formatTime(m.createdAt)}
                {m.lastUsedAt && <> · last used {formatTime(m.lastUsedAt)}</>}
              </span>
            </div>
            <ConfirmButton label="Remove" ariaLabel={`Remove: ${m.label}`} question={`Remove the passkey “${m.label}” from the vault?`} yes="Yes, remove it" onConfirm={() => void remove(m.id)} />
          </li>
        ))}
      </ul>
      <label>
        Name for the passkey
        <input value={label} onInput={(e) => setLabel(e.currentTarget.value)} />
      </label>
      <ErrorLine error={action.error} prefix="That did not work." />
      {added && (
        <p class="notice" role="status">
          The passkey can now unlock the vault.
        </p>
      )}
      <div>
        <button type="submit" disabled={action.busy || !possible}>
          Add a passkey for the vault
        </button>
      </div>
    </form>
  );
}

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
  // Set when the vault locked while its items were shown, to say why they went.
  const [lockedUnder, setLockedUnder] = useState(false);
  useEffect(() => {
    void refresh();
    return onVaultLocked(() => {
      setLockedUnder(true);
      void refresh();
    });
  }, []);
  useAskAgain(refresh);
  const s = status.data;
  useEffect(() => {
    if (s?.unlocked) setLockedUnder(false);
  }, [s?.unlocked]);
  return (
    <div class="stack">
      <h1>Vault</h1>
      <SectionState loaded={status} what="the vault's state" />
      {lockedUnder && s && !s.unlocked && (
        <p class="notice" role="status">
          The vault locked while this page was open. Unlock it to go on.
        </p>
      )}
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
  const [byCode, setByCode] = useState(false);
  const { busy, error, setError, run } = useAction();

  function submit(event: Event) {
    event.preventDefault();
    void run(
      async () => {
        if (byCode) {
          await api("POST", "/api/vault/unlock/recovery", { body: { recoveryCode: password.trim() }, ownSecret401: true });
        } else {
          await api("POST", "/api/vault/unlock", { body: { masterPassword: password }, ownSecret401: true });
        }
        setPassword("");
        props.onDone();
      },
      (err) =>
        err instanceof ApiError && err.status === 401
          ? byCode
            ? "That is not the vault's recovery code."
            : "That is not the master password."
          : errorText(err),
    );
  }

  return (
    <form class="card form" onSubmit={submit} aria-labelledby="vault-unlock-title" aria-busy={busy}>
      <h2 id="vault-unlock-title">Unlock the vault</h2>
      <label>
        {byCode ? "Recovery code" : "Master password"}
        <input
          type={byCode ? "text" : "password"}
          autoComplete={byCode ? "off" : "current-password"}
          spellcheck={false}
          required
          value={password}
          onInput={(e) => setPassword(e.currentTarget.value)}
        />
      </label>
      {byCode && <p class="muted hint">The code shown when the vault was set up. Once in, set a new master password below the items.</p>}
      <PasskeyUnlock onDone={props.onDone} />
      <ErrorLine error={error} prefix="Could not unlock the vault." />
      <div class="actions">
        <button type="submit" disabled={busy}>
          {busy ? "Unlocking…" : "Unlock"}
        </button>
        <button
          type="button"
          class="secondary"
          onClick={() => {
            setByCode(!byCode);
            setPassword("");
            setError(null);
          }}
        >
          {byCode ? "Use the master password" : "Use the recovery code"}
        </button>
      </div>
    </form>
  );
}

function ChangeMaster() {
  const [current, setCurrent] = useState("");
  const [next, setNext] = useState("");
  const [repeat, setRepeat] = useState("");
  const [done, setDone] = useState(false);
  const { busy, error, setError, run } = useAction();
  function submit(event: Event) {
    event.preventDefault();
    if (next !== repeat) {
      setError("The two new passwords differ.");
      return;
    }
    setDone(false);
    void run(
      async () => {
        await api("POST", "/api/vault/change-password", { body: { currentPassword: current, newPassword: next }, ownSecret401: true });
        setCurrent("");
        setNext("");
        setRepeat("");
        setDone(true);
      },
      (err) => (err instanceof ApiError && err.status === 401 ? "The current master password is not right." : errorText(err)),
    );
  }
  return (
    <form class="card form" onSubmit={submit} aria-labelledby="vault-master-title" aria-busy={busy}>
      <h2 id="vault-master-title">Change the master password</h2>
      <label>
        Current master password
        <input type="password" autoComplete="current-password" required value={current} onInput={(e) => setCurrent(e.currentTarget.value)} />
      </label>
      <div class="row">
        <label>
          New master password
          <input type="password" autoComplete="new-password" required value={next} onInput={(e) => setNext(e.currentTarget.value)} />
        </label>
        <label>
          New master password again
          <input type="password" autoComplete="new-password" required value={repeat} onInput={(e) => setRepeat(e.currentTarget.value)} />
        </label>
      </div>
      <ErrorLine error={error} prefix="Could not change the master password." />
      {done && (
        <p class="notice" role="status">
          The master password is changed.
        </p>
      )}
      <div>
        <button type="submit" disabled={busy}>
          {busy ? "Changing…" : "Change it"}
        </button>
      </div>
    </form>
  );
}

function Export() {
  const [passphrase, setPassphrase] = useState("");
  const [saved, setSaved] = useState<string | null>(null);
  const { busy, error, run } = useAction();
  function submit(event: Event) {
    event.preventDefault();
    setSaved(null);
    void run(async () => {
      const backup = await api<unknown>("POST", "/api/vault/export", { body: { passphrase } });
      const name = `vault-backup-${new Date().toISOString().slice(0, 10)}.json`;
      const url = URL.createObjectURL(new Blob([JSON.stringify(backup)], { type: "application/json" }));
      const a = document.createElement("a");
      a.href = url;
      a.download = name;
      document.body.append(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10_000);
      setPassphrase("");
      setSaved(name);
    });
  }
  return (
    <form class="card form" onSubmit={submit} aria-labelledby="vault-export-title" aria-busy={busy}>
      <h2 id="vault-export-title">Export</h2>
      <p class="muted">An encrypted copy of every item, to keep elsewhere. The passphrase opens it again; it is not kept.</p>
      <label>
        Passphrase for the copy
        <input type="password" autoComplete="new-password" required minLength={8} value={passphrase} onInput={(e) => setPassphrase(e.currentTarget.value)} />
      </label>
      <ErrorLine error={error} prefix="Could not export the vault." />
      {saved && (
        <p class="notice" role="status">
          Saved as {saved}.
        </p>
      )}
      <div>
        <button type="submit" disabled={busy}>
          {busy ? "Exporting…" : "Export the vault"}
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
  useAskAgain(refresh);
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
            <VaultItem key={i.id} item={i} onChanged={refresh} />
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
      <Export />
      <ChangeMaster />
      <VaultPasskeys />
    </>
  );
}

interface ItemSecret {
  username?: string;
  password?: string;
  totpSecret?: string;
  notes?: string;
  [more: string]: unknown;
}

async function copy(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    throw new Error("The browser did not let the page copy: select the text and copy it by hand.");
  }
}

function VaultItem(props: { item: ItemSummary; onChanged: () => void }) {
  const i = props.item;
  const path = `/api/vault/items/${encodeURIComponent(i.id)}`;
  const [code, setCode] = useState<OneTimeCode | null>(null);
  const [secret, setSecret] = useState<ItemSecret | null>(null);
  const [revealed, setRevealed] = useState(false);
  const [editing, setEditing] = useState(false);
  const [copied, setCopied] = useState<string | null>(null);
  const { busy, error, run } = useAction();
  // A button is disabled while its request runs, and a disabled button loses the focus to the page's
  // body: the pressed one takes it back once it is enabled again.
  const pressed = useRef<HTMLButtonElement | null>(null);
  const press = (e: Event) => {
    pressed.current = e.currentTarget as HTMLButtonElement;
  };
  useEffect(() => {
    if (busy || !pressed.current) return;
    if (pressed.current.isConnected) pressed.current.focus();
    pressed.current = null;
  }, [busy]);

  const [codeAt, setCodeAt] = useState(0);
  const [now, setNow] = useState(() => Date.now());
  const showCode = () =>
    run(async () => {
      const got = await api<OneTimeCode>("GET", `${path}/totp`);
      setCodeAt(Date.now());
      setNow(Date.now());
      setCode(got);
    });
  // The seconds left count down on the page; when they run out the next code is asked for once.
  const left = code ? Math.max(0, code.secondsRemaining - Math.floor((now - codeAt) / 1000)) : 0;
  useEffect(() => {
    if (!code) return;
    const t = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(t);
  }, [code]);
  useEffect(() => {
    if (code && code.secondsRemaining > 0 && left === 0) void showCode();
  }, [code, left === 0]);
  const open = () =>
    run(async () => {
      if (secret) {
        setSecret(null);
        setRevealed(false);
        setEditing(false);
      } else {
        setSecret(await api<ItemSecret>("GET", path));
      }
    });
  const copyField = (what: string, text: string) =>
    run(async () => {
      await copy(text);
      setCopied(what);
    });
  const remove = () =>
    run(async () => {
      await api("DELETE", path);
      props.onChanged();
    });

  return (
    <li class="item" aria-label={i.name}>
      <div class="item-main">
        <strong>{i.name}</strong>
        <span class="muted">
          {kindWords(i.kind)}
          {i.uris.length > 0 && <> · {i.uris[0]}</>} · changed {formatTime(i.updatedAt)}
        </span>
      </div>
      <div class="actions">
        <button type="button" class="secondary" disabled={busy} aria-expanded={secret !== null} onClick={(e) => {
            press(e);
            void open();
          }} aria-label={`${secret ? "Hide" : "Open"}: ${i.name}`}>
          {secret ? "Hide" : "Open"}
        </button>
        <button type="button" class="secondary" disabled={busy} onClick={(e) => {
            press(e);
            void showCode();
          }} aria-label={`One-time code for ${i.name}`}>
          One-time code
        </button>
        <ConfirmButton label="Delete" ariaLabel={`Delete: ${i.name}`} disabled={busy} question={`Delete “${i.name}” from the vault?`} yes="Yes, delete it" onConfirm={() => void remove()} />
      </div>
      {secret && !editing && (
        <dl class="profile secret" aria-label={`What ${i.name} holds`}>
          <div>
            <dt>User name</dt>
            <dd>
              {secret.username ? (
                <>
                  <code>{secret.username}</code>{" "}
                  <button type="button" class="secondary" onClick={() => void copyField("user name", secret.username!)}>
                    Copy
                  </button>
                </>
              ) : (
                <span class="muted">none</span>
              )}
            </dd>
          </div>
          <div>
            <dt>Password</dt>
            <dd>
              {secret.password ? (
                <>
                  <code aria-label={revealed ? undefined : "hidden password"}>{revealed ? secret.password : "••••••••"}</code>{" "}
                  <button type="button" class="secondary" aria-pressed={revealed} onClick={() => setRevealed(!revealed)}>
                    {revealed ? "Hide" : "Reveal"}
                  </button>{" "}
                  <button type="button" class="secondary" onClick={() => void copyField("password", secret.password!)}>
                    Copy
                  </button>
                </>
              ) : (
                <span class="muted">none</span>
              )}
            </dd>
          </div>
          {secret.notes && (
            <div>
              <dt>Notes</dt>
              <dd>{secret.notes}</dd>
            </div>
          )}
        </dl>
      )}
      {secret && !editing && (
        <div class="actions">
          <button type="button" class="secondary" onClick={() => setEditing(true)}>
            Edit
          </button>
        </div>
      )}
      {secret && editing && (
        <EditItem
          item={i}
          secret={secret}
          onDone={(changed) => {
            setEditing(false);
            if (changed) {
              setRevealed(false);
              setSecret(changed);
              props.onChanged();
            }
          }}
        />
      )}
      {copied && (
        <p class="notice" role="status">
          The {copied} is copied.
        </p>
      )}
      {code && (
        <p class="notice">
          <span role="status">
            Code <code class="otp">{code.code}</code>
          </span>
          , good for {left} s more
        </p>
      )}
      <ErrorLine error={error} prefix="That did not work." />
    </li>
  );
}

function EditItem(props: { item: ItemSummary; secret: ItemSecret; onDone: (changed: ItemSecret | null) => void }) {
  const [name, setName] = useState(props.item.name);
  const [username, setUsername] = useState(props.secret.username ?? "");
  const [password, setPassword] = useState(props.secret.password ?? "");
  const [notes, setNotes] = useState(props.secret.notes ?? "");
  const { busy, error, setError, run } = useAction();
  const path = `/api/vault/items/${encodeURIComponent(props.item.id)}`;
  // The ETag of the copy the form shows: the secret, sent whole, replaces only that copy; one changed
  // elsewhere meanwhile is refused (412), said here, and shown again when the item is opened again.
  const [tag] = useState(() => etagOf(path));
  function submit(event: Event) {
    event.preventDefault();
    if (!name.trim()) {
      setError("An item needs a name.");
      return;
    }
    void run(async () => {
      // The secret is sent whole, with what this form does not show (one-time code, custom fields);
      // first, while the copy it was read from is the item's as it stands.
      const next: ItemSecret = { ...props.secret };
      for (const [k, v] of [["username", username.trim()], ["password", password], ["notes", notes]] as const) {
        if (v) next[k] = v;
        else delete next[k];
      }
      delete next.passwordHistory;
      await api("PUT", path, { body: next, ifMatch: tag });
      if (name.trim() !== props.item.name) await api("PUT", `${path}/metadata`, { body: { name: name.trim() } });
      props.onDone(await api<ItemSecret>("GET", path));
    });
  }
  return (
    <form class="form edit" onSubmit={submit} aria-label={`Edit ${props.item.name}`} aria-busy={busy}>
      <label>
        Name
        <input required value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </label>
      <div class="row">
        <label>
          User name
          <input autoComplete="off" value={username} onInput={(e) => setUsername(e.currentTarget.value)} />
        </label>
        <label>
          Password
          <input type="password" autoComplete="new-password" value={password} onInput={(e) => setPassword(e.currentTarget.value)} />
        </label>
      </div>
      <label>
        Notes
        <textarea rows={2} value={notes} onInput={(e) => setNotes(e.currentTarget.value)} />
      </label>
      <ErrorLine error={error} prefix="Could not save the item." />
      <div class="actions">
        <button type="submit" disabled={busy}>
          {busy ? "Saving…" : "Save"}
        </button>
        <button type="button" class="secondary" onClick={() => props.onDone(null)}>
          Close
        </button>
      </div>
    </form>
  );
}

const SECRET = { secret: true };

function AddItem(props: { onAdded: () => void; generated: { value: string; n: number } | null }) {
  // Kept while the vault locks behind the page and the person unlocks it again; the password and
  // the code's secret only in the page's memory, never in the browser's storage.
  const [named, setNamed, clearNamed] = useDraft("vault.new", { name: "", username: "" });
  const [secrets, setSecrets, clearSecrets] = useDraft("vault.new.secret", { password: "", totp: "" }, SECRET);
  const { name, username } = named;
  const { password, totp } = secrets;
  const setName = (name: string) => setNamed((d) => ({ ...d, name }));
  const setUsername = (username: string) => setNamed((d) => ({ ...d, username }));
  const setPassword = (password: string) => setSecrets((d) => ({ ...d, password }));
  const setTotp = (totp: string) => setSecrets((d) => ({ ...d, totp }));
  useEffect(() => {
    if (props.generated) setPassword(props.generated.value);
  }, [props.generated?.n]);
  const { busy, error, run } = useAction();

  function submit(event: Event) {
    event.preventDefault();
    const secret: Record<string, string> = {};
    if (username.trim()) secret.username = username.trim();
    if (password) secret.password = password;
    if (totp.trim()) secret.totpSecret = totp.trim();
    void run(async () => {
      await api("POST", "/api/vault/items", { body: { kind: "login", name: name.trim(), secret } });
      clearNamed();
      clearSecrets();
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
