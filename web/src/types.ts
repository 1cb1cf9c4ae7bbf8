// What the server answers, as the console reads it. Fields the console never reads are left out;
// optional fields are those the server may omit.

// GET /api/v5/auth/me: the caller's verified claims.
export interface Claims {
  id: number;
  username: string;
  role: string;
  exp?: number;
}

// POST /api/v5/auth/login.
export interface LoginAnswer {
  token: string;
  expires_at: string;
}

// GET /api/v5/auth/users: one operator account.
export interface Account {
  id: number;
  username: string;
  role: string;
  created_at?: string;
}

// GET /api/v5/config: the licensing-service settings the console shows.
export interface ServiceSettings {
  BaseURL: string;
  ClientId: string;
  UseOAuth: boolean;
  APIPrefix: string;
  ManagementURL: string;
}

// GET /api/v5/sync: the synchronisation schedule.
export interface SyncSettings {
  enabled: boolean;
  hours: number;
  minutes: number;
}

// A feature of a licence (License.product_features).
export interface Feature {
  id: number;
  code: string;
  name?: string;
  feature_type?: string;
  is_floating?: boolean;
  is_floating_cloud?: boolean;
  floating_users?: number;
  floating_in_use_devices?: number;
  floating_timeout?: number;
  max_consumption?: number;
  total_consumptions?: number;
  local_consumptions?: number;
}

// GET /api/v5/license and /api/v5/license/{id}: a licence or a bundle.
export interface License {
  id: number;
  license_type?: string;
  license_active?: boolean;
  license_enabled?: boolean;
  is_expired?: boolean;
  validity_period?: string | null;
  floating_users?: number;
  floating_in_use_devices?: number;
  floating_timeout?: number;
  is_floating?: boolean;
  is_floating_cloud?: boolean;
  is_bundle?: boolean;
  bundle_license_id?: number;
  bundle_licenses?: License[];
  offline_activated?: boolean;
  max_consumptions?: number;
  total_consumptions?: number;
  local_consumptions?: number;
  total_local_consumptions?: number;
  product?: string;
  product_details?: { product_name?: string; short_code?: string };
  product_features?: Feature[] | null;
  last_check?: string;
}

// GET /api/v5/license/{id}/user/: one floating seat held.
export interface Lease {
  username: string;
  email?: string;
  floating_end_time?: string;
  created_at?: string;
  is_borrowed?: boolean;
  floating_amount?: number;
}

// GET /api/v5/license/{id}/feature/: the feature seats held, grouped by feature.
export interface FeatureGroup {
  feature_id?: number;
  feature_code: string;
  users_list?: Lease[] | null;
}

// POST /api/v5/{license,bundle}/offline/{activation,deactivation}/generate.
export interface OfflineRequestAnswer {
  request_data?: string;
}

// The step of a usage history: an hour, a day, a week or a calendar month per point.
export type UsageStep = "1h" | "1d" | "1w" | "1mo";

// GET /api/v5/usage/{id}: one step of a licence's (or one feature's) usage history.
export interface UsagePoint {
  start: string;
  peak_in_use: number;
  grants: number;
  denials: number;
  consumption: number;
}

// GET /api/v5/usage/{id}: the usage history of a licence, one point per step without gaps.
export interface Usage {
  license_id: number;
  feature: string;
  step: string;
  cap: number;
  points: UsagePoint[];
}

// GET /api/v5/usage/denials: one seat refused, newest first.
export interface Denial {
  time: string;
  license_id: number;
  feature: string;
  user: string;
  reason: string;
}

// GET /api/v5/usage: the seats of one stored licence in use now and their peak of the last 7 days.
export interface UsageSummary {
  license_id: number;
  cap: number;
  in_use: number;
  peak_7d: number;
}
