import { useEffect, useRef, useState } from "preact/hooks";
import { DecideButtons } from "../decide";
import { api, Approval, DailyReview, errorText, FeedEvent, Page, Task, TaskLite } from "../api";
import { ErrorLine, formatTime, kindWords, Loaded, SectionState, useAction, useEntityChoices, useLoader } from "../ui";
import { markSeen, notificationsAsked, pollFeed, useLive, useRefreshOn } from "../live";
import "./today.css";


// Open reminders are asked for by status, one request for each open one: the gateway answers only
// those, however many reminders fired before them.
const OPEN_STATUSES = ["backlog", "queued", "in-progress"] as const;
const REMINDERS_PER_STATUS = 200;

async function loadReminders(): Promise<{ items: Task[]; partial: boolean }> {
  const pages = await Promise.all(
    OPEN_STATUSES.map((status) =>
      api<Page<Task>>("GET", `/api/tasks?task_kind=reminder&status=${status}&limit=${REMINDERS_PER_STATUS}`),
    ),
  );
  // One fired but reopened by hand stays fired: it does not fire again, so it is not waiting.
  const items = pages.flatMap((p) => p.items).filter((t) => t.metadata?.reminder_fired !== true);
  items.sort((a, b) => reminderDue(a).localeCompare(reminderDue(b)));
  return { items, partial: pages.some((p) => p.hasMore) };
}

function reminderDue(t: Task): string {
  const due = t.metadata?.due_at;
  return (typeof due === "string" ? due : t.due_at) ?? "\uffff";
}

export function Today() {
  const [review, refreshReview] = useLoader(() => api<DailyReview>("GET", "/api/daily-review"));
  const [approvals, refreshApprovals] = useLoader(() => api<Approval[]>("GET", "/api/approvals?status=pending"));
  const [reminders, refreshReminders] = useLoader(loadReminders);
  const live = useLive();
  const feed: Loaded<Page<FeedEvent>> = { data: live.feed, error: live.error };

  useEffect(() => {
    void Promise.all([refreshReview(), refreshApprovals(), refreshReminders(), pollFeed()]);
  }, []);

  useEffect(() => {
    if (review.data && !performance.getEntriesByName("qv:today-data").length) performance.mark("qv:today-data");
  }, [review.data]);

  // The cards follow the feed: what it says changed is asked again, so they never contradict it.
  useRefreshOn(["approvals"], refreshApprovals);
  useRefreshOn(["tasks", "missions", "checkins"], refreshReview);
  useRefreshOn(["reminders"], refreshReminders);

  // Looking at Today is looking at what arrived: the count in the title goes.
  useEffect(() => {
    const look = () => {
      if (document.visibilityState === "visible") markSeen();
    };
    look();
    document.addEventListener("visibilitychange", look);
    return () => document.removeEventListener("visibilitychange", look);
  }, [live.unseen]);

  const afterDecision = () => void Promise.all([refreshApprovals(), refreshReview(), pollFeed()]);

  return (
    <div class="today">
      <h1>Today</h1>
      <NotificationsOffer />
      <ApprovalsSection loaded={approvals} onDecided={afterDecision} />
      <TasksSection loaded={review} onChanged={() => void Promise.all([refreshReview(), pollFeed()])} />
      <RemindersSection loaded={reminders} />
      <ReviewSection loaded={review} />
      <FeedSection loaded={feed} />
    </div>
  );
}

// Browser notifications for new approvals and reminders, asked for only when the person chooses.
function NotificationsOffer() {
  const [asked, setAsked] = useState(notificationsAsked());
  if (asked !== "default") return null;
  return (
    <p class="notice">
      Get a browser notification when something waits for your approval or a reminder fires.{" "}
      <button
        type="button"
        class="secondary"
        onClick={() => void Notification.requestPermission().then(setAsked, () => setAsked(notificationsAsked()))}
      >
        Turn on notifications
      </button>
    </p>
  );
}

