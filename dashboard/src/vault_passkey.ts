// Unlocking the vault with a passkey. The gateway keeps a passkey method as a plain 32-byte key; the
// key is derived here from the passkey's PRF output (HKDF-SHA256, empty salt, the label below), with
// the PRF salt and the credential id kept in the method's params. The gateway never sees the passkey.

const INFO = new TextEncoder().encode("quorvessan vault passkey unlock v1");

function fromB64(text: string): Uint8Array<ArrayBuffer> {
  const raw = atob(text.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((text.length + 3) % 4));
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

function toB64(bytes: ArrayBuffer | Uint8Array): string {
  let raw = "";
  for (const b of new Uint8Array(bytes)) raw += String.fromCharCode(b);
  return btoa(raw);
}

async function methodKey(prf: ArrayBuffer): Promise<string> {
  const base = await crypto.subtle.importKey("raw", prf, "HKDF", false, ["deriveBits"]);
  const bits = await crypto.subtle.deriveBits({ name: "HKDF", hash: "SHA-256", salt: new Uint8Array(), info: INFO }, base, 256);
  return toB64(bits);
}

type PrfResults = { prf?: { enabled?: boolean; results?: { first?: ArrayBuffer } } };

async function prfOf(credentialId: Uint8Array<ArrayBuffer>, salt: Uint8Array<ArrayBuffer>): Promise<ArrayBuffer> {
  const got = (await navigator.credentials.get({
    publicKey: {
      challenge: crypto.getRandomValues(new Uint8Array(32)),
      rpId: location.hostname,
      allowCredentials: [{ type: "public-key", id: credentialId }],
      userVerification: "required",
      extensions: { prf: { eval: { first: salt } } } as AuthenticationExtensionsClientInputs,
    },
  })) as PublicKeyCredential | null;
  const first = (got?.getClientExtensionResults() as PrfResults | undefined)?.prf?.results?.first;
  if (!first) throw new Error("This passkey cannot unlock the vault: its authenticator gives no PRF secret.");
  return first;
}

// A new passkey for the vault, as the body of POST /api/vault/unlock-methods. `saltB64` comes from
// GET /api/vault/random-key.
export async function enrolVaultPasskey(saltB64: string, label: string, username: string): Promise<Record<string, unknown>> {
  const salt = fromB64(saltB64);
  const made = (await navigator.credentials.create({
    publicKey: {
      rp: { name: "Quorvessan vault", id: location.hostname },
      user: { id: crypto.getRandomValues(new Uint8Array(16)), name: username, displayName: username },
      challenge: crypto.getRandomValues(new Uint8Array(32)),
      pubKeyCredParams: [
        { type: "public-key", alg: -7 },
        { type: "public-key", alg: -257 },
      ],
      authenticatorSelection: { userVerification: "required", residentKey: "preferred" },
      extensions: { prf: { eval: { first: salt } } } as AuthenticationExtensionsClientInputs,
    },
  })) as PublicKeyCredential | null;
  if (!made) throw new Error("No passkey was made.");
  const id = new Uint8Array(made.rawId);
  const ext = made.getClientExtensionResults() as PrfResults;
  if (ext.prf?.enabled === false) throw new Error("This authenticator cannot unlock a vault: it has no PRF support.");
  // Some authenticators answer the PRF only when the passkey is used, not when it is made.
  const prf = ext.prf?.results?.first ?? (await prfOf(id, salt));
  return { kind: "passkey", label, key: await methodKey(prf), params: { credentialIdB64: toB64(id), prfSaltB64: saltB64 } };
}

// The key that unlocks the vault with the passkey method whose params are given.
export async function vaultPasskeyKey(params: Record<string, string>): Promise<string> {
  if (!params.credentialIdB64 || !params.prfSaltB64) throw new Error("This passkey method lacks what unlocks it: add it again.");
  return methodKey(await prfOf(fromB64(params.credentialIdB64), fromB64(params.prfSaltB64)));
}
