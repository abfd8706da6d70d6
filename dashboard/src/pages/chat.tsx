import { useEffect, useState } from "preact/hooks";
import { DecideButtons } from "../decide";
import { ErrorLine, formatTime, kindWords, Options, useAction, useEntityChoices, usePaged } from "../ui";
import { Markdown } from "../markdown";
import {
  answering,
  ChatAction,
  followChats,
  listOlderChats,
  newConversation,
  reopen,
  sendMessage,
  setAbout,
  setDraft,
  setHomeAbout,
  stopAnswer,
  titleOf,
  useChat,
} from "../chat_store";
import { Attached, ChatAttachments, withAttachments } from "./chat_attachments";
import { homeEntity, useTaskHome } from "./tasks";

export function Chat() {
  const chat = useChat();
  const [attached, setAttached] = useState<Attached[]>([]);
  const [error, setError] = useState<string | null>(null);
  const entities = useEntityChoices();
  const c = chat.current;
  const text = chat.draft;
  const home = useTaskHome();
  const personal = homeEntity(home);
  // While the page is shown, its conversation follows the gateway's (turns asked on another device).
  useEffect(() => followChats(), []);
  useEffect(() => setHomeAbout(personal ?? ""), [personal]);
  const [past, pastPager] = usePaged(chat.past, "Pages of earlier conversations");
  const older = useAction();
  // The gateway's count: some of them are listed only once older ones are asked for.
  const earlierCount = Math.max(chat.past.length, chat.total - (c.turnCount > 0 ? 1 : 0));

  async function send(event: Event) {
    event.preventDefault();
    const typed = text.trim();
    if (answering() || !typed) return;
    const files = attached;
    setDraft("");
    setAttached([]);
    setError(null);
    const failed = await sendMessage(
      withAttachments(typed, files),
      files.map((f) => f.id),
    );
    if (failed) {
      // Nothing was answered: the message comes back to the box to send again.
      setDraft(text.trim() ? text : typed);
      setAttached((now) => (now.length ? now : files));
      setError(failed);
    }
  }

  return (
    <div class="stack chat">
      <h1>Chat</h1>
      <div class="chat-sessions">
        <button type="button" class="secondary" disabled={chat.busy || c.turns.length === 0} onClick={newConversation}>
          New conversation
        </button>
        {chat.past.length > 0 && (
          <details>
            <summary>Earlier conversations ({earlierCount})</summary>
            <ul class="list" aria-label="Earlier conversations">
              {past.map((p) => (
                <li class="item" key={p.id}>
                  <div class="item-main">
                    <span>{titleOf(p)}</span>
                    <span class="muted">
                      {Math.max(p.turns.length, p.turnCount)} {Math.max(p.turns.length, p.turnCount) === 1 ? "message" : "messages"} ·{" "}
                      {formatTime(p.updatedAt)}
                    </span>
                  </div>
                  <button type="button" class="secondary" disabled={chat.busy} aria-label={`Open: ${titleOf(p)}`} onClick={() => reopen(p.id)}>
                    Open
                  </button>
                </li>
              ))}
            </ul>
            {pastPager}
            <ErrorLine error={older.error} prefix="Could not list older conversations." />
            {chat.more && (
              <button type="button" class="secondary" disabled={older.busy} onClick={() => void older.run(listOlderChats)}>
                {older.busy ? "Listing…" : "List older conversations"}
              </button>
            )}
          </details>
        )}
      </div>
      <ol class="conversation" aria-label="Conversation" aria-live="polite">
        {c.turns.length === 0 && <li class="muted">Ask anything, or tell it what to add: tasks and notes it makes show up here.</li>}
        {c.turns.map((t) => (
          <li key={t.id} class="turn">
            <p class="asked">
              <span class="who-said">You</span>
              {t.asked}
            </p>
            <div class="answer" aria-busy={!t.done}>
              <span class="who-said">Quorvessan</span>
              <div class="said">{t.answer ? <Markdown text={t.answer} /> : t.done ? "" : "…"}</div>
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
      <form class="card form" onSubmit={send} aria-label="Send a message" aria-busy={chat.busy}>
        <label>
          About
          <select value={c.about} onChange={(e) => setAbout(e.currentTarget.value)}>
            <option value="">The whole workspace</option>
            {c.about && !(entities.data?.items ?? []).some((e) => e.id === c.about) && c.about === personal && (
              <option value={personal}>{home?.personal?.name ?? "Personal"}</option>
            )}
            <Options items={entities.data?.items ?? []} />
          </select>
        </label>
        {home && !home.entityless && (
          <p class="muted hint" id="chat-about-hint">
            {c.about === personal
              ? "Tasks and reminders it makes go to your personal space: only you see them."
              : c.about
                ? "Tasks and reminders it makes go to this entity."
                : "About the whole workspace, it cannot make tasks or reminders: choose an entity, or your personal space, for those."}
          </p>
        )}
        <label>
          Message
          <textarea
            name="message"
            rows={3}
            value={text}
            onInput={(e) => setDraft(e.currentTarget.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
                e.preventDefault();
                e.currentTarget.form?.requestSubmit();
              }
            }}
          />
        </label>
        <ChatAttachments session={c.id} attached={attached} onChange={setAttached} disabled={chat.busy} />
        <ErrorLine error={error} prefix="Could not send the message." />
        <div class="actions">
          <button type="submit" disabled={chat.busy || !text.trim()}>
            {chat.busy ? "Answering…" : "Send"}
          </button>
          {chat.busy && (
            <button type="button" class="secondary" onClick={stopAnswer}>
              Stop
            </button>
          )}
        </div>
      </form>
    </div>
  );
}

// Where what a tool made is shown: its own page when it has one, else the list that holds it.
function effectLink(a: ChatAction): string | null {
  const id = a.resultId ? encodeURIComponent(a.resultId) : null;
  switch (a.actionType) {
    case "create_entity":
    case "entity_update":
      return id ? `/entities/${id}` : "/entities";
    case "create_mission":
      return id ? `/missions/${id}` : "/missions";
    case "create_task":
    case "task_update":
      return "/tasks";
    case "set_reminder":
      return "/tasks?kind=reminder";
    case "create_note":
      return "/captures";
    case "record_lesson":
      return "/directors";
    case "heartbeat_update":
      return "/heartbeats";
    case "create_workspace":
      return "/settings";
    default:
      return null;
  }
}

// One thing the answer did, linked to what it made; a failed one says why (the tool's own words);
// a run on this computer it asked for can be approved or declined here.
function EffectLine(props: { action: ChatAction }) {
  const a = props.action;
  const [outcome, setOutcome] = useState<string | null>(null);
  // A workspace the assistant made is new to the person: they are told its id, which is what its
  // accounts and settings go by, and where the workspaces are listed.
  const newWorkspace = a.actionType === "create_workspace" && a.status !== "failed" && a.resultId;
  const words = newWorkspace ? `New workspace “${a.resultId}”: see it among the workspaces` : a.description || kindWords(a.actionType);
  const waiting = a.actionType === "action_request" && a.status === "awaiting_approval" && a.resultId;
  const failed = a.status === "failed";
  const link = failed ? null : effectLink(a);
  return (
    <li class={failed ? "failed" : undefined}>
      {link ? <a href={link}>{words}</a> : words}
      {outcome ? (
        <span role="status"> ({outcome})</span>
      ) : (
        a.status && a.status !== "completed" && a.status !== "done" && !waiting && <span class="muted"> ({kindWords(a.status)})</span>
      )}
      {waiting && !outcome && <DecideButtons id={a.resultId!} title={words} onDecided={setOutcome} />}
    </li>
  );
}
