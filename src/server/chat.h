#pragma once

// POST /v1/chat/completions: reads and parses the request, builds the conversation, renders
// the prompt and runs one generation under the server's generation lock, answering with one
// JSON reply or a stream of server-sent events.

#include <string_view>

#include "common/error.h"
#include "server/chat_backend.h"
#include "server/http.h"
#include "server/server.h"

namespace orvo {

// Serves one chat request. Every answer the client should see is written before returning
// success; a returned error (body read failure, the client gone mid-reply) makes the
// connection log "request failed: <Name>" and close. A client seen gone (`check_peer`) when
// the request gets the generation lock is not generated for (EndOfStream or
// ConnectionResetByPeer, the lock given up at once); a whole reply looks again every 16 tokens
// or 100 ms and stops with that error. The generation lock is released on every path, and
// before a whole reply is sent.
Status handle_chat_completions(HttpConnection& connection, HttpRequest& request);

// 400 with {"error":{"message":TEXT}}; TEXT is copied unescaped (callers pass fixed texts);
// a text longer than 232 bytes becomes "bad request".
Status respond_error(HttpRequest& request, std::string_view text);

// Stores the figures of a finished generation in the server state, under `state_mutex`.
void record_speed(ServerState& state, const ChatGenerationStats& stats);

// The reply for a generation error that the client should see as JSON: a status and a
// message. Lost links give 502 (their fixed message); prompt and image problems 400; other
// failures 500 with "generation failed: <Name>".
struct GenerationErrorReply {
    int status;
    std::string message;
};
GenerationErrorReply generation_error_reply(EngineError error);

// True for the errors that mean the link to a worker machine was lost.
bool is_link_loss(EngineError error);

}  // namespace orvo
