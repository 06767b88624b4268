#include "conversation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

namespace orvo::desktop {

namespace fs = std::filesystem;

json parse_conversation(const std::string& text) {
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    json history = json::array();
    if (!parsed.is_array()) return history;
    for (json& element : parsed)
        if (element.is_object()) history.push_back(std::move(element));
    return history;
}

json load_conversation(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return json::array();
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return json::array();
    return parse_conversation(text.str());
}

namespace {

std::string message_text(const json& message) {
    auto content = message.find("content");
    if (content != message.end() && content->is_string()) return content->get<std::string>();
    std::string text = "[Attached image]\n";
    if (content != message.end() && content->is_array()) {
        for (const json& part : *content) {
            if (!part.is_object()) continue;
            auto type = part.find("type");
            auto part_text = part.find("text");
            if (type != part.end() && *type == "text" && part_text != part.end() && part_text->is_string())
                text += part_text->get<std::string>();
        }
    }
    return text;
}

}  // namespace

std::string conversation_text(const json& history) {
    std::string text = history.empty() ? kWelcomeText : "";
    for (const json& message : history) {
        if (!message.is_object()) continue;
        auto role = message.find("role");
        text += role != message.end() && *role == "user" ? "You\n" : "Orvo\n";
        text += message_text(message);
        text += "\n\n";
    }
    return text;
}

bool save_conversation_file(const fs::path& path, const json& history) {
    std::error_code ec;
    const fs::path folder = path.parent_path();
    fs::create_directories(folder, ec);
    if (ec) return false;
    if (::chmod(folder.c_str(), 0700) != 0) return false;

    const std::string text = history.dump(2, ' ', false, json::error_handler_t::replace);
    const std::string temp = path.string() + ".tmp";
    // Created private: the conversation is never readable by others, not even while written.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ok = false;
        else done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

json user_message(const std::string& text, const std::string& attached_image) {
    if (attached_image.empty()) return {{"role", "user"}, {"content", text}};
    json parts = json::array();
    parts.push_back({{"type", "image_url"}, {"image_url", {{"url", attached_image}}}});
    parts.push_back({{"type", "text"}, {"text", text.empty() ? "Describe this image." : text}});
    return {{"role", "user"}, {"content", parts}};
}

std::string completion_status(const json& state) {
    std::string status = "Completed locally";
    if (!state.is_object()) return status;
    auto last = state.find("last");
    if (last == state.end() || !last->is_object()) return status;
    double tps = 0;
    auto decode = last->find("decode_tps");
    if (decode != last->end() && decode->is_number()) tps = decode->get<double>();
    // %f without the process locale (GTK sets it from the environment): "12.500000".
    char figure[400];
    auto end = std::to_chars(figure, figure + sizeof figure, tps, std::chars_format::fixed, 6);
    return status + " · " + std::string(figure, end.ptr) + " tokens/s";
}

}  // namespace orvo::desktop
