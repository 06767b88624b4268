#include "music/backend_script.h"

namespace orvo {

// Stand-in until the Python backend lands: it names itself and fails, so that a user who asks
// for the backend learns that this build does not carry it.
const std::string_view kMusicBackendScript = R"PY(import sys
sys.stderr.write("orvo music: the Python backend is not part of this build\n")
sys.exit(1)
)PY";

}  // namespace orvo
