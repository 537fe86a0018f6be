#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "quorvel/services/cleaning.hpp"
#include "quorvel/services/clear_data.hpp"
#include "quorvel/services/historian.hpp"
#include "quorvel/services/http.hpp"
#include "quorvel/services/query.hpp"
#include "quorvel/platform/stop.hpp"

using namespace quorvel::services;

TEST(QueryEncoding, PercentEncodesAllButUnreservedBytes) {
    EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
    EXPECT_EQ(percent_encode("[T]>-10 and (x)"), "%5BT%5D%3E-10%20and%20%28x%29");
    EXPECT_EQ(percent_encode("'\"/?&=+%\r\n"), "%27%22%2F%3F%26%3D%2B%25%0D%0A");
    EXPECT_EQ(percent_encode("\xE6\xB8\xA9"), "%E6%B8%A9");  // one CJK character in UTF-8
    EXPECT_EQ(percent_encode(""), "");
}

TEST(QueryEncoding, FormEncodingWritesBlanksAsPlus) {
    EXPECT_EQ(form_encode(" U1:A B "), "+U1%3AA+B+");
    EXPECT_EQ(form_encode("2019-10-31 20:17:47"), "2019-10-31+20%3A17%3A47");
    EXPECT_EQ(query_string({{"a", "x y"}, {"b", "~"}}, form_encode), "a=x+y&b=~");
}

TEST(Constraint, CutsTheLastFourCharactersOfTheRangeText) {
    std::string r;
    append_range_condition(r, "T", "-10", "50");
    EXPECT_EQ(finish_constraint(r, 1, "Q"), "[T]>-10 and [T]<50  and (Q)");
    append_range_condition(r, "U", "5", "1");
    EXPECT_EQ(finish_constraint(r, 2, "Q"), "[T]>-10 and [T]<50 and [U]>5 and [U]<1  and (Q)");
}

TEST(Constraint, NoRangeGivesOneEqualsOneAndLineFeedsBecomeBlanks) {
    EXPECT_EQ(finish_constraint("", 0, "Q"), "1==1 and (Q)");
    EXPECT_EQ(finish_constraint("", 0, ""), "1==1 and ()");
    EXPECT_EQ(finish_constraint("", 0, "a and \nb and \r\nc\t"), "1==1 and (a and  b and \r c\t)");
}

TEST(CleaningUrl, FiveParametersInOrder) {
    EXPECT_EQ(cleaning_url("127.0.0.1:8080", "[]", "[]", "1==1 and ()"),
              "http://127.0.0.1:8080/kivwebapi/kivtime/GetCleaningData?ItemsInfo=%5B%5D&SamplingTimePeriods=%5B%5D"
              "&Constraint=1%3D%3D1%20and%20%28%29&SamplingPeriod=300000&DCount=6");
}

TEST(Http, AddressLeavesOutUserInformationAndPath) {
    EXPECT_EQ(address_of("http://127.0.0.1:81/a/b?c=d"), "127.0.0.1:81");
    EXPECT_EQ(address_of("http://user:secret@host:1/p"), "host:1");
    EXPECT_EQ(address_of("http://[::1]:9000?x"), "[::1]:9000");
}

TEST(Http, CharsetParameterOfTheContentType) {
    EXPECT_EQ(charset_of("application/json; charset=utf-8"), "utf-8");
    EXPECT_EQ(charset_of("text/plain;Charset=\"GBK\""), "GBK");
    EXPECT_EQ(charset_of("application/json"), "");
    EXPECT_EQ(charset_of("text/html; q=1; charset = latin-1 "), "latin-1");
    EXPECT_EQ(charset_of(""), "");
}

