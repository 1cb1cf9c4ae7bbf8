// One licence: its seats and feature seats against their caps (refreshing on their own), their
// usage history, the users holding them and when each lease ends, and releasing them.
import { useCallback } from "react";
import { useParams } from "react-router-dom";
import { api, describeSuccess } from "../api";
import {
  Column,
  ConfirmButton,
  DataTable,
  formatTime,
  LoadError,
  Meter,
  Notice,
  relativeTime,
  useAction,
  useLoad,
} from "../components";
import { FeatureGroup, Lease, License } from "../types";
import { licenseState, productName } from "./licenses";
import { UsagePanel } from "./usage";

// A feature seat held, with the feature it belongs to.
interface FeatureLease extends Lease {
  feature: string;
}

function flattenGroups(groups: FeatureGroup[] | null): FeatureLease[] {
  return (groups ?? []).flatMap((g) =>
    (g.users_list ?? []).map((u) => ({ ...u, feature: g.feature_code })),
  );
}

const refreshMs = 5000;

function leaseColumns<T extends Lease>(extra: Column<T>[]): Column<T>[] {
  return [
    { key: "username", title: "User", value: (u) => u.username },
    ...extra,
    { key: "email", title: "E-mail", value: (u) => u.email ?? "" },
    {
      key: "end",
      title: "Lease ends",
      value: (u) => u.floating_end_time ?? "",
      render: (u) => (
        <>
          {formatTime(u.floating_end_time)}{" "}
          <span className="muted">({relativeTime(u.floating_end_time)})</span>
          {u.is_borrowed && <span className="tag">borrowed</span>}
        </>
      ),
    },
    {
      key: "since",
      title: "Since",
      value: (u) => u.created_at ?? "",
      render: (u) => formatTime(u.created_at),
    },
  ];
}

const userColumns = leaseColumns<Lease>([]);
const featureUserColumns = leaseColumns<FeatureLease>([
  { key: "feature", title: "Feature", value: (u) => u.feature },
]);

function sumSeats(leases: { floating_amount?: number }[]): number {
  return leases.reduce(
    (sum, l) =>
      sum +
      (l.floating_amount && l.floating_amount > 0 ? l.floating_amount : 1),
    0,
  );
}

