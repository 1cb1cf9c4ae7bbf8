// Small building blocks shared by the pages: messages, meters, a searchable sortable table and a
// hook that loads (and optionally refreshes) data.
import {
  ReactNode,
  useCallback,
  useEffect,
  useId,
  useMemo,
  useState,
} from "react";
import { errorText } from "./api";

export interface Message {
  kind: "ok" | "error";
  text: string;
}

export function Notice({ message }: { message: Message | null }) {
  if (!message) return null;
  return (
    <p
      className={`notice notice-${message.kind}`}
      role={message.kind === "error" ? "alert" : "status"}
    >
      {message.text}
    </p>
  );
}

// What went wrong loading a page's data (useLoad's `error`), or nothing.
export function LoadError({ error }: { error: string | null }) {
  return error ? <Notice message={{ kind: "error", text: error }} /> : null;
}

// Runs an action, reporting its success or failure as a message; returns whether it succeeded.
export function useAction(): [
  Message | null,
  (run: () => Promise<string>) => Promise<boolean>,
  boolean,
] {
  const [message, setMessage] = useState<Message | null>(null);
  const [busy, setBusy] = useState(false);
  const run = useCallback(async (action: () => Promise<string>) => {
    setBusy(true);
    setMessage(null);
    try {
      setMessage({ kind: "ok", text: await action() });
      return true;
    } catch (error) {
      setMessage({ kind: "error", text: errorText(error) });
      return false;
    } finally {
      setBusy(false);
    }
  }, []);
  return [message, run, busy];
}

export interface Loaded<T> {
  data: T | undefined;
  error: string | null;
  loading: boolean;
  updatedAt: Date | null;
  reload: () => void;
}

// Loads data once, again whenever `load` changes (callers memoise it with useCallback, so its
// dependencies decide when), and every refreshMs when given; a failed refresh keeps the last data.
export function useLoad<T>(load: () => Promise<T>, refreshMs = 0): Loaded<T> {
  const [data, setData] = useState<T>();
  const [error, setError] = useState<string | null>(null);
  const [updatedAt, setUpdatedAt] = useState<Date | null>(null);
  const [tick, setTick] = useState(0);
  // The request that settled last; loading until it is the one the current load and tick ask for.
  const [settled, setSettled] = useState<{ load: () => Promise<T>; tick: number } | null>(null);
  const loading = settled?.load !== load || settled.tick !== tick;
  useEffect(() => {
    // An answer that arrives after a newer request started (or after unmounting) is dropped.
    let current = true;
    load()
      .then((value) => {
        if (!current) return;
        setData(value);
        setError(null);
        setUpdatedAt(new Date());
      })
      .catch((e) => current && setError(errorText(e)))
      .finally(() => current && setSettled({ load, tick }));
    return () => {
      current = false;
    };
  }, [load, tick]);
  useEffect(() => {
    if (!refreshMs) return;
    const timer = window.setInterval(() => {
      if (document.visibilityState === "visible") setTick((t) => t + 1);
    }, refreshMs);
    return () => window.clearInterval(timer);
  }, [refreshMs]);
  return {
    data,
    error,
    loading,
    updatedAt,
    reload: () => setTick((t) => t + 1),
  };
}

// A bar of used against available, with the figures in words for screen readers.
export function Meter({
  label,
  used,
  cap,
}: {
  label: string;
  used: number;
  cap: number;
}) {
  const ratio = cap > 0 ? Math.min(used / cap, 1) : used > 0 ? 1 : 0;
  const level = ratio >= 1 ? "full" : ratio >= 0.8 ? "high" : "normal";
  return (
    <div className="meter">
      <div className="meter-label">
        <span>{label}</span>
        <span>
          {used} of {cap} in use
        </span>
      </div>
      <div
        className={`meter-track meter-${level}`}
        role="meter"
        aria-label={label}
        aria-valuemin={0}
        aria-valuemax={Math.max(cap, used)}
        aria-valuenow={used}
        aria-valuetext={`${used} of ${cap} in use`}
      >
        <div className="meter-fill" style={{ width: `${ratio * 100}%` }} />
      </div>
    </div>
  );
}

type CellValue = string | number | boolean | null | undefined;

export interface Column<T> {
  key: string;
  title: string;
  value: (row: T) => CellValue;
  render?: (row: T) => ReactNode;
}

function compare(a: CellValue, b: CellValue): number {
  if (a === b) return 0;
  if (a === null || a === undefined || a === "") return 1;
  if (b === null || b === undefined || b === "") return -1;
  if (typeof a === "number" && typeof b === "number") return a - b;
  return String(a).localeCompare(String(b), undefined, {
    numeric: true,
    sensitivity: "base",
  });
}

