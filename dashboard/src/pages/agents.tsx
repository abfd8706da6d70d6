// Agents and the groups they work in: both lists, a new group or agent, and one group's thread of
// messages with the box to write to it.
import { useEffect, useState } from "preact/hooks";
import { api, newIdempotencyKey } from "../api";
import { ErrorLine, Field, Options, SectionState, useAction, useLoader, usePaged } from "../ui";

interface AgentGroup {
  id: string;
  name: string;
  icon: string;
  description: string;
}

interface Agent {
  id: string;
  groupId: string;
  name: string;
  role: string;
  kind: string;
  mission: string;
}

interface AgentMessage {
  id: string;
  text: string;
  time: string;
  isAgent: boolean;
}

const groupPath = (id: string) => `/api/agents/${encodeURIComponent(id)}`;

export function Agents() {
  const [groups, refreshGroups] = useLoader(() => api<AgentGroup[]>("GET", "/api/agent-groups"));
  const [filter, setFilter] = useState("");
  const [agents, refreshAgents] = useLoader(() =>
    api<Agent[]>("GET", filter ? `/api/agents?group_id=${encodeURIComponent(filter)}` : "/api/agents"),
  );
  useEffect(() => {
    void refreshGroups();
  }, []);
  useEffect(() => {
    void refreshAgents();
  }, [filter]);
  const [shownGroups, groupsPager] = usePaged(groups.data, "Pages of groups");
  const [shownAgents, agentsPager] = usePaged(agents.data, "Pages of agents");
  const names = new Map((groups.data ?? []).map((g) => [g.id, g.name]));

  return (
    <div class="stack">
      <h1>Agents</h1>
      <section class="card" aria-labelledby="groups-title">
        <h2 id="groups-title">Groups</h2>
        <SectionState loaded={groups} what="the groups" />
        {groups.data && groups.data.length === 0 && <p class="muted">No groups yet: make the first one below.</p>}
        <ul class="list" aria-label="Agent groups">
          {shownGroups.map((g) => (
            <li class="item" key={g.id}>
              <div class="item-main">
                <a href={`/agents/${encodeURIComponent(g.id)}`}>
                  <strong>{g.name}</strong>
                </a>
                {g.description && <span>{g.description}</span>}
              </div>
            </li>
          ))}
        </ul>
        {groupsPager}
        <details>
          <summary>New group</summary>
          <CreateGroup onCreated={() => void refreshGroups()} />
        </details>
      </section>
      <section class="card" aria-labelledby="agents-title">
        <h2 id="agents-title">Agents</h2>
        <label>
          Group
          <select value={filter} onChange={(e) => setFilter(e.currentTarget.value)}>
            <option value="">Every group</option>
            <Options items={groups.data ?? []} />
          </select>
        </label>
        <SectionState loaded={agents} what="the agents" />
        {agents.data && agents.data.length === 0 && <p class="muted">No agents here yet.</p>}
        <ul class="list" aria-label="Agents">
          {shownAgents.map((a) => (
            <li class="item" key={a.id}>
              <div class="item-main">
                <strong>{a.name}</strong>
                <span>{a.role}</span>
                <span class="muted">
                  {names.get(a.groupId) ?? a.groupId} · {a.kind}
                </span>
                {a.mission && <span>{a.mission}</span>}
              </div>
            </li>
          ))}
        </ul>
        {agentsPager}
        <details>
          <summary>New agent</summary>
          {groups.data && <CreateAgent groups={groups.data} onCreated={() => void refreshAgents()} />}
        </details>
      </section>
    </div>
  );
}

function CreateGroup(props: { onCreated: () => void }) {
  const [name, setName] = useState("");
  const [description, setDescription] = useState("");
  const [made, setMade] = useState<string | null>(null);
  const action = useAction();
  const submit = (event: Event) => {
    event.preventDefault();
    setMade(null);
    void action.run(async () => {
      const body: Record<string, string> = { name: name.trim() };
      if (description.trim()) body.description = description.trim();
      const group = await api<AgentGroup>("POST", "/api/agent-groups", { body, idempotencyKey: newIdempotencyKey() });
      setMade(group?.name ?? name.trim());
      setName("");
      setDescription("");
      props.onCreated();
    });
  };
  return (
    <form class="form" onSubmit={submit} aria-label="New group" aria-busy={action.busy}>
      <Field label="Group name">
        <input required value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </Field>
      <Field label="What it does" hint="optional">
        <input value={description} onInput={(e) => setDescription(e.currentTarget.value)} />
      </Field>
      <ErrorLine error={action.error} prefix="Could not make the group." />
      {made && (
        <p class="notice" role="status">
          Made the group “{made}”.
        </p>
      )}
      <div>
        <button type="submit" disabled={action.busy}>
          {action.busy ? "Making…" : "Make group"}
        </button>
      </div>
    </form>
  );
}

