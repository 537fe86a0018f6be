#include "quorvel/python/services/cleaning_client.hpp"

#include <pybind11/numpy.h>

#include <optional>
#include <vector>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/services/clear_data.hpp"
#include "quorvel/services/cleaning.hpp"
#include "quorvel/python/convert/builtins.hpp"
#include "quorvel/python/services/http_fetch.hpp"

namespace quorvel::python::services {

using namespace quorvel::services;

namespace {

bool is_one(py::handle text) { return PyUnicode_Check(text.ptr()) && PyUnicode_CompareWithASCIIString(text.ptr(), "1") == 0; }

// A failure names the service and where its address comes from, before the address itself:
// "127.0.0.1:1: Failed to connect" alone does not tell a user which setting to look at.
const char* const kCleaningService = "the data-cleaning service (address from config._CLEAN_IP)";

HttpResponse fetch_from_cleaning_service(const std::string& url) {
    try {
        return fetch(url);
    } catch (const HttpConnectionError& e) {
        throw HttpConnectionError(kCleaningService, e.what());
    } catch (const HttpTimeoutError& e) {
        throw HttpTimeoutError(kCleaningService, e.what());
    }
}

// The answer's body decoded: ClearData read straight into doubles where it has the plain
// shape, the rest by json.loads; otherwise json.loads of the whole text.
CleaningAnswer decode_cleaning_answer(const std::string& body, const std::string& encoding) {
    if (encoding == "utf-8") {
        std::optional<ClearDataLayout> layout;
        {
            py::gil_scoped_release nogil;
            layout = locate_clear_data(body);
        }
        if (layout) {
            // One row per point, as the answer holds them; the samples x points matrix is its
            // transposed view (what numpy.array(ClearData).T gives).
            py::array_t<double> by_point({static_cast<py::ssize_t>(layout->series.size()),
                                          static_cast<py::ssize_t>(layout->length)});
            double* out = by_point.mutable_data();
            bool numbers;
            {
                py::gil_scoped_release nogil;
                numbers = read_clear_data(body, *layout, out);
            }
            // The rest of the document, with the member's value left out, goes to the JSON
            // reader; should that fail, the whole text goes again so the error is the reader's own.
            std::optional<py::object> doc;
            if (numbers) {
                std::string rest;
                rest.reserve(body.size() - (layout->value_end - layout->value_begin) + 4);
                rest.append(body, 0, layout->value_begin).append("null").append(body, layout->value_end);
                try {
                    doc = json_loads(decode_text(rest.data(), rest.size(), encoding));
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                }
            }
            if (doc) return {std::move(*doc), by_point.attr("T")};
        }
    }
    return {json_loads(decode_text(body.data(), body.size(), encoding)), py::none()};
}

}  // namespace

CleaningAnswer get_cleaning_data(py::handle points, py::handle dead, py::handle limit, py::handle uplow,
                                 py::handle condition, py::handle periods, const RangeTest& range_test) {
    const py::str true_text("true"), false_text("false");
    py::list items;
    std::string range_text;
    std::size_t range_count = 0;
    const std::size_t n = py::len(points);
    for (std::size_t i = 0; i < n; ++i) {
        py::object tag = list_item(points, i);
        py::dict record;
        record["ItemName"] = tag;
        record["ClearDeadZone"] = is_one(list_item(dead, i)) ? true_text : false_text;
        if (is_one(list_item(limit, i))) {
            py::object pieces = list_item(uplow, i).attr("split")(",");
            if (range_test(pieces)) {
                ++range_count;
                append_range_condition(range_text, utf8_of(tag), utf8_of(list_item(pieces, 0)), utf8_of(list_item(pieces, 1)));
            }
        }
        items.append(record);
    }
    const std::string constraint = finish_constraint(std::move(range_text), range_count, utf8_of(condition));

    py::list period_records;
    for (py::handle period : periods) {
        py::object pieces = period.attr("split")(",");
        py::dict record;
        record["StartingTime"] = list_item(pieces, 0);
        record["TerminalTime"] = list_item(pieces, 1);
        period_records.append(record);
    }

    // Read afresh every time: the deployment may change it between evaluations.
    const std::string clean_ip = utf8_of(py::str(py::module_::import("config").attr("_CLEAN_IP")));
    const std::string url =
        cleaning_url(clean_ip, utf8_of(py::str(items)), utf8_of(py::str(period_records)), constraint);

    const HttpResponse response = fetch_from_cleaning_service(url);
    return decode_cleaning_answer(response.body, body_encoding(response));
}

}  // namespace quorvel::python::services
