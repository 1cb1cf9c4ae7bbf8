import { StrictMode, useEffect, useState } from "react";
import { createRoot } from "react-dom/client";
import {
  BrowserRouter,
  Navigate,
  NavLink,
  Outlet,
  Route,
  Routes,
  useNavigate,
} from "react-router-dom";
import {
  api,
  dropToken,
  isLocalServer,
  onSessionLost,
  routerBase,
  storedToken,
} from "./api";
import { InitializePage, LoginPage, StartPage } from "./pages/session";
import { Claims } from "./types";
import { LicensesPage } from "./pages/licenses";
import { LicensePage } from "./pages/license";
import { DenialsPage } from "./pages/denials";
import { OfflinePage } from "./pages/offline";
import { ConfigurationPage } from "./pages/configuration";
import { UsersPage } from "./pages/users";
import "./style.css";

// Sends the console to /login or /initialize whenever an answer says the stored token is no good.
function SessionWatch() {
  const navigate = useNavigate();
  useEffect(
    () => onSessionLost((to) => navigate(to, { replace: true })),
    [navigate],
  );
  return null;
}

function Shell() {
  const navigate = useNavigate();
  const [claims, setClaims] = useState<Claims | null>(null);
  const [menuOpen, setMenuOpen] = useState(false);
  useEffect(() => {
    api<Claims>("/api/v5/auth/me")
      .then(setClaims)
      .catch(() => {});
  }, []);
  if (!storedToken()) return <Navigate to="/login" replace />;
  const logOut = async () => {
    try {
      await api("/api/v5/auth/logout", { method: "POST", noRedirect: true });
    } catch {
      // The token is dropped either way; logout only clears the cookie on the server.
    }
    dropToken();
    navigate("/login", { replace: true });
  };
  const links = [
    { to: "/licenses", label: "Licences" },
    { to: "/denials", label: "Denials" },
    ...(isLocalServer
      ? []
      : [{ to: "/offline-licensing", label: "Offline licensing" }]),
    { to: "/configuration", label: "Configuration" },
    { to: "/user-management", label: "User management" },
  ];
  return (
    <div className="shell">
      <a className="skip" href="#main">
        Skip to content
      </a>
      <header className="topbar">
        <span className="brand">Quorvel</span>
        <button
          type="button"
          className="menu-toggle"
          aria-expanded={menuOpen}
          aria-controls="main-nav"
          onClick={() => setMenuOpen((o) => !o)}
        >
          Menu
        </button>
        <nav id="main-nav" aria-label="Main" className={menuOpen ? "open" : ""}>
          {links.map((l) => (
            <NavLink key={l.to} to={l.to} onClick={() => setMenuOpen(false)}>
              {l.label}
            </NavLink>
          ))}
        </nav>
        <div className="who">
          {claims && (
            <span>
              {claims.username} <span className="muted">({claims.role})</span>
            </span>
          )}
          <button type="button" className="secondary" onClick={logOut}>
            Log out
          </button>
        </div>
      </header>
      <main id="main" tabIndex={-1}>
        <Outlet context={claims} />
      </main>
    </div>
  );
}

function App() {
  return (
    <BrowserRouter basename={routerBase}>
      <SessionWatch />
      <Routes>
        <Route path="/" element={<StartPage />} />
        <Route path="/login" element={<LoginPage />} />
        <Route path="/initialize" element={<InitializePage />} />
        <Route element={<Shell />}>
          <Route path="/licenses" element={<LicensesPage />} />
          <Route path="/licenses/:licenseID" element={<LicensePage />} />
          <Route path="/denials" element={<DenialsPage />} />
          <Route path="/offline-licensing" element={<OfflinePage />} />
          <Route path="/configuration" element={<ConfigurationPage />} />
          <Route path="/user-management" element={<UsersPage />} />
        </Route>
        <Route path="*" element={<Navigate to="/" replace />} />
      </Routes>
    </BrowserRouter>
  );
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
