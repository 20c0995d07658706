#include "protocol/rewrite.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "json/json.hpp"
#include "json/scan.hpp"
#include "protocol/records.hpp"
#include "protocol/uri.hpp"

namespace tl::lsp {
namespace json = boost::json;

namespace {

constexpr std::string_view kTarget = targets::uri_converter;

// Sorted, for a binary search on every client message.
constexpr auto kTextDocumentMethods = [] {
    std::array<std::string_view, 42> m = {
        "textDocument/codeAction",          "textDocument/codeLens",
        "textDocument/colorPresentation",   "textDocument/completion",
        "textDocument/declaration",         "textDocument/definition",
        "textDocument/diagnostic",          "textDocument/didChange",
        "textDocument/didClose",            "textDocument/didCreate",
        "textDocument/didDelete",           "textDocument/didOpen",
        "textDocument/didSave",             "textDocument/didAccess",
        "textDocument/documentColor",       "textDocument/documentHighlight",
        "textDocument/documentLink",        "textDocument/documentSymbol",
        "textDocument/foldingRange",        "textDocument/formatting",
        "textDocument/hover",               "textDocument/implementation",
        "textDocument/inlayHint",           "textDocument/inlineValue",
        "textDocument/linkedEditingRange",  "textDocument/moniker",
        "textDocument/onTypeFormatting",    "textDocument/prepareCallHierarchy",
        "textDocument/prepareRename",       "textDocument/prepareTypeHierarchy",
        "textDocument/rangeFormatting",     "textDocument/references",
        "textDocument/rename",              "textDocument/selectionRange",
        "textDocument/semanticTokens/full", "textDocument/semanticTokens/full/delta",
        "textDocument/semanticTokens/range", "textDocument/signatureHelp",
        "textDocument/typeDefinition",      "textDocument/willSave",
        "textDocument/willSaveWaitUntil",   "code/get_completion",
    };
    std::sort(m.begin(), m.end());
    return m;
}();

const std::string* client_id_or(const std::optional<std::string>& client_id, const FsConfig& fs) {
    return client_id ? &*client_id : &fs.client_id;
}

std::string debug_notification(const Notification& n) { return "notification: " + debug(n); }

// The URI in the server's form appended to `out`: parse, map, write.
Status transform_into(std::string& out, std::string_view uri, const std::string& client_id, const FsConfig& fs) {
    auto parsed = parse_uri(uri);
    if (!parsed) return fail(std::move(parsed.error()).context("transform uri"));
    map_local_file_uri(fs, client_id, *parsed);
    append_uri(out, *parsed);
    return {};
}

// The same, appended to nothing.
Result<std::string> transform(std::string_view uri, const std::string& client_id, const FsConfig& fs) {
    std::string out;
    if (auto done = transform_into(out, uri, client_id, fs); !done) return fail(std::move(done.error()));
    return out;
}

// A failure of transform_uri seen by a caller that adds "transform uri" once more.
tl::Error twice(tl::Error e) { return std::move(e).context("transform uri"); }

// The member `name` of the object at `at` in `t`, when the text alone tells exactly which one the
// tree would pick: no name at that level written with escapes (it might read as `name`), and
// `name` at most once. Nullopt when in doubt or when the member is missing (the tree's error).
std::optional<scan::MemberSpan> sole_member(std::string_view t, std::size_t at, std::string_view name) {
    scan::MemberSpan found;
    bool seen = false, doubt = false;
    std::size_t end = scan::for_each_member(t, at, [&](const scan::MemberSpan& m) {
        if (m.key_escaped || (seen && m.key == name)) {
            doubt = true;
            return false;
        }
        if (m.key == name) {
            found = m;
            seen = true;
        }
        return true;
    });
    if (doubt || end == scan::npos || !seen) return std::nullopt;
    return found;
}

// The rewrite below done on params still in their arrived text: only the URI's string literal is
// written anew, the rest of the text stays as it came. Nullopt where the text cannot tell the answer
// exactly (the tree then decides, with its errors).
std::optional<Status> convert_text_document_text(JsonSlot& params, const std::string& client_id,
                                                 const FsConfig& fs, const log::Span* span) {
    if (!params.has_text() || params.origin().shift != 0) return std::nullopt;
    std::string_view t = params.text();
    std::optional<scan::MemberSpan> doc;
    if (const auto& members = params.members()) {
        // The reader noted where the members stand (all named without escapes).
        for (const MemberAt& m : *members) {
            if (t.substr(m.key_begin, m.key_size) != "textDocument") continue;
            if (doc) return std::nullopt;
            doc = scan::MemberSpan{"textDocument", false, m.value_begin, m.value_end};
        }
    } else {
        doc = sole_member(t, scan::skip_ws(t, 0), "textDocument");
    }
    if (!doc) return std::nullopt;
    auto uri = sole_member(t, doc->value_begin, "uri");
    if (!uri || t[uri->value_begin] != '"') return std::nullopt;
    std::string_view literal = t.substr(uri->value_begin, uri->value_end - uri->value_begin);
    std::string decoded;
    std::string_view content = literal.substr(1, literal.size() - 2);
    if (content.find('\\') != std::string_view::npos) {
        auto v = parse_json(literal);
        if (!v || !v->is_string()) return std::nullopt;
        decoded = std::string(v->get_string());
        content = decoded;
    }
    // Written into buffers this thread keeps: nearly every client message passes here, and most
    // URIs come back as they were, so nothing of this is kept.
    thread_local std::string rewritten;
    thread_local std::string replacement;
    rewritten.clear();
    if (auto done = transform_into(rewritten, content, client_id, fs); !done) {
        return fail(twice(std::move(done.error())));
    }
    TL_DEBUG(span, kTarget, "text document identifier: " + rewritten);
    replacement.clear();
    write_json_string(replacement, rewritten);
    // A URI that comes back as it was leaves the text as it is, with what the reader noted.
    if (replacement != literal) params.splice(uri->value_begin, literal.size(), replacement);
    // One huge URI must not stay held by the thread for good.
    constexpr std::size_t kKeptBuffer = 4096;
    if (rewritten.capacity() > kKeptBuffer) std::string().swap(rewritten);
    if (replacement.capacity() > kKeptBuffer) std::string().swap(replacement);
    return Status{};
}

Status convert_text_document(JsonSlot& params, const std::string& client_id, const FsConfig& fs,
                             const log::Span* span) {
    if (auto done = convert_text_document_text(params, client_id, fs, span)) return std::move(*done);
    // Read first, change only on success: params that fail stay as they came.
    const auto* obj = params.get().if_object();
    if (!obj) return fail("params must be an object");
    const auto* doc = obj->if_contains("textDocument");
    const auto* doc_obj = doc ? doc->if_object() : nullptr;
    if (!doc_obj) return fail("text document identifier must be an object");
    const auto* uri = doc_obj->if_contains("uri");
    if (!uri) return fail("text document identifier must have a uri");
    const auto* uri_text = uri->if_string();
    if (!uri_text) return fail("text document identifier uri must be a string");
    auto rewritten = transform(*uri_text, client_id, fs);
    if (!rewritten) return fail(twice(std::move(rewritten.error())));
    TL_DEBUG(span, kTarget, "text document identifier: " + *rewritten);
    params.edit().get_object().at("textDocument").get_object().at("uri").get_string() = *rewritten;
    return {};
}

Status convert_response(ResponseSuccess& r, const std::string& client_id, const FsConfig& fs) {
    if (auto* obj = r.result.edit().if_object()) {
        auto* uri = obj->if_contains("uri");
        auto* text = uri ? uri->if_string() : nullptr;
        if (!text) return {};
        auto rewritten = transform(*text, client_id, fs);
        if (!rewritten) return fail(twice(std::move(rewritten.error())));
        *text = *rewritten;
        return {};
    }
    if (auto* arr = r.result.edit().if_array()) {
        // Only elements that read as URIs are rewritten; the rest stay as they are. Earlier
        // elements keep their new text if a later one fails.
        for (auto& e : *arr) {
            auto* text = e.if_string();
            if (!text) continue;
            auto parsed = parse_uri(*text);
            if (!parsed) continue;
            map_local_file_uri(fs, client_id, *parsed);
            *text = uri_to_string(*parsed);
        }
    }
    return {};
}

Status convert_initialize(Request& req, const std::string& client_id, const FsConfig& fs,
                          const InitializeEnrichment& enrich, const log::Span* span) {
    // Everything below works on a copy; the request changes only once every step succeeded.
    auto read = read_initialize_params(req.params.get());
    if (!read) return fail(std::move(read.error()).context("parse `initialize` request params"));
    InitializeParams params = std::move(*read);

    if (params.root_uri) {
        auto root = transform(*params.root_uri, client_id, fs);
        if (!root) return fail(std::move(root.error()).context("transform root uri"));
        params.root_uri = std::move(*root);
    }

    if (enrich) enrich(params, span);

    for (auto& folder : params.workspace_folders) {
        auto uri = transform(folder.uri, client_id, fs);
        if (!uri) return fail(std::move(uri.error()).context("transform workspace folder uri"));
        folder.uri = std::move(*uri);
    }

    req.params = to_json(params);
    return {};
}

Status convert_process_exec(Request& req, const std::string& client_id, const FsConfig& fs,
                            const log::Span* span) {
    constexpr std::string_view name = "cwd";
    auto* obj = req.params.edit().if_object();
    if (!obj) return fail("params must be an object");
    auto* cwd = obj->if_contains(name);
    if (!cwd) {
        TL_DEBUG(span, kTarget, std::string(name) + " not exist in params");
        return {};
    }
    auto* text = cwd->if_string();
    if (!text) return fail(std::string(name) + " must be a strin");
    auto rewritten = transform(*text, client_id, fs);
    if (!rewritten) return fail(twice(std::move(rewritten.error())));
    // The command runs in a directory, not a URI: drop the scheme of a local file URI, and decode
    // what the URI writer escaped (a blank, reserved characters, a percent sign), or the command
    // would run in a directory named with the escapes, which does not exist.
    std::string path;
    path.reserve(rewritten->size());
    std::string_view rest = *rewritten;
    constexpr std::string_view file_scheme = "file://";
    for (auto at = rest.find(file_scheme); at != std::string_view::npos; at = rest.find(file_scheme)) {
        path.append(rest.substr(0, at));
        rest.remove_prefix(at + file_scheme.size());
    }
    path.append(rest);
    path = percent_decode_uri(path);
    TL_DEBUG(span, kTarget, "cwd: " + path);
    *text = path;
    return {};
}

// The JSON value that holds the uri of added folder `index` in params that read as
// DidChangeWorkspaceFoldersParams: each level may be an object or the array of its fields.
json::value* added_folder_uri(json::value& params, std::size_t index) {
    auto member = [](json::value* v, std::string_view key, std::size_t position) -> json::value* {
        if (!v) return nullptr;
        if (auto* o = v->if_object()) return o->if_contains(key);
        if (auto* a = v->if_array()) return position < a->size() ? &(*a)[position] : nullptr;
        return nullptr;
    };
    json::value* added = member(member(&params, "event", 0), "added", 0);
    auto* list = added ? added->if_array() : nullptr;
    if (!list || index >= list->size()) return nullptr;
    return member(&(*list)[index], "uri", 0);
}

Status convert_workspace_folders(Request& req, const std::string& client_id, const FsConfig& fs) {
    auto read = read_did_change_workspace_folders_params(req.params.get());
    if (!read) {
        return fail(std::move(read.error()).context("parse `workspace/didChangeWorkspaceFolders` request params"));
    }
    const auto& added = read->event.added;
    std::vector<std::string> uris;
    uris.reserve(added.size());
    for (const auto& folder : added) {
        auto uri = transform(folder.uri, client_id, fs);
        if (!uri) return fail(std::move(uri.error()).context("transform workspace folder uri"));
        uris.push_back(std::move(*uri));
    }
    for (std::size_t i = 0; i < uris.size(); ++i) {
        if (json::value* slot = added_folder_uri(req.params.edit(), i)) *slot = uris[i];
    }
    return {};
}

Status convert_accept_completion(Request& req, const std::string& client_id, const FsConfig& fs,
                                 const log::Span* span) {
    auto* obj = req.params.edit().if_object();
    if (!obj) return fail("params must be an object");
    auto* url = obj->if_contains("url");
    if (!url) return fail("request params must have a uri");
    auto* text = url->if_string();
    if (!text) return fail("text document identifier uri must be a string");
    auto rewritten = transform(*text, client_id, fs);
    if (!rewritten) return fail(twice(std::move(rewritten.error())));
    TL_DEBUG(span, kTarget, "text document identifier: " + *rewritten);
    *text = *rewritten;
    return {};
}

Status convert_request(Request& req, const std::string& client_id, const FsConfig& fs,
                       const InitializeEnrichment& enrich, const log::Span* span) {
    const std::string& m = req.method;
    if (m == "initialize") return convert_initialize(req, client_id, fs, enrich, span);
    if (m == "process/exec") return convert_process_exec(req, client_id, fs, span);
    if (m == "workspace/didChangeWorkspaceFolders") return convert_workspace_folders(req, client_id, fs);
    if (has_text_document_uri(m)) return convert_text_document(req.params, client_id, fs, span);
    if (m == "code/accept_completion") return convert_accept_completion(req, client_id, fs, span);
    return {};
}

}  // namespace

bool has_text_document_uri(std::string_view method) {
    return std::binary_search(kTextDocumentMethods.begin(), kTextDocumentMethods.end(), method);
}

Result<std::string> transform_uri(std::string_view uri, const std::optional<std::string>& client_id,
                                  const FsConfig& fs) {
    return transform(uri, *client_id_or(client_id, fs), fs);
}

Status convert_text_document_uri(JsonSlot& params, const std::optional<std::string>& client_id,
                                 const FsConfig& fs, const log::Span* span) {
    return convert_text_document(params, *client_id_or(client_id, fs), fs, span);
}

Status convert_client_message(Message& msg, const std::optional<std::string>& client_id, const FsConfig& fs,
                              const InitializeEnrichment& enrich, const log::Span* span) {
    const std::string& id = *client_id_or(client_id, fs);
    return std::visit(
        [&](auto& m) -> Status {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, ResponseError>) {
                return {};
            } else if constexpr (std::is_same_v<T, ResponseSuccess>) {
                return convert_response(m, id, fs);
            } else if constexpr (std::is_same_v<T, Notification>) {
                TL_DEBUG(span, kTarget, debug_notification(m));
                if (has_text_document_uri(m.method)) return convert_text_document(m.params, id, fs, span);
                return {};
            } else {
                return convert_request(m, id, fs, enrich, span);
            }
        },
        msg);
}

}  // namespace tl::lsp
