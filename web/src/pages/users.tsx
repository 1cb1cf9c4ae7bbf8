// Operator accounts: list, create, delete, and password changes.
import { FormEvent, useCallback, useState } from "react";
import { useOutletContext } from "react-router-dom";
import { api, describeSuccess } from "../api";
import {
  Column,
  ConfirmButton,
  CredentialFields,
  DataTable,
  formatTime,
  LoadError,
  NewPasswordFields,
  Notice,
  SelectField,
  SubmitRow,
  TextField,
  useAction,
  useLoad,
  useNewPassword,
} from "../components";
import { Account, Claims } from "../types";

const columns: Column<Account>[] = [
  { key: "id", title: "ID", value: (a) => a.id },
  { key: "username", title: "User name", value: (a) => a.username },
  { key: "role", title: "Role", value: (a) => a.role },
  {
    key: "created",
    title: "Created",
    value: (a) => a.created_at ?? "",
    render: (a) => formatTime(a.created_at),
  },
];

const roles = {
  user: { label: "user: reads licences and seats" },
  admin: { label: "admin: manages everything" },
} as const;

function CreateForm({ onDone }: { onDone: () => void }) {
  const [username, setUsername] = useState("");
  const [password, setPassword] = useState("");
  const [role, setRole] = useState<keyof typeof roles>("user");
  const [message, run, busy] = useAction();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const ok = await run(async () => {
      await api("/api/v5/auth/users", {
        method: "POST",
        body: { username: username.trim(), password, role },
      });
      return `The account ${username.trim()} was created.`;
    });
    if (ok) {
      setUsername("");
      setPassword("");
      onDone();
    }
  };
  return (
    <form className="panel" onSubmit={submit} aria-labelledby="create-title">
      <h2 id="create-title">Create an account</h2>
      <TextField
        label="User name"
        value={username}
        onChange={setUsername}
        required
        autoComplete="off"
      />
      <TextField
        label="Password"
        type="password"
        value={password}
        onChange={setPassword}
        required
        autoComplete="new-password"
      />
      <SelectField
        label="Role"
        value={role}
        onChange={setRole}
        options={roles}
      />
      <SubmitRow
        message={message}
        busy={busy}
        label="Create account"
        busyLabel="Creating…"
      />
    </form>
  );
}

function PasswordForm({ username: own }: { username: string }) {
  const [username, setUsername] = useState(own);
  const [oldPassword, setOldPassword] = useState("");
  const chosen = useNewPassword();
  const [message, run, busy] = useAction();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    const ok = await run(async () => {
      if (chosen.password !== chosen.repeat)
        throw new Error("The two new passwords differ.");
      const answer = await api("/api/v5/auth/change-password", {
        method: "POST",
        body: {
          username: username.trim(),
          old_password: oldPassword,
          new_password: chosen.password,
        },
      });
      return describeSuccess(answer, "The password was changed.");
    });
    if (ok) {
      setOldPassword("");
      chosen.onPassword("");
      chosen.onRepeat("");
    }
  };
  return (
    <form className="panel" onSubmit={submit} aria-labelledby="password-title">
      <h2 id="password-title">Change a password</h2>
      <CredentialFields
        username={username}
        onUsername={setUsername}
        password={oldPassword}
        onPassword={setOldPassword}
        passwordLabel="Current password"
      />
      <NewPasswordFields label="New password" {...chosen} />
      <SubmitRow
        message={message}
        busy={busy}
        label="Change password"
        busyLabel="Changing…"
      />
    </form>
  );
}

export function UsersPage() {
  const claims = useOutletContext<Claims | null>();
  const accounts = useLoad(
    useCallback(() => api<Account[] | null>("/api/v5/auth/users"), []),
  );
  const [message, run, busy] = useAction();
  const remove = (a: Account) =>
    void run(async () => {
      const answer = await api(`/api/v5/auth/users/${a.id}`, {
        method: "DELETE",
      });
      accounts.reload();
      return describeSuccess(answer, `The account ${a.username} was deleted.`);
    });
  return (
    <>
      <h1>User management</h1>
      <Notice message={message} />
      <LoadError error={accounts.error} />
      {accounts.data !== undefined && (
        <DataTable
          caption="Accounts"
          columns={columns}
          rows={accounts.data ?? []}
          rowKey={(a) => String(a.id)}
          empty="No account."
          actions={(a) =>
            a.id === claims?.id ? (
              <span className="muted">you</span>
            ) : (
              <ConfirmButton
                label="Delete"
                detail={a.username}
                question={`Delete the account ${a.username}?`}
                disabled={busy}
                onConfirm={() => remove(a)}
              />
            )
          }
        />
      )}
      <div className="columns">
        <CreateForm onDone={accounts.reload} />
        <PasswordForm
          key={claims?.username ?? ""}
          username={claims?.username ?? ""}
        />
      </div>
    </>
  );
}
