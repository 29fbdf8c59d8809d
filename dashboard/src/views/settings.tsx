import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { call, enc, get } from "../api";
import { prefs, savePrefs } from "../prefs";
import type { DNSAnswer, General } from "../types";

const MODES = ["rule", "global", "direct"];
const LOG_LEVELS = ["debug", "info", "warning", "error", "silent"];
const PORTS: { key: keyof General; label: string }[] = [
  { key: "mixed-port", label: "Mixed (HTTP and SOCKS)" },
  { key: "port", label: "HTTP" },
  { key: "socks-port", label: "SOCKS" },
  { key: "redir-port", label: "Redirect" },
  { key: "tproxy-port", label: "TProxy" },
];
const STACKS = ["System", "gVisor", "LWIP"];
const DNS_TYPES = ["A", "AAAA", "CNAME", "MX", "TXT", "NS", "SRV", "HTTPS", "PTR", "SOA"];

export function Settings() {
  const [cfg, setCfg] = useState<General | null>(null);
  const [ports, setPorts] = useState<Record<string, string>>({});
  const [message, setMessage] = useState<{ text: string; error: boolean } | null>(null);
  const edited = useRef(new Set<string>());

  const load = useCallback(async () => {
    try {
      const g = await get<General>("/configs");
      setCfg(g);
      // A port being typed is kept; the others show what runs.
      setPorts((cur) =>
        Object.fromEntries(PORTS.map((p) => [p.key, edited.current.has(p.key) ? cur[p.key] : String(g[p.key] ?? 0)])),
      );
    } catch (e) {
      setMessage({ text: (e as Error).message, error: true });
    }
  }, []);
  useEffect(() => {
    void load();
  }, [load]);

  // The controller answers a change before the listeners have taken it, and a listener that
  // fails only says so in the core's log; check, where it shows, that the change held.
  const patch = async (body: Record<string, unknown>, done: string, held?: (g: General) => boolean) => {
    try {
      await call("PATCH", "/configs", body);
      const g = await get<General>("/configs");
      if (held && !held(g)) setMessage({ text: "The core did not take the change; its log says why.", error: true });
      else setMessage({ text: done, error: false });
    } catch (e) {
      setMessage({ text: (e as Error).message, error: true });
    }
    await load();
  };

  if (!cfg) return <section class="view">{message ? <div class="banner error">{message.text}</div> : "Loading…"}</section>;
  const mode = cfg.mode.toLowerCase();
  return (
    <section class="view settings">
      <h2>Settings</h2>
      {message && (
        <div class={`banner ${message.error ? "error" : "info"}`} role="status">
          {message.text}
        </div>
      )}
      <div class="grid2">
        <div class="card">
          <h3>Routing mode</h3>
          <div class="segmented" role="radiogroup" aria-label="Mode">
            {MODES.map((m) => (
              <button
                key={m}
                role="radio"
                aria-checked={mode === m}
                class={mode === m ? "on" : ""}
                data-mode={m}
                onClick={() => void patch({ mode: m }, `Mode set to ${m}.`)}
              >
                {m[0].toUpperCase() + m.slice(1)}
              </button>
            ))}
          </div>
          <h3>Log level</h3>
          <select
            name="log-level"
            value={cfg["log-level"]}
            onChange={(e) => void patch({ "log-level": e.currentTarget.value }, `Log level set to ${e.currentTarget.value}.`)}
          >
            {LOG_LEVELS.map((l) => (
              <option key={l} value={l}>
                {l}
              </option>
            ))}
          </select>
          <h3>Network</h3>
          <Toggle label="Allow connections from the LAN" name="allow-lan" on={cfg["allow-lan"]} set={(v) => void patch({ "allow-lan": v }, v ? "LAN access on." : "LAN access off.")} />
          <Toggle label="IPv6" name="ipv6" on={cfg.ipv6} set={(v) => void patch({ ipv6: v }, v ? "IPv6 on." : "IPv6 off.")} />
          <Toggle label="Sniff TCP hosts" name="sniffing" on={cfg.sniffing} set={(v) => void patch({ sniffing: v }, v ? "Sniffing on." : "Sniffing off.")} />
          <Toggle label="Dial addresses concurrently" name="tcp-concurrent" on={cfg["tcp-concurrent"]} set={(v) => void patch({ "tcp-concurrent": v }, v ? "Concurrent dialing on." : "Concurrent dialing off.")} />
          <p class="muted small">Bind address: {cfg["bind-address"]}</p>
        </div>
        <div class="card">
          <h3>Ports</h3>
          <form
            onSubmit={(e) => {
              e.preventDefault();
              const body: Record<string, number> = {};
              for (const p of PORTS) {
                const v = Number(ports[p.key]);
                if (!Number.isInteger(v) || v < 0 || v > 65535) {
                  setMessage({ text: `${p.label}: a port is a whole number from 0 to 65535.`, error: true });
                  return;
                }
                if (v !== cfg[p.key]) body[p.key] = v;
              }
              if (Object.keys(body).length === 0) {
                setMessage({ text: "The ports are unchanged.", error: false });
                return;
              }
              edited.current.clear();
              void patch(body, "Ports applied.", (g) =>
                Object.entries(body).every(([k, v]) => g[k as keyof General] === v),
              );
            }}
          >
            {PORTS.map((p) => (
              <label class="row" key={p.key}>
                <span>{p.label}</span>
                <input
                  name={p.key}
                  inputMode="numeric"
                  value={ports[p.key]}
                  onInput={(e) => {
                    edited.current.add(p.key);
                    const v = e.currentTarget.value;
                    setPorts((s) => ({ ...s, [p.key]: v }));
                  }}
                />
              </label>
            ))}
            <p class="muted small">0 switches a listener off.</p>
            <button type="submit">Apply ports</button>
          </form>
          <h3>TUN</h3>
          <Toggle
            label="TUN inbound"
            name="tun"
            on={cfg.tun?.enable ?? false}
            set={(v) => void patch({ tun: { enable: v } }, v ? "TUN on." : "TUN off.", (g) => (g.tun?.enable ?? false) === v)}
          />
          <label class="row">
            <span>Stack</span>
            <select
              name="tun-stack"
              value={STACKS.find((s) => s.toLowerCase() === (cfg.tun?.stack ?? "").toLowerCase()) ?? ""}
              onChange={(e) =>
                void patch({ tun: { enable: cfg.tun?.enable ?? false, stack: e.currentTarget.value } }, "TUN stack set.")
              }
            >
              <option value="" disabled>
                –
              </option>
              {STACKS.map((s) => (
                <option key={s} value={s}>
                  {s}
                </option>
              ))}
            </select>
          </label>
          {cfg.tun?.enable && (
            <p class="muted small">
              Device {cfg.tun.device || "–"} · auto route {cfg.tun["auto-route"] ? "on" : "off"}
            </p>
          )}
        </div>
        <DnsBox onMessage={setMessage} />
        <TestSettings />
      </div>
    </section>
  );
}

