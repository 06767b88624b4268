// The app API's JSON bodies, read with each route's member list and getters.

#include <optional>
#include <string>

#include "server/app_body.h"
#include "targets.h"

namespace orvo::fuzz {

int app_body(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::optional<std::string> s;
    std::optional<bool> b;
    std::optional<uint64_t> u;
    {
        ApiBody body;  // model load
        if (body.parse(text, {"name", "gpu", "ctx"})) {
            (void)body.get_string("name", s);
            (void)body.get_bool("gpu", b);
            (void)body.get_uint("ctx", u);
        }
    }
    {
        ApiBody body;  // history switch
        if (body.parse(text, {"on", "clear"})) {
            (void)body.get_bool("on", b);
            (void)body.get_bool("clear", b);
        }
    }
    {
        ApiBody body;  // download
        if (body.parse(text, {"url", "name", "total"})) {
            (void)body.get_string("url", s);
            (void)body.get_string("name", s);
            (void)body.get_uint("total", u);
            // A getter asked for a member of another type, or one not named.
            (void)body.get_bool("url", b);
            (void)body.get_uint("absent", u);
        }
    }
    return 0;
}

}  // namespace orvo::fuzz
