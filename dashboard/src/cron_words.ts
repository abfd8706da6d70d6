// A check-in's cron schedule as a person reads it ("every day at 08:30 UTC"); a schedule these words
// do not cover is shown as written. The gateway reads six fields (seconds first) or seven (a year
// last), in UTC, and numbers the days of the week 1 = Sunday to 7 = Saturday (0 is no day); the
// words read them the same way, or they would name other days than the ones it fires on.

const DAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const DAY_NAMES = ["sun", "mon", "tue", "wed", "thu", "fri", "sat"];

const num = (f: string) => (/^\d+$/.test(f) ? Number(f) : null);
const step = (f: string) => (/^\*\/\d+$/.test(f) ? Number(f.slice(2)) : null);
const pad = (n: number) => String(n).padStart(2, "0");

// A day of the week as the gateway reads it, as an index into DAYS; null when it reads none.
function dayOf(f: string): number | null {
  const n = num(f);
  if (n !== null) return n >= 1 && n <= 7 ? n - 1 : null;
  const i = DAY_NAMES.indexOf(f.toLowerCase());
  return i >= 0 ? i : null;
}

// The days a day-of-week field allows (lists, ranges, steps, names), or null when the gateway would
// refuse it.
function daySet(f: string): boolean[] | null {
  const allowed = new Array<boolean>(7).fill(false);
  for (const item of f.split(",")) {
    const parts = item.split("/");
    if (item === "" || parts.length > 2) return null;
    let by = 1;
    if (parts.length === 2) {
      const s = num(parts[1]);
      if (s === null || s < 1 || s > 7) return null;
      by = s;
    }
    let first = 0;
    let last = 6;
    const base = parts[0];
    if (base === "*" || base === "?") {
      // every day
    } else if (base.includes("-")) {
      const [lo, hi, ...rest] = base.split("-");
      const a = dayOf(lo);
      const b = dayOf(hi);
      if (rest.length || a === null || b === null || a > b) return null;
      first = a;
      last = b;
    } else {
      const d = dayOf(base);
      if (d === null) return null;
      first = d;
      last = parts.length === 2 ? 6 : d;
    }
    for (let d = first; d <= last; d += by) allowed[d] = true;
  }
  return allowed;
}

// " on Mondays"-like words for the days, "" for every day, null for a field the gateway refuses.
function daysWords(f: string): string | null {
  const set = daySet(f);
  if (set === null) return null;
  const days = set.flatMap((on, i) => (on ? [i] : []));
  if (days.length === 7) return "";
  const key = days.join(",");
  if (key === "1,2,3,4,5") return " on weekdays";
  if (key === "0,6") return " at weekends";
  const names = days.map((d) => DAYS[d]);
  if (names.length === 1) return ` every ${names[0]}`;
  const contiguous = days[days.length - 1] - days[0] === days.length - 1;
  if (contiguous && days.length >= 3) return ` from ${names[0]} to ${names[names.length - 1]}`;
  return ` on ${names.slice(0, -1).join(", ")} and ${names[names.length - 1]}`;
}

export function cronWords(cron: string): string {
  const fields = cron.trim().split(/\s+/);
  const asWritten = `on the schedule “${cron.trim()}”`;
  // A year other than any year is beyond these words; five fields the gateway does not read at all.
  if (fields.length === 7 && fields[6] === "*") fields.pop();
  if (fields.length !== 6) return asWritten;
  const [sec, min, hour, dom, mon, dow] = fields;
  if (mon !== "*") return asWritten;
  const s = num(sec);
  const m = num(min);
  const h = num(hour);
  const days = daysWords(dow);
  if (days === null) return asWritten;
  if (s !== null && s > 59) return asWritten;
  if (m !== null && m > 59) return asWritten;
  if (h !== null && h > 23) return asWritten;
  if (sec === "*" && min === "*" && hour === "*" && dom === "*" && days === "") return "every second";
  const everySec = step(sec);
  if (everySec && min === "*" && hour === "*" && dom === "*" && days === "") return `every ${everySec} seconds`;
  if (s === null) return asWritten;
  if (min === "*" && hour === "*" && dom === "*") return `every minute${days}`;
  const everyMin = step(min);
  if (everyMin && hour === "*" && dom === "*") return `every ${everyMin} minutes${days}`;
  if (m === null) return asWritten;
  if (hour === "*" && dom === "*") return `every hour at :${pad(m)}${days}`;
  const everyHour = step(hour);
  if (everyHour && dom === "*") return `every ${everyHour} hours at :${pad(m)} UTC${days}`;
  if (h === null) return asWritten;
  // The gateway reckons schedules in UTC: the time says so.
  const at = `${pad(h)}:${pad(m)} UTC`;
  if (dom === "*" || dom === "?") {
    if (!days) return `every day at ${at}`;
    return `${days.trim()} at ${at}`;
  }
  const d = num(dom);
  if (d !== null && d >= 1 && d <= 31 && days === "") return `on day ${d} of every month at ${at}`;
  return asWritten;
}
