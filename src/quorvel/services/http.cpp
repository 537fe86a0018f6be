#include "quorvel/services/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "quorvel/platform/settings.hpp"

namespace quorvel::services {

namespace {

void global_init_once() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK) throw std::runtime_error(std::string("libcurl initialisation failed: ") + curl_easy_strerror(rc));
}

// at least 1 ms: curl reads 0 as "no time-out"
std::chrono::milliseconds timeout_setting(const char* name, double fallback) {
    const double seconds = platform::seconds_setting(name).value_or(fallback);
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000.0)));
}

struct BodySink {
    CURL* easy;
    std::string* body;
    bool sized = false;
};

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    if (!sink->sized) {
        // Room for the announced length at once (answers run to hundreds of MB); a length
        // beyond reason is not trusted.
        sink->sized = true;
        curl_off_t length = -1;
        if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length > 0 &&
            length <= (curl_off_t{1} << 30))
            sink->body->reserve(static_cast<std::size_t>(length));
    }
    sink->body->append(data, size * nmemb);
    return size * nmemb;
}

struct ProgressState {
    const AbortCheck* check;
    std::chrono::steady_clock::time_point last;
};

// curl calls this many times a second during a transfer; the check (which may need the
// GIL) runs at most every 100 ms.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* state = static_cast<ProgressState*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (now - state->last < std::chrono::milliseconds(100)) return 0;
    state->last = now;
    return (*state->check)() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpTimeouts http_timeouts_from_env() {
    HttpTimeouts t;
    t.connect = timeout_setting("QUORVEL_HTTP_CONNECT_TIMEOUT", 30.0);
    t.total = timeout_setting("QUORVEL_HTTP_TIMEOUT", 600.0);
    return t;
}

std::string address_of(const std::string& url) {
    std::string rest = url;
    const auto scheme = rest.find("://");
    if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const auto at = rest.rfind('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    return rest;
}

std::string charset_of(const std::string& content_type) {
    std::size_t pos = content_type.find(';');
    while (pos != std::string::npos) {
        const std::size_t next = content_type.find(';', pos + 1);
        const std::string param = content_type.substr(pos + 1, next == std::string::npos ? std::string::npos : next - pos - 1);
        const auto eq = param.find('=');
        if (eq != std::string::npos) {
            std::string key = platform::trim_blanks(param.substr(0, eq));
            std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) { return std::tolower(c); });
            if (key == "charset") {
                std::string value = platform::trim_blanks(param.substr(eq + 1));
                const auto b = value.find_first_not_of("'\"");
                if (b == std::string::npos) return {};
                return value.substr(b, value.find_last_not_of("'\"") - b + 1);
            }
        }
        pos = next;
    }
    return {};
}

HttpResponse http_get(const std::string& url, const std::vector<std::string>& headers,
                      const HttpTimeouts& timeouts, const AbortCheck& abort_check) {
    global_init_once();
    const std::string address = address_of(url);
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw std::runtime_error("libcurl could not create a transfer");
    CURL* c = easy.get();

    std::unique_ptr<curl_slist, SlistDeleter> header_list;
    for (const auto& h : headers) {
        curl_slist* grown = curl_slist_append(header_list.get(), h.c_str());
        if (!grown) throw std::bad_alloc();
        header_list.release();
        header_list.reset(grown);
    }

    HttpResponse response;
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM from resolver time-outs in a threaded host
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // any compression curl can undo
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
    BodySink sink{c, &response.body};
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    ProgressState progress{&abort_check, std::chrono::steady_clock::now()};
    if (abort_check) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) {
        const std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
        // Once the request has gone out, whatever fails is the answer's fault, not the address's.
        long request_bytes = 0;
        curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_bytes);
        const bool answered = request_bytes > 0;
        switch (rc) {
        case CURLE_OPERATION_TIMEDOUT:
            throw HttpTimeoutError(address, detail);
        case CURLE_ABORTED_BY_CALLBACK:
            throw HttpAborted(address + ": transfer interrupted");
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            if (answered) throw HttpConnectionError(address, "the answer is not HTTP (" + detail + ")");
            throw HttpAddressError("cannot request the address '" + address + "': " + detail);
        case CURLE_WEIRD_SERVER_REPLY:
            throw HttpConnectionError(address, "the answer is not HTTP (" + detail + ")");
        case CURLE_OUT_OF_MEMORY:
            // curl refuses a header beyond its limit (100 KB a line) with this code.
            if (answered && !sink.sized)
                throw HttpConnectionError(address, "the answer's headers are longer than an HTTP client takes (" +
                                                       detail + ")");
            throw HttpConnectionError(address, detail);
        default:
            throw HttpConnectionError(address, detail);
        }
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    char* ct = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) response.content_type = ct;
    return response;
}

}  // namespace quorvel::services
