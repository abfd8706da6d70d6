import { useEffect, useState } from "preact/hooks";
import { DecideButtons } from "../decide";
import { api, Approval, DailyReview, FeedEvent, Page, Task, TaskLite } from "../api";
import { formatTime, kindWords, Loaded, SectionState, useEntityChoices, useLoader } from "../ui";
import { markSeen, notificationsAsked, pollFeed, useLive, useRefreshOn } from "../live";


function isOpenReminder(t: Task): boolean {
  return (
    t.task_kind === "reminder" &&
    (t.status === "backlog" || t.status === "queued" || t.status === "in-progress") &&
    t.metadata?.reminder_fired !== true
  );
}

async function loadReminders(): Promise<{ items: Task[]; partial: boolean }> {
  // The list is oldest first: the newest full page of reminders holds the ones still to come.
  const kind = "/api/tasks?task_kind=reminder&limit=200";
  let page = await api<Page<Task>>("GET", kind);
  if (page.hasMore) page = await api<Page<Task>>("GET", `${kind}&offset=${Math.max(0, page.total - 200)}`);
  const items = page.items.filter(isOpenReminder);
  items.sort((a, b) => (a.due_at ?? "\uffff").localeCompare(b.due_at ?? "\uffff"));
  return { items, partial: page.offset > 0 };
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
      <TasksSection loaded={review} />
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

function approvalTitle(a: Approval): string {
  return a.detail?.trim() || a.action;
}

function ApprovalItem(props: { approval: Approval; onDecided: (outcome: string) => void }) {
  const a = props.approval;
  const title = approvalTitle(a);
  return (
    <li class="item approval">
      <div class="item-main">
        <strong>{title}</strong>
        <span class="muted">
          {a.action !== title && <>{a.action} · </>}asked {formatTime(a.createdAt)}
        </span>
      </div>
      <DecideButtons id={a.id} title={title} onDecided={props.onDecided} />
    </li>
  );
}

function TaskRow(props: { task: TaskLite }) {
  const t = props.task;
  return (
    <li class="item">
      <div class="item-main">
        <strong>{t.title}</strong>
        <span class="muted">
          {t.entityName && <>{t.entityName} · </>}
          {t.overdueHours !== null && t.overdueHours !== undefined
            ? `overdue by ${t.overdueHours < 48 ? `${t.overdueHours} h` : `${Math.floor(t.overdueHours / 24)} days`}`
            : t.dueAt
              ? `due ${formatTime(t.dueAt)}`
              : ""}
          {t.priority && <> · {t.priority}</>}
        </span>
      </div>
    </li>
  );
}

function TasksSection(props: { loaded: Loaded<DailyReview> }) {
  const r = props.loaded.data;
  return (
    <section aria-labelledby="due-title" class="card">
      <h2 id="due-title">Overdue and due today</h2>
      <SectionState loaded={props.loaded} what="tasks" />
      {r && r.overdue.length === 0 && r.dueToday.length === 0 && <p class="muted">Nothing is overdue or due today.</p>}
      {r && r.overdue.length > 0 && (
        <>
          <h3>Overdue</h3>
          <ul class="list" aria-label="Overdue tasks">
            {r.overdue.map((t) => (
              <TaskRow key={t.id} task={t} />
            ))}
          </ul>
        </>
      )}
      {r && r.dueToday.length > 0 && (
        <>
          <h3>Due today</h3>
          <ul class="list" aria-label="Tasks due today">
            {r.dueToday.map((t) => (
              <TaskRow key={t.id} task={t} />
            ))}
          </ul>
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
              {t.due_at && <span class="muted">{formatTime(t.due_at)}</span>}
            </div>
          </li>
        ))}
      </ul>
      {d?.partial && <p class="muted">Only the newest 200 reminders are looked at.</p>}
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
              <dd>{r.streak.currentStreakDays} days</dd>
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
function feedWords(text: string, names: Map<string, string>): string {
  let out = text.replace(/\b[a-z]+(?:_[a-z]+)+\b/g, (code) => kindWords(code).toLowerCase());
  for (const [id, name] of names) if (id.length > 6 && out.includes(id)) out = out.split(id).join(name);
  return out;
}

function FeedSection(props: { loaded: Loaded<Page<FeedEvent>> }) {
  const items = props.loaded.data?.items ?? [];
  const entities = useEntityChoices();
  const names = new Map((entities.data?.items ?? []).map((e) => [e.id, e.name]));
  return (
    <section aria-labelledby="feed-title" class="card feed">
      <h2 id="feed-title">What happened</h2>
      <SectionState loaded={props.loaded} what="the operator feed" />
      {props.loaded.data && items.length === 0 && <p class="muted">Nothing has happened yet.</p>}
      <ol class="list" aria-live="polite" aria-relevant="additions">
        {items.map((e) => {
          const mission = e.missionId;
          const entityName = e.entityId ? names.get(e.entityId) : undefined;
          return (
            <li class="item" key={e.id}>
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
        })}
      </ol>
    </section>
  );
}
