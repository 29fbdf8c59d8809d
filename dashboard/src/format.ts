const UNITS = ["B", "KB", "MB", "GB", "TB"];

export function bytes(n: number): string {
  let i = 0;
  let v = n;
  while (v >= 1024 && i < UNITS.length - 1) {
    v /= 1024;
    i++;
  }
  return `${i === 0 ? v : v.toFixed(v < 10 ? 2 : 1)} ${UNITS[i]}`;
}

export function rate(n: number): string {
  return `${bytes(n)}/s`;
}

// "12s", "5m", "3h 2m" since the time t (milliseconds).
export function age(t: number, now: number): string {
  const s = Math.max(0, Math.floor((now - t) / 1000));
  if (s < 60) return `${s}s`;
  if (s < 3600) return `${Math.floor(s / 60)}m ${s % 60}s`;
  return `${Math.floor(s / 3600)}h ${Math.floor((s % 3600) / 60)}m`;
}

export function when(iso: string | null | undefined): string {
  if (!iso) return "never";
  const t = Date.parse(iso);
  if (Number.isNaN(t) || t <= 0) return "never";
  return new Date(t).toLocaleString();
}

export function delayClass(d: number | undefined): string {
  if (d === undefined) return "delay";
  if (d === 0) return "delay bad";
  if (d < 300) return "delay good";
  if (d < 800) return "delay fair";
  return "delay slow";
}

export function delayText(d: number | undefined): string {
  if (d === undefined) return "–";
  if (d === 0) return "timeout";
  return `${d} ms`;
}

// "1 proxy", "2 proxies".
export function count(n: number, one: string, many: string): string {
  return `${n} ${n === 1 ? one : many}`;
}
