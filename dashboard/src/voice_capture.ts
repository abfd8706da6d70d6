// Runs on the audio thread: takes the microphone at whatever rate the audio context runs (44.1 or
// 48 kHz as a rule), resamples it to the 16 kHz the voice socket carries, and posts 16-bit
// little-endian PCM to the page in pieces of 100 ms.
//
// Resampling is a windowed-sinc interpolation whose low-pass sits below the new Nyquist frequency:
// dropping samples alone would fold everything between 8 kHz and the microphone's top (sibilants,
// fan noise) back into the speech band.
export {};

declare const sampleRate: number;
declare function registerProcessor(name: string, processor: unknown): void;
declare class AudioWorkletProcessor {
  readonly port: MessagePort;
}

const OUT_RATE = 16000;
const PIECE = OUT_RATE / 10;
// Zero crossings of the sinc kept on each side: enough for a steep edge at a cost of about 80
// multiplications an output sample when coming down from 48 kHz.
const ZERO_CROSSINGS = 12;

class Resampler {
  private readonly step: number; // input samples per output sample
  private readonly cutoff: number; // in cycles per input sample
  private readonly half: number; // half the kernel's width, in input samples
  private buf = new Float32Array(8192);
  private len = 0;
  private base = 0; // stream position of buf[0]
  private next = 0; // stream position, in input samples, of the next output sample

  constructor(inRate: number, outRate: number) {
    this.step = inRate / outRate;
    // 90 % of the lower Nyquist frequency: the Blackman window's transition band fits under it.
    this.cutoff = 0.5 * Math.min(1, outRate / inRate) * 0.9;
    this.half = Math.ceil(ZERO_CROSSINGS / (2 * this.cutoff));
  }

  private weight(x: number): number {
    const t = x / this.half;
    if (t <= -1 || t >= 1) return 0;
    const a = 2 * this.cutoff * x;
    const sinc = a === 0 ? 1 : Math.sin(Math.PI * a) / (Math.PI * a);
    const blackman = 0.42 + 0.5 * Math.cos(Math.PI * t) + 0.08 * Math.cos(2 * Math.PI * t);
    return sinc * blackman;
  }

  push(input: Float32Array, emit: (sample: number) => void): void {
    if (this.len + input.length > this.buf.length) {
      const bigger = new Float32Array(Math.max(this.buf.length * 2, this.len + input.length));
      bigger.set(this.buf.subarray(0, this.len));
      this.buf = bigger;
    }
    this.buf.set(input, this.len);
    this.len += input.length;
    const last = this.base + this.len - 1;
    while (Math.floor(this.next) + this.half <= last) {
      const centre = this.next;
      const from = Math.max(this.base, Math.floor(centre) - this.half + 1);
      const to = Math.floor(centre) + this.half;
      let sum = 0;
      let norm = 0;
      for (let k = from; k <= to; k++) {
        const w = this.weight(centre - k);
        sum += this.buf[k - this.base] * w;
        norm += w;
      }
      // Dividing by the weights' sum keeps a steady level exact, the stream's first samples too.
      emit(norm > 0 ? sum / norm : 0);
      this.next += this.step;
    }
    const drop = Math.floor(this.next) - this.half + 1 - this.base;
    if (drop > 0) {
      this.buf.copyWithin(0, drop, this.len);
      this.len -= drop;
      this.base += drop;
    }
  }
}

class Capture extends AudioWorkletProcessor {
  private readonly resampler = new Resampler(sampleRate, OUT_RATE);
  private readonly piece = new Int16Array(PIECE);
  private filled = 0;
  private running = true;
  private mixed = new Float32Array(128);

  constructor() {
    super();
    this.port.onmessage = (event: MessageEvent) => {
      if (event.data === "stop") {
        this.flush();
        this.running = false;
      }
    };
  }

  process(inputs: Float32Array[][]): boolean {
    const channels = inputs[0] ?? [];
    if (channels.length > 0 && this.running) {
      let mono = channels[0];
      if (channels.length > 1) {
        if (this.mixed.length !== mono.length) this.mixed = new Float32Array(mono.length);
        for (let i = 0; i < mono.length; i++) {
          let s = 0;
          for (const c of channels) s += c[i];
          this.mixed[i] = s / channels.length;
        }
        mono = this.mixed;
      }
      this.resampler.push(mono, (s) => {
        this.piece[this.filled++] = Math.max(-32768, Math.min(32767, Math.round(s * 32767)));
        if (this.filled === PIECE) this.flush();
      });
    }
    return this.running;
  }

  private flush(): void {
    if (this.filled === 0) return;
    const bytes = new ArrayBuffer(this.filled * 2);
    const view = new DataView(bytes);
    for (let i = 0; i < this.filled; i++) view.setInt16(i * 2, this.piece[i], true);
    this.filled = 0;
    this.port.postMessage(bytes, [bytes]);
  }
}

registerProcessor("qv-capture-16k", Capture);
