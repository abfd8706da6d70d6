// The coding-agent programs on this computer that agent runs can use: found or not, signed in or
// not, and a test that asks each one a short question.
import { useEffect, useState } from "preact/hooks";
import { api } from "../api";
import { ErrorLine, SectionState, useAction, useLoader } from "../ui";

interface CodingAgent {
  kind: string;
  installed: boolean;
  path?: string | null;
  version?: string | null;
  credentialsLikely: boolean;
  detail?: string | null;
}

interface Verification {
  ok: boolean;
  output?: string | null;
  detail?: string | null;
}

export function CodingAgents() {
  const [loaded, refresh] = useLoader(() => api<CodingAgent[]>("GET", "/api/integrations/coding-agents"));
  useEffect(() => {
    void refresh();
  }, []);
  return (
    <section class="card" aria-labelledby="coding-agents-title">
      <h2 id="coding-agents-title">Coding agents</h2>
      <p class="muted">Programs on this computer that agent runs can hand work to. Each signs in on its own.</p>
      <SectionState loaded={loaded} what="the coding agents" />
      <ul class="list" aria-label="Coding agents">
        {(loaded.data ?? []).map((a) => (
          <CodingAgentItem key={a.kind} agent={a} />
        ))}
      </ul>
    </section>
  );
}

function CodingAgentItem(props: { agent: CodingAgent }) {
  const a = props.agent;
  const [result, setResult] = useState<Verification | null>(null);
  const { busy, error, run } = useAction();
  const test = () =>
    void run(async () => {
      setResult(null);
      setResult(await api<Verification>("POST", `/api/integrations/coding-agents/${encodeURIComponent(a.kind)}/test`));
    });
  const state = !a.installed
    ? a.detail ?? "not found"
    : `${a.version ?? "installed"} · ${a.credentialsLikely ? "signed in, it seems" : "no sign-in found"}`;
  return (
    <li class="item" aria-label={a.kind}>
      <div class="item-main">
        <strong>{a.kind}</strong>
        <span class="muted">{state}</span>
      </div>
      {a.installed && (
        <button type="button" class="secondary" disabled={busy} onClick={test} aria-label={`Test ${a.kind}`}>
          {busy ? "Testing… (up to 90 s)" : "Test"}
        </button>
      )}
      {result && (
        <p class={result.ok ? "notice" : "error"} role={result.ok ? "status" : "alert"}>
          {result.ok ? `It answers: ${result.output?.trim() || "(no words)"}` : `It does not work: ${result.detail ?? "no reason given"}`}
        </p>
      )}
      <ErrorLine error={error} prefix={`Could not test ${a.kind}.`} />
    </li>
  );
}
