/*
 * Sends one JSON request to the engine's local server per call and turns the reply into parsed
 * JSON or an exception. engine_request builds a fresh libcurl handle for each call. It hooks
 * transfer_progress to the shared closing flag so that a shutdown aborts a running transfer, and
 * it collects the body through append_response_body. A reply with a status outside 2xx is turned
 * into message text by engine_error_text.
 */
#include "engine_client.h"

#include <curl/curl.h>

#include <memory>
#include <stdexcept>

namespace orvo::desktop {

std::string engine_error_text(const json& reply) {
    if (reply.is_object()) {
        auto it = reply.find("error");
        if (it != reply.end()) {
            if (it->is_string()) return it->get<std::string>();
            if (it->is_object()) {
                auto message = it->find("message");
                if (message != it->end() && message->is_string()) return message->get<std::string>();
            }
        }
    }
    return "Engine request failed";
}

// Returning nonzero makes libcurl abort the transfer with CURLE_ABORTED_BY_CALLBACK, which
// engine_request then throws as libcurl's error text; the four byte counts are ignored.
int transfer_progress(void* closing, long long, long long, long long, long long) {
    return static_cast<const std::atomic<bool>*>(closing)->load() ? 1 : 0;
}

// Any return other than size * count would make libcurl fail the transfer, so every chunk is
// accepted whole.
size_t append_response_body(char* data, size_t size, size_t count, void* text) {
    static_cast<std::string*>(text)->append(data, size * count);
    return size * count;
}

json engine_request(const EngineEndpoint& endpoint, const std::string& path, const json& body) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw std::runtime_error("Cannot initialize local connection");
    const std::string url = endpoint.base_url + path;
    // The replace handler substitutes invalid UTF-8 instead of letting dump throw; request_text
    // must stay alive until perform, because POSTFIELDS keeps only the pointer.
    const std::string request_text = body.is_null() ? std::string() : body.dump(-1, ' ', false, json::error_handler_t::replace);
    std::string response_text;
    // A caller without a flag gets a static flag that is never set, so the progress callback
    // always has a valid pointer.
    static const std::atomic<bool> never_closing{false};
    const std::atomic<bool>* closing = endpoint.closing ? endpoint.closing : &never_closing;

    // If an append fails, the request still goes out with the list built so far; a null list sends
    // no custom headers.
    curl_slist* raw_headers = curl_slist_append(nullptr, "Content-Type: application/json");
    if (raw_headers) {
        curl_slist* more = curl_slist_append(raw_headers, "X-Orvo-App: 1");
        if (more) raw_headers = more;
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // none, also not from the environment
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 2L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 600L);
    // Keeps libcurl from using signals for its time-outs, which matters because requests run on
    // the job thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // The transfer-info callback is called only while NOPROGRESS is 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    // The unary plus turns the captureless lambda into a plain function pointer, which the
    // variadic curl_easy_setopt requires.
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, +[](void* d, curl_off_t a, curl_off_t b, curl_off_t c, curl_off_t e) {
        return transfer_progress(d, a, b, c, e);
    });
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(closing));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_response_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response_text);
    if (!body.is_null()) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request_text.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request_text.size()));
    }
    CURLcode code = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Both are released here, before the parse, because nothing after this point needs them.
    headers.reset();
    curl.reset();
    if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));

    json reply;
    try {
        reply = json::parse(response_text);
    } catch (const json::exception& e) {
        throw std::runtime_error(e.what());
    }
    // An error reply must still be JSON: a non-JSON error body throws the parse error instead. For
    // example, status 404 with {"error":"no such model"} throws "no such model".
    if (status < 200 || status > 299) throw std::runtime_error(engine_error_text(reply));
    return reply;
}

}  // namespace orvo::desktop
