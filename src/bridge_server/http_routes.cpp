/*
 * Answers the bridge's plain HTTP requests: handle_http takes one parsed request and the client's
 * remote address, routes it by path and method, and returns the response. Health and metrics are
 * answered directly; /login and /logout need POST and an allowed Origin, then go through the auth
 * manager, and any WebSocket connections it names are closed through the route context. App page
 * paths are served web/index.html behind a session check, and any other path is looked up as a
 * file under web_dir. All responses here are built by make_response, which adds the shared caching
 * and security headers and mirrors the request's keep-alive.
 */
#include <cctype>
#include <fstream>
#include <sstream>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/url/params_view.hpp>

#include "bridge/monitoring.hpp"
#include "bridge_server/app_navbar.hpp"
#include "bridge_server/server_internal.hpp"
#include "core/errors.hpp"
#include "core/text.hpp"
#include "host/halcor/halcor.hpp"
#include "host/server/auth_manager.hpp"
#include "host/server/origin_checker.hpp"
#include "host/server/palvar_constants.hpp"
#include "host/server/worker.hpp"

namespace palvar::host::server_detail {

namespace pc = palvar_constants;

namespace {

// A file larger than this is answered 404, like a missing one, instead of being read whole into
// memory.
constexpr std::uintmax_t MAX_STATIC_FILE_BYTES = 16 * 1024 * 1024;
// A longer username or password is answered error=invalid before the auth manager is asked.
constexpr std::size_t MAX_USERNAME_BYTES = 128;
constexpr std::size_t MAX_PASSWORD_BYTES = 1024;

// The content type is chosen from the extension alone, compared case-sensitively, so ".HTML" falls
// through to octet-stream; with nosniff set in make_response, the browser keeps that type.
std::string_view mime_type(const std::filesystem::path& file) {
    const std::string ext = file.extension().string();
    if (ext == ".html") return "text/html; charset=utf-8";
    if (ext == ".css") return "text/css; charset=utf-8";
    if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
    if (ext == ".json") return "application/json";
    if (ext == ".svg") return "image/svg+xml";
    if (ext == ".png") return "image/png";
    if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
    if (ext == ".gif") return "image/gif";
    if (ext == ".ico") return "image/vnd.microsoft.icon";
    if (ext == ".woff2") return "font/woff2";
    if (ext == ".txt") return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

Response text_response(const Request& request, http::status status, std::string body) {
    return make_response(request, status, "text/plain; charset=utf-8", std::move(body));
}

// 303 See Other, so the browser follows a form POST with a GET; the body is empty.
Response redirect(const Request& request, std::string location) {
    Response response = make_response(request, http::status::see_other, "text/plain; charset=utf-8", "");
    response.set(http::field::location, location);
    return response;
}

// The names of a request path ("/css/app.css" -> css, app.css); nullopt when any name is not a
// plain file name (letters, digits, "_", "-", "." but not first), so nothing can leave web/.
std::optional<std::vector<std::string>> path_names(std::string_view path) {
    // Starts at 1 to skip the leading '/'; empty names from "//" or a trailing slash are skipped,
    // so "/css//app.css" gives css, app.css, and "/" gives no names at all, which is web_dir
    // itself.
    std::vector<std::string> names;
    std::size_t start = 1;
    while (start <= path.size()) {
        const auto slash = path.find('/', start);
        const std::string_view name =
            path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!name.empty()) {
            // A leading dot rejects ".", ".." and hidden files, while a dot inside a name such as
            // "app.min.js" is allowed.
            if (name.front() == '.') return std::nullopt;
            for (char c : name) {
                const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '_' || c == '-' || c == '.';
                if (!ok) return std::nullopt;
            }
            names.emplace_back(name);
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return names;
}

// A path of the app itself ("/", "/Survey", "/Data_Room/User_List"): its last name has no dot,
// unlike the front end's files ("/js/app.js"), or names a block of another page file as a link
// does ("/@.UI.garden.Garden", which the browser writes "/%40.UI.garden.Garden").
bool app_route(std::string_view path) {
    // "/" gives an empty last name and so counts as an app route; "/js/app.js" does not, and
    // "/Data_Room/User_List" does.
    const auto last = path.substr(path.rfind('/') + 1);
    return last.find('.') == std::string_view::npos || last.starts_with("@.") || last.starts_with("%40.");
}

// Where to go after the login: a path of this site only (no "//host", no backslash, no scheme),
// written with plain path characters; anything else goes to "/".
std::string local_target(std::string_view next) {
    // Refuses an empty or over-512-byte value, one not starting with '/', and "//host" or
    // "/\host", which browsers read as another site; ':' is not in the allowed set below, so no
    // scheme gets through.
    if (next.size() < 1 || next.size() > 512 || next[0] != '/' ||
        (next.size() > 1 && (next[1] == '/' || next[1] == '\\'))) {
        return "/";
    }
    for (char c : next) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        std::string_view("/_-.~$^%@").find(c) != std::string_view::npos;
        if (!ok) return "/";
    }
    return std::string(next);
}

// A path as a query value (the few characters that need it escaped).
std::string query_value(std::string_view text) {
    // Keeps only letters, digits and "-_.~"; '/', '@', '%', '&' and the rest are percent-escaped
    // so the path cannot end or split the query it is put into.
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            core::append_percent_escape(out, c);
        }
    }
    return out;
}

Response static_file(RouteContext& context, const Request& request, std::string_view path) {
    // With no web_dir configured, every static request is answered 404.
    if (context.web_dir.empty()) return text_response(request, http::status::not_found, "Not found\n");
    const auto names = path_names(path);
    if (!names) return text_response(request, http::status::not_found, "Not found\n");
    std::filesystem::path file = context.web_dir;
    for (const auto& name : *names) file /= name;
    std::error_code ec;
    // A directory is served through its index.html, so "/" reaches web/index.html.
    if (std::filesystem::is_directory(file, ec)) file /= "index.html";
    // weakly_canonical resolves ".." and symbolic links; a result whose path relative to web_dir
    // is empty or starts with ".." lies outside web/ and is answered 404, as is anything that is
    // not a regular file.
    const auto resolved = std::filesystem::weakly_canonical(file, ec);
    const auto relative = resolved.lexically_relative(context.web_dir);
    if (ec || relative.empty() || *relative.begin() == ".." || !std::filesystem::is_regular_file(resolved, ec)) {
        return text_response(request, http::status::not_found, "Not found\n");
    }
    const auto size = std::filesystem::file_size(resolved, ec);
    if (ec || size > MAX_STATIC_FILE_BYTES) return text_response(request, http::status::not_found, "Not found\n");
    // The whole file is read into the body; size was checked above to bound this.
    std::ifstream in(resolved, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    Response response = make_response(request, http::status::ok, mime_type(resolved), body.str());
    // For HEAD the body is built and then dropped, and Content-Length is set again to the size a
    // GET would send, because make_response already sized it from the full body.
    if (request.method() == http::verb::head) {
        response.content_length(response.body().size());
        response.body().clear();
    }
    return response;
}

// The navigation bar of the signed-in user (or of a guest, when the app admits guests).
Response navbar(RouteContext& context, const Request& request) {
    // Without a configured bar or a way to make an instance the answer is 204, not 404.
    if (context.navbar == nullptr || !context.navbar->configured() || !context.make_instance) {
        // No bar is an answer, not a missing page: the front end leaves the bar out.
        return make_response(request, http::status::no_content, "text/plain; charset=utf-8", "");
    }
    // The session comes from the cookie; without one the bar is shown only when the app admits
    // guests, with a null session signed into the instance.
    const std::shared_ptr<const HttpSession> session = context.auth->session_for(request[http::field::cookie]);
    if (session == nullptr && !context.auth->allow_guests()) {
        return text_response(request, http::status::unauthorized, "Sign in first\n");
    }
    // A fresh framework instance is made per request so the bar reflects this user alone.
    std::unique_ptr<halcor::Halcor> instance = context.make_instance();
    AuthManager::sign_in_instance(*instance, session.get());
    std::string html;
    try {
        // An error while rendering is logged with its text and answered with a generic 500,
        // keeping the detail out of the response.
        html = context.navbar->html_for(*instance);
    } catch (const std::exception& error) {
        context.logger->error("%s [ERROR] The navigation bar of app.yaml cannot be shown: %s", pc::LOG_PREFIX,
                              core::error_message(error));
        return text_response(request, http::status::internal_server_error, "The navigation bar cannot be shown\n");
    }
    Response response = make_response(request, http::status::ok, "text/html; charset=utf-8", std::move(html));
    if (request.method() == http::verb::head) {
        response.content_length(response.body().size());
        response.body().clear();
    }
    return response;
}

Task<Response> login(RouteContext& context, const Request& request, const std::string& remote) {
    // rfind at position 0 is a prefix test, so a type with parameters like "; charset=UTF-8" is
    // still accepted.
    const std::string content_type(request[http::field::content_type]);
    if (content_type.rfind("application/x-www-form-urlencoded", 0) != 0) {
        co_return text_response(request, http::status::unsupported_media_type, "A form is expected\n");
    }
    std::string username;
    std::string password;
    std::string next = "/";
    try {
        // params_view gives decoded values; a repeated key keeps its last value, and "next" is
        // always passed through local_target.
        for (const auto& param : boost::urls::params_view(request.body())) {
            if (param.key == "username") username = param.value;
            if (param.key == "password") password = param.value;
            if (param.key == "next") next = local_target(param.value);
        }
    } catch (const std::exception&) {
        co_return text_response(request, http::status::bad_request, "The form could not be read\n");
    }
    // A refused attempt goes back to the form with the address the user was going to.
    const std::string keep_next = next == "/" ? std::string() : "&next=" + query_value(next);
    if (username.empty() || password.empty()) co_return redirect(request, "/login.html?error=required" + keep_next);
    if (username.size() > MAX_USERNAME_BYTES || password.size() > MAX_PASSWORD_BYTES) {
        co_return redirect(request, "/login.html?error=invalid" + keep_next);
    }
    // The auth manager gets the client address, the credentials and the existing cookie, and is
    // awaited because it may defer to other work.
    const auto result =
        co_await context.auth->login(address_of(remote), username, password, std::string(request[http::field::cookie]));
    switch (result.status) {
        case AuthManager::LoginResult::Status::LoggedIn: {
            context.logger->info("%s [AUTH] User %s logged in from %s", pc::LOG_PREFIX, username, address_of(remote));
            // Connections the new session replaces are closed before the redirect with the new
            // cookie is sent.
            if (!result.replaced_connections.empty()) context.close_connections(result.replaced_connections);
            Response response = redirect(request, next);
            response.set(http::field::set_cookie, AuthManager::session_cookie(result.session_id));
            co_return response;
        }
        case AuthManager::LoginResult::Status::Throttled: {
            // The wait is given both in the query, for the form to show, and in Retry-After; a
            // busy refusal below does not carry next.
            Response response = redirect(
                request, "/login.html?error=throttled&retry=" + std::to_string(result.retry_after.count()) + keep_next);
            response.set(http::field::retry_after, std::to_string(result.retry_after.count()));
            co_return response;
        }
        case AuthManager::LoginResult::Status::Busy: {
            Response response =
                redirect(request, "/login.html?error=busy&retry=" + std::to_string(result.retry_after.count()));
            response.set(http::field::retry_after, std::to_string(result.retry_after.count()));
            co_return response;
        }
        // A refused login falls through to the same error=invalid redirect as oversized fields, so
        // the form cannot tell the two apart.
        case AuthManager::LoginResult::Status::Refused:
            break;
    }
    co_return redirect(request, "/login.html?error=invalid" + keep_next);
}

}  // namespace

// prepare_payload sets Content-Length from the body, which is why HEAD handlers reset it after
// clearing the body.
Response make_response(const Request& request, http::status status, std::string_view content_type, std::string body) {
    Response response{status, request.version()};
    response.set(http::field::server, "palvar");
    response.set(http::field::content_type, content_type);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("X-Frame-Options", "DENY");
    // Not "no-referrer": with it a browser sends "Origin: null" on form posts, which the
    // login's origin check has to refuse.
    response.set("Referrer-Policy", "same-origin");
    // Styles from this site only, and the one inline style the navigation bar's markup carries on
    // its toggler icon ("font-size:1.5rem;"), allowed by its SHA-256 digest and nothing else.
    response.set("Content-Security-Policy",
                 "default-src 'self'; style-src 'self' 'unsafe-hashes' "
                 "'sha256-RamK4WjwRYMoA05kUdkEz8o0fDauOGXq5a6l+v9fD0s='; frame-ancestors 'none'; base-uri 'none'; "
                 "form-action 'self'");
    response.keep_alive(request.keep_alive());
    response.body() = std::move(body);
    response.prepare_payload();
    return response;
}

// Only the part of the target before '?' is routed; query strings are ignored here.
Task<Response> handle_http(RouteContext& context, Request request, std::string remote) {
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    const bool read = request.method() == http::verb::get || request.method() == http::verb::head;

    if (path == "/healthz" && read) co_return text_response(request, http::status::ok, "ok\n");
    if (path == "/metrics" && read) {
        // The two extra gauges are appended only when metrics are enabled, and the peak only when
        // owner write tracking exists.
        std::string exposition = context.metrics->generate_metrics();
        // The page fibers alive, beside the bridge's own metrics: a soak reads whether they leak.
        // And the most one owner's connections have held waiting to leave: how near anyone came
        // to their bound.
        if (context.metrics->enabled) {
            exposition +=
                "# HELP palvar_fibers_alive Page fibers started and not yet ended\n"
                "# TYPE palvar_fibers_alive gauge\npalvar_fibers_alive " +
                std::to_string(live_fibers()) + "\n";
            if (context.owner_writes != nullptr)
                exposition +=
                    "# HELP palvar_owner_write_bytes_peak The most bytes one user's (or one guest address's) "
                    "connections have held waiting to be sent at once\n"
                    "# TYPE palvar_owner_write_bytes_peak gauge\npalvar_owner_write_bytes_peak " +
                    std::to_string(context.owner_writes->peak()) + "\n";
        }
        co_return make_response(request, http::status::ok, context.metrics->content_type(), std::move(exposition));
    }
    // Any other method on these two paths is answered 405 with Allow: POST.
    if (path == "/login" || path == "/logout") {
        if (request.method() != http::verb::post) {
            Response response = text_response(request, http::status::method_not_allowed, "Use POST\n");
            response.set(http::field::allow, "POST");
            co_return response;
        }
        // A form posted from another site is refused (the browser names the page in Origin).
        if (!context.origins->allowed(request[http::field::origin], request[http::field::host])) {
            co_return text_response(request, http::status::forbidden, std::string(pc::ERROR_INVALID_ORIGIN) + "\n");
        }
        if (path == "/login") co_return co_await login(context, request, remote);
        // The session's open connections are closed and the cookie is expired, whether or not the
        // cookie named a live session.
        const auto opened = context.auth->logout(request[http::field::cookie]);
        if (!opened.empty()) context.close_connections(opened);
        Response response = redirect(request, "/login.html?signedout");
        response.set(http::field::set_cookie, AuthManager::expired_cookie());
        co_return response;
    }
    // Every remaining route is GET or HEAD; other methods get 405 with the allowed list.
    if (!read) {
        Response response = text_response(request, http::status::method_not_allowed, "Method not allowed\n");
        response.set(http::field::allow, "GET, HEAD");
        co_return response;
    }
    // A plain GET reaching this point on /ws was not an upgrade, so it is answered 426.
    if (path == "/ws") co_return text_response(request, http::status::upgrade_required, "WebSocket only\n");
    if (path == "/navbar") co_return navbar(context, request);
    // App routes all share index.html; the front end decides what to show from the path.
    if (app_route(path) || path == "/index.html") {
        // The app's pages need a session, unless the app admits guests.
        const std::string_view cookie = request[http::field::cookie];
        if (context.auth->session_for(cookie) == nullptr && !context.auth->allow_guests()) {
            const std::string login = "/login.html";
            std::string query;
            // A session cookie that finds no session means it expired, so "error=expired" is
            // added; "/Survey" then redirects to "/login.html?error=expired&next=" followed by the
            // escaped path, while "/" keeps only the error.
            if (!cookie_value(cookie, AuthManager::COOKIE_NAME).empty()) query = "error=expired";
            if (path != "/" && path != "/index.html") {
                query += (query.empty() ? "" : "&") + std::string("next=") + query_value(local_target(path));
            }
            co_return redirect(request, query.empty() ? login : login + "?" + query);
        }
        co_return static_file(context, request, "/index.html");
    }
    // Everything else is a front-end file looked up under web/.
    co_return static_file(context, request, path);
}

}  // namespace palvar::host::server_detail
