// One spoken conversation over the gateway's voice socket: the microphone resampled to 16 kHz PCM
// and sent as binary frames, the gateway's control frames read as they come, and the model's spoken
// answer played back. The gateway connects the model on the first audio it gets, so the socket
// stays "connecting" until the model's set-up is acknowledged.
import { api, errorText } from "./api";
import captureUrl from "./voice_capture?worker&url";

export type VoiceState =
  | { kind: "idle" }
  | { kind: "connecting" }
  | { kind: "listening" }
  | { kind: "thinking" }
  | { kind: "speaking" }
  | { kind: "error"; reason: string };

// One exchange: what the person said (the gateway's transcription of it) and the model's answer.
export interface Turn {
  you: string;
  answer: string;
  spoken: boolean;
  done: boolean;
}

// The live model answers in 16-bit little-endian PCM at 24 kHz; the gateway passes the bytes on
// without a header or a label.
const ANSWER_RATE = 24000;

type ServerFrame =
  | { type: "setupComplete" }
  | { type: "text"; delta: string }
  | { type: "inputTranscription"; delta: string }
  | { type: "turnComplete" }
  | { type: "interrupted" }
  | { type: "error"; message: string };

export class VoiceSession {
  state: VoiceState = { kind: "idle" };
  turns: Turn[] = [];
  private readonly changed: () => void;
  private ctx: AudioContext | null = null;
  private stream: MediaStream | null = null;
  private capture: AudioWorkletNode | null = null;
  private socket: WebSocket | null = null;
  private playing = new Set<AudioBufferSourceNode>();
  private playHead = 0;
  private carry: number | null = null;
  // Bumped by every start and stop, so a start still under way when stopped gives up.
  private generation = 0;

  constructor(changed: () => void) {
    this.changed = changed;
  }

  private set(state: VoiceState): void {
    this.state = state;
    this.changed();
  }

  // What the person says opens a new exchange once the last one is complete; what the model says
  // belongs to the latest one, also when a piece of it comes after its "turn complete".
  private changeTurn(openNew: boolean, change: (t: Turn) => void): void {
    const last = this.turns[this.turns.length - 1];
    const keep = last !== undefined && !(openNew && last.done);
    const turn: Turn = keep ? { ...last } : { you: "", answer: "", spoken: false, done: false };
    change(turn);
    this.turns = keep ? [...this.turns.slice(0, -1), turn] : [...this.turns, turn];
  }

  // Called from a click: the audio context is made before anything is awaited, so the browser
  // counts it as started by the person and lets it play.
  async start(): Promise<void> {
    if (this.state.kind !== "idle" && this.state.kind !== "error") return;
    const mine = ++this.generation;
    this.set({ kind: "connecting" });
    const ctx = new AudioContext();
    this.ctx = ctx;
    try {
      let stream: MediaStream;
      try {
        stream = await navigator.mediaDevices.getUserMedia({
          audio: { channelCount: 1, echoCancellation: true, noiseSuppression: true, autoGainControl: true },
        });
      } catch (err) {
        throw new Error(`The microphone could not be used: ${microphoneWords(err)}`);
      }
      if (mine !== this.generation) return void stream.getTracks().forEach((t) => t.stop());
      this.stream = stream;
      await ctx.audioWorklet.addModule(captureUrl);
      const { ticket } = await api<{ ticket: string }>("POST", "/api/voice/ticket");
      if (mine !== this.generation) return;
      const scheme = location.protocol === "https:" ? "wss:" : "ws:";
      const socket = new WebSocket(`${scheme}//${location.host}/api/voice/session?ticket=${encodeURIComponent(ticket)}`);
      socket.binaryType = "arraybuffer";
      this.socket = socket;
      socket.onmessage = (event) => this.receive(event.data);
      socket.onclose = (event) => {
        if (this.socket !== socket) return;
        this.end({ kind: "error", reason: `The voice connection closed${event.reason ? `: ${event.reason}` : ""}.` });
      };
      await new Promise<void>((resolve, reject) => {
        const refused = () => reject(new Error("The gateway's voice socket could not be opened."));
        socket.onopen = () => resolve();
        socket.onerror = refused;
        socket.addEventListener("close", refused);
      });
      if (mine !== this.generation) return;
      const source = ctx.createMediaStreamSource(stream);
      const capture = new AudioWorkletNode(ctx, "qv-capture-16k", { numberOfInputs: 1, numberOfOutputs: 1, channelCount: 1 });
      capture.port.onmessage = (event: MessageEvent<ArrayBuffer>) => {
        if (socket.readyState === WebSocket.OPEN) socket.send(event.data);
      };
      source.connect(capture);
      // It writes nothing: joined to the output only so that the graph keeps pulling it.
      capture.connect(ctx.destination);
      this.capture = capture;
    } catch (err) {
      if (mine === this.generation) this.end({ kind: "error", reason: errorText(err) });
    }
  }

