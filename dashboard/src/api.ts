// The one way the dashboard talks to the gateway. Every request carries the signed-in session as a
// bearer token; every failure comes back as an ApiError whose message a person can read.

const TOKEN_KEY = "qv.session";

export class ApiError extends Error {
  // 0 when the gateway could not be reached at all.
  readonly status: number;
  // The answer's body and its ETag, for a refusal that carries the record as it is now (412: it
  // changed since it was read).
  readonly body: string;
  readonly etag: string | null;
  constructor(status: number, message: string, body = "", etag: string | null = null) {
    super(message);
    this.status = status;
    this.body = body;
    this.etag = etag;
  }
}

export interface Page<T> {
  items: T[];
  total: number;
  limit: number;
  offset: number;
  hasMore: boolean;
}

export function sessionToken(): string | null {
  try {
    return localStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

export function setSessionToken(token: string | null): void {
  try {
    if (token) localStorage.setItem(TOKEN_KEY, token);
    else localStorage.removeItem(TOKEN_KEY);
  } catch {
    // Storage refused (private mode, quota): the session then lasts as long as the page.
  }
  memoryToken = token;
}

let memoryToken: string | null = null;

// Whether a session is held at all (kept, or only in memory where storage is refused).
export function hasSession(): boolean {
  return Boolean(memoryToken ?? sessionToken());
}
const signedOutListeners = new Set<() => void>();

// Called when the gateway says the session is no longer good, so the app can go to sign-in.
export function onSignedOut(listener: () => void): () => void {
  signedOutListeners.add(listener);
  return () => signedOutListeners.delete(listener);
}

const vaultLockedListeners = new Set<() => void>();

// Called when any answer says the vault is locked (it locks itself after a while, or from another
// device), so a page showing its contents can go back to asking for the master password.
export function onVaultLocked(listener: () => void): () => void {
  vaultLockedListeners.add(listener);
  return () => vaultLockedListeners.delete(listener);
}

const STATUS_WORDS: Record<number, string> = {
  400: "The gateway could not use this request",
  401: "You are not signed in, or your session has ended",
  403: "You are not allowed to do this",
  404: "Not found: it may have been removed",
  409: "This conflicts with something that already exists",
  413: "This is too large for the gateway",
  415: "The gateway did not accept the request's format",
  422: "Some of what was sent is not valid",
  423: "The vault is locked",
  429: "Too many attempts: wait a minute and try again",
  500: "The gateway hit an error while doing this",
  502: "A service behind the gateway did not answer properly",
  503: "This is not available on the gateway right now",
  504: "A service behind the gateway took too long",
};

// The words shown for an answer: the gateway's own reason when it gave one in plain text, after
// the meaning of the status.
export function describeFailure(status: number, body: string): string {
  const base = STATUS_WORDS[status] ?? `The gateway answered with status ${status}`;
  let reason = body.trim();
  if (reason.startsWith("{")) {
    // Some answers carry their reason in a JSON object's "error".
    try {
      const parsed = JSON.parse(reason) as { error?: unknown };
      reason = typeof parsed.error === "string" ? parsed.error.trim() : "";
    } catch {
      reason = "";
    }
  }
  // The gateway's general words for a status stand in when a refusal names no reason of its own:
  // they are the words above, shown once.
  if (!reason || reason.startsWith("<") || reason === base) return `${base}.`;
  // Whole: the end of a refusal is often the part that says what to change.
  return `${base}: ${reason}`;
}

export interface RequestOptions {
  body?: unknown;
  // Sign-in requests: a 401 there means wrong credentials, not an ended session.
  anonymous?: boolean;
  // A credential other than the kept session (first-run set-up); a 401 then says nothing about the
  // kept session either.
  bearer?: string;
  // The route answers 401 for a wrong secret it checks itself (the vault's master password): that
  // 401 does not end the session here; the next request finds out if the session has ended.
  ownSecret401?: boolean;
  signal?: AbortSignal;
  // A multipart form (a file upload) sent as the body instead of JSON; the browser sets its type.
  form?: FormData;
  // How long to wait for the answer before calling the gateway not answering; the defaults below
  // suit every route the pages use.
  timeoutMs?: number;
  // One key per press of a form that makes something: the gateway answers the same key's repeat
  // with what the first made, never a second item.
  idempotencyKey?: string;
  // The ETag the record had when it was read: the change applies only to that copy (412 otherwise).
  ifMatch?: string | null;
}

// A read that takes this long means the gateway (or a tunnel to it) has stopped answering. A change
// may do real work first (a backup, a test of a coding agent), so it is given longer.
export const READ_TIMEOUT_MS = 20_000;
export const CHANGE_TIMEOUT_MS = 120_000;

const answeringListeners = new Set<(answering: boolean) => void>();
let answering = true;

// Told when requests start timing out and again when the gateway answers anything, so the app can
// show that it is not answering and take the notice away by itself.
export function onAnswering(listener: (answering: boolean) => void): () => void {
  answeringListeners.add(listener);
  return () => answeringListeners.delete(listener);
}

function setAnswering(now: boolean) {
  if (now === answering) return;
  answering = now;
  answeringListeners.forEach((l) => l(now));
}

const backListeners = new Set<() => void>();
// Set when a request could not reach the gateway or had no answer in time (a hang, a restart, a
// dropped tunnel); the next answer of any kind then says it is back.
let lost = false;

// Told once each time the gateway answers again after it could not be reached, so that what failed
// to load meanwhile is asked again.
export function onGatewayBack(listener: () => void): () => void {
  backListeners.add(listener);
  return () => backListeners.delete(listener);
}

function heard() {
  setAnswering(true);
  if (!lost) return;
  lost = false;
  backListeners.forEach((l) => l());
}

const lostListeners = new Set<() => void>();

// Told once each time a request could not reach the gateway or had no answer in time, so that what
// trusts an open connection to it (the change stream) opens it again rather than wait on a dead one.
export function onGatewayLost(listener: () => void): () => void {
  lostListeners.add(listener);
  return () => lostListeners.delete(listener);
}

function loseGateway() {
  if (lost) return;
  lost = true;
  lostListeners.forEach((l) => l());
}

// A signal that aborts when the caller's does or when the time runs out (`timedOut` then says so);
// `done` stops the clock once the answer is in.
function deadline(ms: number, outer?: AbortSignal): { signal: AbortSignal; timedOut: () => boolean; done: () => void } {
  const controller = new AbortController();
  let expired = false;
  const timer = setTimeout(() => {
    expired = true;
    controller.abort();
  }, ms);
  const follow = () => controller.abort();
  if (outer) {
    if (outer.aborted) controller.abort();
    else outer.addEventListener("abort", follow, { once: true });
  }
  return {
    signal: controller.signal,
    timedOut: () => expired,
    // The caller's signal keeps reaching the request: a stream read after the headers must still stop
    // when the caller stops it.
    done: () => clearTimeout(timer),
  };
}

const NOT_ANSWERING = "The gateway is not answering: it may be busy or stopped, or the connection to it dropped. Try again in a moment.";

function isAbort(err: unknown): boolean {
  return err instanceof DOMException && err.name === "AbortError";
}

// Sends one request and answers the response when it is a success; every failure is an ApiError in
// words (a 401 on the kept session also signs the app out). The clock runs until `take` has read
// what it needs of the answer (for a stream, only its start).
async function send<T>(method: string, path: string, options: RequestOptions, accept: string, take: (r: Response) => Promise<T>): Promise<T> {
  const limit = deadline(options.timeoutMs ?? (method === "GET" ? READ_TIMEOUT_MS : CHANGE_TIMEOUT_MS), options.signal);
  try {
    const response = await sendWithin(method, path, options, accept, limit.signal);
    const taken = await take(response);
    heard();
    return taken;
  } catch (err) {
    if (isAbort(err) && limit.timedOut()) {
      loseGateway();
      setAnswering(false);
      throw new ApiError(0, NOT_ANSWERING);
    }
    if (err instanceof ApiError && err.status !== 0) heard();
    else if (err instanceof ApiError) loseGateway();
    throw err;
  } finally {
    limit.done();
  }
}

async function sendWithin(method: string, path: string, options: RequestOptions, accept: string, signal: AbortSignal): Promise<Response> {
  const headers: Record<string, string> = { Accept: accept };
  const token = options.bearer ?? memoryToken ?? sessionToken();
  if (token && !options.anonymous) headers.Authorization = `Bearer ${token}`;
  let body: string | FormData | undefined;
  if (options.body !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(options.body);
  }
  if (options.form) body = options.form;
  if (options.idempotencyKey) headers["Idempotency-Key"] = options.idempotencyKey;
  if (options.ifMatch) headers["If-Match"] = options.ifMatch;
  let response: Response;
  try {
    response = await fetch(path, { method, headers, body, signal, cache: "no-store" });
  } catch (err) {
    if (isAbort(err)) throw err;
    throw new ApiError(0, "Cannot reach the gateway: check that it is running, then try again.");
  }
  if (!response.ok) {
    const text = await response.text().catch((err) => {
      if (isAbort(err)) throw err;
      return "";
    });
    // Only the session the request carried has ended: a request sent before the person signed out
    // and in again says nothing of the new session.
    const current = memoryToken ?? sessionToken();
    if (response.status === 401 && !options.anonymous && options.bearer === undefined && !options.ownSecret401 && current === token) {
      setSessionToken(null);
      signedOutListeners.forEach((l) => l());
    }
    if (response.status === 423) vaultLockedListeners.forEach((l) => l());
    const words = response.status === 412 ? "This was changed elsewhere since you opened it." : describeFailure(response.status, text);
    throw new ApiError(response.status, words, text, response.headers.get("ETag"));
  }
  return response;
}

export async function api<T>(method: string, path: string, options: RequestOptions = {}): Promise<T> {
  return (await apiTagged<T>(method, path, options)).data;
}

// `api`, with the ETag the answer carried (null from a gateway that sends none).
export async function apiTagged<T>(method: string, path: string, options: RequestOptions = {}): Promise<{ data: T; etag: string | null }> {
  const [status, text, etag] = await send(method, path, options, "application/json", async (r) => {
    const text = await r.text().catch((err) => {
      if (isAbort(err)) throw err;
      return "";
    });
    return [r.status, text, r.headers.get("ETag")] as const;
  });
  if (method === "GET" && etag) tags.set(path, etag);
  if (!text) return { data: undefined as T, etag };
  try {
    return { data: JSON.parse(text) as T, etag };
  } catch {
    throw new ApiError(status, "The gateway's answer could not be read.");
  }
}

// The ETag of each record as it was last read, by its path: what an edit form begun from that copy
// sends as If-Match.
const tags = new Map<string, string>();
export function etagOf(path: string): string | null {
  return tags.get(path) ?? null;
}

// Changes the record at `path` by merging one edit into the copy the gateway holds now, under
// If-Match: `change` is given that copy and answers the body to send (a whole-object field, such as
// an entity's `setup`, with the one edit merged in). When it changed again meanwhile (412, whose
// answer is the record as it is now, with its ETag) the edit is merged into that copy and sent again.
// A gateway that sends no ETag takes the change without the check.
export async function mergeChange<R>(path: string, change: (current: R) => Record<string, unknown>, method = "PATCH"): Promise<R> {
  let current = await apiTagged<R>("GET", path);
  for (let attempt = 0; ; attempt++) {
    try {
      return await api<R>(method, path, { body: change(current.data), ifMatch: current.etag });
    } catch (err) {
      if (!(err instanceof ApiError) || err.status !== 412 || attempt >= 4) throw err;
      let now: R | null = null;
      try {
        now = JSON.parse(err.body) as R;
      } catch {
        now = null;
      }
      current = now && err.etag ? { data: now, etag: err.etag } : await apiTagged<R>("GET", path);
    }
  }
}

// The record a 412 answer carries (as it is now), with its ETag; null when it carries none.
export function currentOf<R>(err: unknown): { data: R; etag: string | null } | null {
  if (!(err instanceof ApiError) || err.status !== 412) return null;
  try {
    return { data: JSON.parse(err.body) as R, etag: err.etag };
  } catch {
    return null;
  }
}

// A fresh key for one press of a form.
export function newIdempotencyKey(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

// A GET answered with bytes of any kind (a file to save), as a Blob.
export async function apiBlob(path: string): Promise<Blob> {
  return send("GET", path, {}, "*/*", (r) => r.blob());
}

// A POST answered with one JSON object per line, each handed to `onLine` as it arrives. A
// connection lost midway is an ApiError with status 0, like one that never opened.
export async function apiLines(path: string, options: RequestOptions, onLine: (line: unknown) => void): Promise<void> {
  const response = await send("POST", path, options, "application/x-ndjson", async (r) => r);
  if (!response.body) throw new ApiError(response.status, "The gateway's answer could not be read.");
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let pending = "";
  const take = (line: string) => {
    if (!line.trim()) return;
    let parsed: unknown;
    try {
      parsed = JSON.parse(line);
    } catch {
      throw new ApiError(response.status, "The gateway's answer could not be read.");
    }
    onLine(parsed);
  };
  for (;;) {
    let chunk: ReadableStreamReadResult<Uint8Array>;
    try {
      chunk = await reader.read();
    } catch (err) {
      if (err instanceof DOMException && err.name === "AbortError") throw err;
      throw new ApiError(0, "The connection to the gateway broke off before the answer was complete.");
    }
    if (chunk.done) break;
    pending += decoder.decode(chunk.value, { stream: true });
    let nl: number;
    while ((nl = pending.indexOf("\n")) >= 0) {
      take(pending.slice(0, nl));
      pending = pending.slice(nl + 1);
    }
  }
  take(pending + decoder.decode());
}

// A GET answered with server-sent events, each handed to `onEvent` (its name and its data parsed as
// JSON) as it arrives, until the stream ends (an ApiError with status 0 when it broke off) or
// `signal` stops it. Every piece that arrives says the gateway is answering.
export async function apiEvents(path: string, signal: AbortSignal, onEvent: (name: string, data: unknown) => void): Promise<void> {
  const response = await send("GET", path, { signal }, "text/event-stream", async (r) => r);
  if (!response.body) throw new ApiError(response.status, "The gateway's answer could not be read.");
  const reader = response.body.getReader();
  const decoder = new TextDecoder();
  let pending = "";
  const take = (block: string) => {
    let name = "message";
    const data: string[] = [];
    for (const line of block.split("\n")) {
      if (line.startsWith("event:")) name = line.slice(6).trim();
      else if (line.startsWith("data:")) data.push(line.slice(5).trimStart());
    }
    if (!data.length) return;
    let parsed: unknown = null;
    try {
      parsed = JSON.parse(data.join("\n"));
    } catch {
      return;
    }
    onEvent(name, parsed);
  };
  for (;;) {
    let chunk: ReadableStreamReadResult<Uint8Array>;
    try {
      chunk = await reader.read();
    } catch (err) {
      if (isAbort(err)) throw err;
      loseGateway();
      throw new ApiError(0, "The connection to the gateway broke off.");
    }
    if (chunk.done) break;
    heard();
    pending += decoder.decode(chunk.value, { stream: true }).replace(/\r\n?/g, "\n");
    let end: number;
    while ((end = pending.indexOf("\n\n")) >= 0) {
      take(pending.slice(0, end));
      pending = pending.slice(end + 2);
    }
  }
  loseGateway();
  throw new ApiError(0, "The gateway ended the connection.");
}

export function errorText(err: unknown): string {
  if (err instanceof ApiError) return err.message;
  if (err instanceof Error) return err.message;
  return String(err);
}

// ---- The records the pages use (only the fields they read).

export interface SignedIn {
  token: string;
  userId: string;
  username: string;
  workspaceId: string;
}

// Where a new task, reminder or note lands when the person names no entity. Only the workspace
// "default" files a task under no entity; elsewhere it goes to the person's personal space.
export interface TaskHome {
  entityless: boolean;
  personal: { id: string; name: string } | null;
}

interface PersonalCandidate {
  id: string;
  name: string;
  isPersonal?: boolean;
  personalUserId?: string;
}

// The gateway's name for a person's personal space, when no other entity had it first.
function personalSpaceId(workspaceId: string, userId: string): string {
  const mapped = (id: string) => id.trim().replace(/[^0-9A-Za-z]/gu, "_");
  return `personal_${mapped(workspaceId)}_${mapped(userId)}`;
}

async function findTaskHome(): Promise<TaskHome> {
  const me = await api<Me>("GET", "/api/auth/me");
  if (me.workspaceId === "default") return { entityless: true, personal: null };
  const own = (e: PersonalCandidate | undefined) => e?.isPersonal === true && e.personalUserId === me.userId;
  let personal: PersonalCandidate | undefined;
  try {
    const e = await api<PersonalCandidate>("GET", `/api/entities/${encodeURIComponent(personalSpaceId(me.workspaceId, me.userId))}`);
    if (own(e)) personal = e;
  } catch (err) {
    if (!(err instanceof ApiError) || err.status !== 404) throw err;
  }
  // Its id was taken when it was made, so it got another: it is among the entities.
  if (!personal) personal = (await api<Page<PersonalCandidate>>("GET", "/api/entities?limit=200")).items.find(own);
  return { entityless: false, personal: personal ? { id: personal.id, name: personal.name } : null };
}

let home: { token: string | null; found: Promise<TaskHome> } | null = null;

// Asked once per session; a failure is asked again next time.
export function taskHome(): Promise<TaskHome> {
  const token = memoryToken ?? sessionToken();
  if (!home || home.token !== token) {
    const found = findTaskHome();
    home = { token, found };
    found.catch(() => {
      if (home?.found === found) home = null;
    });
  }
  return home.found;
}

export interface Me {
  userId: string;
  username: string;
  workspaceId: string;
  profile?: { displayName?: string | null; workingStyle?: string; showAllNav?: boolean } | null;
}

export type TaskStatus = "backlog" | "queued" | "in-progress" | "failed" | "completed" | "cancelled";

export interface TaskLite {
  id: string;
  title: string;
  entityId: string | null;
  entityName: string | null;
  priority: string | null;
  dueAt: string | null;
  status: TaskStatus;
  overdueHours: number | null;
}

export interface DailyReview {
  generatedAt: string;
  overdue: TaskLite[];
  dueToday: TaskLite[];
  pendingApprovals: { id: string; entityId: string; title: string; createdAt: string }[];
  missionsAwaitingInput: { id: string; title: string; entityId: string }[];
  heartbeatHighlights: { entityId: string | null; entityName: string | null; summary: string; firedAt: string }[];
  upcomingHeartbeats: { id: string; name: string; targetName: string | null; nextFireAt: string | null }[];
  streak: { currentStreakDays: number; completedToday: number; completedLast7: number; completedLast30: number };
  suggestedFocus: TaskLite[];
}

export interface FeedEvent {
  id: string;
  timestamp: string;
  kind: string;
  title: string;
  detail?: string;
  entityId?: string;
  taskId?: string;
  missionId?: string;
  approvalId?: string;
}

export interface Approval {
  id: string;
  entityId: string;
  taskId?: string;
  action: string;
  status: "pending" | "approved" | "rejected" | "expired";
  detail?: string;
  createdAt: string;
}

export interface Task {
  id: string;
  title: string;
  status: TaskStatus;
  entity_id?: string;
  due_at?: string;
  task_kind?: string;
  metadata?: Record<string, unknown>;
}

// A scheduled check-in, and what one reported when it fired.
export interface Heartbeat {
  id: string;
  name: string;
  enabled: boolean;
  target_kind: string;
  target_id?: string;
  director_id: string;
  cron?: string;
  cadence_secs?: number;
  last_fired_at?: string;
  next_fire_at?: string;
}

export interface HeartbeatResult {
  id: string;
  heartbeat_id: string;
  fired_at: string;
  summary: string;
}