TEST(Http, LimitSettingsDefaultAndReject) {
    unsetenv("QUORVEL_HTTP_CONNECT_TIMEOUT");
    unsetenv("QUORVEL_HTTP_TIMEOUT");
    unsetenv("QUORVEL_HTTP_MAX_BYTES");
    auto t = http_limits_from_env();
    EXPECT_EQ(t.connect.count(), 30000);
    EXPECT_EQ(t.total.count(), 600000);
    EXPECT_EQ(t.max_body, std::size_t{1} << 30);
    setenv("QUORVEL_HTTP_TIMEOUT", " 0.25 ", 1);
    EXPECT_EQ(http_limits_from_env().total.count(), 250);
    for (const char* bad : {"0", "-1", "abc", "1s", "inf"}) {
        setenv("QUORVEL_HTTP_TIMEOUT", bad, 1);
        EXPECT_THROW(http_limits_from_env(), SettingError) << bad;
    }
    unsetenv("QUORVEL_HTTP_TIMEOUT");
    setenv("QUORVEL_HTTP_MAX_BYTES", "4096", 1);
    EXPECT_EQ(http_limits_from_env().max_body, 4096u);
    for (const char* bad : {"0", "-1", "1e6", "10 MB", " 4096", "99999999999999999999"}) {
        setenv("QUORVEL_HTTP_MAX_BYTES", bad, 1);
        try {
            http_limits_from_env();
            ADD_FAILURE() << bad;
        } catch (const SettingError& e) {
            EXPECT_NE(std::string(e.what()).find("QUORVEL_HTTP_MAX_BYTES"), std::string::npos) << e.what();
        }
    }
    unsetenv("QUORVEL_HTTP_MAX_BYTES");
}

TEST(Http, RefusedConnectionNamesTheAddress) {
    HttpLimits t;
    t.connect = std::chrono::milliseconds(2000);
    try {
        http_get("http://127.0.0.1:9/x?secret=1", {}, t);
        FAIL() << "no error";
    } catch (const HttpConnectionError& e) {
        EXPECT_EQ(e.address, "127.0.0.1:9");
        EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
    }
    EXPECT_THROW(http_get("ftp://127.0.0.1:9/x", {}, t), HttpAddressError);
}

TEST(Http, AStopAskedWhileWaitingEndsTheTransferWithStopped) {
    // A peer that takes the connection and never answers: the stop check ends the wait, and the
    // transfer reports it as every stopped wait does.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t size = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
    HttpLimits t;
    t.total = std::chrono::milliseconds(20000);
    int asked = 0;
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
    EXPECT_THROW(http_get(url, {}, t, [&] { return ++asked == 3; }), quorvel::platform::Stopped);
    EXPECT_EQ(asked, 3);
    ::close(listener);
}

TEST(Historian, AddressSettings) {
    unsetenv("QUORVEL_HISTORIAN_HOST");
    EXPECT_THROW(historian_address_from_env(), MissingSettingError);
    setenv("QUORVEL_HISTORIAN_HOST", "::1", 1);
    unsetenv("QUORVEL_HISTORIAN_PORT");
    auto a = historian_address_from_env();
    EXPECT_EQ(a.port, 9000u);
    EXPECT_EQ(historian_url(a, "A B", "s", "e", "300000"),
              "http://[::1]:9000/kivwebapi/kivtime/GetSamplingValueArrayFloat?ItemName=A+B&StartingTime=s"
              "&TerminalTime=e&SamplingPeriod=300000");
    for (const char* bad : {"0", "65536", "x", "80 "}) {
        setenv("QUORVEL_HISTORIAN_PORT", bad, 1);
        EXPECT_THROW(historian_address_from_env(), SettingError) << bad;
    }
    unsetenv("QUORVEL_HISTORIAN_PORT");
    unsetenv("QUORVEL_HISTORIAN_HOST");
}

TEST(ClearDataScan, ReadsPlainMatrixAndMarksItsPlace) {
    const std::string doc = R"( {"a": [1, {"ClearData": 2}], "ClearData" : [[1, -2.5e1, NaN],[0, -0, -0.0 ] ], "z":"]"} )";
    auto s = scan_clear_data(doc);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->layout.series.size(), 2u);
    EXPECT_EQ(s->layout.length, 3u);
    const auto& l = s->layout;
    EXPECT_EQ(doc.substr(l.value_begin, l.value_end - l.value_begin), "[[1, -2.5e1, NaN],[0, -0, -0.0 ] ]");
    const auto& v = s->values;
    EXPECT_EQ(v[0], 1.0);
    EXPECT_EQ(v[1], -25.0);
    EXPECT_TRUE(std::isnan(v[2]));
    EXPECT_FALSE(std::signbit(v[4]));  // integer -0 is 0
    EXPECT_TRUE(std::signbit(v[5]));   // float -0.0 keeps its sign
}

