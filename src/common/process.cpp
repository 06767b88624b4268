#include "common/process.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace orvo {

EnvMap EnvMap::from_process() {
    EnvMap m;
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        m.vars_.emplace(std::string(*e, static_cast<size_t>(eq - *e)), std::string(eq + 1));
    }
    return m;
}

const std::string* EnvMap::get(std::string_view name) const {
    auto it = vars_.find(std::string(name));
    return it == vars_.end() ? nullptr : &it->second;
}

void exit_process(int status) { std::_Exit(status); }

}  // namespace orvo
