import { useEffect, useState } from "preact/hooks";
import { Controller, Health, forgetController, loadController, onHealth, probe, saveController } from "./api";
import { Overview } from "./views/overview";
import { Proxies } from "./views/proxies";
import { Connections } from "./views/connections";
import { Rules } from "./views/rules";
import { Logs } from "./views/logs";
import { Settings } from "./views/settings";

const VIEWS = [
  { id: "overview", label: "Overview", view: Overview },
  { id: "proxies", label: "Proxies", view: Proxies },
  { id: "connections", label: "Connections", view: Connections },
  { id: "rules", label: "Rules", view: Rules },
  { id: "logs", label: "Logs", view: Logs },
  { id: "settings", label: "Settings", view: Settings },
] as const;

function viewFromHash(): string {
  const id = location.hash.replace(/^#\/?/, "");
  return VIEWS.some((v) => v.id === id) ? id : "overview";
}

const MESSAGES: Record<Health, string> = {
  ok: "",
  unreachable: "The controller cannot be reached. Is the core running, and are the address and port right?",
  unauthorized: "The controller refused the secret. Enter the secret of the running profile.",
};

export function App() {
  const [ctl, setCtl] = useState<Controller | null>(() => loadController());
  const [health, setHealth] = useState<Health | "checking">(ctl ? "checking" : "unreachable");
  // The views start at once; the first answer decides. Once the controller has answered, a
  // break shows as a banner over the views, which go on trying; before that, the address is
  // asked for again.
  const [reached, setReached] = useState(false);
  const [view, setView] = useState(viewFromHash);

  useEffect(
    () =>
      onHealth((h) => {
        setHealth(h);
        if (h === "ok") setReached(true);
      }),
    [],
  );
  useEffect(() => {
    const f = () => setView(viewFromHash());
    addEventListener("hashchange", f);
    return () => removeEventListener("hashchange", f);
  }, []);
  useEffect(() => {
    if (ctl)
      void probe().then((h) => {
        setHealth(h);
        if (h === "ok") setReached(true);
      });
  }, [ctl]);

  if (!ctl || health === "unauthorized" || (health === "unreachable" && !reached)) {
    return (
      <Login
        initial={ctl}
        message={ctl ? MESSAGES[health as Health] : ""}
        onConnect={(c, remember) => {
          saveController(c, remember);
          setHealth("checking");
          setReached(false);
          setCtl({ ...c });
        }}
      />
    );
  }
  const Current = VIEWS.find((v) => v.id === view)!.view;
  return (
    <div class="shell">
      <nav class="nav">
        <div class="brand">Vorla.Tiko</div>
        {VIEWS.map((v) => (
          <a key={v.id} href={`#/${v.id}`} class={v.id === view ? "active" : ""} data-view={v.id}>
            {v.label}
          </a>
        ))}
        <div class="nav-foot">
          <span class="addr" title="controller">
            {ctl.hostname}:{ctl.port}
          </span>
          <button
            class="link"
            onClick={() => {
              forgetController();
              setCtl(null);
            }}
          >
            Change
          </button>
        </div>
      </nav>
      <main class="main">
        {health === "unreachable" && reached && (
          <div class="banner error" role="alert">
            {MESSAGES.unreachable}
          </div>
        )}
        <Current key={view} />
      </main>
    </div>
  );
}

function Login(props: {
  initial: Controller | null;
  message: string;
  onConnect: (c: Controller, remember: boolean) => void;
}) {
  const [hostname, setHost] = useState(props.initial?.hostname ?? "127.0.0.1");
  const [port, setPort] = useState(props.initial?.port ?? "9090");
  const [secret, setSecret] = useState("");
  const [remember, setRemember] = useState(false);
  return (
    <div class="login">
      <form
        class="card"
        onSubmit={(e) => {
          e.preventDefault();
          props.onConnect({ hostname: hostname.trim(), port: port.trim(), secret }, remember);
        }}
      >
        <h1>Connect to the controller</h1>
        {props.message && (
          <div class="banner error" role="alert">
            {props.message}
          </div>
        )}
        <label>
          Host
          <input name="hostname" value={hostname} onInput={(e) => setHost(e.currentTarget.value)} required />
        </label>
        <label>
          Port
          <input
            name="port"
            value={port}
            inputMode="numeric"
            pattern="[0-9]{1,5}"
            onInput={(e) => setPort(e.currentTarget.value)}
            required
          />
        </label>
        <label>
          Secret
          <input
            name="secret"
            type="password"
            autocomplete="current-password"
            value={secret}
            onInput={(e) => setSecret(e.currentTarget.value)}
          />
        </label>
        <label class="check">
          <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.currentTarget.checked)} />
          Remember the secret on this computer
        </label>
        <button type="submit" class="primary">
          Connect
        </button>
      </form>
    </div>
  );
}