  // The person has finished speaking for now: the model may answer.
  doneSpeaking(): void {
    if (this.state.kind !== "listening" || this.socket?.readyState !== WebSocket.OPEN) return;
    this.socket.send(JSON.stringify({ type: "audioDone" }));
    this.set({ kind: "thinking" });
  }

  stop(): void {
    this.end({ kind: "idle" });
  }

  private receive(data: unknown): void {
    if (data instanceof ArrayBuffer) {
      this.play(data);
      return;
    }
    let frame: ServerFrame;
    try {
      frame = JSON.parse(String(data)) as ServerFrame;
    } catch {
      return;
    }
    switch (frame.type) {
      case "setupComplete":
        if (this.state.kind === "connecting") this.set({ kind: "listening" });
        break;
      case "inputTranscription":
        this.changeTurn(true, (t) => (t.you += frame.delta));
        this.changed();
        break;
      case "text":
        this.changeTurn(false, (t) => (t.answer += frame.delta));
        this.set({ kind: "speaking" });
        break;
      case "turnComplete":
        this.changeTurn(false, (t) => (t.done = true));
        if (this.playing.size === 0) this.set({ kind: "listening" });
        else this.changed();
        break;
      case "interrupted":
        this.silence();
        this.changeTurn(false, (t) => (t.done = true));
        this.set({ kind: "listening" });
        break;
      case "error":
        this.end({ kind: "error", reason: frame.message || "The gateway ended the voice session." });
        break;
    }
  }

  private play(bytes: ArrayBuffer): void {
    const ctx = this.ctx;
    if (!ctx) return;
    let data = new Uint8Array(bytes);
    // A sample split across two frames is joined again.
    if (this.carry !== null) {
      const joined = new Uint8Array(data.length + 1);
      joined[0] = this.carry;
      joined.set(data, 1);
      data = joined;
      this.carry = null;
    }
    if (data.length % 2 === 1) {
      this.carry = data[data.length - 1];
      data = data.subarray(0, data.length - 1);
    }
    if (data.length === 0) return;
    const view = new DataView(data.buffer, data.byteOffset, data.length);
    const samples = new Float32Array(data.length / 2);
    for (let i = 0; i < samples.length; i++) samples[i] = view.getInt16(i * 2, true) / 32768;
    const buffer = ctx.createBuffer(1, samples.length, ANSWER_RATE);
    buffer.copyToChannel(samples, 0);
    const node = ctx.createBufferSource();
    node.buffer = buffer;
    node.connect(ctx.destination);
    // Pieces play back to back; a little lead keeps the first from starting in the past.
    this.playHead = Math.max(this.playHead, ctx.currentTime + 0.05);
    node.start(this.playHead);
    this.playHead += buffer.duration;
    this.playing.add(node);
    node.onended = () => {
      this.playing.delete(node);
      const last = this.turns[this.turns.length - 1];
      if (this.playing.size === 0 && this.state.kind === "speaking" && (!last || last.done)) this.set({ kind: "listening" });
    };
    this.changeTurn(false, (t) => (t.spoken = true));
    this.set({ kind: "speaking" });
  }

  private silence(): void {
    for (const node of this.playing) {
      node.onended = null;
      try {
        node.stop();
      } catch {
        // Already ended.
      }
    }
    this.playing.clear();
    this.playHead = 0;
  }

  private end(state: VoiceState): void {
    this.generation++;
    const socket = this.socket;
    this.socket = null;
    if (socket && socket.readyState <= WebSocket.OPEN) socket.close(1000);
    this.capture?.port.postMessage("stop");
    this.capture?.disconnect();
    this.capture = null;
    this.stream?.getTracks().forEach((t) => t.stop());
    this.stream = null;
    this.silence();
    void this.ctx?.close().catch(() => {});
    this.ctx = null;
    this.carry = null;
    const open = this.turns[this.turns.length - 1];
    if (open && !open.done) this.turns = [...this.turns.slice(0, -1), { ...open, done: true }];
    this.set(state);
  }
}

function microphoneWords(err: unknown): string {
  const name = err instanceof DOMException ? err.name : "";
  if (name === "NotAllowedError") return "the browser or the person refused it. Allow the microphone for this page, then start again.";
  if (name === "NotFoundError") return "no microphone was found.";
  if (name === "NotReadableError") return "another program holds it.";
  if (typeof navigator.mediaDevices?.getUserMedia !== "function") return "this browser offers none here (a microphone needs https or localhost).";
  return errorText(err);
}
