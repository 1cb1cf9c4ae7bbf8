// Offline licensing: request texts to take to the licensing service, and its answer files back.
import { FormEvent, useId, useState } from "react";
import { api, describeSuccess, saveFile } from "../api";
import {
  LicenceKeyFields,
  SelectField,
  SubmitRow,
  useAction,
  useLicenceKey,
} from "../components";
import { OfflineRequestAnswer } from "../types";

const requests = {
  "license-activation": {
    label: "Licence activation",
    path: "/api/v5/license/offline/activation/generate",
  },
  "license-deactivation": {
    label: "Licence deactivation",
    path: "/api/v5/license/offline/deactivation/generate",
  },
  "bundle-activation": {
    label: "Bundle activation",
    path: "/api/v5/bundle/offline/activation/generate",
  },
  "bundle-deactivation": {
    label: "Bundle deactivation",
    path: "/api/v5/bundle/offline/deactivation/generate",
  },
} as const;

const uploads = {
  "license-activation": {
    label: "Licence activation answer",
    path: "/api/v5/license/offline/activation/upload",
  },
  "bundle-activation": {
    label: "Bundle activation answer",
    path: "/api/v5/bundle/offline/activation/upload",
  },
  "license-update": {
    label: "Licence update",
    path: "/api/v5/license/offline/update",
  },
  "bundle-update": {
    label: "Bundle update",
    path: "/api/v5/bundle/offline/update",
  },
} as const;

function RequestForm() {
  const [kind, setKind] = useState<keyof typeof requests>("license-activation");
  const licence = useLicenceKey();
  const [text, setText] = useState("");
  const [message, run, busy] = useAction();
  const outId = useId();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setText("");
    await run(async () => {
      const answer = await api<OfflineRequestAnswer>(requests[kind].path, {
        method: "POST",
        body: {
          product: licence.code.trim(),
          license_key: licence.licenceKey.trim(),
        },
      });
      if (!answer || typeof answer.request_data !== "string")
        throw new Error("The server answered without a request text.");
      setText(answer.request_data);
      return "The request text is ready. Take it to the licensing service and bring back its answer file.";
    });
  };
  return (
    <form className="panel" onSubmit={submit} aria-labelledby="request-title">
      <h2 id="request-title">Make a request</h2>
      <SelectField
        label="Request"
        value={kind}
        onChange={setKind}
        options={requests}
      />
      <LicenceKeyFields bundle={kind.startsWith("bundle")} {...licence} />
      <SubmitRow
        message={message}
        busy={busy}
        label="Make request text"
        busyLabel="Making…"
      />
      {text && (
        <div className="field">
          <label htmlFor={outId}>Request text</label>
          <textarea
            id={outId}
            readOnly
            rows={6}
            value={text}
            onFocus={(e) => e.target.select()}
          />
          <div className="button-row">
            <button
              type="button"
              className="secondary"
              onClick={() => void navigator.clipboard?.writeText(text)}
            >
              Copy
            </button>
            <button
              type="button"
              className="secondary"
              onClick={() =>
                saveFile(
                  `${kind}-${licence.code || "request"}.txt`,
                  new Blob([text], { type: "text/plain" }),
                )
              }
            >
              Download
            </button>
          </div>
        </div>
      )}
    </form>
  );
}

function UploadForm() {
  const [kind, setKind] = useState<keyof typeof uploads>("license-activation");
  const [file, setFile] = useState<File | null>(null);
  const [message, run, busy] = useAction();
  const fileId = useId();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!file) return;
    const form = new FormData();
    form.append("file", file);
    await run(async () => {
      const answer = await api(uploads[kind].path, { method: "POST", form });
      return describeSuccess(answer, `${uploads[kind].label} was accepted.`);
    });
  };
  return (
    <form className="panel" onSubmit={submit} aria-labelledby="upload-title">
      <h2 id="upload-title">Upload an answer or update file</h2>
      <SelectField
        label="File"
        value={kind}
        onChange={setKind}
        options={uploads}
      />
      <div className="field">
        <label htmlFor={fileId}>File from the licensing service</label>
        <input
          id={fileId}
          type="file"
          required
          onChange={(e) => setFile(e.target.files?.[0] ?? null)}
        />
      </div>
      <SubmitRow
        message={message}
        busy={busy}
        label="Upload"
        busyLabel="Uploading…"
        disabled={!file}
      />
    </form>
  );
}

export function OfflinePage() {
  return (
    <>
      <h1>Offline licensing</h1>
      <p>
        For a server without internet access: make a request text here, take it
        to the licensing service from another machine, and upload the file it
        gives back.
      </p>
      <div className="columns">
        <RequestForm />
        <UploadForm />
      </div>
    </>
  );
}
