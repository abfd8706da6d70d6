// A small Markdown renderer for chat answers: paragraphs, headings, lists, quotes, fenced code,
// inline code, bold, italic and links. It builds elements from text only, so nothing in an answer is
// ever read as HTML; a link goes only to http(s), mailto or a path of this app.
import type { ComponentChildren, JSX } from "preact";

function safeHref(raw: string): string | null {
  const url = raw.trim();
  if (url.startsWith("/") && !url.startsWith("//") && !url.startsWith("/\\")) return url;
  if (/^(https?:|mailto:)/i.test(url)) return url;
  return null;
}

// Inline marks, in the order they are looked for at each place.
const INLINE = /(`+)([\s\S]*?[^`])\1(?!`)|\*\*([\s\S]+?)\*\*|__([\s\S]+?)__|\*([^*\s][^*]*?)\*|\b_([^_\s][^_]*?)_\b|\[([^\]]+)\]\(([^)\s]+)\)/;

export function inline(text: string): ComponentChildren[] {
  const out: ComponentChildren[] = [];
  let rest = text;
  let key = 0;
  for (;;) {
    const m = INLINE.exec(rest);
    if (!m) break;
    if (m.index > 0) out.push(rest.slice(0, m.index));
    if (m[1]) out.push(<code key={key++}>{m[2]}</code>);
    else if (m[3] !== undefined || m[4] !== undefined) out.push(<strong key={key++}>{inline(m[3] ?? m[4])}</strong>);
    else if (m[5] !== undefined || m[6] !== undefined) out.push(<em key={key++}>{inline(m[5] ?? m[6])}</em>);
    else {
      const href = safeHref(m[8]);
      out.push(
        href ? (
          <a key={key++} href={href} rel="noopener noreferrer" target={href.startsWith("/") ? undefined : "_blank"}>
            {inline(m[7])}
          </a>
        ) : (
          m[0]
        ),
      );
    }
    rest = rest.slice(m.index + m[0].length);
  }
  if (rest) out.push(rest);
  return out;
}

type Block =
  | { kind: "p"; text: string }
  | { kind: "h"; level: number; text: string }
  | { kind: "code"; text: string }
  | { kind: "quote"; text: string }
  | { kind: "ul" | "ol"; items: string[] };

function blocks(source: string): Block[] {
  const lines = source.replace(/\r\n?/g, "\n").split("\n");
  const out: Block[] = [];
  let para: string[] = [];
  const flush = () => {
    if (para.length) out.push({ kind: "p", text: para.join("\n") });
    para = [];
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const fence = /^\s*(```|~~~)/.exec(line);
    if (fence) {
      flush();
      const body: string[] = [];
      for (i++; i < lines.length && !lines[i].trim().startsWith(fence[1]); i++) body.push(lines[i]);
      out.push({ kind: "code", text: body.join("\n") });
      continue;
    }
    if (!line.trim()) {
      flush();
      continue;
    }
    const heading = /^(#{1,6})\s+(.*)$/.exec(line);
    if (heading) {
      flush();
      out.push({ kind: "h", level: heading[1].length, text: heading[2].replace(/\s+#+\s*$/, "") });
      continue;
    }
    if (/^\s*>/.test(line)) {
      flush();
      const body: string[] = [];
      for (; i < lines.length && /^\s*>/.test(lines[i]); i++) body.push(lines[i].replace(/^\s*>\s?/, ""));
      i--;
      out.push({ kind: "quote", text: body.join("\n") });
      continue;
    }
    const bullet = /^\s*([-*+]|\d+[.)])\s+(.*)$/.exec(line);
    if (bullet) {
      flush();
      const kind = /\d/.test(bullet[1]) ? "ol" : "ul";
      const items: string[] = [];
      for (; i < lines.length; i++) {
        const b = /^\s*([-*+]|\d+[.)])\s+(.*)$/.exec(lines[i]);
        if (b && (/\d/.test(b[1]) ? "ol" : "ul") === kind) items.push(b[2]);
        else if (items.length && /^\s{2,}\S/.test(lines[i])) items[items.length - 1] += `\n${lines[i].trim()}`;
        else break;
      }
      i--;
      out.push({ kind, items });
      continue;
    }
    para.push(line);
  }
  flush();
  return out;
}

function withBreaks(text: string): ComponentChildren[] {
  const parts: ComponentChildren[] = [];
  text.split("\n").forEach((line, i) => {
    if (i) parts.push(<br key={`br${i}`} />);
    parts.push(...inline(line));
  });
  return parts;
}

export function Markdown(props: { text: string }) {
  return (
    <div class="md">
      {blocks(props.text).map((b, i): JSX.Element => {
        switch (b.kind) {
          case "h": {
            // Answers sit under the page's own headings: their levels start at h3.
            const Tag = (b.level <= 2 ? "h3" : "h4") as "h3" | "h4";
            return <Tag key={i}>{inline(b.text)}</Tag>;
          }
          case "code":
            return (
              <pre key={i}>
                <code>{b.text}</code>
              </pre>
            );
          case "quote":
            return <blockquote key={i}>{withBreaks(b.text)}</blockquote>;
          case "ul":
          case "ol": {
            const Tag = b.kind;
            return (
              <Tag key={i}>
                {b.items.map((item, j) => (
                  <li key={j}>{withBreaks(item)}</li>
                ))}
              </Tag>
            );
          }
          default:
            return <p key={i}>{withBreaks(b.text)}</p>;
        }
      })}
    </div>
  );
}