function ApprovalsSection(props: { loaded: Loaded<Approval[]>; onDecided: () => void }) {
  // Decided items stay in view with their outcome, although the refreshed list no longer has them.
  const [decided, setDecided] = useState<{ approval: Approval; outcome: string }[]>([]);
  const decidedIds = new Set(decided.map((d) => d.approval.id));
  const waiting = (props.loaded.data ?? []).filter((a) => !decidedIds.has(a.id));
  return (
    <section aria-labelledby="approvals-title" class="card">
      <h2 id="approvals-title">Waiting for your approval</h2>
      <SectionState loaded={props.loaded} what="approvals" />
      {props.loaded.data && waiting.length === 0 && <p class="muted">Nothing waits for you.</p>}
      <ul class="list">
        {decided.map((d) => (
          <li class="item" key={d.approval.id}>
            <div class="item-main">
              <strong>{approvalTitle(d.approval)}</strong>
            </div>
            <span class="badge" role="status">
              {d.outcome}
            </span>
          </li>
        ))}
        {waiting.map((a) => (
          <ApprovalItem
            key={a.id}
            approval={a}
            onDecided={(outcome) => {
              setDecided((list) => [...list, { approval: a, outcome }]);
              props.onDecided();
            }}
          />
        ))}
      </ul>
    </section>
  );
}

// A machine's line ("source=api", "run_on_computer") in words, for other pages too.
export function plainWords(text: string): string {
  const words = feedWords(text, new Map());
  return words ? words[0].toUpperCase() + words.slice(1) : words;
}

// What an approval asks, and the action it names, in words ("run_on_computer" reads "Run on computer").
function approvalWords(text: string): string {
  return plainWords(text);
}

function approvalTitle(a: Approval): string {
  return approvalWords(a.detail?.trim() || a.action);
}

function ApprovalItem(props: { approval: Approval; onDecided: (outcome: string) => void }) {
  const a = props.approval;
  const title = approvalTitle(a);
  return (
    <li class="item approval">
      <div class="item-main">
        <strong>{title}</strong>
        <span class="muted">
          {approvalWords(a.action) !== title && <>{approvalWords(a.action)} · </>}asked {formatTime(a.createdAt)}
        </span>
      </div>
      <DecideButtons id={a.id} title={title} onDecided={props.onDecided} />
    </li>
  );
}

function dueWords(t: TaskLite): string {
  if (t.overdueHours !== null && t.overdueHours !== undefined) {
    return `overdue by ${t.overdueHours < 48 ? `${t.overdueHours} h` : `${Math.floor(t.overdueHours / 24)} days`}`;
  }
  return t.dueAt ? `due ${formatTime(t.dueAt)}` : "";
}

// The task itself, above the list of its entity's tasks.
function taskHref(t: TaskLite): string {
  const q = new URLSearchParams({ task: t.id });
  if (t.entityId) q.set("entity", t.entityId);
  return `/tasks?${q}`;
}

// What a row's button did, shown in the row's place once the review no longer lists it.
interface Acted {
  task: TaskLite;
  outcome: string;
}

function TaskRow(props: { task: TaskLite; onActed?: (outcome: string) => void; onRefused?: () => void }) {
  const t = props.task;
  const action = useAction();
  const refusedSays = (err: unknown) => {
    props.onRefused?.();
    return errorText(err);
  };
  const done = () =>
    action.run(async () => {
      await api("PATCH", `/api/tasks/${encodeURIComponent(t.id)}`, { body: { status: "completed" } });
      props.onActed?.("Done");
    }, refusedSays);
  const snooze = () =>
    action.run(async () => {
      const moved = await api<Task>("POST", `/api/tasks/${encodeURIComponent(t.id)}/snooze`, { body: { hours: 24 } });
      props.onActed?.(moved?.due_at ? `Snoozed: due ${formatTime(moved.due_at)}` : "Snoozed a day");
    }, refusedSays);
  return (
    <li class="item" aria-busy={action.busy}>
      <div class="item-main">
        <strong>{t.title}</strong>
        <span class="muted">
          {t.entityName && <>{t.entityName} · </>}
          {dueWords(t)}
          {t.priority && <> · {t.priority}</>}
        </span>
        <ErrorLine error={action.error} prefix="That did not work." />
      </div>
      {props.onActed && (
        <div class="actions">
          <button type="button" disabled={action.busy} onClick={() => void done()} aria-label={`Done: ${t.title}`}>
            Done
          </button>
          <button type="button" class="secondary" disabled={action.busy} onClick={() => void snooze()} aria-label={`Snooze a day: ${t.title}`}>
            Snooze a day
          </button>
          <a href={taskHref(t)} aria-label={`Open in Tasks: ${t.title}`}>
            Open
          </a>
        </div>
      )}
    </li>
  );
}

