// The chat-completions request body: parsed as the endpoint does, then every message content
// walked the way the endpoint turns it into chat turns, with image parts' data URIs decoded.

#include "server/chat_request.h"
#include "targets.h"

namespace orvo::fuzz {

int chat_body(const uint8_t* data, size_t size) {
    auto req = parse_chat_request(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!req) return 0;
    volatile size_t sum = 0;
    for (const RequestMessage& m : req->messages) {
        sum = sum + m.role.size();
        if (!m.content || !m.content->is_array()) continue;
        for (const nlohmann::json& part : *m.content) {
            if (!part.is_object()) continue;
            auto image = part.find("image_url");
            if (image == part.end()) continue;
            const std::string* url = nullptr;
            if (image->is_string()) url = &image->get_ref<const std::string&>();
            else if (image->is_object()) {
                auto u = image->find("url");
                if (u != image->end() && u->is_string()) url = &u->get_ref<const std::string&>();
            }
            if (url == nullptr) continue;
            if (auto bytes = decode_data_uri(*url)) sum = sum + bytes->size();
        }
    }
    return 0;
}

}  // namespace orvo::fuzz
