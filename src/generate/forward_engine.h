#pragma once

// The session's active engine as the generation routine drives it (ForwardEngine): the CPU
// model through cpu_forward, or the GPU engine of the session.

#include <memory>

#include "generate/generator.h"
#include "model/session.h"

namespace orvo {

// An adapter over the session's active engine; the session must outlive it.
std::unique_ptr<ForwardEngine> make_forward_engine(ModelSession& session);

}  // namespace orvo
