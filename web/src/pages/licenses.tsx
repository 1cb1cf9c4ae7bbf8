// The list of licences, with adding and removing licences and bundles and a synchronisation.
import { FormEvent, useCallback } from "react";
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
import { License } from "../types";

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

const columns: Column<License>[] = [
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
    value: (l) =>
      l.floating_users
        ? (l.floating_in_use_devices ?? 0) / l.floating_users
        : -1,
    render: (l) =>
      l.floating_users
        ? `${l.floating_in_use_devices ?? 0} / ${l.floating_users}`
        : "—",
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
      licenses.reload();
      return describeSuccess(answer, `Removed ${removal(l)}.`);
    });
  const sync = () =>
    void run(async () => {
      const done = await synchronise();
      licenses.reload();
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
        <AddForm kind="licence" onDone={licenses.reload} />
        <AddForm kind="bundle" onDone={licenses.reload} />
      </div>
    </>
  );
}
