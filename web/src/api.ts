// The server's address and the access token, and one request function that every page uses.
//
// The server replaces the three markers below when it serves this file: the origin the browser
// used, the base path ("/" or "/a/b/") and whether this is a local server ("false"). They are read
// through an array so that the minifier cannot fold them into constants.
const markers = ["__API__", "__BASE__", "__IS_LOCAL_SERVER__"];

function substituted(value: string): boolean {
  return !(value.startsWith("__") && value.endsWith("__"));
}

// The router's base ("/" or "/a/b", without the trailing slash).
export const routerBase: string = substituted(markers[1])
  ? markers[1].replace(/\/+$/, "") || "/"
  : "/";

// The API address: origin + base path without its trailing "/". During development (markers not
// substituted) the page's own origin is used, which the development server proxies.
export const apiBase: string =
  (substituted(markers[0]) ? markers[0] : window.location.origin) +
  (routerBase === "/" ? "" : routerBase);

export const isLocalServer: boolean = markers[2] === "true";

const tokenKey = "token";

export function storedToken(): string | null {
  try {
    return window.localStorage.getItem(tokenKey);
  } catch {
    return null;
  }
}

// Counts logins and logouts: an answer to a request sent before one of them must not bring
// back the session it ended (a renewed token arriving after "Log out" would log in again).
let sessionEpoch = 0;

export function storeToken(token: string) {
  sessionEpoch += 1;
  window.localStorage.setItem(tokenKey, token);
}

export function dropToken() {
  sessionEpoch += 1;
  window.localStorage.removeItem(tokenKey);
}

// Where the console must go after an answer that says the token is no good.
type Redirect = (to: "/login" | "/initialize") => void;
let redirect: Redirect = () => {};
export function onSessionLost(handler: Redirect) {
  redirect = handler;
}

