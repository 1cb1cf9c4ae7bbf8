/*
 * Matches a request to a route and runs that route's handler inside the middleware chain. Add
 * builds a tree of path segments for each method; Resolve searches it and works out the body cap
 * and the place to run, which the transport needs before handling; Handle times Dispatch and tells
 * the observer. Dispatch redirects, runs the not-found handler or runs the route, with the role
 * check just before the handler. The request methods are const and change nothing in the router,
 * whose trees hold pointers into `routes_`.
 */
#include "http/router.h"

#include <string>

#include "base/text.h"

namespace quorvel::http {
namespace {

// "/" -> [""], "/a/b" -> ["a", "b"], "/a/" -> ["a", ""].
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

}  // namespace

Result<void> Router::Add(Route route) {
  if (route.path.empty() || route.path.front() != '/') {
    return Fail(Error::Plain("route path must begin with '/': " + route.path));
  }
  // Dispatch calls `role_check_` without testing that it is set, so SetRoleCheck must come before
  // the first guarded route.
  if (route.role != Role::kNone && !role_check_) {
    return Fail(Error::Plain("route " + route.method + " " + route.path +
                             " requires a role but the router has no role check"));
  }
  // Each Route is held by pointer so that it stays in place while `routes_` grows: the tree nodes
  // and the views in `segments` point into it.
  routes_.push_back(std::make_unique<Route>(std::move(route)));
  const Route* added = routes_.back().get();
  Node* node = &trees_[added->method];
  std::vector<std::string_view> segments = Split(added->path);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::string_view segment = segments[i];
    if (!segment.empty() && segment.front() == '*') {
      if (i + 1 != segments.size()) {
        return Fail(Error::Plain("catch-all must be the last segment: " + added->path));
      }
      if (node->catch_all != nullptr) {
        return Fail(Error::Plain("route already registered: " + added->path));
      }
      node->catch_all_name = std::string(segment.substr(1));
      node->catch_all = added;
      return {};
    }
    if (!segment.empty() && segment.front() == ':') {
      std::string name(segment.substr(1));
      // A node has one parameter child, with one name for all routes through it: after
      // `/license/:id`, adding `/license/:name/user` for the same method fails.
      if (node->param && node->param_name != name) {
        return Fail(Error::Plain("conflicting parameter names at " + added->path));
      }
      if (!node->param) node->param = std::make_unique<Node>();
      node->param_name = name;
      node = node->param.get();
      continue;
    }
    auto& child = node->literals[std::string(segment)];
    if (!child) child = std::make_unique<Node>();
    node = child.get();
  }
  if (node->route != nullptr) {
    return Fail(Error::Plain("route already registered: " + added->method + " " + added->path));
  }
  node->route = added;
  return {};
}

// Literal segments win over a parameter at the same depth; when the literal branch leads nowhere
// the parameter branch is tried, then the catch-all.
bool Router::MatchNode(const Node& node, const std::vector<std::string_view>& segments,
                       std::size_t index, Match& match) {
  if (index == segments.size()) {
    if (node.route == nullptr) return false;
    match.route = node.route;
    return true;
  }
  std::string_view segment = segments[index];
  if (auto it = node.literals.find(segment); it != node.literals.end()) {
    // A failed literal branch is not final. With the route table's paths, POST
    // `/api/v5/license/offline/user/register` enters the literal `offline`, finds no `user` below
    // it, and falls through to `:id` with the value "offline".
    if (MatchNode(*it->second, segments, index + 1, match)) return true;
  }
  // An empty segment does not fill a parameter, so `/license/` is no match for `/license/:id`.
  if (node.param && !segment.empty()) {
    if (MatchNode(*node.param, segments, index + 1, match)) {
      // Stored only once the rest has matched, so an abandoned branch leaves no parameters behind.
      match.params[node.param_name] = std::string(segment);
      return true;
    }
  }
  if (node.catch_all != nullptr) {
    std::string rest;
    for (std::size_t i = index; i < segments.size(); ++i) {
      rest += '/';
      rest += segments[i];
    }
    match.route = node.catch_all;
    match.params[node.catch_all_name] = std::move(rest);
    return true;
  }
  return false;
}

