// The usage history, the refused seats and the live seat counts: the requests, and checks that the
// server's answers hold what the pages draw (an answer that does not is reported, never drawn).
import { api, fetchFile, saveFile } from "./api";
import { Denial, Usage, UsagePoint, UsageStep, UsageSummary } from "./types";

// A time as the server reads it: RFC 3339 in UTC, to the second.
export function rfc3339(date: Date): string {
  return date.toISOString().replace(/\.\d{3}Z$/, "Z");
}

// The value of a datetime-local input (local time) as RFC 3339 in UTC; null when it is no time.
export function localInputToRfc3339(value: string): string | null {
  if (!/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?$/.test(value))
    return null;
  // A date and time without an offset is read as local time.
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? null : rfc3339(date);
}

// An RFC 3339 time as the value of a datetime-local input (local time, to the minute); "" when it
// is no time.
export function rfc3339ToLocalInput(value: string | null): string {
  if (!value) return "";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return "";
  const two = (n: number) => String(n).padStart(2, "0");
  return (
    `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}` +
    `T${two(date.getHours())}:${two(date.getMinutes())}`
  );
}

class BadAnswer extends Error {
  constructor(what: string, problem: string) {
    super(`The server's ${what} could not be read: ${problem}.`);
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

// A count the server gives: a finite number, not negative.
function count(
  record: Record<string, unknown>,
  key: string,
  what: string,
  where: string,
): number {
  const value = record[key];
  if (typeof value !== "number" || !Number.isFinite(value) || value < 0)
    throw new BadAnswer(what, `${where} has no count "${key}"`);
  return value;
}

function time(
  record: Record<string, unknown>,
  key: string,
  what: string,
  where: string,
): string {
  const value = record[key];
  if (typeof value !== "string" || Number.isNaN(Date.parse(value)))
    throw new BadAnswer(what, `${where} has no time "${key}"`);
  return value;
}

function text(record: Record<string, unknown>, key: string): string {
  const value = record[key];
  if (typeof value === "string") return value;
  if (typeof value === "number") return String(value);
  return "";
}

// The most points the server gives for one history.
const maxPoints = 5000;

// GET /api/v5/usage/{id}, checked: every point has a start time and counts, in time order.
export function readUsage(body: unknown): Usage {
  const what = "usage history";
  if (!isRecord(body)) throw new BadAnswer(what, "it is not an object");
  if (!Array.isArray(body.points))
    throw new BadAnswer(what, "it has no list of points");
  if (body.points.length > maxPoints)
    throw new BadAnswer(what, `it has more than ${maxPoints} points`);
  const points: UsagePoint[] = body.points.map((p: unknown, i) => {
    const where = `point ${i + 1}`;
    if (!isRecord(p)) throw new BadAnswer(what, `${where} is not an object`);
    return {
      start: time(p, "start", what, where),
      peak_in_use: count(p, "peak_in_use", what, where),
      grants: count(p, "grants", what, where),
      denials: count(p, "denials", what, where),
      consumption:
        typeof p.consumption === "number" && Number.isFinite(p.consumption)
          ? p.consumption
          : 0,
    };
  });
  for (let i = 1; i < points.length; i++) {
    if (Date.parse(points[i].start) <= Date.parse(points[i - 1].start))
      throw new BadAnswer(what, `point ${i + 1} does not follow point ${i}`);
  }
  return {
    license_id: typeof body.license_id === "number" ? body.license_id : 0,
    feature: text(body, "feature"),
    step: text(body, "step"),
    cap: count(body, "cap", what, "the answer"),
    points,
  };
}

// GET /api/v5/usage/denials, checked: a list of refusals with their times.
export function readDenials(body: unknown): Denial[] {
  const what = "list of denials";
  // An empty list may come as null.
  if (body === null) return [];
  if (!Array.isArray(body)) throw new BadAnswer(what, "it is not a list");
  return body.map((d: unknown, i) => {
    const where = `entry ${i + 1}`;
    if (!isRecord(d)) throw new BadAnswer(what, `${where} is not an object`);
    return {
      time: time(d, "time", what, where),
      license_id: count(d, "license_id", what, where),
      feature: text(d, "feature"),
      user: text(d, "user"),
      reason: text(d, "reason"),
    };
  });
}

// GET /api/v5/usage, checked, keyed by licence ID.
export function readSummary(body: unknown): Map<number, UsageSummary> {
  const what = "live seat counts";
  if (body === null) return new Map();
  if (!Array.isArray(body)) throw new BadAnswer(what, "it is not a list");
  return new Map(
    body.map((s: unknown, i) => {
      const where = `entry ${i + 1}`;
      if (!isRecord(s)) throw new BadAnswer(what, `${where} is not an object`);
      const summary = {
        license_id: count(s, "license_id", what, where),
        cap: count(s, "cap", what, where),
        in_use: count(s, "in_use", what, where),
        peak_7d: count(s, "peak_7d", what, where),
      };
      return [summary.license_id, summary];
    }),
  );
}

export async function loadSummary(): Promise<Map<number, UsageSummary>> {
  return readSummary(await api("/api/v5/usage"));
}

// What a usage chart shows: a licence's seats (feature "") or one feature's, from..to per step.
export interface UsageQuery {
  licenseID: string;
  from: string;
  to: string;
  step: UsageStep;
  feature: string;
}

function usagePath(query: UsageQuery, format?: "csv"): string {
  const params = new URLSearchParams({
    from: query.from,
    to: query.to,
    step: query.step,
  });
  if (query.feature) params.set("feature", query.feature);
  if (format) params.set("format", format);
  return `/api/v5/usage/${encodeURIComponent(query.licenseID)}?${params.toString()}`;
}

export async function loadUsage(query: UsageQuery): Promise<Usage> {
  return readUsage(await api(usagePath(query)));
}

export const csvHeader = "start,peak_in_use,cap,grants,denials,consumption";

// Downloads the usage history of `query` as the server's CSV file; gives the file's name.
export async function downloadUsageCsv(query: UsageQuery): Promise<string> {
  const file = await fetchFile(usagePath(query, "csv"), "text/csv");
  const head = await file.blob.slice(0, csvHeader.length + 2).text();
  if (!head.replace(/^\uFEFF/, "").startsWith(csvHeader))
    throw new Error(
      "The server did not answer a usage CSV file (its first line is not the header).",
    );
  const day = (t: string) => t.slice(0, 10);
  const ours = [
    "usage",
    query.licenseID,
    query.feature,
    day(query.from),
    "to",
    day(query.to),
  ]
    .filter(Boolean)
    .join("-")
    .replace(/[^A-Za-z0-9._-]+/g, "_");
  const name = file.name?.toLowerCase().endsWith(".csv")
    ? file.name
    : `${ours}.csv`;
  saveFile(name, file.blob);
  return name;
}

// Refused seats, newest first. `params` are passed on as given (license_id, from, to, limit).
export async function loadDenials(params: URLSearchParams): Promise<Denial[]> {
  const query = params.toString();
  return readDenials(
    await api(`/api/v5/usage/denials${query ? `?${query}` : ""}`),
  );
}
