#include "protocol/fs.hpp"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "core/task.hpp"
#include "core/utf8.hpp"

namespace tl::lsp {
namespace {

std::optional<std::string> process_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::string prefixed(std::string_view name) {
    std::string full = "ZELKO";
    full += '_';
    full += name;
    return full;
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string env_with_prefix(const EnvGetter& getenv, std::string_view name, std::string_view default_value) {
    auto v = getenv(prefixed(name));
    if (!v || !is_valid_utf8(*v)) return std::string(default_value);
    return std::move(*v);
}

std::string env_with_prefix(std::string_view name, std::string_view default_value) {
    return env_with_prefix(process_env, name, default_value);
}

bool parse_single_user(std::string_view value) {
    // Only ASCII letters can lower-case into "true" or "false", so ASCII lower-casing decides
    // these two words exactly as full Unicode lower-casing would.
    std::string lower;
    lower.reserve(value.size());
    for (char c : value) lower += ascii_lower(c);
    if (lower == "true") return true;
    if (lower == "false" || lower.empty()) return false;
    // A signed 32-bit decimal: an optional sign, then digits only.
    std::string_view digits = value;
    bool negative = false;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.front() == '+' || digits.front() == '-') return false;
    std::int64_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
        if (n > 2147483648LL) return false;
    }
    if (negative) n = -n;
    if (n > 2147483647LL) return false;
    return n > 0;
}

FsConfig init_fs_config(const EnvGetter& getenv) {
    FsConfig config;
    config.single_user = parse_single_user(env_with_prefix(getenv, "FS_SINGLE_USER", "true"));
    auto data_dir = getenv(prefixed("FS_DATA_DIR"));
    if (data_dir && is_valid_utf8(*data_dir)) {
        config.data_dir = std::move(*data_dir);
    } else {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (ec) panic("failed to read the current working directory: " + ec.message());
        config.data_dir = cwd.string();
    }
    config.client_id = env_with_prefix(getenv, "FS_CLIENT_ID", "renderer");
    return config;
}

FsConfig init_fs_config() { return init_fs_config(process_env); }

const FsConfig& fs_config() {
    // Built by the first caller (others wait); never freed, since detached tasks may still map
    // URIs while the process exits.
    static const FsConfig* const config = new FsConfig(init_fs_config());
    return *config;
}

FsConfig with_client_id(const FsConfig& config, const std::optional<std::string>& client_id) {
    FsConfig copy = config;
    if (client_id) copy.client_id = *client_id;
    return copy;
}

void map_local_file_uri(const FsConfig& config, std::string_view client_id, Uri& uri) {
    if (uri.scheme == "vscode-remote") {
        uri.scheme = "file";
        uri.authority.clear();
    }
    if (config.single_user) return;

    // The document's file-system path.
    std::string unc;
    std::string drive;
    std::string_view fs_path = uri.path;
    const std::string& p = uri.path;
    if (!uri.authority.empty() && p.size() > 1 && uri.scheme == "file") {
        unc = "//" + uri.authority + p;
        fs_path = unc;
    } else if (p.size() >= 3 && p[0] == '/' && p[2] == ':' && is_ascii_letter(p[1])) {
        drive = ascii_lower(p[1]);
        drive.append(p, 2);
        fs_path = drive;
    }

    // Lexical normalisation: leading, repeated and trailing slashes and "." go, ".." takes the
    // previous component with it (and is dropped at the top).
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= fs_path.size()) {
        std::size_t slash = fs_path.find('/', pos);
        if (slash == std::string_view::npos) slash = fs_path.size();
        std::string_view part = fs_path.substr(pos, slash - pos);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        pos = slash + 1;
    }

    std::string path;
    path.reserve(config.data_dir.size() + client_id.size() + 7 + fs_path.size());
    path += config.data_dir;
    path += '/';
    path += client_id;
    path += "/file/";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i) path += '/';
        path += parts[i];
    }
    uri.path = std::move(path);
}

Result<Uri> to_local_file_uri(const FsConfig& config, const boost::json::value& input) {
    Uri uri;
    if (const auto* obj = input.if_object();
        obj && obj->contains("scheme") && obj->contains("authority") && obj->contains("path")) {
        uri = uri_from_components(Uri{}, input);
    } else if (const auto* text = input.if_string()) {
        auto parsed = parse_uri(*text);
        if (!parsed) return fail(std::move(parsed.error()));
        uri = std::move(*parsed);
    } else {
        return fail("Invalid URI");
    }
    map_local_file_uri(config, config.client_id, uri);
    return uri;
}

}  // namespace tl::lsp