function ActedRow(props: { acted: Acted; focus: boolean }) {
  const ref = useRef<HTMLLIElement>(null);
  // The buttons pressed are gone: keyboard users go on from the row that says what happened.
  useEffect(() => {
    if (props.focus) ref.current?.focus();
  }, []);
  return (
    <li class="item" tabIndex={-1} ref={ref}>
      <div class="item-main">
        <strong>{props.acted.task.title}</strong>
        <span class="muted">{dueWords(props.acted.task)}</span>
      </div>
      <span class="badge" role="status">
        {props.acted.outcome}
      </span>
    </li>
  );
}

function TaskList(props: {
  label: string;
  tasks: TaskLite[];
  acted: Acted[];
  onActed: (a: Acted) => void;
  refused: TaskLite[];
  onRefused: (t: TaskLite) => void;
}) {
  const actedIds = new Set(props.acted.map((a) => a.task.id));
  const last = props.acted[props.acted.length - 1]?.task.id;
  // A row whose action was refused stays with what it said, also once a refreshed review drops it
  // (the task was changed elsewhere meanwhile, often the very reason for the refusal).
  const listed = new Set(props.tasks.map((t) => t.id));
  const rows = [...props.tasks, ...props.refused.filter((t) => !listed.has(t.id))];
  return (
    <ul class="list" aria-label={props.label}>
      {rows
        .filter((t) => !actedIds.has(t.id))
        .map((t) => (
          <TaskRow
            key={t.id}
            task={t}
            onActed={(outcome) => props.onActed({ task: t, outcome })}
            onRefused={() => props.onRefused(t)}
          />
        ))}
      {props.acted.map((a) => (
        <ActedRow key={a.task.id} acted={a} focus={a.task.id === last} />
      ))}
    </ul>
  );
}

function TasksSection(props: { loaded: Loaded<DailyReview>; onChanged: () => void }) {
  const r = props.loaded.data;
  // Tasks acted on here, kept in their list with what was done, although the refreshed review drops them.
  const [acted, setActed] = useState<{ overdue: Acted[]; today: Acted[] }>({ overdue: [], today: [] });
  const act = (list: "overdue" | "today") => (a: Acted) => {
    setActed((now) => ({ ...now, [list]: [...now[list].filter((x) => x.task.id !== a.task.id), a] }));
    props.onChanged();
  };
  const [refused, setRefused] = useState<{ overdue: TaskLite[]; today: TaskLite[] }>({ overdue: [], today: [] });
  const refuse = (list: "overdue" | "today") => (t: TaskLite) =>
    setRefused((now) => (now[list].some((x) => x.id === t.id) ? now : { ...now, [list]: [...now[list], t] }));
  const overdue = r?.overdue ?? [];
  const today = r?.dueToday ?? [];
  const none = r && overdue.length + today.length + acted.overdue.length + acted.today.length + refused.overdue.length + refused.today.length === 0;
  return (
    <section aria-labelledby="due-title" class="card">
      <h2 id="due-title">Overdue and due today</h2>
      <SectionState loaded={props.loaded} what="tasks" />
      {none && <p class="muted">Nothing is overdue or due today.</p>}
      {r && overdue.length + acted.overdue.length + refused.overdue.length > 0 && (
        <>
          <h3>Overdue</h3>
          <TaskList label="Overdue tasks" tasks={overdue} acted={acted.overdue} onActed={act("overdue")} refused={refused.overdue} onRefused={refuse("overdue")} />
        </>
      )}
      {r && today.length + acted.today.length + refused.today.length > 0 && (
        <>
          <h3>Due today</h3>
          <TaskList label="Tasks due today" tasks={today} acted={acted.today} onActed={act("today")} refused={refused.today} onRefused={refuse("today")} />
        </>
      )}
    </section>
  );
}

