import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { stream } from "../api";
import type { LogLine } from "../types";
import { Filter } from "../filter";

const LEVELS = ["debug", "info", "warning", "error", "silent"];
const KEEP = 1000;

interface Entry extends LogLine {
  n: number;
  time: string;
}

let seq = 0;

export function Logs() {
  const [level, setLevel] = useState("info");
  const [lines, setLines] = useState<Entry[]>([]);
  const [paused, setPaused] = useState(false);
  const [held, setHeld] = useState(0);
  const [filter, setFilter] = useState("");
  const pausedRef = useRef(false);
  const pending = useRef<Entry[]>([]);

  useEffect(() => {
    let timer = 0;
    // Lines are gathered and drawn at most ten times a second, however fast they come.
    const flush = () => {
      timer = 0;
      if (pausedRef.current) {
        setHeld(pending.current.length);
        return;
      }
      const add = pending.current;
      pending.current = [];
      setLines((l) => {
        const next = l.concat(add);
        return next.length > KEEP ? next.slice(next.length - KEEP) : next;
      });
    };
    const stop = stream<LogLine>(`/logs?level=${level}`, (l) => {
      pending.current.push({ ...l, n: ++seq, time: new Date().toLocaleTimeString() });
      if (pending.current.length > KEEP) pending.current.splice(0, pending.current.length - KEEP);
      if (!timer) timer = window.setTimeout(flush, 100);
    });
    return () => {
      stop();
      clearTimeout(timer);
    };
  }, [level]);

  const togglePause = () => {
    const p = !paused;
    pausedRef.current = p;
    setPaused(p);
    if (!p) {
      const add = pending.current;
      pending.current = [];
      setHeld(0);
      setLines((l) => l.concat(add).slice(-KEEP));
    }
  };

  const shown = useMemo(() => {
    const f = filter.trim().toLowerCase();
    return f ? lines.filter((l) => l.payload.toLowerCase().includes(f)) : lines;
  }, [lines, filter]);

  return (
    <section class="view logs">
      <div class="view-head">
        <h2>Logs</h2>
        <select value={level} onChange={(e) => setLevel(e.currentTarget.value)} aria-label="Level" name="level">
          {LEVELS.map((l) => (
            <option key={l} value={l}>
              {l}
            </option>
          ))}
        </select>
        <Filter value={filter} set={setFilter} placeholder="Filter…" />
        <button onClick={togglePause} class={paused ? "primary" : ""}>
          {paused ? `Resume${held ? ` (${held} new)` : ""}` : "Pause"}
        </button>
        <button onClick={() => setLines([])}>Clear</button>
      </div>
      <div class="log-box">
        {shown.length === 0 ? (
          <div class="empty">Waiting for log lines at level {level} or above…</div>
        ) : (
          shown
            .slice()
            .reverse()
            .map((l) => (
              <div class={`log-line ${l.type}`} key={l.n}>
                <span class="log-time">{l.time}</span>
                <span class="log-level">{l.type}</span>
                <span class="log-text">{l.payload}</span>
              </div>
            ))
        )}
      </div>
    </section>
  );
}
