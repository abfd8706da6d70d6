// A check-in's cron schedule as a person reads it ("every day at 08:30"); a schedule these words do
// not cover is shown as written. Six fields (seconds first) or five.

const DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const DAY_NAMES: Record<string, number> = { sun: 0, mon: 1, tue: 2, wed: 3, thu: 4, fri: 5, sat: 6 };

const num = (f: string) => (/^\d+$/.test(f) ? Number(f) : null);
const step = (f: string) => (/^\*\/\d+$/.test(f) ? Number(f.slice(2)) : null);
const pad = (n: number) => String(n).padStart(2, "0");

function dayOf(f: string): number | null {
  const n = num(f);
  if (n !== null) return n === 7 ? 0 : n <= 6 ? n : null;
  return DAY_NAMES[f.toLowerCase()] ?? null;
}

function daysWords(f: string): string | null {
  if (f === "*" || f === "?") return "";
  if (/^(1-5|mon-fri)$/i.test(f)) return " on weekdays";
  if (/^(0,6|6,0|sat,sun|sun,sat)$/i.test(f)) return " at weekends";
  const days = f.split(",").map(dayOf);
  if (days.some((d) => d === null)) return null;
  const names = days.map((d) => DAYS[d!]);
  return ` on ${names.length === 1 ? names[0] : `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`}`;
}

export function cronWords(cron: string): string {
  const fields = cron.trim().split(/\s+/);
  if (fields.length === 5) fields.unshift("0");
  const asWritten = `on the schedule “${cron.trim()}”`;
  if (fields.length !== 6) return asWritten;
  const [sec, min, hour, dom, mon, dow] = fields;
  if (mon !== "*") return asWritten;
  const s = num(sec);
  const m = num(min);
  const h = num(hour);
  const days = daysWords(dow);
  if (days === null) return asWritten;
  if (sec === "*" && min === "*" && hour === "*" && dom === "*" && dow === "*") return "every second";
  const everySec = step(sec);
  if (everySec && min === "*" && hour === "*" && dom === "*" && dow === "*") return `every ${everySec} seconds`;
  if (s === null) return asWritten;
  if (min === "*" && hour === "*" && dom === "*") return `every minute${days}`;
  const everyMin = step(min);
  if (everyMin && hour === "*" && dom === "*") return `every ${everyMin} minutes${days}`;
  if (m === null) return asWritten;
  if (hour === "*" && dom === "*") return `every hour at :${pad(m)}${days}`;
  const everyHour = step(hour);
  if (everyHour && dom === "*") return `every ${everyHour} hours at :${pad(m)}${days}`;
  if (h === null) return asWritten;
  const at = `${pad(h)}:${pad(m)}`;
  if (dom === "*") {
    if (!days) return `every day at ${at}`;
    if (days === " on weekdays" || days === " at weekends") return `${days.trim()} at ${at}`;
    return `every ${days.trim().slice("on ".length)} at ${at}`;
  }
  const d = num(dom);
  if (d !== null && dow === "*") return `on day ${d} of every month at ${at}`;
  return asWritten;
}
