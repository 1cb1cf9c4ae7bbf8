// A licence's usage history on its page: peak seats in use against the cap and the seats refused,
// per hour, day or week over a chosen range, as a chart, as a table of the same figures and as the
// server's CSV file of them.
import { useCallback, useEffect, useRef, useState } from "react";
import { Link } from "react-router-dom";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import {
  Column,
  DataTable,
  formatTime,
  LoadError,
  Notice,
  SelectField,
  useAction,
  useLoad,
} from "../components";
import { Feature, Usage, UsagePoint, UsageStep } from "../types";
import { downloadUsageCsv, loadUsage, rfc3339, UsageQuery } from "../usage";

const ranges = {
  "24h": { label: "Last 24 hours", hours: 24 },
  "7d": { label: "Last 7 days", hours: 7 * 24 },
  "30d": { label: "Last 30 days", hours: 30 * 24 },
  "90d": { label: "Last 90 days", hours: 90 * 24 },
} as const;
type Range = keyof typeof ranges;

const steps = {
  "1h": { label: "Hour", per: "per hour", unit: "hour", seconds: 3600 },
  "1d": { label: "Day", per: "per day", unit: "day", seconds: 86400 },
  "1w": { label: "Week", per: "per week", unit: "week", seconds: 7 * 86400 },
} as const satisfies Partial<
  Record<
    UsageStep,
    { label: string; per: string; unit: string; seconds: number }
  >
>;
type Step = keyof typeof steps;

// The chart's colours, each at least 3:1 against the white plot area.
const chartColours = {
  peak: "#17407d",
  peakFill: "rgba(23, 64, 125, 0.15)",
  cap: "#8a5a00",
  denials: "#a3211b",
} as const;

const refreshMs = 60000;
const chartHeight = 260;

function plural(n: number, one: string, many = `${one}s`): string {
  return `${n} ${n === 1 ? one : many}`;
}

// The chart in words, for those who cannot see it.
function describeUsage(usage: Usage, query: UsageQuery, what: string): string {
  const step = steps[query.step as Step];
  const span = `${what} ${step.per} from ${formatTime(query.from)} to ${formatTime(query.to)}`;
  if (usage.points.length === 0) return `${span}: no figures.`;
  let top: UsagePoint = usage.points[0];
  let grants = 0;
  let denials = 0;
  for (const p of usage.points) {
    if (p.peak_in_use > top.peak_in_use) top = p;
    grants += p.grants;
    denials += p.denials;
  }
  const cap = usage.cap > 0 ? ` of ${usage.cap}` : "";
  return (
    `${span}: highest peak ${top.peak_in_use}${cap} seats in use ` +
    `(${step.unit} starting ${formatTime(top.start)}), ` +
    `${plural(grants, "seat")} granted and ${plural(denials, "seat")} refused in all. ` +
    "The figures are in the table below."
  );
}

// Whole numbers only on the axes: seats and refusals are counted.
const wholeSteps = [
  1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000,
];

function chartOptions(usage: Usage, width: number): uPlot.Options {
  const peaks = usage.points.map((p) => p.peak_in_use);
  const denials = usage.points.map((p) => p.denials);
  const seatsTop = Math.max(usage.cap, ...peaks, 1);
  const denialsTop = Math.max(...denials, 1);
  const axis = {
    stroke: "#4f5b6b",
    grid: { stroke: "#e3e8ee", width: 1 },
    ticks: { show: false },
  };
  return {
    width,
    height: chartHeight,
    legend: { show: false },
    cursor: { show: false },
    scales: {
      x: { time: true, range: (_u, min, max) => [min, max] },
      seats: { range: [0, Math.ceil(seatsTop * 1.15)] },
      denials: { range: [0, Math.ceil(denialsTop * 1.15)] },
    },
    axes: [
      axis,
      { ...axis, scale: "seats", label: "Seats", incrs: wholeSteps },
      {
        ...axis,
        scale: "denials",
        side: 1,
        label: "Refused",
        incrs: wholeSteps,
        grid: { show: false },
      },
    ],
    series: [
      {},
      {
        label: "Peak in use",
        scale: "seats",
        stroke: chartColours.peak,
        fill: chartColours.peakFill,
        width: 2,
        paths: uPlot.paths.stepped?.({ align: 1 }),
        points: { show: false },
      },
      {
        label: "Cap",
        scale: "seats",
        stroke: chartColours.cap,
        width: 2,
        dash: [8, 4],
        points: { show: false },
      },
      {
        label: "Refused",
        scale: "denials",
        stroke: chartColours.denials,
        fill: chartColours.denials,
        width: 1,
        paths: uPlot.paths.bars?.({ align: 1, size: [0.5, 40, 2] }),
        points: { show: false },
      },
    ],
  };
}

// The uPlot chart of `usage`, as wide as its box; `label` says in words what it shows.
function UsageChart({
  usage,
  step,
  label,
}: {
  usage: Usage;
  step: Step;
  label: string;
}) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const element = box.current;
    if (!element) return;
    const widthOf = () => Math.max(Math.floor(element.clientWidth), 240);
    // Each point stands for the period that starts at its time, so the lines go on to the end of
    // the last period: one more time, a step later, carries the last values. No refusal, no bar.
    const times = usage.points.map((p) => Date.parse(p.start) / 1000);
    const end = times[times.length - 1] + steps[step].seconds;
    const last = usage.points[usage.points.length - 1];
    const data: uPlot.AlignedData = [
      [...times, end],
      [...usage.points.map((p) => p.peak_in_use), last.peak_in_use],
      // A licence without a cap (no floating seats) has no cap line.
      [...usage.points, last].map(() => usage.cap || null),
      [...usage.points.map((p) => p.denials || null), null],
    ];
    let width = widthOf();
    const chart = new uPlot(chartOptions(usage, width), data, element);
    // Redrawn at the box's new width on the next frame, not within the observer's own callback.
    let frame = 0;
    const observer = new ResizeObserver(() => {
      window.cancelAnimationFrame(frame);
      frame = window.requestAnimationFrame(() => {
        if (widthOf() === width) return;
        width = widthOf();
        chart.setSize({ width, height: chartHeight });
      });
    });
    observer.observe(element);
    return () => {
      window.cancelAnimationFrame(frame);
      observer.disconnect();
      chart.destroy();
    };
  }, [usage, step]);
  return (
    <div ref={box} className="usage-chart" role="img" aria-label={label} />
  );
}

