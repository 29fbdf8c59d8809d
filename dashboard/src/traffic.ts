// The traffic stream, kept while the dashboard is connected so that the overview's chart has
// its history whenever it is shown.
import { stream } from "./api";
import type { Traffic } from "./types";

export const SPAN = 90; // seconds kept

export interface Series {
  xs: number[];
  ups: number[];
  downs: number[];
  last: Traffic;
}

const series: Series = { xs: [], ups: [], downs: [], last: { up: 0, down: 0 } };
const listeners = new Set<(s: Series) => void>();
let stop: (() => void) | null = null;

function blank(): void {
  const t0 = Math.floor(Date.now() / 1000);
  series.xs.length = series.ups.length = series.downs.length = 0;
  for (let i = SPAN; i > 0; i--) {
    series.xs.push(t0 - i);
    series.ups.push(0);
    series.downs.push(0);
  }
  series.last = { up: 0, down: 0 };
}

export function startTraffic(): void {
  if (stop) return;
  blank();
  stop = stream<Traffic>("/traffic", (t) => {
    series.xs.push(Math.floor(Date.now() / 1000));
    series.ups.push(t.up);
    series.downs.push(t.down);
    if (series.xs.length > SPAN) {
      series.xs.shift();
      series.ups.shift();
      series.downs.shift();
    }
    series.last = t;
    for (const f of listeners) f(series);
  });
}

export function stopTraffic(): void {
  stop?.();
  stop = null;
}

export function onTraffic(f: (s: Series) => void): () => void {
  listeners.add(f);
  f(series);
  return () => listeners.delete(f);
}
