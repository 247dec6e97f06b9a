// The web view's page and its assets, built into the program from
// tools/panel/web/ so that nothing is read from disk or the network at run time.
#pragma once

#include <string>

namespace panel {

struct WebAsset {
    const char* path;  // "/", "/panel.js", ...
    const char* type;  // its Content-Type
    const char* body;
};

// The asset served at `path`, or nullptr.
const WebAsset* webAsset(const std::string& path);

}  // namespace panel
