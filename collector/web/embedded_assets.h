#pragma once
// The page's files (HTML, CSS, script) as they are in collector/web/assets,
// built into the program (embed_assets.cmake writes the table).

#include <string_view>

namespace collector::web {

struct EmbeddedAsset {
    std::string_view name;  // the file's name, e.g. "app.js"
    std::string_view body;
};

// The asset named `name`, or null.
const EmbeddedAsset* findAsset(std::string_view name);

}  // namespace collector::web
