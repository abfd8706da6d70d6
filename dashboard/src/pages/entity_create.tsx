// The two other ways to make an entity: from a web address the gateway reads, and the interview
// that asks about it a question at a time. Both keep what was typed when a request fails.
import { useEffect, useState } from "preact/hooks";
import { api } from "../api";
import { useDraft } from "../drafts";
import { ConfirmButton, ErrorLine, Field, formatTime, SectionState, useAction, useLoader, usePaged } from "../ui";
import "./choices.css";

interface Made {
  id: string;
  name: string;
}

function MadeLink(props: { entity: Made; words: string }) {
  return (
    <p class="notice" role="status">
      {props.words} <a href={`/entities/${encodeURIComponent(props.entity.id)}`}>{props.entity.name}</a>
    </p>
  );
}

export function CreateFromSource(props: { onCreated: () => void }) {
  const [draft, setDraft, clearDraft] = useDraft("entity.source", { url: "", name: "" });
  const { url, name } = draft;
  const setUrl = (url: string) => setDraft((d) => ({ ...d, url }));
  const setName = (name: string) => setDraft((d) => ({ ...d, name }));
  const [made, setMade] = useState<{ entity: Made; summary: string } | null>(null);
  const action = useAction();
  const submit = (event: Event) => {
    event.preventDefault();
    setMade(null);
    void action.run(async () => {
      const body: Record<string, string> = { url: url.trim() };
      if (name.trim()) body.name = name.trim();
      const answer = await api<{ entity: Made; summary: string }>("POST", "/api/entity-source-ingest", { body });
      setMade(answer);
      clearDraft();
      props.onCreated();
    });
  };
  return (
    <form class="card form" onSubmit={submit} aria-labelledby="source-entity-title" aria-busy={action.busy}>
      <h2 id="source-entity-title">New entity from a web page</h2>
      <p class="muted">The gateway reads the page (or a GitHub repository) and writes what it learns into the entity.</p>
      <Field label="Web address">
        <input type="url" required value={url} onInput={(e) => setUrl(e.currentTarget.value)} placeholder="https://" />
      </Field>
      <Field label="Call it" hint="optional">
        <input value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </Field>
      <ErrorLine error={action.error} prefix="Could not make an entity from that page." />
      {made && (
        <>
          <MadeLink entity={made.entity} words="Made from the page:" />
          {made.summary && <p class="muted">{made.summary}</p>}
        </>
      )}
      <div>
        <button type="submit" disabled={action.busy}>
          {action.busy ? "Reading the page…" : "Read the page"}
        </button>
      </div>
    </form>
  );
}

interface Progress {
  answered: number;
  total: number;
  percent: number;
}

interface Swatch {
  hex: string;
  name: string;
}

interface Interview {
  sessionId: string;
  entityName: string;
  question: string | null;
  help: string | null;
  progress: Progress;
  complete: boolean;
  colour: string;
  palette: Swatch[];
}

interface SessionSummary {
  sessionId: string;
  entityName: string;
  createdAt: string;
  complete: boolean;
  fieldsFilled: number;
  totalFields: number;
  question?: string;
  help?: string;
}

const INTERVIEW = "/api/entities/conversational";

// Makes the entity from what the interview has, finished or not.
async function finishInterview(sessionId: string, complete: boolean): Promise<Made> {
  const done = await api<{ entity: Made }>("POST", `${INTERVIEW}/complete`, { body: { sessionId, forceComplete: !complete } });
  return done.entity;
}

async function dropInterview(sessionId: string): Promise<void> {
  await api("DELETE", `${INTERVIEW}/${encodeURIComponent(sessionId)}`);
}

