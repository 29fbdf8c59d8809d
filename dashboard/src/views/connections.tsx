import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { call, enc, every, get } from "../api";
import { age, bytes, rate } from "../format";
import type { Connection, Snapshot } from "../types";
import { Filter } from "../filter";

// One table row, rebuilt on every update from the snapshot and the row before it.
interface Row {
  id: string;
  host: string;
  network: string;
  rule: string;
  chain: string;
  upload: number;
  download: number;
  upRate: number;
  downRate: number;
  start: number;
  search: string; // lower-case text the filter looks in
}

// What never changes for a connection, worked out once.
interface Fixed {
  host: string;
  network: string;
  rule: string;
  chain: string;
  start: number;
  search: string;
}

type SortKey = "host" | "network" | "rule" | "chain" | "upload" | "download" | "upRate" | "downRate" | "start";

const COLUMNS: { key: SortKey; label: string; num?: boolean }[] = [
  { key: "host", label: "Host" },
  { key: "network", label: "Net" },
  { key: "rule", label: "Rule" },
  { key: "chain", label: "Chain" },
  { key: "upload", label: "Up", num: true },
  { key: "download", label: "Down", num: true },
  { key: "upRate", label: "Up/s", num: true },
  { key: "downRate", label: "Down/s", num: true },
  { key: "start", label: "Age", num: true },
];

const ROW = 28; // px, fixed so that only the rows in sight are drawn
const OVERSCAN = 8;

function fixedOf(c: Connection): Fixed {
  const m = c.metadata;
  const target = m.host || m.sniffHost || m.destinationIP || m.remoteDestination || "";
  const host = `${target.includes(":") ? `[${target}]` : target}:${m.destinationPort}`;
  const rule = c.rulePayload ? `${c.rule}(${c.rulePayload})` : c.rule;
  const chain = [...(c.chains ?? [])].reverse().join(" → ");
  const start = Date.parse(c.start) || Date.now();
  const network = m.network ?? "";
  const search = `${host} ${m.sourceIP}:${m.sourcePort} ${network} ${m.type} ${rule} ${chain} ${m.process ?? ""}`.toLowerCase();
  return { host, network, rule, chain, start, search };
}

