import { useEffect, useRef, useState } from "preact/hooks";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import { every, get, stream } from "../api";
import { bytes, rate } from "../format";
import type { General, Snapshot, Traffic } from "../types";

const SPAN = 90; // seconds of history in the chart

export function Overview() {
  const [now, setNow] = useState<Traffic>({ up: 0, down: 0 });
  const [snap, setSnap] = useState<{ up: number; down: number; count: number } | null>(null);
  const [version, setVersion] = useState("");
  const [mode, setMode] = useState("");
  const [memory, setMemory] = useState<string | null>(null);
  const chartBox = useRef<HTMLDivElement>(null);

  useEffect(() => {
    void get<{ version: string }>("/version").then((v) => setVersion(v.version), () => {});
    void get<General>("/configs").then((g) => setMode(g.mode), () => {});
    const stopSnap = every(2000, async (signal) => {
      const s = await get<Snapshot>("/connections", signal);
      setSnap({ up: s.uploadTotal, down: s.downloadTotal, count: s.connections?.length ?? 0 });
    });
    // The process's memory is shown only by a controller started with the debug flag.
    const stopMem = every(5000, async (signal) => {
      try {
        const v = await get<{ memory?: { VmRSS?: string } }>("/debug/vars", signal);
        setMemory(v.memory?.VmRSS ?? null);
      } catch {
        setMemory(null);
      }
    });
    return () => {
      stopSnap();
      stopMem();
    };
  }, []);

  useEffect(() => {
    const box = chartBox.current!;
    const t0 = Math.floor(Date.now() / 1000);
    const xs: number[] = [];
    const ups: number[] = [];
    const downs: number[] = [];
    for (let i = SPAN; i > 0; i--) {
      xs.push(t0 - i);
      ups.push(0);
      downs.push(0);
    }
    const css = getComputedStyle(document.documentElement);
    const axis = { stroke: css.getPropertyValue("--muted").trim(), grid: { stroke: css.getPropertyValue("--line").trim() } };
    const plot = new uPlot(
      {
        width: box.clientWidth,
        height: 220,
        legend: { show: false },
        cursor: { show: false },
        scales: { y: { range: (_u, _min, max) => [0, Math.max(max, 1024) * 1.1] } },
        axes: [
          { ...axis, values: (_u, vals) => vals.map((v) => new Date(v * 1000).toLocaleTimeString([], { minute: "2-digit", second: "2-digit" })) },
          { ...axis, size: 80, values: (_u, vals) => vals.map((v) => rate(v)) },
        ],
        series: [
          {},
          { label: "Upload", stroke: "#e8833a", fill: "rgba(232,131,58,0.15)", width: 2 },
          { label: "Download", stroke: "#3a8ee8", fill: "rgba(58,142,232,0.15)", width: 2 },
        ],
      },
      [xs, ups, downs],
      box,
    );
    const resize = new ResizeObserver(() => plot.setSize({ width: box.clientWidth, height: 220 }));
    resize.observe(box);
    const stop = stream<Traffic>("/traffic", (t) => {
      setNow(t);
      xs.push(Math.floor(Date.now() / 1000));
      ups.push(t.up);
      downs.push(t.down);
      if (xs.length > SPAN) {
        xs.shift();
        ups.shift();
        downs.shift();
      }
      plot.setData([xs, ups, downs]);
    });
    return () => {
      stop();
      resize.disconnect();
      plot.destroy();
    };
  }, []);

  return (
    <section class="view overview">
      <h2>Overview</h2>
      <div class="tiles">
        <Tile label="Upload" value={rate(now.up)} cls="up" testid="rate-up" />
        <Tile label="Download" value={rate(now.down)} cls="down" testid="rate-down" />
        <Tile label="Uploaded" value={snap ? bytes(snap.up) : "–"} testid="total-up" />
        <Tile label="Downloaded" value={snap ? bytes(snap.down) : "–"} testid="total-down" />
        <Tile label="Connections" value={snap ? String(snap.count) : "–"} testid="conn-count" />
        <Tile label="Memory" value={memory ?? "–"} testid="memory" title={memory ? "" : "shown when the core runs with log level debug"} />
        <Tile label="Version" value={version || "–"} testid="version" />
        <Tile label="Mode" value={mode || "–"} testid="mode" />
      </div>
      <div class="card chart">
        <div class="legend">
          <span class="up">▍Upload</span> <span class="down">▍Download</span>
        </div>
        <div ref={chartBox} />
      </div>
    </section>
  );
}

function Tile(props: { label: string; value: string; cls?: string; testid: string; title?: string }) {
  return (
    <div class={`tile ${props.cls ?? ""}`} title={props.title}>
      <div class="tile-label">{props.label}</div>
      <div class="tile-value" data-testid={props.testid}>
        {props.value}
      </div>
    </div>
  );
}
