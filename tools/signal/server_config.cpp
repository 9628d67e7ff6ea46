#include "signal/server_config.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>

namespace kelvra::norvane::signal_server {

namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& key, const std::string& problem) {
    throw ConfigError(fmt::format("{}: {}", key, problem));
}

std::string join(const std::string& where, const std::string& key) {
    return where.empty() ? key : where + "." + key;
}

void require_object(const json& value, const std::string& where,
                    const std::set<std::string>& allowed) {
    if (!value.is_object()) fail(where.empty() ? "configuration" : where, "must be an object");
    for (const auto& [key, _] : value.items()) {
        if (!allowed.contains(key)) fail(join(where, key), "unknown key");
    }
}

const json& member(const json& object, const std::string& where, const std::string& key) {
    const auto it = object.find(key);
    if (it == object.end()) fail(join(where, key), "missing");
    return *it;
}

std::string string_member(const json& object, const std::string& where, const std::string& key) {
    const json& value = member(object, where, key);
    if (!value.is_string()) fail(join(where, key), "must be a string");
    return value.get<std::string>();
}

uint32_t number_member(const json& object, const std::string& where, const std::string& key,
                       uint32_t min, uint32_t max) {
    const json& value = member(object, where, key);
    if (!value.is_number_integer()) fail(join(where, key), "must be an integer");
    const auto number = value.get<int64_t>();
    if (number < min || number > max) {
        fail(join(where, key), fmt::format("must be between {} and {}", min, max));
    }
    return static_cast<uint32_t>(number);
}

uint32_t manet_member(const json& object, const std::string& where, const std::string& key) {
    const auto addr = parse_manet_addr(string_member(object, where, key));
    if (!addr) fail(join(where, key), "must be 1 to 8 hex digits");
    return *addr;
}

Key key_member(const json& object, const std::string& where, const std::string& key) {
    const auto parsed = parse_key(string_member(object, where, key));
    if (!parsed) fail(join(where, key), "must be 32 hex digits");
    return *parsed;
}

// Gateway names are the first part of stream ids and of API paths.
void check_name(const std::string& name, const std::string& key) {
    if (name.empty() || name.size() > 64) fail(key, "must be 1 to 64 characters");
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
        if (!ok) fail(key, "may hold only letters, digits, '-', '_' and '.'");
    }
}

bool is_ip_address(const std::string& text) {
    in6_addr bytes{};
    return ::inet_pton(AF_INET, text.c_str(), &bytes) == 1 ||
           ::inet_pton(AF_INET6, text.c_str(), &bytes) == 1;
}

std::vector<std::string> string_list(const json& object, const std::string& where,
                                     const std::string& key) {
    const json& value = member(object, where, key);
    if (!value.is_array()) fail(join(where, key), "must be an array of strings");
    std::vector<std::string> out;
    for (const json& item : value) {
        if (!item.is_string()) fail(join(where, key), "must be an array of strings");
        out.push_back(item.get<std::string>());
    }
    return out;
}

GatewayConfig parse_gateway(const json& value, const std::string& where) {
    require_object(
        value, where,
        {"name", "listen_address", "listen_port", "manet_addr", "manet_key", "allowed_sources"});
    GatewayConfig gateway;
    gateway.name = string_member(value, where, "name");
    check_name(gateway.name, join(where, "name"));
    if (value.contains("listen_address")) {
        gateway.listen_address = string_member(value, where, "listen_address");
    }
    gateway.listen_port =
        static_cast<uint16_t>(number_member(value, where, "listen_port", 1, 65535));
    gateway.manet_addr = manet_member(value, where, "manet_addr");
    gateway.manet_key = key_member(value, where, "manet_key");
    if (value.contains("allowed_sources")) {
        gateway.allowed_sources = string_list(value, where, "allowed_sources");
        for (const std::string& source : gateway.allowed_sources) {
            if (!is_ip_address(source))
                fail(join(where, "allowed_sources"), "'" + source + "' is no IP address");
        }
    }
    return gateway;
}

