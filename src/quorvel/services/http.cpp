#include "quorvel/services/http.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <string_view>
#include <mutex>
#include <vector>

#include "quorvel/platform/settings.hpp"

namespace quorvel::services {

namespace {

// The initialisation runs once per process and its result is kept, so after a failure later calls
// throw the same error and do not try again.
void global_init_once() {
    static std::once_flag once;
    static CURLcode rc = CURLE_OK;
    std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (rc != CURLE_OK) throw std::runtime_error(std::string("libcurl initialisation failed: ") + curl_easy_strerror(rc));
}

// at least 1 ms: curl reads 0 as "no time-out"
std::chrono::milliseconds timeout_setting(const char* name, double fallback) {
    const double seconds = platform::seconds_setting(name).value_or(fallback);
    // 0.0002 seconds rounds to 0 ms and is lifted to 1, while 30.0 becomes 30000.
    return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000.0)));
}

// Shared by http_get and on_body for one transfer. body never grows beyond max_body, and sized
// also tells http_get that body data has arrived.
struct BodySink {
    CURL* easy;
    std::string* body;
    std::size_t max_body;
    bool sized = false;
    bool too_long = false;
    // Nothing may unwind through curl's C frames (its connection would never be closed):
    // a failure here ends the transfer and is thrown once curl has let go.
    std::exception_ptr error;
};

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t n = size * nmemb;
    // Compares with the room left, so no sum can overflow, and the difference cannot go below
    // zero. With a bound of 100 and 90 bytes held, 10 more pass and 11 end the transfer.
    if (n > sink->max_body - sink->body->size()) {
        sink->too_long = true;
        return 0;  // curl ends the transfer with a write error
    }
    try {
        if (!sink->sized) {
            // Room for the announced length at once (answers run to hundreds of MB).
            sink->sized = true;
            // Stays -1 when no length is announced; the body then simply grows as it is appended.
            curl_off_t length = -1;
            if (curl_easy_getinfo(sink->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
                length > 0 && static_cast<std::uint64_t>(length) <= sink->max_body)
                sink->body->reserve(static_cast<std::size_t>(length));
        }
        sink->body->append(data, n);
    } catch (...) {
        sink->error = std::current_exception();
        return 0;
    }
    return n;
}

// The length the answer announces, kept for the message when it is beyond the bound (curl
// refuses such an answer before it reports the length).
size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
    auto* announced = static_cast<long long*>(user);
    const std::size_t n = size * nmemb;
    const std::string_view line(data, n);
    constexpr std::string_view key = "content-length:";
    if (line.size() > key.size() &&
        std::equal(key.begin(), key.end(), line.begin(), [](char a, char b) {
            // Header names ignore case and key is already in lower case, so only the received
            // character is lowered. The cast keeps bytes above 127 valid for tolower.
            return a == std::tolower(static_cast<unsigned char>(b));
        })) {
        std::string_view value = line.substr(key.size());
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.remove_suffix(1);
        // The whole value must be a number: "2048" with its line end trimmed gives 2048, "12x"
        // gives -1. A later line of this name replaces the earlier result.
        long long length = -1;
        const auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        *announced = ec == std::errc() && p == value.data() + value.size() ? length : -1;
    }
    return n;  // allocates nothing: no failure can unwind through curl
}

struct ProgressState {
    const StopCheck* check;
    std::chrono::steady_clock::time_point last;
    std::exception_ptr error;
};

// curl calls this many times a second during a transfer; the check (which may need the
// GIL) runs at most every 100 ms.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* state = static_cast<ProgressState*>(user);
    const auto now = std::chrono::steady_clock::now();
    if (now - state->last < std::chrono::milliseconds(100)) return 0;
    state->last = now;
    try {
        // A result other than 0 makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
        // http_get turns into HttpAborted.
        return (*state->check)() ? 1 : 0;
    } catch (...) {
        state->error = std::current_exception();
        return 1;
    }
}

