#pragma once
// Rewriting of the messages a client sends before they reach the AI completion server: document
// and folder URIs go from the client's form into the server's (see protocol/fs.hpp). What the
// `initialize` request gains from the client's region is filled in by the caller, through the
// enrichment it passes in.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "core/error.hpp"
#include "core/log.hpp"
#include "protocol/fs.hpp"
#include "protocol/message.hpp"
#include "protocol/records.hpp"

namespace tl::lsp {

// Fills in the params of an `initialize` request once its root URI is in the server's form and
// before its workspace folders are; `span` (may be null) encloses its log lines. It may end the
// calling task through tl::panic; it cannot fail otherwise.
using InitializeEnrichment = std::function<void(InitializeParams& params, const log::Span* span)>;

// Rewrites one client message in place. `client_id` is the id the connection announced (it picks
// the client's directory in multi-user mode, else the one of `fs`); `enrich` (may be empty) fills
// in an `initialize` request; `span` (may be null) encloses the log lines.
//
// On error the message is left unchanged, except that the elements of a result array before the
// failing one stay rewritten; an `initialize` request is written back only when every step
// succeeded.
Status convert_client_message(Message& msg, const std::optional<std::string>& client_id, const FsConfig& fs,
                              const InitializeEnrichment& enrich, const log::Span* span = nullptr);

// One URI text in the server's form; errors carry the context "transform uri".
Result<std::string> transform_uri(std::string_view uri, const std::optional<std::string>& client_id,
                                  const FsConfig& fs);

// Rewrites params.textDocument.uri in place (params unchanged on error).
Status convert_text_document_uri(JsonSlot& params, const std::optional<std::string>& client_id,
                                 const FsConfig& fs, const log::Span* span = nullptr);

// Whether the params of `method` hold a text document identifier (textDocument.uri).
bool has_text_document_uri(std::string_view method);

}  // namespace tl::lsp
