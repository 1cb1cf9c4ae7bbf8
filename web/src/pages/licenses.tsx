// The list of licences with their seats in use now and their peak of the last 7 days, with adding
// and removing licences and bundles and a synchronisation.
import { FormEvent, useCallback, useMemo } from "react";
import { Link } from "react-router-dom";
import { api, describeSuccess, synchronise } from "../api";
import {
  Column,
  ConfirmButton,
  DataTable,
  formatTime,
  LicenceKeyFields,
  LoadError,
  Notice,
  SubmitRow,
  useAction,
  useLicenceKey,
  useLoad,
} from "../components";
import { License, UsageSummary } from "../types";
import { loadSummary } from "../usage";

export function productName(l: License): string {
  return (
    l.product_details?.product_name ||
    l.product ||
    l.product_details?.short_code ||
    ""
  );
}

export function licenseState(l: License): string {
  if (l.license_active === false) return "inactive";
  if (l.is_expired) return "expired";
  if (l.license_enabled === false) return "disabled";
  return "active";
}

// The seats in use: the live count where the server gave one (`live`), else the stored figure.
function seatsInUse(
  l: License,
  live: Map<number, UsageSummary> | undefined,
): { used: number; cap: number } {
  const summary = live?.get(l.id);
  if (summary) return { used: summary.in_use, cap: summary.cap };
  return { used: l.floating_in_use_devices ?? 0, cap: l.floating_users ?? 0 };
}

// The peak of the last 7 days against the cap, as a small bar with the figures in words.
function PeakBar({ peak, cap }: { peak: number; cap: number }) {
  const ratio = cap > 0 ? Math.min(peak / cap, 1) : 0;
  const level = ratio >= 1 ? "full" : ratio >= 0.8 ? "high" : "normal";
  const words = `peak ${peak} of ${cap} in the last 7 days`;
  return (
    <div className="peak">
      <div
        className={`meter-track meter-${level} peak-track`}
        role="meter"
        aria-label={words}
        aria-valuemin={0}
        aria-valuemax={Math.max(cap, peak)}
        aria-valuenow={peak}
        aria-valuetext={words}
      >
        <div className="meter-fill" style={{ width: `${ratio * 100}%` }} />
      </div>
      <span aria-hidden="true">
        {peak} / {cap}
      </span>
    </div>
  );
}

function licenceColumns(
  live: Map<number, UsageSummary> | undefined,
): Column<License>[] {
  return [
    {
      key: "id",
      title: "ID",
      value: (l) => l.id,
      render: (l) => <Link to={`/licenses/${l.id}`}>{l.id}</Link>,
    },
    { key: "product", title: "Product", value: productName },
    {
      key: "kind",
      title: "Kind",
      value: (l) =>
        l.is_bundle
          ? "bundle"
          : l.bundle_license_id
            ? `in bundle ${l.bundle_license_id}`
            : l.license_type,
    },
    {
      key: "seats",
      title: "Seats in use",
      value: (l) => {
        const { used, cap } = seatsInUse(l, live);
        return cap ? used / cap : -1;
      },
      render: (l) => {
        const { used, cap } = seatsInUse(l, live);
        return cap ? `${used} / ${cap}` : "—";
      },
    },
    {
      key: "peak",
      title: "Peak, last 7 days",
      value: (l) => {
        const summary = live?.get(l.id);
        return summary?.cap ? summary.peak_7d / summary.cap : -1;
      },
      render: (l) => {
        const summary = live?.get(l.id);
        return summary?.cap ? (
          <PeakBar peak={summary.peak_7d} cap={summary.cap} />
        ) : (
          "—"
        );
      },
    },
    {
      key: "state",
      title: "State",
      value: licenseState,
      render: (l) => (
        <span className={`tag tag-${licenseState(l)}`}>{licenseState(l)}</span>
      ),
    },
    {
      key: "valid",
      title: "Valid until",
      value: (l) => l.validity_period ?? "",
      render: (l) => formatTime(l.validity_period),
    },
  ];
}

function AddForm({
  kind,
  onDone,
}: {
  kind: "licence" | "bundle";
  onDone: () => void;
}) {
  const licence = useLicenceKey();
  const [message, run, busy] = useAction();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const code = licence.code.trim();
    const key = licence.licenceKey.trim();
    const ok = await run(async () => {
      const answer =
        kind === "licence"
          ? await api("/api/v5/license", {
              method: "POST",
              body: { product: code, license_key: key },
            })
          : await api("/api/v5/bundle", {
              method: "POST",
              body: { bundle: code, license_key: key },
            });
      return describeSuccess(answer, `The ${kind} was added.`);
    });
    if (ok) {
      licence.onLicenceKey("");
      onDone();
    }
  };
  return (
    <form className="panel" onSubmit={submit} aria-label={`Add a ${kind}`}>
      <h2>Add a {kind}</h2>
      <LicenceKeyFields bundle={kind !== "licence"} {...licence} />
      <SubmitRow
        message={message}
        busy={busy}
        label={`Add ${kind}`}
        busyLabel="Adding…"
      />
    </form>
  );
}

export function LicensesPage() {
  const licenses = useLoad(
    useCallback(() => api<License[] | null>("/api/v5/license"), []),
    15000,
  );
  // The seats in use now; without them the stored figures are shown.
  const live = useLoad(loadSummary, 15000);
  const columns = useMemo(() => licenceColumns(live.data), [live.data]);
  const reload = () => {
    licenses.reload();
    live.reload();
  };
  const [message, run, busy] = useAction();
  const rows = licenses.data ?? [];
  // What a removal takes away, in the question and in the message after it.
  const removal = (l: License) =>
    l.is_bundle ? `bundle ${l.id} and its licences` : `licence ${l.id}`;
  const remove = (l: License) =>
    void run(async () => {
      const answer = await api(
        l.is_bundle ? `/api/v5/bundle/${l.id}` : `/api/v5/license/${l.id}`,
        { method: "DELETE" },
      );
      reload();
      return describeSuccess(answer, `Removed ${removal(l)}.`);
    });
  const sync = () =>
    void run(async () => {
      const done = await synchronise();
      reload();
      return done;
    });
  return (
    <>
      <div className="page-head">
        <h1>Licences</h1>
        <button type="button" onClick={sync} disabled={busy}>
          Synchronise now
        </button>
      </div>
      <Notice message={message} />
      <LoadError error={licenses.error} />
      {live.error && licenses.data !== undefined && (
        <p className="muted">
          The seats in use now could not be read ({live.error});{" "}
          {live.data && live.updatedAt
            ? `the figures shown are those of ${live.updatedAt.toLocaleTimeString()}.`
            : "the stored figures are shown."}
        </p>
      )}
      {licenses.loading && !licenses.data && (
        <p role="status">Loading licences…</p>
      )}
      {licenses.data !== undefined && (
        <DataTable
          caption="Licences"
          columns={columns}
          rows={rows}
          rowKey={(l) => String(l.id)}
          empty="No licence is stored yet. Add one below."
          actions={(l) =>
            l.license_active !== false && !l.bundle_license_id ? (
              <ConfirmButton
                label="Remove"
                detail={`${l.is_bundle ? "bundle" : "licence"} ${l.id}`}
                question={`Remove ${removal(l)} (${productName(l)}) from this server?`}
                disabled={busy}
                onConfirm={() => remove(l)}
              />
            ) : null
          }
        />
      )}
      <div className="columns">
        <AddForm kind="licence" onDone={reload} />
        <AddForm kind="bundle" onDone={reload} />
      </div>
    </>
  );
}
