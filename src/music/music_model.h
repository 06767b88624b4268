#pragma once

// Loading the music model: the session options every music mode uses and the checks that make
// the vocabulary's id arithmetic trustworthy on the loaded model.

#include <memory>
#include <string>

#include "common/error.h"
#include "common/io.h"
#include "model/session.h"

namespace orvo {

// Context 8,192, the GPU unless `cpu_only`, nothing else loaded (no drafter, no projector).
SessionOptions music_session_options(const std::string& checkpoint, bool cpu_only, const SessionPlugins& plugins);

// The model's token list is the music vocabulary and its logits row has exactly one value per
// id (an output matrix with more rows is refused). VocabMismatch otherwise.
Status check_music_model(ModelSession& session);

}  // namespace orvo