export function Connections() {
  const [rows, setRows] = useState<Row[]>([]);
  const [totals, setTotals] = useState({ up: 0, down: 0 });
  const [filter, setFilter] = useState("");
  const [sort, setSort] = useState<{ key: SortKey; desc: boolean }>({ key: "start", desc: false });
  const [scroll, setScroll] = useState({ top: 0, height: 400 });
  const [now, setNow] = useState(Date.now());
  const [error, setError] = useState("");
  const box = useRef<HTMLDivElement>(null);
  const state = useRef({ prev: new Map<string, { up: number; down: number }>(), fixed: new Map<string, Fixed>(), at: 0 });

  useEffect(
    () =>
      every(1000, async (signal) => {
        let snap: Snapshot;
        try {
          snap = await get<Snapshot>("/connections", signal);
          setError("");
        } catch (e) {
          if (!signal.aborted) setError((e as Error).message);
          return;
        }
        const st = state.current;
        const t = performance.now();
        const dt = st.at ? (t - st.at) / 1000 : 1;
        st.at = t;
        const list = snap.connections ?? [];
        const prev = new Map<string, { up: number; down: number }>();
        const fixed = new Map<string, Fixed>();
        const out: Row[] = new Array(list.length);
        for (let i = 0; i < list.length; i++) {
          const c = list[i];
          const f = st.fixed.get(c.id) ?? fixedOf(c);
          fixed.set(c.id, f);
          const p = st.prev.get(c.id);
          prev.set(c.id, { up: c.upload, down: c.download });
          out[i] = {
            id: c.id,
            host: f.host,
            network: f.network,
            rule: f.rule,
            chain: f.chain,
            upload: c.upload,
            download: c.download,
            upRate: p ? Math.max(0, (c.upload - p.up) / dt) : 0,
            downRate: p ? Math.max(0, (c.download - p.down) / dt) : 0,
            start: f.start,
            search: f.search,
          };
        }
        st.prev = prev;
        st.fixed = fixed;
        setRows(out);
        setTotals({ up: snap.uploadTotal, down: snap.downloadTotal });
        setNow(Date.now());
      }),
    [],
  );

  useEffect(() => {
    const el = box.current!;
    const measure = () => setScroll({ top: el.scrollTop, height: el.clientHeight });
    measure();
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, []);

  const shown = useMemo(() => {
    const f = filter.trim().toLowerCase();
    const list = f ? rows.filter((r) => r.search.includes(f)) : rows.slice();
    const { key, desc } = sort;
    const dir = desc ? -1 : 1;
    if (key === "start") {
      // Newest first when ascending by age.
      list.sort((a, b) => dir * (b.start - a.start));
    } else if (typeof list[0]?.[key] === "number") {
      list.sort((a, b) => dir * ((a[key] as number) - (b[key] as number)));
    } else {
      list.sort((a, b) => dir * (a[key] < b[key] ? -1 : a[key] > b[key] ? 1 : 0));
    }
    return list;
  }, [rows, filter, sort]);

  const first = Math.max(0, Math.floor(scroll.top / ROW) - OVERSCAN);
  const last = Math.min(shown.length, Math.ceil((scroll.top + scroll.height) / ROW) + OVERSCAN);
  const visible = shown.slice(first, last);

  const close = (id: string) => {
    void call("DELETE", `/connections/${enc(id)}`).catch((e: Error) => setError(e.message));
    setRows((r) => r.filter((x) => x.id !== id));
  };
  const closeAll = () => {
    const what = filter.trim() ? "every open connection (the filter is ignored)" : "every open connection";
    if (!confirm(`Close ${what}?`)) return;
    void call("DELETE", "/connections").catch((e: Error) => setError(e.message));
    setRows([]);
  };

  return (
    <section class="view connections">
      <div class="view-head">
        <h2>
          Connections <span class="count" data-testid="conn-shown">{shown.length}</span>
        </h2>
        <Filter value={filter} set={setFilter} placeholder="Filter host, rule, chain…" />
        <span class="muted small">
          ↑ {bytes(totals.up)} ↓ {bytes(totals.down)}
        </span>
        <button class="danger" onClick={closeAll} disabled={rows.length === 0}>
          Close all
        </button>
      </div>
      {error && <div class="banner error">{error}</div>}
      <div
        class="table-box"
        ref={box}
        onScroll={(e) => setScroll({ top: e.currentTarget.scrollTop, height: e.currentTarget.clientHeight })}
      >
        <div class="conn-table" style={{ height: `${(shown.length + 1) * ROW}px` }}>
          <div class="conn-row head">
            {COLUMNS.map((c) => (
              <button
                key={c.key}
                class={`cell ${c.num ? "num" : ""} ${c.key === "network" ? "net" : ""} ${sort.key === c.key ? "sorted" : ""}`}
                onClick={() => setSort((s) => ({ key: c.key, desc: s.key === c.key ? !s.desc : c.num === true }))}
              >
                {c.label}
                {sort.key === c.key ? (sort.desc ? " ▾" : " ▴") : ""}
              </button>
            ))}
            <span class="cell" />
          </div>
          <div class="conn-rows" style={{ transform: `translateY(${first * ROW}px)` }}>
            {visible.map((r) => (
              <div class="conn-row" key={r.id} data-id={r.id}>
                <span class="cell host" title={r.host}>
                  {r.host}
                </span>
                <span class="cell net">{r.network}</span>
                <span class="cell" title={r.rule}>
                  {r.rule}
                </span>
                <span class="cell chain" title={r.chain}>
                  {r.chain}
                </span>
                <span class="cell num">{bytes(r.upload)}</span>
                <span class="cell num">{bytes(r.download)}</span>
                <span class="cell num">{rate(r.upRate)}</span>
                <span class="cell num">{rate(r.downRate)}</span>
                <span class="cell num">{age(r.start, now)}</span>
                <span class="cell">
                  <button class="close" title="Close this connection" onClick={() => close(r.id)}>
                    ×
                  </button>
                </span>
              </div>
            ))}
          </div>
        </div>
        {shown.length === 0 && <div class="empty">{rows.length ? "No connection matches the filter." : "No open connections."}</div>}
      </div>
    </section>
  );
}
