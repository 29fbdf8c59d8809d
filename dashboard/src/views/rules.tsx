import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import { call, enc, get } from "../api";
import { count, when } from "../format";
import type { ProxyProvider, Rule, RuleProvider } from "../types";
import { Filter } from "../filter";

const LIMIT = 500; // rules drawn at once; the filter narrows the rest

export function Rules() {
  const [rules, setRules] = useState<Rule[] | null>(null);
  const [proxyProviders, setProxyProviders] = useState<ProxyProvider[]>([]);
  const [ruleProviders, setRuleProviders] = useState<RuleProvider[]>([]);
  const [filter, setFilter] = useState("");
  const [busy, setBusy] = useState<Record<string, string>>({});
  const [message, setMessage] = useState<{ text: string; error: boolean } | null>(null);

  const load = useCallback(async () => {
    try {
      const [r, pp, rp] = await Promise.all([
        get<{ rules: Rule[] }>("/rules"),
        get<{ providers: Record<string, ProxyProvider> }>("/providers/proxies"),
        get<{ providers: Record<string, RuleProvider> }>("/providers/rules"),
      ]);
      setRules(r.rules ?? []);
      // The built-in provider of the configured proxies is no provider the user can update.
      setProxyProviders(Object.values(pp.providers ?? {}).filter((p) => p.vehicleType !== "Compatible"));
      setRuleProviders(Object.values(rp.providers ?? {}));
    } catch (e) {
      setMessage({ text: (e as Error).message, error: true });
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  const act = async (key: string, label: string, method: string, path: string, done: string) => {
    setBusy((b) => ({ ...b, [key]: label }));
    try {
      await call(method, path);
      setMessage({ text: done, error: false });
    } catch (e) {
      setMessage({ text: (e as Error).message, error: true });
    }
    setBusy((b) => {
      const n = { ...b };
      delete n[key];
      return n;
    });
    void load();
  };

  const shown = useMemo(() => {
    const f = filter.trim().toLowerCase();
    const all = (rules ?? []).map((r, i) => ({ ...r, index: i + 1 }));
    return f ? all.filter((r) => `${r.type} ${r.payload} ${r.proxy}`.toLowerCase().includes(f)) : all;
  }, [rules, filter]);

  return (
    <section class="view rules">
      <div class="view-head">
        <h2>Rules and providers</h2>
        <button onClick={() => void load()}>Refresh</button>
      </div>
      {message && <div class={`banner ${message.error ? "error" : "info"}`}>{message.text}</div>}
      <h3>Proxy providers</h3>
      {proxyProviders.length === 0 ? (
        <p class="muted">No proxy providers in this profile.</p>
      ) : (
        <div class="providers">
          {proxyProviders.map((p) => (
            <div class="card provider" key={p.name} data-provider={p.name}>
              <div class="provider-name">{p.name}</div>
              <div class="muted small">
                {p.vehicleType} · {count(p.proxies?.length ?? 0, "proxy", "proxies")} · updated {when(p.updatedAt)}
              </div>
              <div class="actions">
                <button
                  disabled={!!busy[`pp-${p.name}`]}
                  onClick={() =>
                    void act(`pp-${p.name}`, "update", "PUT", `/providers/proxies/${enc(p.name)}`, `${p.name} updated.`)
                  }
                >
                  {busy[`pp-${p.name}`] === "update" ? "Updating…" : "Update"}
                </button>
                <button
                  disabled={!!busy[`pp-${p.name}`]}
                  onClick={() =>
                    void act(
                      `pp-${p.name}`,
                      "check",
                      "GET",
                      `/providers/proxies/${enc(p.name)}/healthcheck`,
                      `Health check of ${p.name} done.`,
                    )
                  }
                >
                  {busy[`pp-${p.name}`] === "check" ? "Checking…" : "Health check"}
                </button>
              </div>
            </div>
          ))}
        </div>
      )}
      <h3>Rule providers</h3>
      {ruleProviders.length === 0 ? (
        <p class="muted">No rule providers in this profile.</p>
      ) : (
        <div class="providers">
          {ruleProviders.map((p) => (
            <div class="card provider" key={p.name} data-provider={p.name}>
              <div class="provider-name">{p.name}</div>
              <div class="muted small">
                {p.behavior} · {p.vehicleType} · {count(p.ruleCount, "rule", "rules")} · updated {when(p.updatedAt)}
              </div>
              <div class="actions">
                <button
                  disabled={!!busy[`rp-${p.name}`]}
                  onClick={() =>
                    void act(`rp-${p.name}`, "update", "PUT", `/providers/rules/${enc(p.name)}`, `${p.name} updated.`)
                  }
                >
                  {busy[`rp-${p.name}`] ? "Updating…" : "Update"}
                </button>
              </div>
            </div>
          ))}
        </div>
      )}
      <div class="view-head rules-head">
        <h3>
          Rules <span class="count">{shown.length}</span>
        </h3>
        <Filter value={filter} set={setFilter} placeholder="Filter type, payload, proxy…" />
      </div>
      {rules === null ? (
        "Loading…"
      ) : (
        <table class="list">
          <thead>
            <tr>
              <th class="num">#</th>
              <th>Type</th>
              <th>Payload</th>
              <th>Proxy</th>
              <th class="num">Size</th>
            </tr>
          </thead>
          <tbody>
            {shown.slice(0, LIMIT).map((r) => (
              <tr key={r.index}>
                <td class="num muted">{r.index}</td>
                <td>{r.type}</td>
                <td class="wrap">{r.payload}</td>
                <td>{r.proxy}</td>
                <td class="num">{r.size >= 0 ? r.size : ""}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {shown.length > LIMIT && <p class="muted">{shown.length - LIMIT} more; narrow the filter to see them.</p>}
    </section>
  );
}
