// The start, login and first-start pages: each asks the server first who the browser is.
import { FormEvent, ReactNode, useEffect, useState } from "react";
import { useLocation, useNavigate } from "react-router-dom";
import { api, ApiError, errorText, storedToken, storeToken } from "../api";
import {
  CredentialFields,
  Message,
  NewPasswordFields,
  SubmitRow,
  useNewPassword,
} from "../components";
import { Claims, LoginAnswer } from "../types";

// GET /api/v5/auth/me: claims lead to /licenses, "Uninitialized" to /initialize, anything else to
// /login. Gives true once the current page may stay.
function useSessionCheck(here: "/" | "/login" | "/initialize"): boolean {
  const navigate = useNavigate();
  const [settled, setSettled] = useState(false);
  useEffect(() => {
    let live = true;
    api<Claims>("/api/v5/auth/me", { noRedirect: true })
      .then(() => {
        if (!live) return;
        // Claims without a token to keep (none stored, none renewed): log in again.
        if (storedToken()) navigate("/licenses", { replace: true });
        else if (here === "/login") setSettled(true);
        else navigate("/login", { replace: true });
      })
      .catch((error) => {
        if (!live) return;
        const body = error instanceof ApiError ? error.body : null;
        const uninitialized =
          error instanceof ApiError &&
          error.status === 401 &&
          typeof body === "object" &&
          body !== null &&
          (body as { error?: unknown }).error === "Uninitialized";
        const target = uninitialized ? "/initialize" : "/login";
        if (target !== here) navigate(target, { replace: true });
        else setSettled(true);
      });
    return () => {
      live = false;
    };
  }, [here, navigate]);
  return settled;
}

function Card({ title, children }: { title: string; children: ReactNode }) {
  return (
    <main className="card-page" id="main">
      <section className="card" aria-labelledby="card-title">
        <p className="brand">Quorvel</p>
        <h1 id="card-title">{title}</h1>
        {children}
      </section>
    </main>
  );
}

// What a page shows while useSessionCheck waits for the server.
function Checking({ title }: { title: string }) {
  return (
    <Card title={title}>
      <p role="status">Checking the session…</p>
    </Card>
  );
}

export function StartPage() {
  useSessionCheck("/");
  return <Checking title="Loading" />;
}

async function logIn(username: string, password: string) {
  const answer = await api<LoginAnswer>("/api/v5/auth/login", {
    method: "POST",
    body: { username, password },
  });
  if (!answer || typeof answer.token !== "string")
    throw new Error("The server answered without a token.");
  storeToken(answer.token);
}

export function LoginPage() {
  const settled = useSessionCheck("/login");
  const navigate = useNavigate();
  const location = useLocation();
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [message, setMessage] = useState<Message | null>(
    (location.state as { notice?: string } | null)?.notice
      ? { kind: "ok", text: (location.state as { notice: string }).notice }
      : null,
  );
  const [busy, setBusy] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setMessage(null);
    try {
      await logIn(username, password);
      navigate("/licenses", { replace: true });
    } catch (error) {
      setMessage({ kind: "error", text: errorText(error) });
    } finally {
      setBusy(false);
    }
  };
  if (!settled) return <Checking title="Log in" />;
  return (
    <Card title="Log in">
      <form onSubmit={submit}>
        <CredentialFields
          username={username}
          onUsername={setUsername}
          password={password}
          onPassword={setPassword}
          passwordLabel="Password"
        />
        <SubmitRow
          message={message}
          busy={busy}
          label="Log in"
          busyLabel="Logging in…"
        />
      </form>
    </Card>
  );
}

export function InitializePage() {
  const settled = useSessionCheck("/initialize");
  const navigate = useNavigate();
  const chosen = useNewPassword();
  const { password, repeat } = chosen;
  const [message, setMessage] = useState<Message | null>(null);
  const [busy, setBusy] = useState(false);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (password !== repeat) {
      setMessage({ kind: "error", text: "The two passwords differ." });
      return;
    }
    setBusy(true);
    setMessage(null);
    try {
      await api("/api/v5/auth/initial-password", {
        method: "POST",
        body: { password },
      });
    } catch (error) {
      setMessage({ kind: "error", text: errorText(error) });
      setBusy(false);
      return;
    }
    try {
      await logIn("admin", password);
      navigate("/licenses", { replace: true });
    } catch {
      navigate("/login", {
        replace: true,
        state: { notice: "The password was set. Log in as admin." },
      });
    }
  };
  if (!settled) return <Checking title="First start" />;
  return (
    <Card title="First start">
      <p>
        This server has no account yet. Choose the password of the administrator
        account <strong>admin</strong>.
      </p>
      <form onSubmit={submit}>
        <NewPasswordFields label="Password" {...chosen} />
        <SubmitRow
          message={message}
          busy={busy}
          label="Set the password"
          busyLabel="Setting…"
        />
      </form>
    </Card>
  );
}
