import { useEffect, useRef, useState } from "preact/hooks";
import { apiLines, errorText } from "../api";
import { DecideButtons } from "../decide";
import { ErrorLine, kindWords, Options, useEntityChoices } from "../ui";
import { Attached, ChatAttachments, withAttachments } from "./chat_attachments";

interface ChatAction {
  actionType: string;
  description: string;
  resultId: string | null;
  status: string;
}

interface ChatReply {
  message: string;
  actions: ChatAction[];
  suggestions?: string[];
  sessionId?: string;
  routing?: { outcome: string; entityId?: string; reason?: string };
}

type StreamLine =
  | { type: "meta"; sessionId: string }
  | { type: "token"; text: string }
  | { type: "done"; payload: ChatReply };

interface Turn {
  id: number;
  asked: string;
  answer: string;
  done: boolean;
  actions: ChatAction[];
  routingReason?: string;
  error?: string;
}

let nextTurn = 1;

export function Chat() {
  const [turns, setTurns] = useState<Turn[]>([]);
  const [text, setText] = useState("");
  const [about, setAbout] = useState("");
  const [attached, setAttached] = useState<Attached[]>([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const session = useRef<string | undefined>(undefined);
  const abort = useRef<AbortController | null>(null);
  const entities = useEntityChoices();

  useEffect(() => () => abort.current?.abort(), []);

  const update = (id: number, change: (t: Turn) => Turn) => setTurns((all) => all.map((t) => (t.id === id ? change(t) : t)));

  async function send(event: Event) {
    event.preventDefault();
    const typed = text.trim();
    if (busy || !typed) return;
    const files = attached;
    const message = withAttachments(typed, files);
    const id = nextTurn++;
    setTurns((all) => [...all, { id, asked: message, answer: "", done: false, actions: [] }]);
    setText("");
    setAttached([]);
    setError(null);
    setBusy(true);
    const controller = new AbortController();
    abort.current = controller;
    const body: Record<string, unknown> = { message, timezoneOffsetMinutes: -new Date().getTimezoneOffset() };
    if (about) {
      body.scope = "entity";
      body.entityId = about;
    } else {
      body.scope = "workspace";
    }
    if (session.current) body.sessionId = session.current;
    let heard = false;
    try {
      await apiLines("/api/capture/chat/stream", { body, signal: controller.signal }, (raw) => {
        const line = raw as StreamLine;
        if (line.type === "meta") session.current = line.sessionId;
        else if (line.type === "token") {
          heard = true;
          update(id, (t) => ({ ...t, answer: t.answer + line.text }));
        } else if (line.type === "done") {
          heard = true;
          const p = line.payload;
          if (p.sessionId) session.current = p.sessionId;
          update(id, (t) => ({
            ...t,
            answer: p.message,
            done: true,
            actions: p.actions ?? [],
            routingReason: p.routing?.reason,
          }));
        }
      });
      update(id, (t) => (t.done ? t : { ...t, done: true, error: t.answer ? "The answer ended early." : "No answer came." }));
    } catch (err) {
      const stopped = err instanceof DOMException && err.name === "AbortError";
      if (!heard && !stopped) {
        // Nothing was answered: the turn goes, and the message comes back to the box to send again.
        setTurns((all) => all.filter((t) => t.id !== id));
        setText((now) => (now ? now : typed));
        setAttached((now) => (now.length ? now : files));
        setError(errorText(err));
      } else {
        update(id, (t) => ({ ...t, done: true, error: stopped ? "Stopped." : `The answer broke off. ${errorText(err)}` }));
      }
    } finally {
      abort.current = null;
      setBusy(false);
    }
  }

  return (
    <div class="stack chat">
      <h1>Chat</h1>
      <ol class="conversation" aria-label="Conversation" aria-live="polite">
        {turns.length === 0 && <li class="muted">Ask anything, or tell it what to add: tasks and notes it makes show up here.</li>}
        {turns.map((t) => (
          <li key={t.id} class="turn">
            <p class="asked">
              <span class="who-said">You</span>
              {t.asked}
            </p>
            <div class="answer" aria-busy={!t.done}>
              <span class="who-said">Quorvessan</span>
              <p class="said">{t.answer || (t.done ? "" : "…")}</p>
              {t.actions.length > 0 && (
                <ul class="effects" aria-label="What it did">
                  {t.actions.map((a, i) => (
                    <EffectLine key={i} action={a} />
                  ))}
                </ul>
              )}
              {t.routingReason && <p class="muted">{t.routingReason}</p>}
              {t.error && <p class="error">{t.error}</p>}
            </div>
          </li>
        ))}
      </ol>
      <form class="card form" onSubmit={send} aria-label="Send a message" aria-busy={busy}>
        <label>
          About
          <select value={about} onChange={(e) => setAbout(e.currentTarget.value)}>
            <option value="">The whole workspace</option>
            <Options items={entities.data?.items ?? []} />
          </select>
        </label>
        <label>
          Message
          <textarea
            name="message"
            rows={3}
            value={text}
            onInput={(e) => setText(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
                e.preventDefault();
                e.currentTarget.form?.requestSubmit();
              }
            }}
          />
        </label>
        <ChatAttachments session={session.current} attached={attached} onChange={setAttached} disabled={busy} />
        <ErrorLine error={error} prefix="Could not send the message." />
        <div class="actions">
          <button type="submit" disabled={busy || !text.trim()}>
            {busy ? "Answering…" : "Send"}
          </button>
          {busy && (
            <button type="button" class="secondary" onClick={() => abort.current?.abort()}>
              Stop
            </button>
          )}
        </div>
      </form>
    </div>
  );
}

// One thing the answer did; a run on this computer it asked for can be approved or declined here.
function EffectLine(props: { action: ChatAction }) {
  const a = props.action;
  const [outcome, setOutcome] = useState<string | null>(null);
  const words = a.description || kindWords(a.actionType);
  const waiting = a.actionType === "action_request" && a.status === "awaiting_approval" && a.resultId;
  return (
    <li>
      {words}
      {outcome ? (
        <span role="status"> ({outcome})</span>
      ) : (
        a.status && a.status !== "completed" && a.status !== "done" && !waiting && <span class="muted"> ({kindWords(a.status)})</span>
      )}
      {waiting && !outcome && <DecideButtons id={a.resultId!} title={words} onDecided={setOutcome} />}
    </li>
  );
}
