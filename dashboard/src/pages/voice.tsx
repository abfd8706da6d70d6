// Talking to the assistant with the microphone: the gateway relays the audio to a live speech model
// and its spoken answer back. Nothing of the conversation is kept once the page is left.
import { useEffect, useReducer, useRef } from "preact/hooks";
import { VoiceSession, VoiceState } from "../voice_session";

const WORDS: Record<VoiceState["kind"], string> = {
  idle: "Not talking",
  connecting: "Connecting…",
  listening: "Listening",
  thinking: "Thinking…",
  speaking: "Speaking",
  error: "Error",
};

// The gateway's words when it has no key for the live model. Voice always talks to Gemini Live,
// whichever provider the chat uses, so the key it lacks is that one's, not the chat's.
const NO_LIVE_KEY = "GEMINI_API_KEY not configured";

function reasonWords(reason: string): string {
  if (reason.trim() !== NO_LIVE_KEY) return reason;
  return "voice talks to Gemini Live, whichever provider the chat uses, and the gateway has no key for it: set GEMINI_API_KEY (or GOOGLE_API_KEY) in the gateway's environment and start the gateway again.";
}

export function Voice() {
  const [, redraw] = useReducer((n: number, _: unknown) => n + 1, 0);
  const session = useRef<VoiceSession | null>(null);
  session.current ??= new VoiceSession(() => redraw(undefined));
  const voice = session.current;
  // Leaving the page ends the conversation and lets go of the microphone.
  useEffect(() => () => voice.stop(), []);

  const state = voice.state;
  const active = state.kind !== "idle" && state.kind !== "error";
  return (
    <div class="stack">
      <h1>Voice</h1>
      <section class="card" aria-labelledby="voice-talk">
        <h2 id="voice-talk">Talk</h2>
        <p class="muted">
          Speak as to a person; press “I’m done” when you want the answer, or just wait for it. The answer is
          spoken, and its words shown here when the model writes them.
        </p>
        <p class={state.kind === "error" ? "voice-state error" : "voice-state"} role="status" aria-label="Voice state">
          {WORDS[state.kind]}
          {state.kind === "error" && `: ${reasonWords(state.reason)}`}
        </p>
        <div class="actions">
          {active ? (
            <>
              <button type="button" disabled={state.kind !== "listening"} onClick={() => voice.doneSpeaking()}>
                I’m done
              </button>
              <button type="button" class="secondary" onClick={() => voice.stop()}>
                Stop
              </button>
            </>
          ) : (
            <button type="button" onClick={() => void voice.start()}>
              {state.kind === "error" ? "Start again" : "Start talking"}
            </button>
          )}
        </div>
      </section>
      <section class="card" aria-labelledby="voice-transcript">
        <h2 id="voice-transcript">Conversation</h2>
        {voice.turns.length === 0 && <p class="muted">Nothing said yet.</p>}
        <ol class="conversation" aria-label="Voice conversation">
          {voice.turns.map((t, i) => (
            <li class="turn" key={i}>
              {t.you && (
                <p class="asked">
                  <span class="who-said">You said</span>
                  {t.you}
                </p>
              )}
              {(t.answer || t.spoken) && (
                <div class="answer">
                  <span class="who-said">Answer</span>
                  <p class="said">{t.answer || "(spoken only)"}</p>
                </div>
              )}
            </li>
          ))}
        </ol>
      </section>
    </div>
  );
}