export function LicensePage() {
  const { licenseID = "" } = useParams();
  const valid = /^-?\d+$/.test(licenseID);
  const id = encodeURIComponent(licenseID);
  const license = useLoad(
    useCallback(() => api<License>(`/api/v5/license/${id}`), [id]),
    refreshMs,
  );
  const users = useLoad(
    useCallback(() => api<Lease[] | null>(`/api/v5/license/${id}/user/`), [id]),
    refreshMs,
  );
  const featureUsers = useLoad(
    useCallback(
      () =>
        api<FeatureGroup[] | null>(`/api/v5/license/${id}/feature/`).then(
          flattenGroups,
        ),
      [id],
    ),
    refreshMs,
  );
  const [message, run, busy] = useAction();
  const reload = () => {
    license.reload();
    users.reload();
    featureUsers.reload();
  };
  const release = (path: string, body: unknown, done: string) =>
    void run(async () => {
      const answer = await api(path, { method: "POST", body });
      reload();
      return describeSuccess(answer, done);
    });

  if (!valid) {
    return (
      <>
        <h1>Licence</h1>
        <Notice
          message={{
            kind: "error",
            text: `"${licenseID}" is not a licence ID.`,
          }}
        />
      </>
    );
  }
  const l = license.data;
  const leases = users.data ?? [];
  const featureLeases = featureUsers.data ?? [];
  const features = l?.product_features ?? [];
  return (
    <>
      <div className="page-head">
        <h1>
          Licence {licenseID}
          {l && <span className="muted"> · {productName(l)}</span>}
        </h1>
        <p className="muted" aria-live="off">
          {license.updatedAt
            ? `Updated ${license.updatedAt.toLocaleTimeString()}`
            : ""}
        </p>
      </div>
      <Notice message={message} />
      <LoadError error={license.error} />
      {!l && license.loading && <p role="status">Loading the licence…</p>}
      {l && (
        <section className="panel" aria-labelledby="seats-title">
          <h2 id="seats-title">Seats</h2>
          <dl className="facts">
            <dt>State</dt>
            <dd>{licenseState(l)}</dd>
            <dt>Type</dt>
            <dd>{l.license_type || "—"}</dd>
            <dt>Valid until</dt>
            <dd>{formatTime(l.validity_period) || "—"}</dd>
            <dt>Lease length</dt>
            <dd>{l.floating_timeout ? `${l.floating_timeout} min` : "—"}</dd>
            {l.license_type === "consumption" && (
              <>
                <dt>Consumption</dt>
                <dd>
                  {l.total_local_consumptions ?? l.total_consumptions ?? 0}
                  {l.max_consumptions ? ` of ${l.max_consumptions}` : ""}
                </dd>
              </>
            )}
          </dl>
          {l.floating_users ? (
            <Meter
              label="Floating seats"
              used={l.floating_in_use_devices ?? leases.length}
              cap={l.floating_users}
            />
          ) : (
            <p className="muted">This licence has no floating seats.</p>
          )}
          {/* Feature bars wait for the feature leases, so that they never show a false 0. */}
          {featureUsers.data !== undefined &&
            features
              .filter((f) => f.floating_users)
              .map((f) => (
                <Meter
                  key={f.code}
                  label={`Feature ${f.name || f.code}`}
                  used={sumSeats(
                    featureLeases.filter((u) => u.feature === f.code),
                  )}
                  cap={f.floating_users ?? 0}
                />
              ))}
          {l.bundle_licenses && l.bundle_licenses.length > 0 && (
            <>
              <h3>Licences of this bundle</h3>
              {l.bundle_licenses.map((child) => (
                <Meter
                  key={child.id}
                  label={`${productName(child)} (licence ${child.id})`}
                  used={child.floating_in_use_devices ?? 0}
                  cap={child.floating_users ?? 0}
                />
              ))}
            </>
          )}
        </section>
      )}
      {l && <UsagePanel licenseID={licenseID} features={features} />}

      <section aria-labelledby="users-title">
        <div className="page-head">
          <h2 id="users-title">Floating users</h2>
          <ConfirmButton
            label="Remove all users"
            question={`Release all ${leases.length} seats of licence ${licenseID}?`}
            disabled={busy || leases.length === 0}
            onConfirm={() =>
              release(
                `/api/v5/license/${id}/user/unregister_all`,
                undefined,
                "All users were released.",
              )
            }
          />
        </div>
        <LoadError error={users.error} />
        <DataTable
          caption="Floating users"
          columns={userColumns}
          rows={leases}
          rowKey={(u) => u.username}
          empty="No user holds a seat."
          actions={(u) => (
            <ConfirmButton
              label="Remove"
              detail={u.username}
              question={`Release the seat of ${u.username}?`}
              disabled={busy}
              onConfirm={() =>
                release(
                  `/api/v5/license/${id}/user/unregister`,
                  { username: u.username },
                  `The seat of ${u.username} was released.`,
                )
              }
            />
          )}
        />
      </section>

      <section aria-labelledby="features-title">
        <div className="page-head">
          <h2 id="features-title">Feature users</h2>
          <div className="button-row">
            {features
              .filter((f) => featureLeases.some((u) => u.feature === f.code))
              .map((f) => (
                <ConfirmButton
                  key={f.code}
                  label={`Remove all of ${f.code}`}
                  question={`Release every user of feature ${f.code}?`}
                  disabled={busy}
                  onConfirm={() =>
                    release(
                      `/api/v5/license/${id}/feature/release_all`,
                      { feature: f.code },
                      `All users of feature ${f.code} were released.`,
                    )
                  }
                />
              ))}
          </div>
        </div>
        <LoadError error={featureUsers.error} />
        <DataTable
          caption="Feature users"
          columns={featureUserColumns}
          rows={featureLeases}
          rowKey={(u) => `${u.feature}\u0000${u.username}`}
          empty="No user holds a feature seat."
          actions={(u) => (
            <ConfirmButton
              label="Remove"
              detail={`${u.username} from ${u.feature}`}
              question={`Release feature ${u.feature} of ${u.username}?`}
              disabled={busy}
              onConfirm={() =>
                release(
                  `/api/v5/license/${id}/feature/release`,
                  { username: u.username, feature: u.feature },
                  `Feature ${u.feature} of ${u.username} was released.`,
                )
              }
            />
          )}
        />
      </section>
    </>
  );
}
