#include "protocol/fs.hpp"

#include <vector>

#include "core/text.hpp"

namespace tl::lsp {
namespace {

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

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
    // A file URI's authority names the machine (a share's server) whose path this is, and a server
    // reads "file://host/p" as the path "//host/p", which the system takes for "/host/p": kept,
    // the authority would move the re-rooted path out of the client's directory, into another
    // client's even. It has been taken into the path above (for a share) and goes.
    if (uri.scheme == "file") uri.authority.clear();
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