function Toggle(props: { label: string; name: string; on: boolean; set: (v: boolean) => void }) {
  return (
    <label class="toggle">
      <input type="checkbox" name={props.name} checked={props.on} onChange={(e) => props.set(e.currentTarget.checked)} />
      <span>{props.label}</span>
    </label>
  );
}

function DnsBox(props: { onMessage: (m: { text: string; error: boolean }) => void }) {
  const [name, setName] = useState("");
  const [type, setType] = useState("A");
  const [answer, setAnswer] = useState<DNSAnswer | null>(null);
  const [error, setError] = useState("");
  const [busy, setBusy] = useState(false);
  const query = async () => {
    setBusy(true);
    setError("");
    try {
      setAnswer(await get<DNSAnswer>(`/dns/query?name=${enc(name.trim())}&type=${enc(type)}`));
    } catch (e) {
      setAnswer(null);
      setError((e as Error).message);
    }
    setBusy(false);
  };
  const records = answer ? [...(answer.Answer ?? [])] : [];
  return (
    <div class="card">
      <h3>DNS query</h3>
      <form
        class="inline"
        onSubmit={(e) => {
          e.preventDefault();
          void query();
        }}
      >
        <input name="dns-name" placeholder="example.com" value={name} onInput={(e) => setName(e.currentTarget.value)} required />
        <select name="dns-type" value={type} onChange={(e) => setType(e.currentTarget.value)}>
          {DNS_TYPES.map((t) => (
            <option key={t}>{t}</option>
          ))}
        </select>
        <button type="submit" disabled={busy}>
          {busy ? "…" : "Query"}
        </button>
      </form>
      {error && <div class="banner error">{error}</div>}
      {answer && (
        <div class="dns-answer" data-testid="dns-answer">
          <div class="muted small">Status {answer.Status}{records.length === 0 ? " · no answer records" : ""}</div>
          {records.map((r, i) => (
            <div class="mono small" key={i}>
              {r.name} {r.TTL}s {r.data}
            </div>
          ))}
        </div>
      )}
      <h3>Fake-IP pool</h3>
      <button
        onClick={() =>
          void call("POST", "/cache/fakeip/flush").then(
            () => props.onMessage({ text: "The fake-IP pool was flushed.", error: false }),
            (e: Error) => props.onMessage({ text: e.message, error: true }),
          )
        }
      >
        Flush fake-IP pool
      </button>
    </div>
  );
}

function TestSettings() {
  const [p, setP] = useState(prefs());
  return (
    <div class="card">
      <h3>Delay tests</h3>
      <label class="row">
        <span>Test URL</span>
        <input
          name="test-url"
          value={p.testURL}
          onChange={(e) => {
            savePrefs({ testURL: e.currentTarget.value });
            setP(prefs());
          }}
        />
      </label>
      <label class="row">
        <span>Timeout (ms)</span>
        <input
          name="test-timeout"
          inputMode="numeric"
          value={String(p.testTimeout)}
          onChange={(e) => {
            const v = Number(e.currentTarget.value);
            if (Number.isInteger(v) && v > 0) savePrefs({ testTimeout: v });
            setP(prefs());
          }}
        />
      </label>
    </div>
  );
}
