import { useCallback, useEffect, useState } from "preact/hooks";
import { ApiError, call, enc, get } from "../api";
import { delayClass, delayText } from "../format";
import { prefs } from "../prefs";
import type { Proxy } from "../types";

const GROUP_TYPES = new Set(["Selector", "URLTest", "Fallback", "LoadBalance", "Relay"]);
const SELECTABLE = new Set(["Selector", "Fallback"]);

type Table = Record<string, Proxy & { fromProvider?: boolean }>;

function lastDelay(p: Proxy | undefined): number | undefined {
  const h = p?.history;
  return h && h.length ? h[h.length - 1].delay : undefined;
}

// Groups in the order the configuration gives them (GLOBAL lists them), GLOBAL last.
function groupsOf(table: Table): Proxy[] {
  const order = table.GLOBAL?.all ?? [];
  const seen = new Set<string>();
  const out: Proxy[] = [];
  for (const n of order) {
    const p = table[n];
    if (p && p.all && GROUP_TYPES.has(p.type) && !seen.has(n)) {
      out.push(p);
      seen.add(n);
    }
  }
  for (const p of Object.values(table)) {
    if (p.all && p.name !== "GLOBAL" && !seen.has(p.name)) out.push(p);
  }
  if (table.GLOBAL) out.push(table.GLOBAL);
  return out;
}

// Runs jobs at most n at a time.
async function limited(jobs: (() => Promise<void>)[], n: number): Promise<void> {
  let next = 0;
  const worker = async () => {
    while (next < jobs.length) await jobs[next++]();
  };
  await Promise.all(Array.from({ length: Math.min(n, jobs.length) }, worker));
}

export function Proxies() {
  const [table, setTable] = useState<Table | null>(null);
  const [error, setError] = useState("");
  // Results of the tests run here, by proxy name: a delay, 0 for a failure, or "testing".
  const [tests, setTests] = useState<Record<string, number | "testing">>({});
  const [busyGroups, setBusyGroups] = useState<Set<string>>(new Set());

  const load = useCallback(async () => {
    try {
      const [r, pp] = await Promise.all([
        get<{ proxies: Table }>("/proxies"),
        get<{ providers: Record<string, { proxies?: Proxy[] }> }>("/providers/proxies").catch(() => ({ providers: {} })),
      ]);
      // Members that come from providers are not in the proxy table; their providers know them.
      const all: Table = { ...r.proxies };
      for (const p of Object.values(pp.providers ?? {})) {
        for (const x of p.proxies ?? []) if (!all[x.name]) all[x.name] = { ...x, fromProvider: true };
      }
      setTable(all);
      setError("");
    } catch (e) {
      setError((e as Error).message);
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const testOne = async (name: string) => {
    setTests((t) => ({ ...t, [name]: "testing" }));
    const { testURL, testTimeout } = prefs();
    let d = 0;
    try {
      const r = await get<{ delay: number }>(
        `/proxies/${enc(name)}/delay?url=${enc(testURL)}&timeout=${Math.min(testTimeout, 32767)}`,
      );
      d = r.delay;
    } catch {
      d = 0;
    }
    setTests((t) => ({ ...t, [name]: d }));
  };

  const testGroup = async (g: Proxy) => {
    setBusyGroups((b) => new Set(b).add(g.name));
    const members = g.all ?? [];
    const own = members.filter((m) => table?.[m] && !table[m].fromProvider);
    const fromProviders = members.filter((m) => !own.includes(m));
    // Members of the proxy table one by one, so that each result shows as it arrives; those
    // from providers only the group's own test reaches.
    const jobs = own.map((m) => () => testOne(m));
    if (fromProviders.length) {
      jobs.push(async () => {
        setTests((t) => ({ ...t, ...Object.fromEntries(fromProviders.map((m) => [m, "testing" as const])) }));
        const { testURL, testTimeout } = prefs();
        let got: Record<string, number> = {};
        try {
          got = await get<Record<string, number>>(`/group/${enc(g.name)}/delay?url=${enc(testURL)}&timeout=${testTimeout}`);
        } catch {
          // None answered in time.
        }
        setTests((t) => ({ ...t, ...Object.fromEntries(fromProviders.map((m) => [m, got[m] ?? 0])) }));
      });
    }
    await limited(jobs, 8);
    setBusyGroups((b) => {
      const n = new Set(b);
      n.delete(g.name);
      return n;
    });
    void load();
  };

  const select = async (g: Proxy, member: string) => {
    try {
      await call("PUT", `/proxies/${enc(g.name)}`, { name: member });
      setError("");
    } catch (e) {
      setError(e instanceof ApiError ? e.message : String(e));
    }
    void load();
  };

  if (!table) return <section class="view">{error ? <div class="banner error">{error}</div> : "Loading…"}</section>;
  return (
    <section class="view proxies">
      <div class="view-head">
        <h2>Proxies</h2>
        <button onClick={() => void load()}>Refresh</button>
      </div>
      {error && <div class="banner error">{error}</div>}
      {groupsOf(table).map((g) => {
        const selectable = SELECTABLE.has(g.type);
        return (
          <div class="card group" key={g.name} data-group={g.name}>
            <div class="group-head">
              <span class="group-name">{g.name}</span>
              <span class="badge">{g.type}</span>
              {g.now && (
                <span class="muted">
                  → <span data-testid="now">{g.now}</span>
                </span>
              )}
              <span class="spacer" />
              <button disabled={busyGroups.has(g.name)} onClick={() => void testGroup(g)}>
                {busyGroups.has(g.name) ? "Testing…" : "Test group"}
              </button>
            </div>
            <div class="members">
              {(g.all ?? []).map((m) => {
                const p = table[m];
                const t = tests[m];
                const d = t === undefined ? lastDelay(p) : t === "testing" ? undefined : t;
                return (
                  <div
                    key={m}
                    class={`member ${g.now === m ? "current" : ""} ${selectable ? "selectable" : ""}`}
                    data-member={m}
                    onClick={() => selectable && g.now !== m && void select(g, m)}
                    title={selectable ? `Use ${m} for ${g.name}` : ""}
                  >
                    <div class="member-name">{m}</div>
                    <div class="member-foot">
                      <span class="muted">{p?.type ?? ""}</span>
                      <button
                        class={`${delayClass(d)} test`}
                        title={p?.fromProvider ? "Tested with its group" : "Test the delay"}
                        disabled={p?.fromProvider}
                        onClick={(e) => {
                          e.stopPropagation();
                          void testOne(m);
                        }}
                      >
                        {t === "testing" ? "…" : delayText(d)}
                      </button>
                    </div>
                  </div>
                );
              })}
            </div>
          </div>
        );
      })}
    </section>
  );
}