// Where state is kept and how the HTTP side is protected.
void parse_access_keys(const json& value, ServerConfig& config) {
    if (value.contains("state_dir")) {
        config.state_dir = string_member(value, "", "state_dir");
        if (config.state_dir.empty()) fail("state_dir", "must not be empty");
    }
    if (value.contains("tls_cert") != value.contains("tls_key")) {
        fail(value.contains("tls_cert") ? "tls_key" : "tls_cert",
             "missing: tls_cert and tls_key go together");
    }
    if (value.contains("tls_cert")) {
        config.tls_cert = string_member(value, "", "tls_cert");
        config.tls_key = string_member(value, "", "tls_key");
    }
    if (value.contains("allow_insecure_http")) {
        if (!value["allow_insecure_http"].is_boolean()) {
            fail("allow_insecure_http", "must be true or false");
        }
        config.allow_insecure_http = value["allow_insecure_http"].get<bool>();
    }
    if (config.tls_cert.empty() && !config.allow_insecure_http &&
        !is_loopback_address(config.http_address)) {
        fail("http_address",
             fmt::format("'{}' is not loopback, and without TLS passwords and session cookies "
                         "would cross the network in the clear: set tls_cert and tls_key (or, "
                         "behind a TLS proxy, allow_insecure_http: true)",
                         config.http_address));
    }
}

IceServer parse_ice_server(const json& value, const std::string& where) {
    require_object(value, where, {"urls", "username", "credential"});
    IceServer server;
    const std::string urls_key = join(where, "urls");
    const json& urls = member(value, where, "urls");
    if (urls.is_string()) {
        server.urls.push_back(urls.get<std::string>());
    } else if (urls.is_array() && !urls.empty()) {
        for (const json& url : urls) {
            if (!url.is_string()) fail(urls_key, "must be a URL or a non-empty array of URLs");
            server.urls.push_back(url.get<std::string>());
        }
    } else {
        fail(urls_key, "must be a URL or a non-empty array of URLs");
    }
    if (value.contains("username")) server.username = string_member(value, where, "username");
    if (value.contains("credential")) {
        server.credential = string_member(value, where, "credential");
    }
    // A browser refuses the whole peer connection over one bad entry, so every viewer would
    // fail; the gateway's "turn://user:pass@host" form is the likely slip.
    for (const std::string& url : server.urls) {
        const bool turn = url.starts_with("turn:") || url.starts_with("turns:");
        if ((!turn && !url.starts_with("stun:")) || url.find("://") != std::string::npos) {
            fail(urls_key,
                 fmt::format("'{}' must look like stun:host:port or turn:host:port", url));
        }
        if (turn && (server.username.empty() || server.credential.empty())) {
            fail(where, "a TURN server needs username and credential");
        }
    }
    return server;
}

Limits parse_limits(const json& value) {
    Limits limits;
    const std::pair<const char*, uint32_t*> keys[] = {
        {"sessions_per_connection", &limits.sessions_per_connection},
        {"sessions_per_account", &limits.sessions_per_account},
        {"session_opens_per_second", &limits.session_opens_per_second},
        {"sessions_per_stream", &limits.sessions_per_stream},
        {"sessions_total", &limits.sessions_total},
        {"websocket_connections", &limits.websocket_connections},
        {"websocket_connections_per_account", &limits.websocket_connections_per_account},
        {"websocket_message_bytes", &limits.websocket_message_bytes},
        {"websocket_queue_bytes", &limits.websocket_queue_bytes},
        {"http_connections", &limits.http_connections},
        {"http_request_seconds", &limits.http_request_seconds},
        {"http_max_ranges", &limits.http_max_ranges},
        {"gateway_proof_seconds", &limits.gateway_proof_seconds},
    };
    std::set<std::string> allowed;
    for (const auto& [key, field] : keys) allowed.insert(key);
    require_object(value, "limits", allowed);
    for (const auto& [key, field] : keys) {
        if (value.contains(key)) *field = number_member(value, "limits", key, 1, 1u << 30);
    }
    return limits;
}

