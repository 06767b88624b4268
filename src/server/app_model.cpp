// The app's model loader: turns a load request into a loaded model for the app.
#include "model/gguf.h"
#include "server/app.h"

namespace orvo {

Result<std::unique_ptr<AppModel>> load_app_model(IoContext& io, const AppLoadRequest& request) {
    // The file is checked first so that a missing or broken file gets its own answer.
    auto file = open_gguf(io, request.path);
    if (!file) return fail(file.error());
    // Session loading is not part of this build yet.
    return fail(EngineError::NotImplemented);
}

}  // namespace orvo
