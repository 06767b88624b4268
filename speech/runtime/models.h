#pragma once
// The `models` command (catalog, list, verify, download) and the release catalog compiled
// into the program.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "options.h"

namespace orvo::speech {

using nlohmann::json;

// Every catalog "url" must begin with this: the Orvo repository on the public model hub.
extern const std::string_view kTrustedPrefix;
// The release catalog as compiled in (a JSON text, parsed on every `models` command).
extern const std::string_view kReleaseCatalog;

// The outside programs of a download, fixed for the program; tests point them elsewhere.
struct DownloadTools {
    std::string curl = "/usr/bin/curl";
    std::string tar = "/usr/bin/tar";
    std::string_view trusted_prefix = kTrustedPrefix;
};

// `orvo models ...` with the compiled-in catalog and the system tools.
int models_command(const RuntimeOptions& options);

// The same with another catalog text and other tools.
int models_command(const RuntimeOptions& options, std::string_view catalog_text, const DownloadTools& tools);

}  // namespace orvo::speech