// Host names compare without case; a configured name is a bare host, without port or scheme.
std::vector<std::string> parse_public_hosts(const json& value, const std::string& http_address) {
    std::vector<std::string> hosts{"127.0.0.1", "localhost", http_address};
    if (value.contains("public_hosts")) {
        hosts = string_list(value, "", "public_hosts");
        if (hosts.empty()) fail("public_hosts", "must name at least one host");
    }
    for (std::string& host : hosts) {
        for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (host.empty() || host.find_first_of("/:@ ") != std::string::npos) {
            if (!is_ip_address(host)) fail("public_hosts", "'" + host + "' is no bare host name");
        }
    }
    return hosts;
}

}  // namespace

bool is_loopback_address(const std::string& address) {
    in_addr v4{};
    if (::inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

StreamConfig parse_stream_config(const json& value, const std::string& where) {
    require_object(value, where, {"gateway", "manet_addr", "camera", "key", "name"});
    StreamConfig stream;
    stream.id.gateway = string_member(value, where, "gateway");
    stream.id.manet_addr = manet_member(value, where, "manet_addr");
    stream.id.camera = static_cast<uint8_t>(number_member(value, where, "camera", 0, 255));
    stream.key = key_member(value, where, "key");
    stream.name = value.contains("name") ? string_member(value, where, "name") : stream.id.text();
    if (stream.name.size() > 256) fail(join(where, "name"), "must be at most 256 characters");
    return stream;
}

ServerConfig parse_server_config(const json& value) {
    require_object(
        value, "",
        {"http_address", "http_port", "web_root", "gateways", "streams", "ice_servers",
         "public_hosts", "limits", "state_dir", "tls_cert", "tls_key", "allow_insecure_http"});
    ServerConfig config;
    config.http_address = string_member(value, "", "http_address");
    config.http_port = static_cast<uint16_t>(number_member(value, "", "http_port", 1, 65535));
    config.web_root = string_member(value, "", "web_root");
    std::error_code error;
    if (!std::filesystem::is_directory(config.web_root, error)) {
        fail("web_root", fmt::format("'{}' is not a directory", config.web_root.string()));
    }

    const json& gateways = member(value, "", "gateways");
    if (!gateways.is_array() || gateways.empty()) fail("gateways", "must be a non-empty array");
    std::set<std::string> names;
    std::set<uint16_t> ports{config.http_port};
    for (size_t i = 0; i < gateways.size(); ++i) {
        const std::string where = fmt::format("gateways[{}]", i);
        GatewayConfig gateway = parse_gateway(gateways[i], where);
        if (!names.insert(gateway.name).second) fail(where + ".name", "used twice");
        if (!ports.insert(gateway.listen_port).second) {
            fail(where + ".listen_port", "used twice (or equal to http_port)");
        }
        config.gateways.push_back(std::move(gateway));
    }

    if (value.contains("streams")) {
        const json& streams = value["streams"];
        if (!streams.is_array()) fail("streams", "must be an array");
        std::set<StreamId> ids;
        for (size_t i = 0; i < streams.size(); ++i) {
            const std::string where = fmt::format("streams[{}]", i);
            StreamConfig stream = parse_stream_config(streams[i], where);
            if (!names.contains(stream.id.gateway)) fail(where + ".gateway", "no such gateway");
            if (!ids.insert(stream.id).second) fail(where, "same stream listed twice");
            config.streams.push_back(std::move(stream));
        }
    }
    if (value.contains("ice_servers")) {
        const json& servers = value["ice_servers"];
        if (!servers.is_array()) fail("ice_servers", "must be an array");
        for (size_t i = 0; i < servers.size(); ++i) {
            config.ice_servers.push_back(
                parse_ice_server(servers[i], fmt::format("ice_servers[{}]", i)));
        }
    }
    config.public_hosts = parse_public_hosts(value, config.http_address);
    if (value.contains("limits")) config.limits = parse_limits(value["limits"]);
    parse_access_keys(value, config);
    return config;
}

ServerConfig load_server_config(const std::filesystem::path& path) {
    std::ifstream file(path);
    if (!file) throw ConfigError(fmt::format("cannot open '{}'", path.string()));
    json value = json::parse(file, nullptr, false);
    if (value.is_discarded()) throw ConfigError(fmt::format("'{}' is not JSON", path.string()));
    return parse_server_config(value);
}

}  // namespace kelvra::norvane::signal_server