// Transfers kept between calls with their live connections (HTTP keep-alive): a client that asks
// one service again and again (the historian, a point at a time) then connects once per thread
// that asks, not once a request. A handle is used by one thread at a time; one whose transfer
// failed is never kept, so a broken connection is not reused. A kept connection that the peer
// has closed meanwhile is found closed by curl before it is used, or, if the peer closes it as
// the request goes out, the request is sent again once on a fresh connection (curl does both).
class KeptTransfers {
public:
    // At most this many idle handles (each with its connections) are kept; more are closed.
    static constexpr std::size_t kMaxIdle = 16;

    // A forked child must never speak on its parent's connections (both would read the one
    // answer): the child closes its copies of them before it asks anything.
    KeptTransfers() { pthread_atfork(&before_fork, &after_fork_parent, &after_fork_child); }

    struct Lease {
        CURL* easy = nullptr;
        std::uint64_t generation = 0;
    };

    Lease take() {
        close_inherited();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                CURL* e = idle_.back();
                idle_.pop_back();
                return {e, generation_};
            }
        }
        CURL* e = curl_easy_init();
        if (!e) throw std::runtime_error("libcurl could not create a transfer");
        std::lock_guard<std::mutex> lock(mutex_);
        return {e, generation_};
    }

    void give_back(const Lease& lease) {
        curl_easy_reset(lease.easy);  // options and pointers go; its live connections stay
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (lease.generation == generation_ && idle_.size() < kMaxIdle) {
                idle_.push_back(lease.easy);
                return;
            }
        }
        curl_easy_cleanup(lease.easy);
    }

    std::size_t close_all() {
        std::vector<CURL*> closing;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++generation_;  // the handles in use now are closed when they come back
            closing.swap(idle_);
        }
        for (CURL* e : closing) curl_easy_cleanup(e);
        return closing.size();
    }

private:
    static void before_fork();
    static void after_fork_parent();
    static void after_fork_child();

    void close_inherited() {
        std::vector<CURL*> closing;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            closing.swap(inherited_);
        }
        for (CURL* e : closing) curl_easy_cleanup(e);  // this process's copies of the sockets
    }

    std::mutex mutex_;
    std::vector<CURL*> idle_;
    std::vector<CURL*> inherited_;  // in a forked child: the parent's idle handles
    std::uint64_t generation_ = 0;
};

// Never destroyed: the process's end closes whatever is still kept.
KeptTransfers& kept_transfers() {
    static auto* kept = new KeptTransfers;
    return *kept;
}

// The lock is held across fork, so that the child's copy of the pool is whole. In the child the
// parent's idle handles are set aside and closed at its first request; a handle that another of
// the parent's threads was using is not in the child at all (that thread is not).
void KeptTransfers::before_fork() { kept_transfers().mutex_.lock(); }
void KeptTransfers::after_fork_parent() { kept_transfers().mutex_.unlock(); }
void KeptTransfers::after_fork_child() {
    KeptTransfers& k = kept_transfers();
    k.inherited_.insert(k.inherited_.end(), k.idle_.begin(), k.idle_.end());
    k.idle_.clear();
    ++k.generation_;
    k.mutex_.unlock();
}

