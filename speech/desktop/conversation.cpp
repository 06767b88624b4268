#include "conversation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

namespace orvo::desktop {

namespace fs = std::filesystem;

namespace {

// Reads a conversation without building what it leaves out: elements that are not objects,
// members of a message other than "role", "content" and "calculation", and every message whose
// kept members nest deeper than kMaxMessageNesting (damaged, like an element that is no
// message). The parser keeps its nesting on the heap (a bit per level), so no depth in the
// text reaches the call stack, and what is left out is never built, however deep it nests.
class ConversationReader final : public nlohmann::json_sax<json> {
public:
    json history = json::array();
    bool is_array = false;  // the text's value is an array

    bool null() override { return scalar(nullptr); }
    bool boolean(bool value) override { return scalar(value); }
    bool number_integer(number_integer_t value) override { return scalar(value); }
    bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
    bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
    bool string(string_t& value) override { return scalar(std::move(value)); }
    bool binary(binary_t& value) override { return scalar(json::binary(std::move(value))); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        if (skipping_ > 0) return true;
        key_ = std::move(name);
        leave_out_next_ = open_.size() == 2 && key_ != "role" && key_ != "content" && key_ != "calculation";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    std::vector<json*> open_;      // the containers being kept, outermost first: history, a message, ...
    size_t skipping_ = 0;          // nesting inside a value being left out; 0 when none
    bool leave_out_next_ = false;  // the next value is a member that a message does not keep
    bool damaged_ = false;         // the message being read nests deeper than a message can
    std::string key_;              // the name of the next value inside an object

    // Whether the next value is kept as a part of a message (clears leave_out_next_).
    bool keeps_next() {
        const bool leave_out = leave_out_next_;
        leave_out_next_ = false;
        return open_.size() >= 2 && !leave_out;
    }

    json* place(json&& value) {
        json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }

    bool scalar(json&& value) {
        if (skipping_ == 0 && keeps_next()) place(std::move(value));
        return true;
    }

    bool open(json&& container) {
        if (skipping_ > 0) {
            ++skipping_;
            return true;
        }
        if (open_.empty() && container.is_array()) {
            is_array = true;
            open_.push_back(&history);
            return true;
        }
        const bool message = open_.size() == 1 && container.is_object();
        if (!message && !keeps_next()) {
            ++skipping_;
            return true;
        }
        if (open_.size() > kMaxMessageNesting) {
            damaged_ = true;
            ++skipping_;
            return true;
        }
        open_.push_back(place(std::move(container)));
        if (message) damaged_ = false;
        return true;
    }

    bool close() {
        if (skipping_ > 0) {
            --skipping_;
            return true;
        }
        open_.pop_back();
        if (open_.size() == 1 && damaged_) history.get_ref<json::array_t&>().pop_back();
        return true;
    }
};

// The parts of a message's content array that are parts: {"type":"text","text": text} and
// {"type":"image_url","image_url":{"url": text}}, each with only those members.
json content_parts(json& parts) {
    json kept = json::array();
    for (json& part : parts) {
        if (!part.is_object()) continue;
        auto type = part.find("type");
        if (type == part.end() || !type->is_string()) continue;
        if (*type == "text") {
            auto text = part.find("text");
            if (text != part.end() && text->is_string()) kept.push_back({{"type", "text"}, {"text", std::move(*text)}});
        } else if (*type == "image_url") {
            auto image = part.find("image_url");
            if (image == part.end() || !image->is_object()) continue;
            auto url = image->find("url");
            if (url != image->end() && url->is_string())
                kept.push_back({{"type", "image_url"}, {"image_url", {{"url", std::move(*url)}}}});
        }
    }
    return kept;
}

// What a message is: its "role" (a text), its "content" (a text, or a list of parts) and a
// maths answer's "calculation" (an object); members of another kind are left out.
json message_of(json& read) {
    json message = json::object();
    if (auto role = read.find("role"); role != read.end() && role->is_string()) message["role"] = std::move(*role);
    if (auto content = read.find("content"); content != read.end()) {
        if (content->is_string()) message["content"] = std::move(*content);
        else if (content->is_array()) message["content"] = content_parts(*content);
    }
    if (auto calculation = read.find("calculation"); calculation != read.end() && calculation->is_object())
        message["calculation"] = std::move(*calculation);
    return message;
}

// The messages of `text`, or nothing when it is not a JSON array.
std::optional<json> conversation_in(const std::string& text) {
    ConversationReader reader;
    if (!json::sax_parse(text, &reader, json::input_format_t::json, /*strict=*/true, /*ignore_comments=*/false) ||
        !reader.is_array)
        return std::nullopt;
    json history = json::array();
    for (json& message : reader.history) history.push_back(message_of(message));
    return history;
}

// The conversation file's contents, or why they were not read.
struct FileRead {
    std::string text;
    std::string problem;  // empty when `text` is the whole file
    bool missing = false;
    bool folder = false;
};

FileRead read_conversation_file(const fs::path& path) {
    FileRead read;
    // Non-blocking, so that a FIFO without a writer or a device is seen before anything waits.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        read.missing = errno == ENOENT || errno == ENOTDIR;
        read.problem = std::strerror(errno);
        return read;
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) read.problem = std::strerror(errno);
    else if (S_ISDIR(st.st_mode)) read.folder = true, read.problem = "a folder, not a file";
    else if (!S_ISREG(st.st_mode)) read.problem = "not a regular file";
    else if (static_cast<uint64_t>(st.st_size) > kMaxConversationBytes) read.problem = "larger than 64 MiB";
    else {
        read.text.reserve(static_cast<size_t>(st.st_size));
        char chunk[65536];
        for (;;) {  // the limit holds also for a file that grows while it is read
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) read.problem = std::strerror(errno);
            else if (read.text.size() + static_cast<size_t>(n) > kMaxConversationBytes) read.problem = "larger than 64 MiB";
            if (n <= 0 || !read.problem.empty()) break;
            read.text.append(chunk, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return read;
}

// Moves `path` to the first free "<stem>-unreadable[-N]<ext>" beside it; the new path, or
// empty when it could not be moved.
fs::path keep_aside(const fs::path& path) {
    for (int n = 1; n <= 100; ++n) {
        fs::path aside = path;
        aside.replace_filename(path.stem().string() + "-unreadable" + (n > 1 ? "-" + std::to_string(n) : "") +
                               path.extension().string());
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno == EEXIST) continue;
        // A file system without the no-replace rename: a second name, then the first removed.
        if (errno == EINVAL && ::link(path.c_str(), aside.c_str()) == 0) {
            if (::unlink(path.c_str()) == 0) return aside;
            ::unlink(aside.c_str());
            return {};
        }
        if (errno == EEXIST) continue;
        return {};
    }
    return {};
}

}  // namespace

json parse_conversation(const std::string& text) { return conversation_in(text).value_or(json::array()); }

LoadedConversation load_conversation(const fs::path& path) {
    LoadedConversation loaded;
    FileRead read = read_conversation_file(path);
    if (read.missing) return loaded;
    if (read.problem.empty()) {
        if (read.text.empty()) return loaded;  // nothing in it to keep
        if (std::optional<json> history = conversation_in(read.text)) {
            loaded.history = std::move(*history);
            return loaded;
        }
        read.problem = "not a conversation";
    }
    loaded.problem = read.problem;
    // A folder is left where it is: no save can replace it.
    if (!read.folder) loaded.kept_as = keep_aside(path);
    loaded.can_save = !loaded.kept_as.empty();
    return loaded;
}

std::string conversation_load_note(const LoadedConversation& loaded) {
    if (loaded.problem.empty()) return {};
    std::string note = "The saved conversation could not be read (" + loaded.problem + ")";
    if (!loaded.kept_as.empty()) return note + "; it was kept as " + loaded.kept_as.string();
    return note + "; this conversation will not be saved";
}

std::string displayable_text(std::string_view text) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    std::string out;
    out.reserve(text.size());
    size_t at = 0;
    while (at < text.size()) {
        const auto lead = static_cast<unsigned char>(text[at]);
        if (lead != 0 && lead < 0x80) {
            out += static_cast<char>(lead);
            ++at;
            continue;
        }
        // Continuation bytes after the lead byte, and the range of the first of them (which
        // rules out overlong forms, surrogates and code points past U+10FFFF).
        size_t follow = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) follow = 1;
        else if (lead == 0xE0) follow = 2, low = 0xA0;
        else if (lead == 0xED) follow = 2, high = 0x9F;
        else if (lead >= 0xE1 && lead <= 0xEF) follow = 2;
        else if (lead == 0xF0) follow = 3, low = 0x90;
        else if (lead == 0xF4) follow = 3, high = 0x8F;
        else if (lead >= 0xF1 && lead <= 0xF3) follow = 3;
        size_t length = 1;
        while (length <= follow && at + length < text.size()) {
            const auto byte = static_cast<unsigned char>(text[at + length]);
            if (byte < (length == 1 ? low : 0x80) || byte > (length == 1 ? high : 0xBF)) break;
            ++length;
        }
        if (follow > 0 && length == follow + 1) out.append(text.substr(at, length));
        else out.append(kReplacement);
        at += length;
    }
    return out;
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
        text += displayable_text(message_text(message));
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