export function EntityInterview(props: { onCreated: () => void }) {
  const [current, setCurrent] = useState<Interview | null>(null);
  const [made, setMade] = useState<Made | null>(null);
  const [sessions, refreshSessions] = useLoader(async () => (await api<{ sessions: SessionSummary[] }>("GET", `${INTERVIEW}/sessions`)).sessions);
  useEffect(() => {
    void refreshSessions();
  }, []);
  const open = (sessions.data ?? []).filter((s) => s.sessionId !== current?.sessionId);
  const [shown, pager] = usePaged(open, "Pages of unfinished interviews", 5);

  const finished = (entity: Made) => {
    setCurrent(null);
    setMade(entity);
    props.onCreated();
    void refreshSessions();
  };

  return (
    <section class="card" aria-labelledby="interview-title">
      <h2 id="interview-title">New entity by interview</h2>
      {made && <MadeLink entity={made} words="Made by the interview:" />}
      {current ? (
        <InterviewSteps
          interview={current}
          onChange={setCurrent}
          onFinished={finished}
          onCancelled={() => {
            setCurrent(null);
            void refreshSessions();
          }}
        />
      ) : (
        <StartInterview
          onStarted={(i) => {
            setMade(null);
            setCurrent(i);
          }}
        />
      )}
      <SectionState loaded={sessions} what="the unfinished interviews" />
      {open.length > 0 && (
        <>
          <h3>Unfinished interviews</h3>
          <ul class="list" aria-label="Unfinished interviews">
            {shown.map((s) => (
              <SessionItem
                key={s.sessionId}
                session={s}
                onResume={() => {
                  setMade(null);
                  setCurrent(resumed(s));
                }}
                onFinished={finished}
                onCancelled={() => void refreshSessions()}
              />
            ))}
          </ul>
          {pager}
        </>
      )}
    </section>
  );
}

function StartInterview(props: { onStarted: (i: Interview) => void }) {
  const [name, setName, clearName] = useDraft("entity.interview", "");
  const action = useAction();
  const submit = (event: Event) => {
    event.preventDefault();
    void action.run(async () => {
      const started = await api<{
        sessionId: string;
        question: string;
        help: string;
        progress: Progress;
        proposedColour: string;
        palette: Swatch[];
      }>("POST", `${INTERVIEW}/start`, { body: { entityName: name.trim() } });
      props.onStarted({
        sessionId: started.sessionId,
        entityName: name.trim(),
        question: started.question,
        help: started.help,
        progress: started.progress,
        complete: false,
        colour: started.proposedColour,
        palette: started.palette,
      });
      clearName();
    });
  };
  return (
    <form class="form" onSubmit={submit} aria-label="Start an interview" aria-busy={action.busy}>
      <Field label="Entity to interview about">
        <input required value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </Field>
      <ErrorLine error={action.error} prefix="Could not start the interview." />
      <div>
        <button type="submit" disabled={action.busy}>
          Start the interview
        </button>
      </div>
    </form>
  );
}