// A leased handle goes back to the pool only after a transfer that ended well; otherwise it is
// closed with its connections.
class LeasedTransfer {
public:
    LeasedTransfer() : lease_(kept_transfers().take()) {}
    ~LeasedTransfer() {
        if (keep_)
            kept_transfers().give_back(lease_);
        else
            curl_easy_cleanup(lease_.easy);
    }
    LeasedTransfer(const LeasedTransfer&) = delete;
    LeasedTransfer& operator=(const LeasedTransfer&) = delete;
    CURL* get() const { return lease_.easy; }
    void keep() { keep_ = true; }

private:
    KeptTransfers::Lease lease_;
    bool keep_ = false;
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// Reads the environment anew on each call. Without a byte limit in it, max_body keeps the initial
// value of HttpLimits.
HttpLimits http_limits_from_env() {
    HttpLimits t;
    t.connect = timeout_setting("QUORVEL_HTTP_CONNECT_TIMEOUT", 30.0);
    t.total = timeout_setting("QUORVEL_HTTP_TIMEOUT", 600.0);
    if (const auto max = platform::whole_setting("QUORVEL_HTTP_MAX_BYTES", 1, std::numeric_limits<long>::max(),
                                                 "a positive whole number of bytes"))
        t.max_body = static_cast<std::size_t>(*max);
    return t;
}

// Reduces a URL to host and port for error messages: u:p@h:80/x becomes h:80. The path is cut
// before the search for @, so one in the path or query cannot be mistaken for the end of the user
// part, and credentials stay out of the messages.
std::string address_of(const std::string& url) {
    std::string rest = url;
    const auto scheme = rest.find("://");
    if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    const auto at = rest.rfind('@');
    if (at != std::string::npos) rest = rest.substr(at + 1);
    return rest;
}

// Walks the parameters after the media type and returns the first charset, without its quotes and
// in its own case: text/csv; Charset="GBK" gives GBK. The result is empty when there is no such
// parameter or its value is blank or only quotes.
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

namespace {

std::unique_ptr<curl_slist, SlistDeleter> header_list_of(const std::vector<std::string>& headers) {
    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& h : headers) {
        curl_slist* grown = curl_slist_append(list.get(), h.c_str());
        if (!grown) throw std::bad_alloc();
        list.release();
        list.reset(grown);
    }
    return list;
}

// A transfer that ended with `rc` (not CURLE_OK), as the error it is.
[[noreturn]] void raise_failure(CURL* c, CURLcode rc, const std::string& address, const char* error_text,
                                const BodySink& sink) {
    const std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
    // Once the request has gone out, whatever fails is the answer's fault, not the address's.
    long request_bytes = 0;
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_bytes);
    const bool answered = request_bytes > 0;
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        throw HttpTimeoutError(address, detail);
    case CURLE_ABORTED_BY_CALLBACK:
        throw platform::Stopped();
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

}  // namespace

HttpResponse http_get(const std::string& url, const std::vector<std::string>& headers,
                      const HttpLimits& limits, const StopCheck& abort_check) {
    global_init_once();
    const std::string address = address_of(url);
    LeasedTransfer easy;
    CURL* c = easy.get();

    const std::unique_ptr<curl_slist, SlistDeleter> header_list = header_list_of(headers);

    HttpResponse response;
    char error_text[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM from resolver time-outs in a threaded host
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");  // any compression curl can undo
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
    // An announced length beyond the bound is refused before any of the body is read.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_body));
    BodySink sink{c, &response.body, limits.max_body, false, false, nullptr};
    long long announced = -1;
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &announced);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
    if (header_list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    ProgressState progress{&abort_check, std::chrono::steady_clock::now(), nullptr};
    if (abort_check) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &progress);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode rc = curl_easy_perform(c);
    if (sink.error) std::rethrow_exception(sink.error);
    if (progress.error) std::rethrow_exception(progress.error);
    const std::string bound = std::to_string(limits.max_body) + " bytes (QUORVEL_HTTP_MAX_BYTES)";
    if (sink.too_long) throw HttpConnectionError(address, "the answer is longer than " + bound);
    if (rc == CURLE_FILESIZE_EXCEEDED)
        throw HttpConnectionError(address, "the answer announces " +
                                               (announced >= 0 ? std::to_string(announced) : std::string("more")) +
                                               " bytes, more than " + bound);
    if (rc != CURLE_OK) raise_failure(c, rc, address, error_text, sink);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    char* ct = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &ct) == CURLE_OK && ct) response.content_type = ct;
    easy.keep();
    return response;
}

std::size_t close_kept_connections() { return kept_transfers().close_all(); }

}  // namespace quorvel::services