// A table whose rows can be filtered by a search text and sorted by any column.
export function DataTable<T>({
  caption,
  columns,
  rows,
  rowKey,
  empty,
  actions,
}: {
  caption: string;
  columns: Column<T>[];
  rows: T[];
  rowKey: (row: T) => string;
  empty: string;
  actions?: (row: T) => ReactNode;
}) {
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<{ key: string; ascending: boolean } | null>(
    null,
  );
  const searchId = useId();
  const shown = useMemo(() => {
    const needle = search.trim().toLowerCase();
    let result = needle
      ? rows.filter((row) =>
          columns.some((c) =>
            String(c.value(row) ?? "")
              .toLowerCase()
              .includes(needle),
          ),
        )
      : rows.slice();
    if (sort) {
      const column = columns.find((c) => c.key === sort.key);
      if (column) {
        result = result.sort(
          (a, b) =>
            compare(column.value(a), column.value(b)) *
            (sort.ascending ? 1 : -1),
        );
      }
    }
    return result;
  }, [rows, columns, search, sort]);
  const toggle = (key: string) =>
    setSort((s) =>
      s && s.key === key
        ? { key, ascending: !s.ascending }
        : { key, ascending: true },
    );
  return (
    <div className="table-block">
      {rows.length > 5 && (
        <div className="table-search">
          <label htmlFor={searchId}>Search {caption.toLowerCase()}</label>
          <input
            id={searchId}
            type="search"
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          <span className="muted" aria-live="polite">
            {shown.length} of {rows.length} shown
          </span>
        </div>
      )}
      <div className="table-scroll">
        <table>
          <caption>{caption}</caption>
          <thead>
            <tr>
              {columns.map((c) => (
                <th
                  key={c.key}
                  scope="col"
                  aria-sort={
                    sort?.key === c.key
                      ? sort.ascending
                        ? "ascending"
                        : "descending"
                      : "none"
                  }
                >
                  <button
                    type="button"
                    className="sort"
                    onClick={() => toggle(c.key)}
                  >
                    {c.title}
                    <span aria-hidden="true">
                      {sort?.key === c.key
                        ? sort.ascending
                          ? " ▲"
                          : " ▼"
                        : ""}
                    </span>
                  </button>
                </th>
              ))}
              {actions && (
                <th scope="col">
                  <span className="visually-hidden">Actions</span>
                </th>
              )}
            </tr>
          </thead>
          <tbody>
            {shown.length === 0 ? (
              <tr>
                <td
                  colSpan={columns.length + (actions ? 1 : 0)}
                  className="muted"
                >
                  {rows.length === 0 ? empty : "Nothing matches the search."}
                </td>
              </tr>
            ) : (
              shown.map((row) => (
                <tr key={rowKey(row)}>
                  {columns.map((c) => (
                    <td key={c.key} data-title={c.title}>
                      {c.render ? c.render(row) : String(c.value(row) ?? "")}
                    </td>
                  ))}
                  {actions && <td className="actions">{actions(row)}</td>}
                </tr>
              ))
            )}
          </tbody>
        </table>
      </div>
    </div>
  );
}

export function TextField({
  label,
  value,
  onChange,
  type = "text",
  required = false,
  autoComplete,
  hint,
}: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  type?: string;
  required?: boolean;
  autoComplete?: string;
  hint?: string;
}) {
  const id = useId();
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        type={type}
        value={value}
        required={required}
        autoComplete={autoComplete}
        aria-describedby={hint ? `${id}-hint` : undefined}
        onChange={(e) => onChange(e.target.value)}
      />
      {hint && (
        <small id={`${id}-hint`} className="muted">
          {hint}
        </small>
      )}
    </div>
  );
}

// A labelled list to choose one of `options` from, keyed by the value each stands for.
export function SelectField<V extends string>({
  label,
  value,
  onChange,
  options,
}: {
  label: string;
  value: V;
  onChange: (value: V) => void;
  options: Record<V, { label: string }>;
}) {
  const id = useId();
  // Only the keys of `options` are offered, so the value chosen is always one of them.
  const entries: [string, { label: string }][] = Object.entries(options);
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <select
        id={id}
        value={value}
        onChange={(e) => onChange(e.target.value as V)}
      >
        {entries.map(([key, option]) => (
          <option key={key} value={key}>
            {option.label}
          </option>
        ))}
      </select>
    </div>
  );
}

// A checkbox with its label after it.
export function CheckboxField({
  label,
  checked,
  onChange,
}: {
  label: string;
  checked: boolean;
  onChange: (checked: boolean) => void;
}) {
  const id = useId();
  return (
    <div className="field checkbox">
      <input
        id={id}
        type="checkbox"
        checked={checked}
        onChange={(e) => onChange(e.target.checked)}
      />
      <label htmlFor={id}>{label}</label>
    </div>
  );
}

