// What the dashboard remembers for itself, in the browser's local storage.

const KEY = "vorla.prefs";

export interface Prefs {
  testURL: string;
  testTimeout: number;
}

const defaults: Prefs = { testURL: "http://www.gstatic.com/generate_204", testTimeout: 5000 };

export function prefs(): Prefs {
  try {
    return { ...defaults, ...JSON.parse(localStorage.getItem(KEY) ?? "{}") };
  } catch {
    return { ...defaults };
  }
}

export function savePrefs(p: Partial<Prefs>): void {
  localStorage.setItem(KEY, JSON.stringify({ ...prefs(), ...p }));
}
