// The licensing-service settings, the synchronisation schedule and a synchronisation on demand.
import { FormEvent, useCallback, useState } from "react";
import { api, describeSuccess, synchronise } from "../api";
import {
  CheckboxField,
  LoadError,
  Notice,
  SubmitRow,
  TextField,
  useAction,
  useLoad,
} from "../components";
import { ServiceSettings, SyncSettings } from "../types";

// Text settings in the order shown; the secrets are write-only and left alone when blank.
const textFields = [
  {
    key: "base_url",
    read: "BaseURL",
    label: "Service address",
    hint: "Scheme and host, for example https://licensing.example.net",
  },
  {
    key: "api_prefix",
    read: "APIPrefix",
    label: "API prefix",
    hint: "Empty means /api/v4/",
  },
  { key: "client_id", read: "ClientId", label: "OAuth client ID" },
  { key: "management_url", read: "ManagementURL", label: "Management address" },
] as const;

const secretFields = [
  { key: "api_key", label: "API key" },
  { key: "shared_key", label: "Shared key" },
  { key: "client_secret", label: "OAuth client secret" },
  { key: "management_api_key", label: "Management API key" },
] as const;

function ServiceForm() {
  const settings = useLoad(useCallback(() => api<ServiceSettings>("/api/v5/config"), []));
  const [values, setValues] = useState<Record<string, string>>({});
  const [useOAuth, setUseOAuth] = useState(false);
  const [message, run, busy] = useAction();
  // The fields show each newly loaded copy of the settings (React's pattern for state that follows
  // a changed value: adjusted while rendering rather than one render later in an effect).
  const [shown, setShown] = useState<ServiceSettings>();
  if (settings.data && settings.data !== shown) {
    const next: Record<string, string> = {};
    for (const f of textFields)
      next[f.key] = String(settings.data[f.read] ?? "");
    setShown(settings.data);
    setValues(next);
    setUseOAuth(Boolean(settings.data.UseOAuth));
  }
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const patch: Record<string, unknown> = { use_oauth: useOAuth };
    for (const f of [...textFields, ...secretFields]) {
      const value = (values[f.key] ?? "").trim();
      if (value !== "") patch[f.key] = value;
    }
    const ok = await run(async () => {
      const answer = await api("/api/v5/config", {
        method: "PATCH",
        body: patch,
      });
      return describeSuccess(answer, "The settings were saved.");
    });
    if (ok) {
      setValues((v) => {
        const next = { ...v };
        for (const f of secretFields) next[f.key] = "";
        return next;
      });
      settings.reload();
    }
  };
  const set = (key: string) => (value: string) =>
    setValues((v) => ({ ...v, [key]: value }));
  return (
    <form className="panel" onSubmit={submit} aria-labelledby="service-title">
      <h2 id="service-title">Licensing service</h2>
      <LoadError error={settings.error} />
      {textFields.map((f) => (
        <TextField
          key={f.key}
          label={f.label}
          value={values[f.key] ?? ""}
          onChange={set(f.key)}
          hint={"hint" in f ? f.hint : undefined}
        />
      ))}
      <CheckboxField
        label="Authenticate with OAuth instead of the API key"
        checked={useOAuth}
        onChange={setUseOAuth}
      />
      <p className="muted">
        Secrets are never shown. Leave a secret blank to keep the stored one.
      </p>
      {secretFields.map((f) => (
        <TextField
          key={f.key}
          label={f.label}
          type="password"
          autoComplete="off"
          value={values[f.key] ?? ""}
          onChange={set(f.key)}
        />
      ))}
      <p className="muted">An empty field never clears a stored setting.</p>
      <SubmitRow
        message={message}
        busy={busy}
        label="Save settings"
        busyLabel="Saving…"
        disabled={!settings.data}
      />
    </form>
  );
}

function SyncForm() {
  const sync = useLoad(useCallback(() => api<SyncSettings>("/api/v5/sync"), []));
  const [enabled, setEnabled] = useState(false);
  const [hours, setHours] = useState("1");
  const [minutes, setMinutes] = useState("0");
  const [message, run, busy] = useAction();
  // Each newly loaded schedule is shown, as in the service form above.
  const [shown, setShown] = useState<SyncSettings>();
  if (sync.data && sync.data !== shown) {
    setShown(sync.data);
    setEnabled(Boolean(sync.data.enabled));
    setHours(String(sync.data.hours ?? 0));
    setMinutes(String(sync.data.minutes ?? 0));
  }
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const h = Number(hours);
    const m = Number(minutes);
    if (
      enabled &&
      (!Number.isInteger(h) || !Number.isInteger(m) || h < 0 || m < 0 || m > 59)
    ) {
      await run(() =>
        Promise.reject(
          new Error(
            "Hours must be a whole number of 0 or more, minutes a whole number from 0 to 59.",
          ),
        ),
      );
      return;
    }
    const ok = await run(async () => {
      const answer = await api("/api/v5/sync", {
        method: "POST",
        body: { enabled, hours: h || 0, minutes: m || 0 },
      });
      return describeSuccess(answer, "The schedule was saved.");
    });
    if (ok) sync.reload();
  };
  const trigger = () => void run(synchronise);
  return (
    <form className="panel" onSubmit={submit} aria-labelledby="sync-title">
      <h2 id="sync-title">Synchronisation</h2>
      <LoadError error={sync.error} />
      <CheckboxField
        label="Synchronise with the licensing service on a schedule"
        checked={enabled}
        onChange={setEnabled}
      />
      <div className="inline-fields">
        <TextField
          label="Every … hours"
          type="number"
          value={hours}
          onChange={setHours}
        />
        <TextField
          label="and … minutes"
          type="number"
          value={minutes}
          onChange={setMinutes}
        />
      </div>
      <p className="muted">
        Between 5 minutes and 24 hours; with both 0 the schedule is hourly.
      </p>
      <Notice message={message} />
      <div className="button-row">
        <button type="submit" disabled={busy}>
          {busy ? "Saving…" : "Save schedule"}
        </button>
        <button
          type="button"
          className="secondary"
          disabled={busy}
          onClick={trigger}
        >
          Synchronise now
        </button>
      </div>
    </form>
  );
}

export function ConfigurationPage() {
  return (
    <>
      <h1>Configuration</h1>
      <div className="columns">
        <ServiceForm />
        <SyncForm />
      </div>
    </>
  );
}