export function formatTime(value: string | null | undefined): string {
  if (!value || value.startsWith("0001-01-01")) return "";
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return value;
  return date.toLocaleString();
}

// "in 4 min" / "2 min ago" for a lease end.
export function relativeTime(
  value: string | null | undefined,
  now = Date.now(),
): string {
  if (!value) return "";
  const at = new Date(value).getTime();
  if (Number.isNaN(at)) return "";
  const minutes = Math.round((at - now) / 60000);
  if (minutes === 0) return at >= now ? "in under a minute" : "just now";
  const span =
    Math.abs(minutes) >= 120
      ? `${Math.round(Math.abs(minutes) / 60)} h`
      : `${Math.abs(minutes)} min`;
  return minutes > 0 ? `in ${span}` : `${span} ago`;
}

// The button of an action that takes something away (a seat, a licence, an account): red, it asks
// the operator `question` first and runs `onConfirm` only on yes. `detail` completes the label for
// screen readers ("Remove" + " bob") where a table repeats the button on every row.
export function ConfirmButton({
  label,
  detail,
  question,
  onConfirm,
  disabled = false,
}: {
  label: string;
  detail?: string;
  question: string;
  onConfirm: () => void;
  disabled?: boolean;
}) {
  return (
    <button
      type="button"
      className="danger"
      disabled={disabled}
      onClick={() => {
        if (window.confirm(question)) onConfirm();
      }}
    >
      {label}
      {detail !== undefined && (
        <span className="visually-hidden"> {detail}</span>
      )}
    </button>
  );
}

// The end of a form: its message, then the submit button, which says what is under way while busy.
export function SubmitRow({
  message,
  busy,
  label,
  busyLabel,
  disabled = false,
}: {
  message: Message | null;
  busy: boolean;
  label: string;
  busyLabel: string;
  disabled?: boolean;
}) {
  return (
    <>
      <Notice message={message} />
      <button type="submit" disabled={busy || disabled}>
        {busy ? busyLabel : label}
      </button>
    </>
  );
}

// The user name and the password an operator has now, as a login asks for them.
export function CredentialFields({
  username,
  onUsername,
  password,
  onPassword,
  passwordLabel,
}: {
  username: string;
  onUsername: (value: string) => void;
  password: string;
  onPassword: (value: string) => void;
  passwordLabel: string;
}) {
  return (
    <>
      <TextField
        label="User name"
        value={username}
        onChange={onUsername}
        required
        autoComplete="username"
      />
      <TextField
        label={passwordLabel}
        type="password"
        value={password}
        onChange={onPassword}
        required
        autoComplete="current-password"
      />
    </>
  );
}

// A new password, typed twice; useNewPassword holds the two for NewPasswordFields.
export interface NewPassword {
  password: string;
  onPassword: (value: string) => void;
  repeat: string;
  onRepeat: (value: string) => void;
}

export function useNewPassword(): NewPassword {
  const [password, onPassword] = useState("");
  const [repeat, onRepeat] = useState("");
  return { password, onPassword, repeat, onRepeat };
}

export function NewPasswordFields({
  label,
  password,
  onPassword,
  repeat,
  onRepeat,
}: NewPassword & { label: string }) {
  return (
    <>
      <TextField
        label={label}
        type="password"
        value={password}
        onChange={onPassword}
        required
        autoComplete="new-password"
      />
      <TextField
        label={`${label} again`}
        type="password"
        value={repeat}
        onChange={onRepeat}
        required
        autoComplete="new-password"
      />
    </>
  );
}

// The product (or bundle) code and the licence key that name a licence at the licensing service,
// as typed; useLicenceKey holds them for LicenceKeyFields.
export interface LicenceKey {
  code: string;
  onCode: (value: string) => void;
  licenceKey: string;
  onLicenceKey: (value: string) => void;
}

export function useLicenceKey(): LicenceKey {
  const [code, onCode] = useState("");
  const [licenceKey, onLicenceKey] = useState("");
  return { code, onCode, licenceKey, onLicenceKey };
}

export function LicenceKeyFields({
  bundle,
  code,
  onCode,
  licenceKey,
  onLicenceKey,
}: LicenceKey & { bundle: boolean }) {
  return (
    <>
      <TextField
        label={bundle ? "Bundle code" : "Product code"}
        value={code}
        onChange={onCode}
        required
      />
      <TextField
        label="Licence key"
        value={licenceKey}
        onChange={onLicenceKey}
        required
        autoComplete="off"
      />
    </>
  );
}