function RemindersSection(props: { loaded: Loaded<{ items: Task[]; partial: boolean }> }) {
  const d = props.loaded.data;
  return (
    <section aria-labelledby="reminders-title" class="card">
      <h2 id="reminders-title">Reminders</h2>
      <SectionState loaded={props.loaded} what="reminders" />
      {d && d.items.length === 0 && <p class="muted">No reminders are waiting.</p>}
      <ul class="list">
        {d?.items.map((t) => (
          <li class="item" key={t.id}>
            <div class="item-main">
              <strong>{t.title}</strong>
              {reminderDue(t) !== "\uffff" && <span class="muted">{formatTime(reminderDue(t))}</span>}
            </div>
          </li>
        ))}
      </ul>
      {d?.partial && <p class="muted">Only the first {REMINDERS_PER_STATUS} reminders of each state are shown.</p>}
    </section>
  );
}

function ReviewSection(props: { loaded: Loaded<DailyReview> }) {
  const r = props.loaded.data;
  return (
    <section aria-labelledby="review-title" class="card">
      <h2 id="review-title">Daily review</h2>
      <SectionState loaded={props.loaded} what="the daily review" />
      {r && (
        <>
          <dl class="stats">
            <div>
              <dt>Streak</dt>
              <dd>{r.streak.currentStreakDays === 1 ? "1 day" : `${r.streak.currentStreakDays} days`}</dd>
            </div>
            <div>
              <dt>Done today</dt>
              <dd>{r.streak.completedToday}</dd>
            </div>
            <div>
              <dt>Last 7 days</dt>
              <dd>{r.streak.completedLast7}</dd>
            </div>
            <div>
              <dt>Last 30 days</dt>
              <dd>{r.streak.completedLast30}</dd>
            </div>
          </dl>
          {r.suggestedFocus.length > 0 && (
            <>
              <h3>Suggested focus</h3>
              <ul class="list">
                {r.suggestedFocus.map((t) => (
                  <TaskRow key={t.id} task={t} />
                ))}
              </ul>
            </>
          )}
          {r.missionsAwaitingInput.length > 0 && (
            <>
              <h3>Missions waiting for your input</h3>
              <ul class="list">
                {r.missionsAwaitingInput.map((m) => (
                  <li class="item" key={m.id}>
                    <strong>{m.title}</strong>
                  </li>
                ))}
              </ul>
            </>
          )}
          {r.heartbeatHighlights.length > 0 && (
            <>
              <h3>From the check-ins</h3>
              <ul class="list">
                {r.heartbeatHighlights.map((h, i) => (
                  <li class="item" key={i}>
                    <div class="item-main">
                      <span>{h.summary}</span>
                      <span class="muted">
                        {h.entityName && <>{h.entityName} · </>}
                        {formatTime(h.firedAt)}
                      </span>
                    </div>
                  </li>
                ))}
              </ul>
            </>
          )}
          {r.upcomingHeartbeats.length > 0 && (
            <>
              <h3>Coming check-ins</h3>
              <ul class="list">
                {r.upcomingHeartbeats.map((h) => (
                  <li class="item" key={h.id}>
                    <div class="item-main">
                      <span>{h.name}</span>
                      <span class="muted">
                        {h.targetName && <>{h.targetName} · </>}
                        {formatTime(h.nextFireAt)}
                      </span>
                    </div>
                  </li>
                ))}
              </ul>
            </>
          )}
        </>
      )}
    </section>
  );
}

// A feed line as a person reads it: action codes ("run_on_computer") as words, the ids of known
// entities as their names.
// Whole lines of a machine's detail that have words of their own.
const PHRASES: Record<string, string> = {
  "reason=autorun_blocked": "It cannot go on by itself",
  "action=mission_create": "once the mission was made",
  "action=auto_followup_create": "when it was to make its next task",
};
const KEY_WORDS: Record<string, string> = { blockers: "what stops it", starter_task_count: "starting tasks" };

