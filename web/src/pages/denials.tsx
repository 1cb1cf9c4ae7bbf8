// Seats refused: when, of which licence and feature, to whom and why, newest first, filtered by
// licence and time. The filters live in the address, so a filtered list can be linked to.
import { FormEvent, useCallback, useState } from "react";
import { Link, useSearchParams } from "react-router-dom";
import {
  Column,
  DataTable,
  formatTime,
  LoadError,
  Notice,
  TextField,
  useLoad,
} from "../components";
import { Denial } from "../types";
import {
  loadDenials,
  localInputToRfc3339,
  rfc3339ToLocalInput,
} from "../usage";

const defaultLimit = 100;
const maxLimit = 10000;
const refreshMs = 15000;

// Why a seat was refused, in words, for the reasons the server gives.
const reasons: Record<string, string> = {
  floating_not_available: "every seat was in use",
};

interface Row extends Denial {
  key: string;
}

const columns: Column<Row>[] = [
  {
    key: "time",
    title: "Time",
    value: (d) => d.time,
    render: (d) => formatTime(d.time),
  },
  {
    key: "licence",
    title: "Licence",
    value: (d) => d.license_id,
    render: (d) => <Link to={`/licenses/${d.license_id}`}>{d.license_id}</Link>,
  },
  {
    key: "feature",
    title: "Feature",
    value: (d) => d.feature,
    render: (d) => d.feature || <span className="muted">licence seats</span>,
  },
  {
    key: "user",
    title: "User",
    value: (d) => d.user,
    render: (d) => <span className="break-anywhere">{d.user}</span>,
  },
  {
    key: "reason",
    title: "Reason",
    value: (d) => d.reason,
    render: (d) => (
      <>
        <code>{d.reason}</code>
        {reasons[d.reason] && (
          <span className="muted"> ({reasons[d.reason]})</span>
        )}
      </>
    ),
  },
];

// The filters as typed; checked when applied, then written to the address.
function FilterForm({
  params,
  onApply,
}: {
  params: URLSearchParams;
  onApply: (next: URLSearchParams) => void;
}) {
  const [licenseID, setLicenseID] = useState(params.get("license_id") ?? "");
  const [from, setFrom] = useState(rfc3339ToLocalInput(params.get("from")));
  const [to, setTo] = useState(rfc3339ToLocalInput(params.get("to")));
  const [limit, setLimit] = useState(
    params.get("limit") ?? String(defaultLimit),
  );
  const [problem, setProblem] = useState<string | null>(null);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const next = new URLSearchParams();
    const id = licenseID.trim();
    const fromTime = from ? localInputToRfc3339(from) : "";
    const toTime = to ? localInputToRfc3339(to) : "";
    const most = limit.trim();
    let error: string | null = null;
    if (id !== "" && !/^\d+$/.test(id))
      error =
        "The licence ID must be a whole number, or empty for all licences.";
    else if (fromTime === null) error = "“From” is not a date and time.";
    else if (toTime === null) error = "“To” is not a date and time.";
    else if (fromTime && toTime && fromTime >= toTime)
      error = "“From” must be before “To”.";
    else if (!/^\d+$/.test(most) || +most < 1 || +most > maxLimit)
      error = `“Most shown” must be a whole number from 1 to ${maxLimit}.`;
    setProblem(error);
    if (error) return;
    if (id) next.set("license_id", id);
    if (fromTime) next.set("from", fromTime);
    if (toTime) next.set("to", toTime);
    next.set("limit", String(+most));
    onApply(next);
  };
  return (
    <form className="panel" onSubmit={submit} aria-labelledby="filter-title">
      <h2 id="filter-title">Filter</h2>
      <div className="inline-fields filter-fields">
        <TextField
          label="Licence ID"
          value={licenseID}
          onChange={setLicenseID}
          hint="Empty for all licences."
        />
        <TextField
          label="From"
          type="datetime-local"
          value={from}
          onChange={setFrom}
          hint="Your local time; empty for no start."
        />
        <TextField
          label="To"
          type="datetime-local"
          value={to}
          onChange={setTo}
          hint="Your local time; empty for now."
        />
        <TextField
          label="Most shown"
          type="number"
          value={limit}
          onChange={setLimit}
          hint={`1 to ${maxLimit}, newest first.`}
        />
      </div>
      <Notice message={problem ? { kind: "error", text: problem } : null} />
      <button type="submit">Show denials</button>
    </form>
  );
}

export function DenialsPage() {
  const [params, setParams] = useSearchParams();
  const query = params.toString();
  // A list that runs up to now is refreshed; one that ends at a set time cannot change.
  const denials = useLoad(
    useCallback(
      () =>
        loadDenials(new URLSearchParams(query)).then((list) =>
          list.map((d, i) => ({ ...d, key: String(i) })),
        ),
      [query],
    ),
    params.get("to") ? 0 : refreshMs,
  );
  const apply = (next: URLSearchParams) => {
    if (next.toString() === query) denials.reload();
    else setParams(next);
  };
  const rows = denials.data ?? [];
  const limit = Number(params.get("limit") ?? defaultLimit);
  return (
    <>
      <div className="page-head">
        <h1>Denials</h1>
        <p className="muted" aria-live="off">
          {denials.updatedAt
            ? `Updated ${denials.updatedAt.toLocaleTimeString()}`
            : ""}
        </p>
      </div>
      <p>Seats the server refused, newest first.</p>
      {/* A new address (a link, back or forward) fills the form anew. */}
      <FilterForm key={query} params={params} onApply={apply} />
      <LoadError error={denials.error} />
      {denials.loading && !denials.data && (
        <p role="status">Loading the denials…</p>
      )}
      {denials.data !== undefined && (
        <>
          {rows.length > 0 && rows.length >= limit && (
            <p className="muted">
              Only the newest {rows.length} are shown: raise “Most shown” or
              narrow the time range to see older ones.
            </p>
          )}
          <DataTable
            caption="Denials"
            columns={columns}
            rows={rows}
            rowKey={(d) => d.key}
            empty="No seat was refused in this range."
          />
        </>
      )}
    </>
  );
}
