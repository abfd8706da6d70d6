// Draws Mermaid source as SVG. Loaded only by a page that has a diagram to show: mermaid is far
// larger than the rest of the dashboard together, so it lives in chunks of its own.
//
// The source is outside input (whatever a client or an agent stored with the entity), so mermaid runs
// at its strict level: labels are text, never HTML, click directives are dropped, and its output is
// sanitised before it reaches the page.
import mermaid from "mermaid";

let initialised = false;

function initialise(): void {
  if (initialised) return;
  mermaid.initialize({
    startOnLoad: false,
    securityLevel: "strict",
    htmlLabels: false,
    flowchart: { htmlLabels: false },
    // A source that does not parse is reported by the caller in words; mermaid's own error picture
    // would be a box that says nothing useful.
    suppressErrorRendering: true,
    theme: "default",
  });
  initialised = true;
}

let counter = 0;

// The SVG text for `source`, or an Error whose message says why mermaid could not read it.
export async function drawDiagram(source: string): Promise<string> {
  initialise();
  await mermaid.parse(source);
  const id = `qv-diagram-${++counter}`;
  try {
    const { svg } = await mermaid.render(id, source);
    return svg;
  } finally {
    // A failed render can leave its scratch element behind in the body.
    document.getElementById(`d${id}`)?.remove();
    document.getElementById(id)?.remove();
  }
}
