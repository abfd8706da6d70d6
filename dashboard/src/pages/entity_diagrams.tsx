// An entity's flow diagrams: where it stands, where it is heading and where it started, each drawn
// from the Mermaid source kept with the entity. The drawing code is fetched only when there is a
// diagram to draw.
import { useEffect, useState } from "preact/hooks";
import { errorText } from "../api";
import { formatTime } from "../ui";

export interface FlowDiagrams {
  previous?: string | null;
  current?: string | null;
  future?: string | null;
  updatedAt?: string | null;
}

const SHOWN: [keyof FlowDiagrams, string][] = [
  ["current", "Current (as-built)"],
  ["future", "Future (target)"],
  ["previous", "Previous (archive)"],
];

type Drawn = { state: "drawing" } | { state: "drawn"; svg: string } | { state: "failed"; reason: string };

type Drawer = (source: string) => Promise<string>;
let drawer: Promise<Drawer> | null = null;

function loadDrawer(): Promise<Drawer> {
  drawer ??= import("../mermaid_draw").then((m) => m.drawDiagram);
  // A failed fetch (the gateway restarted with a newer build, the network dropped) is tried again
  // the next time a diagram is shown.
  drawer.catch(() => (drawer = null));
  return drawer;
}

function Diagram(props: { title: string; source: string; headingId: string }) {
  const [drawn, setDrawn] = useState<Drawn>({ state: "drawing" });
  useEffect(() => {
    let live = true;
    setDrawn({ state: "drawing" });
    loadDrawer()
      .then((draw) => draw(props.source))
      .then((svg) => live && setDrawn({ state: "drawn", svg }))
      .catch((err) => live && setDrawn({ state: "failed", reason: errorText(err) || "mermaid gave no reason" }));
    return () => {
      live = false;
    };
  }, [props.source]);

  return (
    <figure class="diagram" aria-labelledby={props.headingId}>
      <h3 id={props.headingId}>{props.title}</h3>
      {drawn.state === "drawing" && <p class="muted">Drawing…</p>}
      {drawn.state === "drawn" && (
        // The SVG comes from mermaid at its strict level, which sanitises what it writes.
        <div class="diagram-picture" role="img" aria-label={`${props.title} diagram`} dangerouslySetInnerHTML={{ __html: drawn.svg }} />
      )}
      {drawn.state === "failed" && (
        <>
          <p class="error">This diagram could not be drawn. Mermaid says:</p>
          {/* Preformatted: a parse error points at the fault with a caret under the line it quotes. */}
          <pre class="diagram-source" aria-label={`Why ${props.title} could not be drawn`}>{drawn.reason}</pre>
          <p class="muted">Its source:</p>
          <pre class="diagram-source" aria-label={`${props.title} source`}>{props.source}</pre>
        </>
      )}
      {drawn.state !== "failed" && (
        <details>
          <summary>Its source</summary>
          <pre class="diagram-source">{props.source}</pre>
        </details>
      )}
    </figure>
  );
}

// The stored text when it reads as a date and time, said as one; any other text as it was written.
function updatedWords(text: string) {
  if (/^\d{4}-\d{2}-\d{2}T/.test(text) && !Number.isNaN(new Date(text).getTime())) {
    return <time dateTime={text}>{formatTime(text)}</time>;
  }
  return text;
}

export function EntityDiagrams(props: { diagrams: FlowDiagrams | null | undefined }) {
  const d = props.diagrams;
  if (!d) return null;
  const present = SHOWN.filter(([key]) => typeof d[key] === "string");
  if (present.length === 0 && !d.updatedAt) return null;
  return (
    <section class="card" aria-labelledby="entity-diagrams">
      <h2 id="entity-diagrams">Flow diagrams</h2>
      {d.updatedAt && <p class="muted">Last updated: {updatedWords(d.updatedAt)}</p>}
      {present.length === 0 && <p class="muted">No diagram is kept yet.</p>}
      {present.map(([key, title]) => {
        const source = d[key] as string;
        return source.trim() ? (
          <Diagram key={key} title={title} source={source} headingId={`entity-diagram-${key}`} />
        ) : (
          <figure class="diagram" key={key} aria-labelledby={`entity-diagram-${key}`}>
            <h3 id={`entity-diagram-${key}`}>{title}</h3>
            <p class="muted">This diagram is empty.</p>
          </figure>
        );
      })}
    </section>
  );
}