std::optional<Router::Match> Router::Find(std::string_view method, std::string_view path) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end() || path.empty() || path.front() != '/') return std::nullopt;
  Match match;
  if (!MatchNode(tree->second, Split(path), 0, match)) return std::nullopt;
  return match;
}

void Router::RunChain(Context& ctx, std::size_t index, const Handler& last) const {
  if (index == middleware_.size()) {
    last(ctx);
    return;
  }
  // The lambda refers to this call's arguments, so `next` is valid only until the middleware
  // returns. A middleware that does not call it ends the chain there.
  middleware_[index](ctx, [&] { RunChain(ctx, index + 1, last); });
}

namespace {

// A URL part as it may appear in a header: unreserved characters, sub-delimiters, ':' and '@'
// stay, and so do the characters of `kept`; every other byte (CR and LF among them) is written
// %XX.
std::string HeaderUrlPart(std::string_view text, std::string_view kept) {
  return PercentEncode(text, std::string("!$'()*+,;:@").append(kept));
}

}  // namespace

Router::Resolved Router::Resolve(const Request& request) const {
  Resolved resolved{Find(request.method, request.path)};
  if (!resolved.match && request.method == "HEAD") {
    resolved.head_as_get = true;
    resolved.match = Find("GET", request.path);
  }
  if (resolved.match) {
    const Route& route = *resolved.match->route;
    resolved.max_body_bytes = route.max_body_bytes;
    Role role = route.role;
    if (role == Role::kClient && settings_.disable_user_auth) role = Role::kNone;
    // Uses the role after kClient may have been lifted: a kInline route for clients runs inline
    // when user checks are disabled and goes to a pool otherwise.
    resolved.runs_inline = route.runs == Runs::kInline && role == Role::kNone;
    if (route.runs == Runs::kOnServicePool || route.runs == Runs::kOnWriterPool)
      resolved.pool = route.runs;
    resolved.memory_first = route.runs == Runs::kMemoryFirst;
  }
  return resolved;
}

void Router::Handle(Request& request, Response& response, Resolved resolved) const {
  // Read before `resolved` is moved from; the Route belongs to the router and stays valid after
  // the move.
  const Route* route = resolved.match ? resolved.match->route : nullptr;
  const auto started = std::chrono::steady_clock::now();
  Dispatch(request, response, std::move(resolved));
  if (observer_) {
    // Dispatch has by now changed the method of a HEAD request handled as GET, so the observer is
    // told "GET".
    observer_(route, request.method, response.status, std::chrono::steady_clock::now() - started);
  }
}

void Router::Dispatch(Request& request, Response& response, Resolved resolved) const {
  if (resolved.head_as_get) request.method = "GET";
  Context ctx(request, response, settings_);
  std::optional<Match>& match = resolved.match;
  if (!match && request.path != "/") {
    // A path that differs from a route of the same method only by a trailing "/" is redirected.
    std::string other = request.path.ends_with('/')
                            ? request.path.substr(0, request.path.size() - 1)
                            : request.path + "/";
    if (Find(request.method, other)) {
      std::string location = HeaderUrlPart(other, "/");
      // `%` is kept in the query so that escapes already present are not encoded a second time.
      if (!request.query.empty()) location += "?" + HeaderUrlPart(request.query, "/?&=%");
      response.SetHeader("Location", std::move(location));
      // 307 makes the client repeat the same method and body, which 301 does not guarantee for a
      // POST.
      response.Empty(request.method == "GET" ? 301 : 307);
      return;
    }
  }
  if (!match) {
    // The chain runs here too, so a middleware such as Cors can answer an OPTIONS request that has
    // no route.
    RunChain(ctx, 0, not_found_ ? not_found_ : [](Context& c) { c.response().Empty(404); });
    return;
  }
  ctx.SetParams(std::move(match->params));
  const Route& route = *match->route;
  Role role = route.role;
  if (role == Role::kClient) role = settings_.disable_user_auth ? Role::kNone : Role::kUser;
  if (role == Role::kNone) {
    RunChain(ctx, 0, route.handler);
    return;
  }
  // The check is the innermost step: the middleware also runs for a request that is refused, and
  // `role_check_` has then written the answer.
  RunChain(ctx, 0, [&](Context& c) {
    if (role_check_(c, role)) route.handler(c);
  });
}

}  // namespace quorvel::http
