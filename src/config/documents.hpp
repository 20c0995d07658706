#pragma once
// The application configuration documents, one per deployment environment, compiled into the
// program from src/config/documents (see cmake/embed.cmake).

#include <array>
#include <string_view>

namespace tl::config {

struct EmbeddedDocument {
    std::string_view env;   // the value of AI_NATIVE_ENV that selects it
    std::string_view text;  // the JSON text
};

// The seven documents in the order in which an environment name is matched against them.
const std::array<EmbeddedDocument, 7>& embedded_documents();

}  // namespace tl::config