TEST(ClearDataScan, NumbersRoundAsTheReaderRoundsThem) {
    auto s = scan_clear_data(R"({"ClearData":[[0.1, 9007199254740993, Infinity, -Infinity, 1E+2, 5e-324,
        0.000123, 123456789012345.6, 1.2345678901234567890123, 0.30000000000000004, 262.1, -0.0000000000000000000001]]})");
    ASSERT_TRUE(s);
    const auto& v = s->values;
    EXPECT_EQ(v[0], 0.1);
    EXPECT_EQ(v[1], 9007199254740992.0);  // ties to even
    EXPECT_EQ(v[2], HUGE_VAL);
    EXPECT_EQ(v[3], -HUGE_VAL);
    EXPECT_EQ(v[4], 100.0);
    EXPECT_EQ(v[5], 5e-324);
    EXPECT_EQ(v[6], 0.000123);
    EXPECT_EQ(v[7], 123456789012345.6);
    EXPECT_EQ(v[8], 1.2345678901234567890123);
    EXPECT_EQ(v[9], 0.30000000000000004);
    EXPECT_EQ(v[10], 262.1);
    EXPECT_EQ(v[11], -1e-22);
}

TEST(ClearDataScan, LeavesUnusualShapesToTheReader) {
    for (const char* doc : {
             R"([[1]])", R"({})", R"({"x": 1})", R"({"ClearData": []})", R"({"ClearData": [[1],[1,2]]})",
             R"({"ClearData": [[1]], "ClearData": [[2]]})", R"({"Clear\u0044ata": [[1]]})",
             R"({"ClearData": [[true]]})", R"({"ClearData": [["1"]]})", R"({"ClearData": [[01]]})",
             R"({"ClearData": [[1.]]})", R"({"ClearData": [[+1]]})", R"({"ClearData": [[1e]]})",
             R"({"ClearData": [[nan]]})", R"({"ClearData": [[1e999]]})", R"({"ClearData": [[1]])",
             R"({"ClearData": [1, 2]})", R"({"ClearData": [[1] [2]]})", R"({"ClearData": [[1, [2]]]})",
             R"({"ClearData": [["a]"]]})", R"({"ClearData": [[1,]]})", R"({"ClearData": [[,1]]})",
             R"({"ClearData": [[1 2], [1, 2]]})", R"({"ClearData": [["1,2"], [1, 2]]})", "\xEF\xBB\xBF{\"ClearData\": [[1]]}",
         }) {
        EXPECT_FALSE(scan_clear_data(doc)) << doc;
    }
    EXPECT_TRUE(scan_clear_data(R"({"ClearData": [[], []]})"));
}

TEST(ClearDataScan, LongAnswersReadInParallelKeepTheirOrder) {
    // more than 1 MiB, so that several threads share the inner arrays
    std::string doc = "{\"Other\": \"x\", \"ClearData\": [";
    const int points = 9, samples = 30000;
    for (int r = 0; r < points; ++r) {
        doc += r ? ",[" : "[";
        for (int c = 0; c < samples; ++c) doc += (c ? ", " : "") + std::to_string(r * 1000 + c % 997) + ".25";
        doc += "]";
    }
    doc += "]}";
    ASSERT_GT(doc.size(), 1u << 20);
    auto s = scan_clear_data(doc);
    ASSERT_TRUE(s);
    ASSERT_EQ(s->layout.series.size(), static_cast<std::size_t>(points));
    ASSERT_EQ(s->layout.length, static_cast<std::size_t>(samples));
    for (int r = 0; r < points; ++r)
        for (int c = 0; c < samples; c += 1234) EXPECT_EQ(s->values[r * samples + c], r * 1000 + c % 997 + 0.25);
    doc[doc.size() - 10] = 'x';  // one bad number in the last array
    EXPECT_FALSE(scan_clear_data(doc));
}