function InterviewSteps(props: {
  interview: Interview;
  onChange: (i: Interview) => void;
  onFinished: (e: Made) => void;
  onCancelled: () => void;
}) {
  const i = props.interview;
  const [answer, setAnswer, clearAnswer] = useDraft(`entity.interview:${i.sessionId}`, "");
  const action = useAction();
  const colour = useAction();

  const reply = (skip: boolean) =>
    action.run(async () => {
      const next = await api<{ nextQuestion: string | null; help: string | null; progress: Progress; complete: boolean }>(
        "POST",
        `${INTERVIEW}/answer`,
        { body: { sessionId: i.sessionId, answer: skip ? "" : answer.trim(), skip } },
      );
      clearAnswer();
      props.onChange({ ...i, question: next.nextQuestion, help: next.help, progress: next.progress, complete: next.complete });
    });
  const finish = () => action.run(async () => props.onFinished(await finishInterview(i.sessionId, i.complete)));
  const cancel = () =>
    action.run(async () => {
      await dropInterview(i.sessionId);
      props.onCancelled();
    });
  const pick = (hex: string) =>
    colour.run(async () => {
      const chosen = await api<{ colour: string }>("POST", `${INTERVIEW}/colour`, { body: { sessionId: i.sessionId, colour: hex } });
      props.onChange({ ...i, colour: chosen.colour });
    });

  return (
    <div class="stack" aria-busy={action.busy}>
      <p>
        Interview for <strong>{i.entityName}</strong>: {i.progress.answered} of {i.progress.total} answered
      </p>
      <progress max={100} value={i.progress.percent} aria-label="Interview progress" />
      {!i.complete && i.question ? (
        <form
          class="form"
          onSubmit={(e) => {
            e.preventDefault();
            void reply(false);
          }}
          aria-label="Answer the question"
        >
          <Field label={i.question}>
            <textarea rows={3} required value={answer} onInput={(e) => setAnswer(e.currentTarget.value)} />
          </Field>
          {i.help && <p class="muted">{i.help}</p>}
          <div class="actions">
            <button type="submit" disabled={action.busy || !answer.trim()}>
              Answer
            </button>
            <button type="button" class="secondary" disabled={action.busy} onClick={() => void reply(true)}>
              Skip this question
            </button>
          </div>
        </form>
      ) : (
        <p role="status">Every question is answered.</p>
      )}
      {i.palette.length > 0 && (
        <fieldset class="choice-group">
          <legend>Its colour</legend>
          <div class="actions">
            {i.palette.map((s) => (
              <label key={s.hex} class="choice">
                <input
                  type="radio"
                  name={`colour-${i.sessionId}`}
                  value={s.hex}
                  checked={s.hex.toLowerCase() === i.colour.toLowerCase()}
                  disabled={colour.busy}
                  onChange={() => void pick(s.hex)}
                />
                <span>
                  <span class="swatch" style={{ background: s.hex }} aria-hidden="true" /> {s.name}
                </span>
              </label>
            ))}
          </div>
          <ErrorLine error={colour.error} prefix="Could not change the colour." />
        </fieldset>
      )}
      <ErrorLine error={action.error} prefix="The interview could not go on." />
      <div class="actions">
        <button type="button" disabled={action.busy} onClick={() => void finish()}>
          {i.complete ? "Make the entity" : "Make it now with what it knows"}
        </button>
        <ConfirmButton
          label="Drop this interview"
          disabled={action.busy}
          question="Drop this interview and what it was told?"
          yes="Yes, drop it"
          onConfirm={() => void cancel()}
        />
      </div>
    </div>
  );
}

// An unfinished interview taken up again at the question it waits on.
function resumed(s: SessionSummary): Interview {
  const total = Math.max(1, s.totalFields);
  return {
    sessionId: s.sessionId,
    entityName: s.entityName,
    question: s.question ?? null,
    help: s.help ?? null,
    progress: { answered: s.fieldsFilled, total: s.totalFields, percent: Math.round((100 * s.fieldsFilled) / total) },
    complete: s.complete,
    colour: "",
    palette: [],
  };
}

function SessionItem(props: { session: SessionSummary; onResume: () => void; onFinished: (e: Made) => void; onCancelled: () => void }) {
  const s = props.session;
  const action = useAction();
  const finish = () => action.run(async () => props.onFinished(await finishInterview(s.sessionId, s.complete)));
  const cancel = () =>
    action.run(async () => {
      await dropInterview(s.sessionId);
      props.onCancelled();
    });
  return (
    <li class="item" aria-label={s.entityName} aria-busy={action.busy}>
      <div class="item-main">
        <strong>{s.entityName}</strong>
        <span class="muted">
          {s.fieldsFilled} of {s.totalFields} answered · started {formatTime(s.createdAt)}
        </span>
      </div>
      <div class="actions">
        <button type="button" disabled={action.busy} onClick={props.onResume}>
          Resume
        </button>
        <button type="button" class="secondary" disabled={action.busy} onClick={() => void finish()}>
          Make it now
        </button>
        <ConfirmButton
          label="Drop"
          disabled={action.busy}
          question={`Drop the interview for “${s.entityName}”?`}
          yes="Yes, drop it"
          onConfirm={() => void cancel()}
        />
      </div>
      <ErrorLine error={action.error} prefix="Could not do that." />
    </li>
  );
}