function feedWords(text: string, names: Map<string, string>): string {
  // A detail of "key=value" lines, as a sentence: known lines in their own words.
  if (/^[a-z_]+=/.test(text) && text.includes("\n")) {
    text = text
      .split("\n")
      .filter((l) => l.trim())
      .map((l) => {
        if (PHRASES[l.trim()]) return PHRASES[l.trim()];
        const m = /^([a-z_]+)=(.*)$/.exec(l.trim());
        return m && KEY_WORDS[m[1]] ? `${KEY_WORDS[m[1]]}: ${m[2]}` : l;
      })
      .join("; ")
      .replace(/; (once|when) /g, " $1 ");
  }
  // "decision=waiting reason=planner unavailable" reads "Decision: waiting; reason: planner unavailable".
  let out = text.replace(/(^|\s+)([a-z][a-z_]*)=/g, (_m, space: string, key: string, at: number) => {
    const words = kindWords(key);
    return at === 0 || !space ? `${space}${words}: ` : `; ${words.toLowerCase()}: `;
  });
  out = out.replace(/\b[a-z]+(?:_[a-z]+)+\b/g, (code) => kindWords(code).toLowerCase());
  for (const [id, name] of names) if (id.length > 6 && out.includes(id)) out = out.split(id).join(name);
  return out;
}

const OLDER_PAGE = 25;