function CreateAgent(props: { groups: AgentGroup[]; onCreated: () => void }) {
  const [groupId, setGroupId] = useState("");
  const [name, setName] = useState("");
  const [role, setRole] = useState("");
  const [mission, setMission] = useState("");
  const [made, setMade] = useState<string | null>(null);
  const action = useAction();
  const chosen = groupId || props.groups[0]?.id || "";
  const submit = (event: Event) => {
    event.preventDefault();
    setMade(null);
    void action.run(async () => {
      const body: Record<string, string> = { group_id: chosen, name: name.trim(), role: role.trim() };
      if (mission.trim()) body.mission = mission.trim();
      const agent = await api<Agent>("POST", "/api/agents", { body, idempotencyKey: newIdempotencyKey() });
      setMade(agent?.name ?? name.trim());
      setName("");
      setRole("");
      setMission("");
      props.onCreated();
    });
  };
  if (props.groups.length === 0) return <p class="muted">Make a group first: every agent belongs to one.</p>;
  return (
    <form class="form" onSubmit={submit} aria-label="New agent" aria-busy={action.busy}>
      <Field label="In group">
        <select value={chosen} onChange={(e) => setGroupId(e.currentTarget.value)}>
          <Options items={props.groups} />
        </select>
      </Field>
      <Field label="Agent name">
        <input required value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </Field>
      <Field label="Role">
        <input required value={role} onInput={(e) => setRole(e.currentTarget.value)} />
      </Field>
      <Field label="Its mission" hint="optional">
        <textarea rows={2} value={mission} onInput={(e) => setMission(e.currentTarget.value)} />
      </Field>
      <ErrorLine error={action.error} prefix="Could not add the agent." />
      {made && (
        <p class="notice" role="status">
          Added “{made}”.
        </p>
      )}
      <div>
        <button type="submit" disabled={action.busy}>
          {action.busy ? "Adding…" : "Add agent"}
        </button>
      </div>
    </form>
  );
}

export function AgentGroupPage(props: { id: string }) {
  const [groups, refreshGroups] = useLoader(() => api<AgentGroup[]>("GET", "/api/agent-groups"));
  const [agents, refreshAgents] = useLoader(() => api<Agent[]>("GET", `/api/agents?group_id=${encodeURIComponent(props.id)}`));
  const [thread, refreshThread] = useLoader(() => api<AgentMessage[]>("GET", `${groupPath(props.id)}/messages`));
  useEffect(() => {
    void Promise.all([refreshGroups(), refreshAgents(), refreshThread()]);
  }, [props.id]);
  const group = groups.data?.find((g) => g.id === props.id);
  const [shownAgents, agentsPager] = usePaged(agents.data, "Pages of its agents");
  // Newest first: the messages a person looks for are the last ones.
  const newestFirst = thread.data ? [...thread.data].reverse() : null;
  const [shownMessages, messagesPager] = usePaged(newestFirst, "Pages of the messages");

  return (
    <div class="stack">
      <p class="link-line">
        <a href="/agents">All agents</a>
      </p>
      <h1>{group?.name ?? "Group"}</h1>
      <SectionState loaded={groups} what="the group" />
      {groups.data && !group && <p class="error">There is no group “{props.id}”.</p>}
      {group?.description && <p>{group.description}</p>}
      <section class="card" aria-labelledby="group-agents">
        <h2 id="group-agents">Its agents</h2>
        <SectionState loaded={agents} what="its agents" />
        {agents.data && agents.data.length === 0 && <p class="muted">No agents in this group.</p>}
        <ul class="list" aria-label="Its agents">
          {shownAgents.map((a) => (
            <li class="item" key={a.id}>
              <div class="item-main">
                <strong>{a.name}</strong>
                <span class="muted">{a.role}</span>
              </div>
            </li>
          ))}
        </ul>
        {agentsPager}
      </section>
      <section class="card" aria-labelledby="group-thread">
        <h2 id="group-thread">Messages</h2>
        <p class="muted">Newest first.</p>
        <SectionState loaded={thread} what="the messages" />
        {thread.data && thread.data.length === 0 && <p class="muted">No messages yet.</p>}
        <ul class="list" aria-label="Messages" aria-live="polite">
          {shownMessages.map((m) => (
            <li class="item" key={m.id}>
              <div class="item-main">
                <span>{m.text}</span>
                <span class="muted">
                  {m.isAgent ? "The group" : "You"}
                  {/* The gateway stamps what you send with the hour and minute in UTC. */}
                  {m.time && <> · {m.isAgent ? m.time : `${m.time} UTC`}</>}
                </span>
              </div>
            </li>
          ))}
        </ul>
        {messagesPager}
        {group && <SendMessage group={props.id} onSent={() => void refreshThread()} />}
      </section>
    </div>
  );
}

function SendMessage(props: { group: string; onSent: () => void }) {
  const [text, setText] = useState("");
  const action = useAction();
  const submit = (event: Event) => {
    event.preventDefault();
    void action.run(async () => {
      await api("POST", `${groupPath(props.group)}/send`, { body: { content: text.trim() } });
      // Cleared only once the gateway has it: a refused message stays in the box.
      setText("");
      props.onSent();
    });
  };
  return (
    <form class="form" onSubmit={submit} aria-label="Write to the group" aria-busy={action.busy}>
      <Field label="Message to the group">
        <textarea required rows={3} value={text} onInput={(e) => setText(e.currentTarget.value)} />
      </Field>
      <ErrorLine error={action.error} prefix="Could not send the message." />
      <div>
        <button type="submit" disabled={action.busy || !text.trim()}>
          {action.busy ? "Sending…" : "Send to the group"}
        </button>
      </div>
    </form>
  );
}