function Legend({ cap }: { cap: number }) {
  return (
    <ul className="chart-legend" aria-hidden="true">
      <li>
        <span className="swatch" style={{ background: chartColours.peak }} />
        Peak seats in use
      </li>
      {cap > 0 && (
        <li>
          <span
            className="swatch swatch-dashed"
            style={{ borderColor: chartColours.cap }}
          />
          Cap ({cap})
        </li>
      )}
      <li>
        <span className="swatch" style={{ background: chartColours.denials }} />
        Seats refused (right axis)
      </li>
    </ul>
  );
}

function figureColumns(
  cap: number,
  consumption: boolean,
): Column<UsagePoint>[] {
  return [
    {
      key: "start",
      title: "Start",
      value: (p) => p.start,
      render: (p) => formatTime(p.start),
    },
    { key: "peak", title: "Peak in use", value: (p) => p.peak_in_use },
    { key: "cap", title: "Cap", value: () => cap },
    { key: "grants", title: "Granted", value: (p) => p.grants },
    { key: "denials", title: "Refused", value: (p) => p.denials },
    ...(consumption
      ? [
          {
            key: "consumption",
            title: "Consumption",
            value: (p: UsagePoint) => p.consumption,
          },
        ]
      : []),
  ];
}

export function UsagePanel({
  licenseID,
  features,
}: {
  licenseID: string;
  features: Feature[];
}) {
  const [range, setRange] = useState<Range>("7d");
  const [step, setStep] = useState<Step>("1h");
  const [feature, setFeature] = useState("");
  // The range ends now at each load, so a refresh moves it on; the query goes with the figures so
  // that the CSV file is made of exactly the figures shown.
  const usage = useLoad(
    useCallback(async () => {
      const to = new Date();
      const from = new Date(to.getTime() - ranges[range].hours * 3600 * 1000);
      const query: UsageQuery = {
        licenseID,
        from: rfc3339(from),
        to: rfc3339(to),
        step,
        feature,
      };
      return { query, usage: await loadUsage(query) };
    }, [licenseID, range, step, feature]),
    refreshMs,
  );
  const [message, run, busy] = useAction();
  const shown = usage.data;
  const featureOptions: Record<string, { label: string }> = {
    "": { label: "Licence seats" },
  };
  for (const f of features) {
    if (f.code)
      featureOptions[f.code] = { label: `Feature ${f.name || f.code}` };
  }
  const what = featureOptions[shown?.query.feature ?? ""]?.label ?? "Seats";
  const shownStep = (shown?.query.step ?? "1h") as Step;
  const points = shown?.usage.points ?? [];
  const download = () =>
    void run(async () => {
      if (!shown) throw new Error("No figures are shown yet.");
      const name = await downloadUsageCsv(shown.query);
      return `The figures shown were saved as ${name}.`;
    });
  return (
    <section className="panel" aria-labelledby="usage-title">
      <div className="page-head">
        <h2 id="usage-title">Usage history</h2>
        <div className="button-row">
          <Link to={`/denials?license_id=${encodeURIComponent(licenseID)}`}>
            Seats refused for this licence
          </Link>
        </div>
      </div>
      <form
        className="inline-fields usage-form"
        aria-label="Usage shown"
        onSubmit={(e) => {
          e.preventDefault();
          usage.reload();
        }}
      >
        <SelectField
          label="Range"
          value={range}
          onChange={setRange}
          options={ranges}
        />
        <SelectField
          label="Step"
          value={step}
          onChange={setStep}
          options={steps}
        />
        {features.length > 0 && (
          <SelectField
            label="Seats of"
            value={feature}
            onChange={setFeature}
            options={featureOptions}
          />
        )}
        <div className="button-row usage-buttons">
          <button type="submit" className="secondary" disabled={usage.loading}>
            Refresh
          </button>
          <button type="button" onClick={download} disabled={busy || !shown}>
            {busy ? "Downloading…" : "Download CSV"}
          </button>
        </div>
      </form>
      <Notice message={message} />
      <LoadError error={usage.error} />
      <p className="muted" role="status">
        {usage.loading ? "Loading the usage history…" : ""}
      </p>
      {shown && (
        <>
          {points.length === 0 ? (
            <p className="muted">The server has no figures for this range.</p>
          ) : (
            <>
              <UsageChart
                usage={shown.usage}
                step={shownStep}
                label={describeUsage(shown.usage, shown.query, what)}
              />
              <Legend cap={shown.usage.cap} />
            </>
          )}
          <details className="usage-figures">
            <summary>
              Figures shown ({plural(points.length, steps[shownStep].unit)})
            </summary>
            <DataTable
              caption={`${what} ${steps[shownStep].per}`}
              columns={figureColumns(
                shown.usage.cap,
                points.some((p) => p.consumption > 0),
              )}
              rows={points}
              rowKey={(p) => p.start}
              empty="No figures."
            />
          </details>
        </>
      )}
    </section>
  );
}
