#pragma once
// The workspace root of a client: the folder its server is started for.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/log.hpp"
#include "protocol/records.hpp"

namespace tl::proxy {

// The workspace root of a URI text: on the desktop product the text itself; otherwise the
// decoded, normalised path of a file:// URI.
Result<std::string> parse_workspace_root(std::string_view text, bool desktop, const log::Span* span);

// The workspace root of a client's initialize params.
Result<std::string> workspace_root_of(const lsp::InitializeParams& params, bool desktop, const log::Span* span);

}  // namespace tl::proxy