// The feed's route pages from the newest event (offset 0), so an offset counts from an end that
// moves: events arriving push the older ones further on, and events that become hidden (their entity
// deleted) pull them back. So each page is asked from one before the oldest shown, and only what
// comes after the last event already shown counts.
function FeedSection(props: { loaded: Loaded<Page<FeedEvent>> }) {
  const newest = props.loaded.data?.items ?? [];
  const entities = useEntityChoices();
  const names = new Map((entities.data?.items ?? []).map((e) => [e.id, e.name]));
  // Everything shown under the newest page once older events were asked for: events that have since
  // dropped out of the newest page, then the older pages, newest first.
  const [earlier, setEarlier] = useState<FeedEvent[]>([]);
  const [end, setEnd] = useState(false);
  const [said, setSaid] = useState("");
  const older = useAction();
  // Set as the first older page is asked for, so that a poll landing meanwhile keeps what it pushes out.
  const paging = useRef(false);
  const newestIds = new Set(newest.map((e) => e.id));
  const below = earlier.filter((e) => !newestIds.has(e.id));
  const all = [...newest, ...below];
  const firstNew = useRef<string | null>(null);
  const list = useRef<HTMLOListElement>(null);

  // A poll moves the newest page on; what it pushed out stays in view. When the new page shares no
  // event with the last one, more arrived than a page holds, and the events between are fetched.
  const lastNewest = useRef<FeedEvent[]>([]);
  useEffect(() => {
    const before = lastNewest.current;
    lastNewest.current = newest;
    if (!paging.current || before.length === 0) return;
    const now = new Set(newest.map((e) => e.id));
    const dropped = before.filter((e) => !now.has(e.id));
    if (dropped.length === 0) return;
    const joined = dropped.length < before.length;
    void (async () => {
      let between: FeedEvent[] = [];
      if (!joined) {
        const known = new Set(before.map((e) => e.id));
        try {
          const page = await api<Page<FeedEvent>>("GET", `/api/operator-feed?limit=200&offset=${newest.length}`);
          const at = page.items.findIndex((e) => known.has(e.id));
          between = at >= 0 ? page.items.slice(0, at) : page.items;
        } catch {
          // The next "Older" fills nothing in between; what is shown stays as it was.
        }
      }
      setEarlier((kept) => {
        const top = [...between, ...dropped];
        const ids = new Set(top.map((e) => e.id));
        return [...top, ...kept.filter((e) => !ids.has(e.id))];
      });
    })();
  }, [props.loaded.data]);

  const loadOlder = () =>
    older.run(async () => {
      paging.current = true;
      const shown = new Set(all.map((e) => e.id));
      let offset = Math.max(0, all.length - 1);
      let fresh: FeedEvent[] = [];
      let more = true;
      let back = 0;
      for (let tries = 0; tries < 8; tries++) {
        const page = await api<Page<FeedEvent>>("GET", `/api/operator-feed?limit=${OLDER_PAGE}&offset=${offset}`);
        let lastShown = -1;
        page.items.forEach((e, i) => shown.has(e.id) && (lastShown = i));
        if (lastShown < 0 && offset > 0 && back < 2) {
          // Nothing shown in it: the feed shrank under the offset, so look a page nearer the newest.
          back++;
          offset = Math.max(0, offset - OLDER_PAGE);
          continue;
        }
        fresh = page.items.slice(lastShown + 1).filter((e) => !shown.has(e.id));
        more = page.hasMore;
        // Only repeats: as many events arrived since the last poll; step past them.
        if (fresh.length > 0 || !more) break;
        offset += page.items.length;
      }
      firstNew.current = fresh[0]?.id ?? null;
      setEarlier((kept) => {
        const ids = new Set(kept.map((e) => e.id));
        return [...kept, ...fresh.filter((e) => !ids.has(e.id))];
      });
      setEnd(!more);
      const count = fresh.length === 1 ? "1 older event" : `${fresh.length} older events`;
      setSaid(more ? `${count} shown.` : `${count} shown. There are no older events.`);
    });

  // Keyboard and screen-reader users go on reading at the first event just loaded.
  useEffect(() => {
    const id = firstNew.current;
    if (!id) return;
    firstNew.current = null;
    list.current?.querySelector<HTMLElement>(`[data-event="${CSS.escape(id)}"]`)?.focus();
  }, [earlier]);

  const canAskOlder = !end && (below.length > 0 || props.loaded.data?.hasMore === true);
  return (
    <section aria-labelledby="feed-title" class="card feed">
      <h2 id="feed-title">What happened</h2>
      <SectionState loaded={props.loaded} what="the operator feed" />
      {props.loaded.data && newest.length === 0 && <p class="muted">Nothing has happened yet.</p>}
      <ol class="list" aria-live="polite" aria-relevant="additions" aria-label="Newest events">
        {newest.map((e) => (
          <FeedLine key={e.id} event={e} names={names} />
        ))}
      </ol>
      {below.length > 0 && (
        <ol class="list feed-older" aria-label="Older events" start={newest.length + 1} ref={list}>
          {below.map((e) => (
            <FeedLine key={e.id} event={e} names={names} focusable />
          ))}
        </ol>
      )}
      <p class="muted" role="status">
        {said}
      </p>
      <ErrorLine error={older.error} prefix="Could not load older events." />
      {canAskOlder && (
        <div class="actions">
          <button type="button" class="secondary" disabled={older.busy} onClick={() => void loadOlder()}>
            {older.busy ? "Loading…" : "Older"}
          </button>
        </div>
      )}
    </section>
  );
}

function FeedLine(props: { event: FeedEvent; names: Map<string, string>; focusable?: boolean }) {
  const e = props.event;
  const names = props.names;
  const mission = e.missionId;
  const entityName = e.entityId ? names.get(e.entityId) : undefined;
  return (
    <li class="item" data-event={e.id} tabIndex={props.focusable ? -1 : undefined}>
      <div class="item-main">
        <span>{feedWords(e.approvalId ? e.title.split(` (${e.approvalId})`).join("") : e.title, names)}</span>
        {e.detail && <span>{feedWords(e.detail, names)}</span>}
        <span class="muted">
          {kindWords(e.kind)} · <time dateTime={e.timestamp}>{formatTime(e.timestamp)}</time>
          {e.entityId && entityName && (
            <>
              {" "}
              · <a href={`/entities/${encodeURIComponent(e.entityId)}`}>{entityName}</a>
            </>
          )}
          {mission && (
            <>
              {" "}
              · <a href={`/missions/${encodeURIComponent(mission)}`}>its mission</a>
            </>
          )}
          {e.taskId && (
            <>
              {" "}
              · <a href={e.entityId ? `/tasks?entity=${encodeURIComponent(e.entityId)}` : "/tasks"}>tasks</a>
            </>
          )}
        </span>
      </div>
    </li>
  );
}
