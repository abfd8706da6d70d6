// Passkeys in the browser: the gateway's options and the authenticator's answers travel as JSON with
// their binary fields in base64url, and the browser's WebAuthn calls take and give bytes.

function fromB64url(text: string): ArrayBuffer {
  const b64 = text.replace(/-/g, "+").replace(/_/g, "/") + "===".slice((text.length + 3) % 4);
  const raw = atob(b64);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes.buffer;
}

function toB64url(buffer: ArrayBuffer | null): string | null {
  if (!buffer) return null;
  const bytes = new Uint8Array(buffer);
  let raw = "";
  for (const b of bytes) raw += String.fromCharCode(b);
  return btoa(raw).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

// The options are passed on as the gateway wrote them, with only their binary fields turned to bytes.
type Json = Record<string, any>;

function withIds(list: Json[] | undefined): Json[] | undefined {
  return list?.map((c) => ({ ...c, id: fromB64url(c.id) }));
}

// Whether this page can use passkeys at all: a browser refuses them on an IP address.
export function passkeysPossibleHere(): boolean {
  return typeof PublicKeyCredential !== "undefined" && window.isSecureContext && !/^[\d.]+$|^\[/.test(location.hostname);
}

// Makes a passkey from the gateway's creation options ({publicKey: …}); the answer to post back.
export async function createPasskey(options: { publicKey: Json }): Promise<Json> {
  const pk = options.publicKey;
  const made = (await navigator.credentials.create({
    publicKey: {
      ...pk,
      challenge: fromB64url(pk.challenge),
      user: { ...pk.user, id: fromB64url(pk.user.id) },
      excludeCredentials: withIds(pk.excludeCredentials),
    } as PublicKeyCredentialCreationOptions,
  })) as PublicKeyCredential | null;
  if (!made) throw new Error("No passkey was made.");
  const r = made.response as AuthenticatorAttestationResponse;
  return {
    id: made.id,
    rawId: toB64url(made.rawId),
    type: made.type,
    response: {
      clientDataJSON: toB64url(r.clientDataJSON),
      attestationObject: toB64url(r.attestationObject),
      transports: typeof r.getTransports === "function" ? r.getTransports() : [],
    },
    clientExtensionResults: made.getClientExtensionResults(),
  };
}

// Signs the gateway's request options ({publicKey: …}) with a passkey; the answer to post back.
export async function usePasskey(options: { publicKey: Json }): Promise<Json> {
  const pk = options.publicKey;
  const got = (await navigator.credentials.get({
    publicKey: {
      ...pk,
      challenge: fromB64url(pk.challenge),
      allowCredentials: withIds(pk.allowCredentials),
    } as PublicKeyCredentialRequestOptions,
  })) as PublicKeyCredential | null;
  if (!got) throw new Error("No passkey was used.");
  const r = got.response as AuthenticatorAssertionResponse;
  return {
    id: got.id,
    rawId: toB64url(got.rawId),
    type: got.type,
    response: {
      clientDataJSON: toB64url(r.clientDataJSON),
      authenticatorData: toB64url(r.authenticatorData),
      signature: toB64url(r.signature),
      userHandle: toB64url(r.userHandle),
    },
    clientExtensionResults: got.getClientExtensionResults(),
  };
}

// The words for what the browser said when the person or the authenticator did not go through.
export function passkeyFailure(err: unknown): string | null {
  if (!(err instanceof DOMException)) return null;
  if (err.name === "NotAllowedError") return "The passkey was not used: it was cancelled or took too long.";
  if (err.name === "InvalidStateError") return "This authenticator already holds a passkey for this account.";
  if (err.name === "SecurityError") return "This browser does not allow passkeys at this address: open the dashboard at localhost.";
  if (err.name === "NotSupportedError") return "This browser or authenticator cannot make this kind of passkey.";
  return null;
}
