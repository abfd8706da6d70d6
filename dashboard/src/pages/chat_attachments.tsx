// Files sent along with a chat message: each is stored on the gateway as soon as it is chosen; the
// message names them, and the gateway hands the model the text of each text file.
import { useState } from "preact/hooks";
import { api } from "../api";
import { ErrorLine, useAction } from "../ui";
import { sizeWords } from "./entity_sections";

// The gateway hands the model the text of a file up to this size, and of a larger one only its name.
const TEXT_BYTES = 64 * 1024;

export interface Attached {
  id: string;
  filename: string;
  size_bytes: number;
  path: string;
}

// The message as kept in the conversation: the typed text, then one line per attached file.
export function withAttachments(message: string, attached: Attached[]): string {
  if (attached.length === 0) return message;
  return `${message}\n\n${attached.map((a) => `Attached file: ${a.filename}`).join("\n")}`;
}

export function ChatAttachments(props: { session: string; attached: Attached[]; onChange: (a: Attached[]) => void; disabled: boolean }) {
  const [field, setField] = useState(0);
  const action = useAction();
  const choose = (file: File | undefined) => {
    if (!file) return;
    void action.run(async () => {
      const form = new FormData();
      form.append("session_id", props.session);
      form.append("file", file, file.name);
      const stored = await api<Attached>("POST", "/api/chat/attachments", { form });
      props.onChange([...props.attached, stored]);
      setField((n) => n + 1);
    });
  };
  return (
    <div class="stack">
      {props.attached.length > 0 && (
        <ul class="list" aria-label="Attached files">
          {props.attached.map((a) => (
            <li class="item" key={a.id}>
              <div class="item-main">
                <span>{a.filename}</span>
                <span class="muted">{sizeWords(a.size_bytes)}</span>
                {a.size_bytes > TEXT_BYTES && (
                  <span class="notice">Larger than 64 KB: the assistant is told only its name, not its text.</span>
                )}
              </div>
              <button
                type="button"
                class="secondary"
                aria-label={`Leave out ${a.filename}`}
                onClick={() => props.onChange(props.attached.filter((x) => x.id !== a.id))}
              >
                Leave out
              </button>
            </li>
          ))}
        </ul>
      )}
      <label>
        Attach a file
        <input key={field} type="file" disabled={props.disabled || action.busy} onChange={(e) => choose(e.currentTarget.files?.[0])} />
      </label>
      <p class="muted">The assistant reads the text of text files up to 64 KB; of any other file it is told only the name.</p>
      {action.busy && <p class="muted">Attaching…</p>}
      <ErrorLine error={action.error} prefix="Could not attach the file." />
    </div>
  );
}
