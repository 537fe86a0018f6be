/*
 * Four functions take Python's raw args and kwargs, bind them by their declarations in signatures
 * and go out over HTTP. The address is read from the environment by one of them and returned; the
 * two that send GETs take host and port as arguments instead. A single GET goes through fetch,
 * while the many-point form does its Python work before and after a pool of C++ threads that only
 * run transfers. Answers go back as (status, text) pairs, and a last function closes the
 * connections kept between requests.
 */
#include "quorvel/python/registry.hpp"
#include "quorvel/python/signatures.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "quorvel/services/historian.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/convert/builtins.hpp"
#include "quorvel/python/interrupts.hpp"
#include "quorvel/python/services/http_fetch.hpp"

// The historian's wire: its address from the environment and one GET of a point's samples over
// a period. What the answers mean (the texts split, the JSON read, the points' rows aligned) is
// the package's Python (quorvel._historian).
namespace quorvel::python::services {

using namespace quorvel::services;

py::object historian_address_raw(py::args args, py::kwargs kwargs) {
    python::bind_arguments(signatures::historian_address, args, kwargs);
    const HistorianAddress address = historian_address_from_env();
    return py::make_tuple(py::str(address.host), py::int_(address.port));
}

py::object historian_get_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments(signatures::historian_get, args, kwargs);
    // A port that does not fit an unsigned, such as -1, fails this cast before any request is
    // sent.
    const HistorianAddress address{python::utf8_of(a[0]), py::cast<unsigned>(a[1])};
    const std::string url =
        historian_url(address, python::utf8_of(a[2]), python::utf8_of(a[3]), python::utf8_of(a[4]),
                      python::utf8_of(a[5]));
    const HttpResponse response = fetch(url, {"Content-Type: application/json;charset=utf-8"});
    // The status is handed on without being looked at, so telling a 200 from a 500 is the caller's
    // job.
    return py::make_tuple(py::int_(response.status),
                          decode_text(response.body.data(), response.body.size(), body_encoding(response)));
}

py::object historian_get_many_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments(signatures::historian_get_many, args, kwargs);
    const HistorianAddress address{python::utf8_of(a[0]), py::cast<unsigned>(a[1])};
    const std::string start = python::utf8_of(a[3]), end = python::utf8_of(a[4]), period = python::utf8_of(a[5]);
    std::vector<std::string> urls;
    // The names become plain strings here, in the calling thread, because the workers must not
    // touch Python objects.
    for (const py::handle name : py::iter(a[2])) urls.push_back(historian_url(address, python::utf8_of(name), start, end, period));
    const long asked_threads = py::cast<long>(a[6]);
    if (asked_threads < 1) throw py::value_error("threads must be at least 1");
    const std::size_t n = urls.size();
    // Asking 8 threads for 3 points gives 3. With no points the inner max makes it 1, so threads -
    // 1 below is 0 and does not wrap round.
    const std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(asked_threads), std::max<std::size_t>(n, 1));
    const HttpLimits limits = http_limits_from_env();
    const std::vector<std::string> headers = {"Content-Type: application/json;charset=utf-8"};

    // Both vectors have their full size before a thread starts: each index is written by one
    // thread alone, which needs no lock, and the answers keep the order of the names.
    std::vector<HttpResponse> answers(n);
    std::vector<std::exception_ptr> errors(n);
    std::atomic<bool> stop{false};
    // Each thread takes the next point not asked yet, on a connection it keeps between points.
    const auto work = [&] {
        std::atomic<std::size_t> next{0};
        std::atomic<bool> failed{false};
        const StopCheck stopped = [&] { return stop.load(std::memory_order_relaxed); };
        const auto ask = [&] {
            // The flags are tested before an index is taken, so after a failure no new point is
            // begun. With 2 points and 2 threads the indexes 0 and 1 are worked on, and 2 and 3
            // end the loops.
            for (std::size_t i; !failed.load() && !stopped() && (i = next.fetch_add(1)) < n;) {
                try {
                    answers[i] = http_get(urls[i], headers, limits, stopped);
                } catch (...) {
                    // An exception leaving a thread's function would end the process, so it is
                    // stored and rethrown after the joins.
                    errors[i] = std::current_exception();
                    failed.store(true);
                }
            }
        };
        std::vector<std::thread> pool;
        pool.reserve(threads - 1);
        try {
            for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(ask);
        } catch (...) {
            failed.store(true);  // no thread to be had: the ones started end, then the error
            // Destroying a thread that is still joinable ends the process, hence the joins before
            // the rethrow.
            for (auto& t : pool) t.join();
            throw;
        }
        // The thread running work is the one the pool leaves out: for 3 threads the pool starts 2.
        ask();
        for (auto& t : pool) t.join();
        // With several failures the one with the lowest index is raised, whichever came first in
        // time.
        for (const auto& e : errors)
            if (e) std::rethrow_exception(e);
    };
    python::run_interruptible(work, stop);

    py::list out;
    for (const HttpResponse& r : answers)
        out.append(py::make_tuple(py::int_(r.status), decode_text(r.body.data(), r.body.size(), body_encoding(r))));
    return out;
}

py::object http_close_kept_raw(py::args args, py::kwargs kwargs) {
    python::bind_arguments(signatures::http_close_kept, args, kwargs);
    std::size_t closed = 0;
    {
        py::gil_scoped_release nogil;
        closed = close_kept_connections();
    }
    return py::int_(closed);
}

}  // namespace quorvel::python::services