export class ApiError extends Error {
  readonly status: number;
  readonly body: unknown;
  constructor(status: number, body: unknown, message: string) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

function field(body: unknown, key: string): string | undefined {
  if (body && typeof body === "object" && key in body) {
    const value = (body as Record<string, unknown>)[key];
    if (typeof value === "string" && value !== "") return value;
    if (typeof value === "number") return String(value);
  }
  return undefined;
}

// Puts an error answer into words: the server's own message, its code and cause where given,
// and a plain sentence for answers that carry none.
export function describeError(status: number, body: unknown): string {
  if (status === 0)
    return "The server could not be reached. Check that it is running and try again.";
  if (typeof body === "string" && body.trim() !== "") return body;
  const message = field(body, "message");
  const error = field(body, "error");
  const code = field(body, "code");
  const inner = field(body, "inner");
  if (status === 404 && code === "not_found" && message?.startsWith("Route ")) {
    return `This server does not offer this operation yet (${message.replace(/^Route /, "")}).`;
  }
  const parts: string[] = [];
  if (error) parts.push(error);
  if (message && message !== error) parts.push(message);
  let text = parts.join(": ");
  if (!text) {
    switch (status) {
      case 403:
        text = "You do not have permission for this.";
        break;
      case 404:
        text = "Not found.";
        break;
      case 413:
        text = "The request is too large for the server.";
        break;
      case 429:
        text = "Too many attempts. Wait a moment and try again.";
        break;
      default:
        text =
          status >= 500
            ? `The server failed to handle the request (status ${status}).`
            : `The request failed (status ${status}).`;
    }
  }
  if (code && !text.includes(code) && code !== "not_found")
    text += ` (${code.replace(/_/g, " ")})`;
  if (inner) text += ` Cause: ${inner}`;
  return text;
}

// Answers whose 401 is about the credentials typed in, not about the stored token.
const credentialCalls = [
  "/api/v5/auth/login",
  "/api/v5/auth/initial-password",
  "/api/v5/auth/change-password",
];

function sessionLost(status: number, body: unknown, path: string): boolean {
  if (credentialCalls.includes(path)) return false;
  if (status === 401) return true;
  return (
    status === 400 &&
    field(body, "code") === "missing_headers" &&
    field(body, "message") === "missing token"
  );
}

export interface RequestOptions {
  method?: string;
  body?: unknown;
  form?: FormData;
  // GET /api/v5/auth/me decides itself where to go.
  noRedirect?: boolean;
}

async function readBody(response: Response): Promise<unknown> {
  const text = await response.text();
  if (text === "") return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

// Sends a request with the stored token; an answer that says the token is no good sends the console
// to /login (or /initialize), and any other failure becomes an ApiError in words.
async function send(
  path: string,
  accept: string,
  options: RequestOptions,
): Promise<Response> {
  const headers: Record<string, string> = { Accept: accept };
  const epoch = sessionEpoch;
  const token = storedToken();
  if (token) headers.Authorization = `Bearer ${token}`;
  let body: BodyInit | undefined;
  if (options.form) {
    body = options.form;
  } else if (options.body !== undefined) {
    headers["Content-Type"] = "application/json";
    body = JSON.stringify(options.body);
  }
  let response: Response;
  try {
    response = await fetch(apiBase + path, {
      method: options.method ?? "GET",
      headers,
      body,
    });
  } catch {
    throw new ApiError(0, null, describeError(0, null));
  }
  if (!response.ok) {
    const data = await readBody(response);
    if (
      !options.noRedirect &&
      epoch === sessionEpoch &&
      sessionLost(response.status, data, path)
    ) {
      dropToken();
      const text = field(data, "error") ?? field(data, "message") ?? "";
      redirect(text.includes("Uninitialized") ? "/initialize" : "/login");
    }
    throw new ApiError(
      response.status,
      data,
      describeError(response.status, data),
    );
  }
  // A path the server does not serve under a base path answers the console's own page.
  if ((response.headers.get("Content-Type") ?? "").startsWith("text/html")) {
    throw new ApiError(
      404,
      null,
      `This server does not offer this operation yet (${options.method ?? "GET"} ${path}).`,
    );
  }
  // "me" and "refresh" renew the token; a session kept only in the cookie is taken up here.
  // An answer to a request sent before the last login or logout neither renews nor revives it.
  const renewed = response.headers.get("X-Auth-Token");
  if (renewed && epoch === sessionEpoch) {
    window.localStorage.setItem(tokenKey, renewed);
  }
  return response;
}

export async function api<T = unknown>(
  path: string,
  options: RequestOptions = {},
): Promise<T> {
  const response = await send(path, "application/json", options);
  return (await readBody(response)) as T;
}

// The file name an attachment's Content-Disposition header proposes, reduced to characters that
// are safe in a file name anywhere, or undefined when it proposes none.
export function attachmentName(header: string | null): string | undefined {
  if (!header) return undefined;
  let name: string | undefined;
  const extended = /filename\*\s*=\s*utf-8''([^;]+)/i.exec(header);
  if (extended) {
    try {
      name = decodeURIComponent(extended[1].trim());
    } catch {
      name = undefined;
    }
  }
  name ??= /filename\s*=\s*(?:"([^"]*)"|([^;]+))/i.exec(header)?.slice(1).find(Boolean);
  // Only the last path segment counts; anything but letters, digits, ".", "-" and "_" goes.
  const safe = (name ?? "")
    .trim()
    .split(/[\\/]/)
    .pop()
    ?.replace(/[^A-Za-z0-9._-]+/g, "_")
    .replace(/^[._]+/, "");
  return safe ? safe.slice(0, 120) : undefined;
}

// GET `path` as a file (with the token, which a plain link cannot send): its content and the name
// the server proposes for it.
export async function fetchFile(
  path: string,
  accept: string,
): Promise<{ blob: Blob; name: string | undefined }> {
  const response = await send(path, accept, {});
  return {
    blob: await response.blob(),
    name: attachmentName(response.headers.get("Content-Disposition")),
  };
}

// Hands `content` to the browser as a download named `name`.
export function saveFile(name: string, content: Blob) {
  const url = URL.createObjectURL(content);
  const a = document.createElement("a");
  a.href = url;
  a.download = name;
  a.rel = "noopener";
  document.body.append(a);
  a.click();
  a.remove();
  window.setTimeout(() => URL.revokeObjectURL(url), 1000);
}

export function errorText(error: unknown): string {
  if (error instanceof ApiError) return error.message;
  if (error instanceof Error) return error.message;
  return String(error);
}

// Answers such as "sync was succesful" or {"status":"ok","message":"license added"} in words.
export function describeSuccess(body: unknown, fallback: string): string {
  if (typeof body === "string" && body !== "") return body.replace(/_/g, " ");
  return field(body, "message") ?? field(body, "status") ?? fallback;
}

// POST /api/v5/sync/trigger: a synchronisation with the licensing service now, its answer in words.
export async function synchronise(): Promise<string> {
  const answer = await api("/api/v5/sync/trigger", { method: "POST" });
  return describeSuccess(answer, "The synchronisation finished.");
}
