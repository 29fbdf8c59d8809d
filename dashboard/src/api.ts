// The REST controller's client. The secret travels only in the Authorization header: streams
// are long HTTP replies read with fetch, never WebSockets (a browser can give a WebSocket no
// header, and the controller's other way, a query token, would put the secret into a URL).

export interface Controller {
  hostname: string;
  port: string;
  secret: string;
}

export type Health = "ok" | "unreachable" | "unauthorized";

export class ApiError extends Error {
  constructor(
    readonly status: number,
    message: string,
  ) {
    super(message);
  }
}

const ADDRESS_KEY = "vorla.controller";
const SECRET_KEY = "vorla.secret";

let current: Controller | null = null;
const healthListeners = new Set<(h: Health, why: string) => void>();

export function onHealth(f: (h: Health, why: string) => void): () => void {
  healthListeners.add(f);
  return () => healthListeners.delete(f);
}

function report(h: Health, why = ""): void {
  for (const f of healthListeners) f(h, why);
}

export function controller(): Controller | null {
  return current;
}

export function baseURL(c: Controller): string {
  const host = c.hostname.includes(":") && !c.hostname.startsWith("[") ? `[${c.hostname}]` : c.hostname;
  return `http://${host}:${c.port}`;
}

// Where the controller is: the page's query (as the dashboard window passes it), else what
// the user entered earlier. A secret from the query is kept for this tab only and taken out of
// the address bar; a secret the user typed is kept on this computer only when asked to.
export function loadController(): Controller | null {
  const q = new URLSearchParams(location.search);
  const hostname = q.get("hostname");
  if (hostname) {
    const c = { hostname, port: q.get("port") || "9090", secret: q.get("secret") ?? "" };
    localStorage.setItem(ADDRESS_KEY, JSON.stringify({ hostname: c.hostname, port: c.port }));
    sessionStorage.setItem(SECRET_KEY, c.secret);
    localStorage.removeItem(SECRET_KEY);
    history.replaceState(null, "", location.pathname + location.hash);
    current = c;
    return c;
  }
  try {
    const saved = JSON.parse(localStorage.getItem(ADDRESS_KEY) ?? "null");
    if (saved && typeof saved.hostname === "string" && typeof saved.port === "string") {
      const secret = sessionStorage.getItem(SECRET_KEY) ?? localStorage.getItem(SECRET_KEY) ?? "";
      current = { hostname: saved.hostname, port: saved.port, secret };
      return current;
    }
  } catch {
    // A damaged entry is as good as none.
  }
  return null;
}

export function saveController(c: Controller, remember: boolean): void {
  localStorage.setItem(ADDRESS_KEY, JSON.stringify({ hostname: c.hostname, port: c.port }));
  sessionStorage.setItem(SECRET_KEY, c.secret);
  if (remember) localStorage.setItem(SECRET_KEY, c.secret);
  else localStorage.removeItem(SECRET_KEY);
  current = c;
}

export function forgetController(): void {
  localStorage.removeItem(SECRET_KEY);
  sessionStorage.removeItem(SECRET_KEY);
  current = null;
}

function headers(c: Controller, json: boolean): Headers {
  const h = new Headers();
  if (c.secret) h.set("Authorization", `Bearer ${c.secret}`);
  if (json) h.set("Content-Type", "application/json");
  return h;
}

async function send(method: string, path: string, body?: unknown, signal?: AbortSignal): Promise<Response> {
  const c = current;
  if (!c) throw new ApiError(0, "no controller address");
  let res: Response;
  try {
    res = await fetch(baseURL(c) + path, {
      method,
      headers: headers(c, body !== undefined),
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
      cache: "no-store",
    });
  } catch (e) {
    if ((e as Error).name === "AbortError") throw e;
    report("unreachable", `The controller at ${c.hostname}:${c.port} cannot be reached.`);
    throw new ApiError(0, "the controller cannot be reached");
  }
  if (res.status === 401) {
    report("unauthorized", "The controller refused the secret.");
    throw new ApiError(401, "the secret is wrong");
  }
  report("ok");
  if (!res.ok) {
    let message = `${res.status} ${res.statusText}`;
    try {
      const j = await res.json();
      if (j && typeof j.message === "string") message = j.message;
    } catch {
      // No JSON error body: the status says it.
    }
    throw new ApiError(res.status, message);
  }
  return res;
}

export async function get<T>(path: string, signal?: AbortSignal): Promise<T> {
  const res = await send("GET", path, undefined, signal);
  return (await res.json()) as T;
}

export async function call(method: string, path: string, body?: unknown): Promise<void> {
  await send(method, path, body);
}

// Checks the address and secret with one request.
export async function probe(): Promise<Health> {
  try {
    await get("/version");
    return "ok";
  } catch (e) {
    return e instanceof ApiError && e.status === 401 ? "unauthorized" : "unreachable";
  }
}

export const enc = encodeURIComponent;

// Reads a stream of JSON lines until stopped, starting again after a break. Returns the stop.
export function stream<T>(path: string, onValue: (v: T) => void): () => void {
  const ctl = new AbortController();
  let stopped = false;
  const run = async () => {
    while (!stopped) {
      try {
        const res = await send("GET", path, undefined, ctl.signal);
        const reader = res.body!.pipeThrough(new TextDecoderStream()).getReader();
        let pending = "";
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          pending += value;
          let nl: number;
          while ((nl = pending.indexOf("\n")) >= 0) {
            const line = pending.slice(0, nl).trim();
            pending = pending.slice(nl + 1);
            if (line) onValue(JSON.parse(line) as T);
          }
        }
      } catch (e) {
        if (stopped) return;
        if (e instanceof ApiError && e.status === 401) return;
      }
      if (!stopped) await new Promise((r) => setTimeout(r, 1000));
    }
  };
  void run();
  return () => {
    stopped = true;
    ctl.abort();
  };
}

// Calls f now and then every interval milliseconds (one call at a time: a call that takes
// longer delays the next); returns the stop.
export function every(interval: number, f: (signal: AbortSignal) => Promise<void>): () => void {
  const ctl = new AbortController();
  let timer = 0;
  const tick = async () => {
    const began = performance.now();
    try {
      await f(ctl.signal);
    } catch {
      // Reported through the controller's health; the next tick tries again.
    }
    if (!ctl.signal.aborted) timer = window.setTimeout(tick, Math.max(0, interval - (performance.now() - began)));
  };
  void tick();
  return () => {
    ctl.abort();
    clearTimeout(timer);
  };
}
