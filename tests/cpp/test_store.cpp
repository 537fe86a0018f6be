/*
 * Checks the database client from its text handling up to live queries. The first tests feed
 * strings and environment variables to the parsers and settings readers and compare the result, or
 * the DbError kind, with what is expected. The next drive the watchdog over loopback sockets:
 * begin comes before the connection is made, spot or settle after it, then run_bounded does the
 * blocking work. The last ones query a child server process through the real driver. The process
 * environment is shared by all of them, so changes to settings go through a guard that undoes them
 * when its scope ends.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <optional>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "quorvel/store/connect_string.hpp"
#include "quorvel/store/db_error.hpp"
#include "quorvel/store/driver_conf.hpp"
#include "quorvel/store/odbc.hpp"
#include "quorvel/store/placeholders.hpp"
#include "quorvel/store/client_settings.hpp"
#include "quorvel/store/text.hpp"
#include "quorvel/store/watchdog.hpp"

using namespace quorvel::store;

namespace {

// Independent readings of an ODBC connection string, one per parser that reads it: the
// driver manager ends a braced value at the first '}' and reads the next name right after it
// (past one ';', and blanks), the driver ends it at the first "};". Neither undoes "}}". A bare
// value runs to the next ';'.
std::multimap<std::string, std::string> parse_attributes(const std::string& s, bool manager) {
    // A multimap keeps repeated names, so size() and count() reveal an attribute that a value has
    // managed to add.
    std::multimap<std::string, std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        const std::size_t eq = s.find('=', i);
        // Text with no '=' after it cannot form another attribute, so a tail such as "b;c};" ends
        // the reading without adding an entry.
        if (eq == std::string::npos) break;
        std::string key = s.substr(i, eq - i);
        std::size_t end;
        std::string value;
        if (eq + 1 < s.size() && s[eq + 1] == '{') {
            // In driver mode even the last braced value needs a ';' after its '}', otherwise the
            // string counts as unterminated.
            const std::size_t close = manager ? s.find('}', eq + 2) : s.find("};", eq + 2);
            if (close == std::string::npos) throw std::runtime_error("unterminated brace");
            value = s.substr(eq + 2, close - eq - 2);
            // For "PWD={a}b;c};X=1" the manager takes "a" and stops on that '}', because 'b' and
            // not ';' follows; its next name is then "b;c};X". The driver takes "a}b;c", stops on
            // the ';' after the closing brace and reads X as the next name.
            end = manager ? (close + 1 < s.size() && s[close + 1] == ';' ? close + 1 : close) : s.find(';', close);
        } else {
            end = s.find(';', eq + 1);
            value = s.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
        }
        out.emplace(key, value);
        if (end == std::string::npos) break;
        i = end + 1;
    }
    return out;
}

// Runs f and reports the kind of the DbError it throws. Any other exception passes through to
// gtest and fails the test there.
DbErrorKind kind_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const DbError& e) {
        return e.kind;
    }
    // ADD_FAILURE records the failure without leaving the function, so the returned kind is a
    // filler and the test fails whatever the caller compares it with.
    ADD_FAILURE() << "no DbError";
    return DbErrorKind::Internal;
}

// Sets one environment variable for a scope, or removes it when value is null, and puts the
// earlier state back on destruction. An empty string is set as such and is not the same as null.
// Guards on the same variable may be nested, since locals are destroyed in reverse order.
struct EnvGuard {
    std::string name;
    // Empty when the variable did not exist, so the destructor can tell "unset" from "set to
    // nothing".
    std::optional<std::string> old;
    EnvGuard(const char* n, const char* value) : name(n) {
        // The text is copied before setenv runs, because the pointer from getenv may stop being
        // valid once the variable changes.
        if (const char* v = std::getenv(n)) old = v;
        if (value)
            ::setenv(n, value, 1);
        else
            ::unsetenv(n);
    }
    ~EnvGuard() {
        if (old)
            ::setenv(name.c_str(), old->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
};

}  // namespace

// Slots are counted per occurrence, not per distinct name: "%(id)s, %(id)s, %(other)d" gives
// three. A doubled percent sign becomes a single one and takes no slot, and text without
// placeholders reports named as false.
TEST(Placeholders, RewritesEachFormToOneMarker) {
    struct Case {
        const char* in;
        const char* out;
        std::size_t slots;
        bool named;
    } cases[] = {
        {"select 1", "select 1", 0, false},
        {"a = %s and b = %d", "a = ? and b = ?", 2, false},
        {"like 'x%%' and c = %s", "like 'x%' and c = ?", 1, false},
        {"%(id)s, %(id)s, %(other)d", "?, ?, ?", 3, true},
        {"100%%", "100%", 0, false},
        {"'%s'", "'?'", 1, false},  // inside quotes too, as Python's % formatting does
    };
    for (const Case& c : cases) {
        const MarkedStatement m = mark_placeholders(c.in);
        EXPECT_EQ(m.sql, c.out) << c.in;
        EXPECT_EQ(m.slots.size(), c.slots) << c.in;
        EXPECT_EQ(m.named, c.named) << c.in;
    }
    // Slots follow the order of the text, which is the order the markers are bound in, so b comes
    // before a.
    const MarkedStatement m = mark_placeholders("%(b)s %(a)s");
    ASSERT_EQ(m.slots.size(), 2u);
    EXPECT_EQ(m.slots[0].name, "b");
    EXPECT_EQ(m.slots[1].name, "a");
}

// The cases are a lone percent sign at the end, an unsupported conversion letter, positional and
// named forms mixed, a name that is never closed, a closed name with no letter after it, and a
// named form with an unsupported letter.
TEST(Placeholders, MalformedTextIsAProgrammingError) {
    for (const char* bad : {"50%", "x = %x", "%s and %(a)s", "%(a", "%(a)", "%(a)f"})
        EXPECT_EQ(kind_of([&] { mark_placeholders(bad); }), DbErrorKind::Programming) << bad;
}

TEST(ConnectString, ValuesCannotAddOrChangeAttributes) {
    // Under the two readings above, a value with ';' survives only inside braces, since a bare one
    // stops there, and a value with '}' survives only bare, since the manager closes a braced one
    // at that point. These samples need at most one of the two, so each can be carried exactly,
    // even by the user and database fields.
    const char* hostile[] = {
        "plain",         "p;w=x;DATABASE=master", "x}DRIVER={/tmp/evil.so}", "x}FILEDSN=/tmp/x",
        "}",             "{",                     "{{x",                      "a}}b",
        " lead",         "trail ",                "密码",                     "",
    };
    for (const char* v : hostile) {
        ConnectParams p;
        p.host = "db.example:1444";
        p.user = v;
        p.password = v;
        p.database = v;
        p.driver = "/usr/lib/odbc/libtdsodbc.so";
        const std::string cs = connection_string(p);
        for (bool manager : {true, false}) {
            const auto attrs = parse_attributes(cs, manager);
            // The total is compared as well as the single names, so an extra attribute under an
            // unexpected name also fails.
            EXPECT_EQ(attrs.size(), 9u) << cs;
            EXPECT_EQ(attrs.find("Encryption")->second, "require") << cs;
            EXPECT_EQ(attrs.count("DRIVER"), 1u) << cs;
            EXPECT_EQ(attrs.find("DRIVER")->second, p.driver) << cs;
            EXPECT_EQ(attrs.find("SERVER")->second, "db.example");
            EXPECT_EQ(attrs.find("PORT")->second, "1444");
            EXPECT_EQ(attrs.find("ClientCharset")->second, "UTF-8");
            EXPECT_EQ(attrs.find("UID")->second, v) << cs;
            EXPECT_EQ(attrs.find("PWD")->second, v) << cs;
            EXPECT_EQ(attrs.find("DATABASE")->second, v) << cs;
        }
    }
    // What cannot be carried unambiguously is refused, never sent.
    for (std::string bad : {std::string("a};DRIVER={/tmp/evil.so"), std::string("a}x=1;DRIVER={/tmp/evil.so"),
                            std::string("a}DRIVER={/tmp/evil.so;"), std::string(" a} DRIVER=/e.so;"),
                            std::string("a\0b", 3)}) {
        // Each text except the last holds both '}' and ';'. In "a}x=1;DRIVER=..." the manager
        // would end the value at '}' and read x=1 as an attribute of its own, and "};" would close
        // the value for the driver too. The last text needs its explicit length of 3, or the
        // string would stop at the NUL byte.
        ConnectParams p;
        p.host = "h";
        p.password = bad;
        p.driver = "/d.so";
        EXPECT_EQ(kind_of([&] { connection_string(p); }), DbErrorKind::Interface) << bad;
    }
    // "a}b;c" is refused as a user name but accepted as a password in the next test. After the
    // manager's early stop the rest, "b;c};", would merge with the name of whichever attribute
    // follows, so such a value fits only where nothing follows.
    for (const char* bad : {"{x}", "x} ", "a}b;c"}) {  // the password's room is not the others'
        ConnectParams p;
        p.host = "h";
        p.user = bad;
        p.driver = "/d.so";
        EXPECT_EQ(kind_of([&] { connection_string(p); }), DbErrorKind::Interface) << bad;
    }
}

// The checks can hold only while PWD is the last attribute. The manager leaves the password at its
// first '}' and looks for another '='; none of these passwords contains one, so it finds no
// further name. An attribute placed after PWD would be swallowed into a false name.
TEST(ConnectString, APasswordWithBothBraceAndSemicolonReachesTheDriverWholeAndAddsNothing) {
    for (const char* v : {"a}b;c", "x;y}", "}{;", ";}", "p;w}x{ y", "{x}", "x} ", "a}b;c}"}) {
        ConnectParams p;
        p.host = "db.example:1444";
        p.user = "sa";
        p.password = v;
        p.database = "alert";
        p.driver = "/usr/lib/odbc/libtdsodbc.so";
        const std::string cs = connection_string(p);
        const auto driver = parse_attributes(cs, false);
        EXPECT_EQ(driver.size(), 9u) << cs;
        EXPECT_EQ(driver.find("PWD")->second, v) << cs;
        // The manager reads the password only up to its first '}', and nothing after it.
        const auto manager = parse_attributes(cs, true);
        EXPECT_EQ(manager.size(), 9u) << cs;
        EXPECT_EQ(manager.count("DRIVER"), 1u) << cs;
        EXPECT_EQ(manager.find("DRIVER")->second, p.driver) << cs;
        // Going through the driver's attributes proves that both readers agree on everything
        // except the password, which the manager may see cut short.
        for (const auto& [key, value] : driver)
            if (key != "PWD") EXPECT_EQ(manager.find(key)->second, value) << key << " in " << cs;
    }
}

TEST(ConnectString, ServerNameTakesThePlaceOfTheAddress) {
    ConnectParams p;
    p.host = "db.example:1444";
    p.driver = "/d.so";
    for (Encrypt e : {Encrypt::Off, Encrypt::Request, Encrypt::Require}) {
        p.tls.encrypt = e;
        const auto attrs = parse_attributes(connection_string(p, "quorvel-3"), false);
        EXPECT_EQ(attrs.count("SERVER"), 0u);
        EXPECT_EQ(attrs.count("PORT"), 0u);
        EXPECT_EQ(attrs.find("SERVERNAME")->second, "quorvel-3");
        EXPECT_EQ(attrs.find("Encryption")->second, encrypt_name(e));
    }
}

// Both ':' and ',' introduce a port, and 1433 is filled in when there is none. An unbracketed
// address with several colons, such as fe80::1, is taken whole as the host. A named instance
// leaves the port empty. Ports must be numbers from 1 to 65535, and only a port may follow a
// closing bracket.
TEST(ConnectString, HostForms) {
    struct Case {
        const char* host;
        const char* server;
        const char* port;
    } cases[] = {
        {"10.0.0.5", "10.0.0.5", "1433"},         {"10.0.0.5:1500", "10.0.0.5", "1500"},
        {"dbhost,1501", "dbhost", "1501"},        {"[::1]:1502", "::1", "1502"},
        {"[::1]", "::1", "1433"},                 {"fe80::1", "fe80::1", "1433"},
        {"dbhost\\SQLEXPRESS", "dbhost\\SQLEXPRESS", ""},
    };
    for (const Case& c : cases) {
        const ServerAddress a = parse_host(c.host);
        EXPECT_EQ(a.server, c.server) << c.host;
        EXPECT_EQ(a.port, c.port) << c.host;
    }
    for (const char* bad : {"h:0", "h:65536", "h:x", "h:", "[::1]x"})
        EXPECT_EQ(kind_of([&] { parse_host(bad); }), DbErrorKind::Interface) << bad;
}

TEST(Text, Utf16RoundTripIncludingAstralCharacters) {
    const std::string s = "model 模型 \xF0\x9F\x98\x80 end";  // U+1F600 needs a surrogate pair
    const std::u16string w = utf8_to_utf16(s);
    // The character outside the basic plane takes two UTF-16 units, so the length counts units and
    // not characters.
    EXPECT_EQ(w.size(), std::u16string(u"model 模型 \U0001F600 end").size());
    EXPECT_EQ(w, u"model 模型 \U0001F600 end");
    EXPECT_EQ(utf16_to_utf8(w), s);
    // The two directions treat bad input differently. An unpaired surrogate in UTF-16 turns into
    // U+FFFD, while malformed UTF-8 is refused as a Data error: here a cut-off sequence, an
    // overlong NUL, an encoded surrogate and a byte that UTF-8 never uses.
    EXPECT_EQ(utf16_to_utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
    for (const char* bad : {"\xC3", "\xC0\x80", "\xED\xA0\x80", "\xFF"})
        EXPECT_EQ(kind_of([&] { utf8_to_utf16(bad); }), DbErrorKind::Data);
}

TEST(Settings, TimeoutsAndModelStore) {
    {
        EnvGuard a("QUORVEL_DB_LOGIN_TIMEOUT", nullptr), b("QUORVEL_DB_TIMEOUT", "0.2");
        const ClientTimeouts t = read_timeouts();
        EXPECT_EQ(t.login_seconds, 15u);
        EXPECT_EQ(t.query_seconds, 1u);  // rounded up, never 0 (which would mean "wait forever")
    }
    // The whole text has to be a finite number above zero, so a unit suffix as in "5s" is refused
    // instead of being ignored.
    for (const char* bad : {"0", "-1", "abc", "5s", "inf"}) {
        EnvGuard a("QUORVEL_DB_TIMEOUT", bad);
        EXPECT_EQ(kind_of([] { read_timeouts(); }), DbErrorKind::Interface) << bad;
    }
    {
        EnvGuard h("QUORVEL_DB_HOST", nullptr), p("QUORVEL_DB_PASSWORD", "x");
        try {
            read_model_store_settings();
            ADD_FAILURE();
        } catch (const DbError& e) {
            // The message has to name the missing variable, so that whoever sets up the program
            // can tell which setting to supply.
            EXPECT_NE(std::string(e.what()).find("QUORVEL_DB_HOST"), std::string::npos);
        }
    }
    {
        // A password that is set but empty is accepted, while an unset one is refused further
        // down. User and database are unset here to bring out their defaults, whatever the
        // developer's own environment holds.
        EnvGuard h("QUORVEL_DB_HOST", "h:1"), p("QUORVEL_DB_PASSWORD", ""), u("QUORVEL_DB_USER", nullptr),
            n("QUORVEL_DB_NAME", nullptr);
        const ModelStoreSettings s = read_model_store_settings();
        EXPECT_EQ(s.user, "sa");
        EXPECT_EQ(s.database, "alert");
        EXPECT_EQ(s.pwd, "");
    }
    {
        EnvGuard h("QUORVEL_DB_HOST", "h"), p("QUORVEL_DB_PASSWORD", nullptr);
        EXPECT_EQ(kind_of([] { read_model_store_settings(); }), DbErrorKind::Interface);
    }
}

TEST(Settings, Encryption) {
    // The process id in the name keeps test runs going on at the same time from sharing the file.
    // It holds a header line and no certificate, so its acceptance below shows that reading the
    // settings does not parse the CA.
    const auto tmp = std::filesystem::temp_directory_path() / ("quorvel-ca-" + std::to_string(::getpid()));
    { std::ofstream(tmp) << "-----BEGIN CERTIFICATE-----\n"; }
    struct Case {
        const char *encrypt, *ca, *trust;
        Encrypt want;
        bool want_trust;
    } ok[] = {
        {nullptr, nullptr, nullptr, Encrypt::Require, false}, {"", "", "", Encrypt::Require, false},
        {"off", nullptr, "no", Encrypt::Off, false},         {"Request", nullptr, "YES", Encrypt::Request, true},
        {" require ", tmp.c_str(), nullptr, Encrypt::Require, false},
    };
    // Empty and unset mean the same here, and letter case and surrounding blanks do not matter.
    // With nothing configured, encryption is required and the server's certificate is not taken on
    // trust.
    for (const auto& c : ok) {
        EnvGuard a("QUORVEL_DB_ENCRYPT", c.encrypt), b("QUORVEL_DB_CA_FILE", c.ca),
            t("QUORVEL_DB_TRUST_SERVER_CERTIFICATE", c.trust);
        const TlsSettings got = read_tls_settings();
        EXPECT_EQ(got.encrypt, c.want) << (c.encrypt ? c.encrypt : "unset");
        EXPECT_EQ(got.trust_server_certificate, c.want_trust);
        EXPECT_EQ(got.ca_file, c.ca ? c.ca : "");
    }
    // Each row has a single wrong entry, so the error can be traced to one variable. "/tmp" exists
    // but is a directory, which does not count as a CA file.
    const char* bad[][3] = {{"strict", nullptr, nullptr}, {"yes", nullptr, nullptr},
                            {nullptr, "/nonexistent/ca.pem", nullptr}, {nullptr, "/tmp", nullptr},
                            {nullptr, nullptr, "maybe"}, {nullptr, nullptr, "1"}};
    const char* names[] = {"QUORVEL_DB_ENCRYPT", "QUORVEL_DB_CA_FILE", "QUORVEL_DB_TRUST_SERVER_CERTIFICATE"};
    for (const auto& c : bad) {
        EnvGuard a(names[0], c[0]), b(names[1], c[1]), t(names[2], c[2]);
        try {
            read_tls_settings();
            ADD_FAILURE() << "accepted " << (c[0] ? c[0] : "") << (c[1] ? c[1] : "") << (c[2] ? c[2] : "");
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind, DbErrorKind::Interface);
            const std::string what = e.what();
            // Finds the column that is set in this row; the message must name the variable
            // belonging to it.
            const int which = c[0] ? 0 : c[1] ? 1 : 2;
            EXPECT_NE(what.find(names[which]), std::string::npos) << what;
        }
    }
    std::filesystem::remove(tmp);
}

namespace {
// A file that cannot be opened gives an empty string, so the failure shows up in the text
// comparisons that follow.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
}  // namespace

// The steps build on each other: driver_section returns a section name and points FREETDSCONF at a
// file it has made, and later calls start from what the earlier ones left behind.
TEST(DriverConf, OneSectionPerSetupWithTheCaCopiedAndTheUsersFileKept) {
    const auto dir = std::filesystem::temp_directory_path() / ("quorvel-conf-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The CA's name holds a blank, ';' and '#' on purpose; the copy's path is checked below to be
    // free of all three.
    const std::string mine = (dir / "mine.conf").string(), ca = (dir / "my ca;#1.pem").string();
    { std::ofstream(mine) << "[mine]\n\thost = elsewhere.example\n"; }
    { std::ofstream(ca) << "first CA text\n"; }
    // driver_section changes this variable itself; the guard still restores the value from before
    // the test, because it saved that value first.
    EnvGuard conf("FREETDSCONF", mine.c_str());

    TlsSettings tls;
    tls.ca_file = ca;
    const std::string a = driver_section({"db.example", "1444"}, tls);
    // Kept as a string, since later calls may replace the variable and with it the memory getenv
    // points to.
    const std::string path = std::getenv("FREETDSCONF");
    ASSERT_NE(path, mine);
    std::string text = slurp(path);
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix:
    // the user's own text must come first.
    EXPECT_EQ(text.rfind("[mine]\n\thost = elsewhere.example\n", 0), 0u) << text;
    const auto at = text.find("[" + a + "]\n");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string body = text.substr(at);
    for (const char* line : {"\thost = db.example\n", "\tport = 1444\n", "\tencryption = require\n",
                             "\tcheck certificate hostname = yes\n"})
        EXPECT_NE(body.find(line), std::string::npos) << line << body;
    // The CA goes in under a name the file's parser reads back whole, with the text as it was.
    const auto ca_at = body.find("\tca file = ");
    ASSERT_NE(ca_at, std::string::npos);
    // 11 is the length of "\tca file = ", so the path starts there and runs to the end of the
    // line.
    const std::string copy = body.substr(ca_at + 11, body.find('\n', ca_at) - ca_at - 11);
    EXPECT_EQ(copy.find_first_of(" ;#"), std::string::npos) << copy;
    EXPECT_EQ(slurp(copy), "first CA text\n");

    EXPECT_EQ(driver_section({"db.example", "1444"}, tls), a);
    { std::ofstream(ca) << "second CA text\n"; }
    // The CA's path is unchanged and only its text differs. The new name shows that sections are
    // told apart by what the CA file holds, while the repeated call before it, with nothing
    // changed, gave the same name.
    const std::string b = driver_section({"db.example", "1444"}, tls);
    EXPECT_NE(b, a);
    EXPECT_EQ(std::getenv("FREETDSCONF"), path) << "one path for the file, whatever it holds";
    EXPECT_NE(slurp(path).find("[" + a + "]"), std::string::npos) << "an earlier section stays for readers";

    TlsSettings trust;
    trust.encrypt = Encrypt::Request;
    trust.trust_server_certificate = true;
    // A host with an instance and no port gets an instance line where the port line would be.
    // Trusting the server's certificate drops the CA line and turns off the host name check.
    const std::string c = driver_section({"db\\sales", ""}, trust);
    text = slurp(std::getenv("FREETDSCONF"));
    const std::string tail = text.substr(text.find("[" + c + "]"));
    EXPECT_NE(tail.find("\thost = db\n\tinstance = sales\n\tencryption = request\n"), std::string::npos) << tail;
    EXPECT_EQ(tail.find("ca file"), std::string::npos) << tail;
    EXPECT_NE(tail.find("check certificate hostname = no"), std::string::npos) << tail;
    // Default settings name no CA file, which must come out as the system's own CA store. Both
    // calls have to give the same name, as no input differs.
    EXPECT_EQ(driver_section({"localhost", "1433"}, TlsSettings{}), driver_section({"localhost", "1433"}, TlsSettings{}));
    EXPECT_NE(slurp(std::getenv("FREETDSCONF")).find("\tca file = system\n"), std::string::npos);

    // Nothing is on disk: the file and the CA copy are read through this process's descriptors.
    const std::string own = "/proc/" + std::to_string(::getpid()) + "/fd/";
    EXPECT_EQ(std::string(std::getenv("FREETDSCONF")).rfind(own, 0), 0u);
    EXPECT_EQ(copy.rfind(own, 0), 0u) << copy;

    // Another FREETDSCONF set meanwhile is taken back, and its text kept at the top.
    { std::ofstream(mine) << "[mine]\n\thost = moved.example\n"; }
    ::setenv("FREETDSCONF", mine.c_str(), 1);
    // A setup seen before keeps its name even though the file is built again, and its section must
    // be present in the new file, or the returned name would lead nowhere.
    const std::string again = driver_section({"db.example", "1444"}, tls);
    EXPECT_EQ(again, b);
    const std::string fresh = std::getenv("FREETDSCONF");
    EXPECT_NE(fresh, mine);
    EXPECT_EQ(slurp(fresh).rfind("[mine]\n\thost = moved.example\n", 0), 0u) << slurp(fresh);
    EXPECT_NE(slurp(fresh).find("[" + again + "]\n\thost = db.example\n"), std::string::npos) << slurp(fresh);

    // These characters have a meaning in the configuration file's syntax or would split the value,
    // so such a host is refused before it can be written there.
    for (const char* host : {"a;b", "a#b", "a b", "a=b", "[x]"})
        EXPECT_EQ(kind_of([&] { driver_section({host, "1433"}, tls); }), DbErrorKind::Interface) << host;
    std::filesystem::remove_all(dir);
}

TEST(Settings, UnknownProtocolVersionIsRefused) {
    {
        EnvGuard v("QUORVEL_TDS_VERSION", "7.3");
        EXPECT_EQ(read_tds_version(), "7.3");
    }
    // The text must match a supported version exactly: "7" without its minor part is refused just
    // as 5.0 and 8.0 are.
    for (const char* bad : {"5.0", "8.0", "7", "bogus"}) {
        EnvGuard v("QUORVEL_TDS_VERSION", bad);
        EXPECT_EQ(kind_of([] { read_tds_version(); }), DbErrorKind::Interface) << bad;
    }
    // Unset and auto ask for the newest 7.x: the driver's own fallback does not end after a time-out.
    for (const char* unset : {static_cast<const char*>(nullptr), "", "auto"}) {
        EnvGuard v("QUORVEL_TDS_VERSION", unset);
        EXPECT_EQ(read_tds_version(), "7.4");
    }
}

// A loopback listener and one client connected to it, the way the driver holds its socket.
struct LoopbackPair {
    // connect() overwrites client and served without closing them. A test that connects twice must
    // keep the first two descriptors and close them itself, as the destructor closes only the
    // latest pair.
    int listener = -1, client = -1, served = -1;
    int port = 0;
    LoopbackPair() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        // The zeroed address asks for port 0, so the kernel picks a free one and getsockname reads
        // it back. The port is therefore known before any client connects, which begin() needs.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 1);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    void connect() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        // A failed ASSERT leaves this function but not the test that called it.
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // One thread can do both ends, because the kernel completes the connection into the listen
        // backlog before accept is called.
        served = ::accept(listener, nullptr, nullptr);
    }
    ~LoopbackPair() {
        for (int fd : {listener, client, served})
            if (fd >= 0) ::close(fd);
    }
};

TEST(Watchdog, TimeOutAndInterruptCutTheNewSocketAndJoinTheWorker) {
    for (const bool interrupt : {false, true}) {
        LoopbackPair pair;
        PeerSockets sockets;
        // In the interrupt round the watch is far too long to matter, so only the check can end
        // the wait; in the other round the check stays false and the 200 ms decide.
        Watch watch(std::chrono::milliseconds(interrupt ? 60000 : 200));
        ASSERT_EQ(sockets.begin(pair.port, watch, {}), WaitOutcome::Done);  // the listener is not new, and not connected to the port
        pair.connect();
        sockets.settle();
        // recv gives -1 on error and 0 at the end of the stream, so -2 shows that the read never
        // finished.
        long got = -2;
        char byte = 0;
        int polls = 0;
        // Answering true at the third call, not the first, shows that the check is polled again
        // and again while the work is blocked.
        const StopCheck check = [&] { return interrupt && ++polls == 3; };
        // The worker writes to locals by reference, so it must have ended by the time run_bounded
        // returns; got is read straight after.
        const WaitOutcome outcome = run_bounded([&] { got = ::recv(pair.client, &byte, 1, 0); }, watch, check, sockets);
        EXPECT_EQ(outcome, interrupt ? WaitOutcome::Stopped : WaitOutcome::TimedOut);
        EXPECT_EQ(got, 0);  // the blocked read ended because its socket was shut down
        // The peer sees the end of the connection.
        EXPECT_EQ(::recv(pair.served, &byte, 1, 0), 0);
    }
}

TEST(Watchdog, WorkThatFinishesKeepsItsResultOrError) {
    PeerSockets sockets;
    Watch watch(std::chrono::milliseconds(5000));
    ASSERT_EQ(sockets.begin(0, watch, {}), WaitOutcome::Done);
    int value = 0;
    EXPECT_EQ(run_bounded([&] { value = 7; }, watch, {}, sockets), WaitOutcome::Done);
    EXPECT_EQ(value, 7);
    // An error thrown by the work reaches the caller unchanged when time is left and nobody has
    // asked to stop.
    EXPECT_THROW(run_bounded([] { throw DbError(DbErrorKind::Data, "x"); }, watch, {}, sockets), DbError);
}

TEST(Watchdog, FailureAsTheWatchRunsOutIsTheWatchdogsTimeOut) {
    // The driver's own time-out fires first and says something else: the verdict is the time-out.
    PeerSockets sockets;
    Watch watch(std::chrono::milliseconds(30));
    ASSERT_EQ(sockets.begin(0, watch, {}), WaitOutcome::Done);
    sockets.settle();
    // The work fails after 40 ms under a 30 ms watch, so the time has already run out when the
    // error arrives and the outcome is TimedOut instead of the exception.
    const auto late_failure = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
        throw DbError(DbErrorKind::Operational, "Unexpected EOF from the server");
    };
    EXPECT_EQ(run_bounded(late_failure, watch, {}, sockets), WaitOutcome::TimedOut);
    Watch long_watch(std::chrono::milliseconds(60000));
    // A requested stop also outranks the error: the work fails at once with plenty of time left,
    // yet the result is Stopped.
    EXPECT_EQ(run_bounded([] { throw DbError(DbErrorKind::Operational, "x"); }, long_watch, [] { return true; },
                          sockets),
              WaitOutcome::Stopped);
}

TEST(Watchdog, ConcurrentLoginsEachCutTheirOwnSocketOnly) {
    LoopbackPair pair;
    Watch a_watch(std::chrono::milliseconds(150)), b_watch(std::chrono::milliseconds(60000));
    PeerSockets a, b;
    ASSERT_EQ(a.begin(pair.port, a_watch, {}), WaitOutcome::Done);
    // B waits for its turn while A's socket is not yet seen.
    std::atomic<bool> b_began{false};
    std::thread b_login([&] {
        EXPECT_EQ(b.begin(pair.port, b_watch, {}), WaitOutcome::Done);
        b_began = true;
    });
    // Gives the other thread time to reach its wait. If it starts late the check below still
    // passes, so a slow machine cannot make this test fail here.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(b_began.load());
    pair.connect();
    // Saved now because the second connect() overwrites both members.
    const int a_client = pair.client, a_served = pair.served;
    a.spot();  // A sees its socket and passes the turn on
    // B must have begun before its own socket exists, since begin separates the sockets already
    // there from the new one; hence the join comes before the second connect.
    b_login.join();
    EXPECT_TRUE(b_began.load());
    pair.connect();  // B's socket, to the same port
    const int b_client = pair.client, b_served = pair.served;
    b.spot();

    char byte = 0;
    long got = -2;
    EXPECT_EQ(run_bounded([&] { got = ::recv(a_client, &byte, 1, 0); }, a_watch, {}, a), WaitOutcome::TimedOut);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(::recv(a_served, &byte, 1, 0), 0);
    // B's connection is untouched: what its peer sends still arrives.
    ASSERT_EQ(::send(b_served, "x", 1, 0), 1);
    EXPECT_EQ(::recv(b_client, &byte, 1, 0), 1);
    a.settle();
    b.settle();
    // The first pair is no longer known to the LoopbackPair, whose destructor closes B's
    // descriptors and the listener.
    for (int fd : {a_client, a_served}) ::close(fd);
}

TEST(Watchdog, AForkedChildDoesNotWaitForItsParentsTurn) {
    PeerSockets holder;
    Watch long_watch(std::chrono::milliseconds(60000));
    ASSERT_EQ(holder.begin(1433, long_watch, {}), WaitOutcome::Done);
    // The child inherits a copy of the state that says the turn is taken, but the parent's later
    // settle() cannot change that copy. Waiting for it would last until the watch ran out.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PeerSockets own;
        // The limit of 2 s makes sure that the parent's waitpid returns even if the child does
        // wait. The child leaves through _exit with its result as exit code, which skips the
        // destructors and the rest of the test run in the copy.
        Watch watch(std::chrono::milliseconds(2000));
        ::_exit(own.begin(1433, watch, {}) == WaitOutcome::Done ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    holder.settle();
}

TEST(Watchdog, WaitForTheTurnIsBoundedByTheWatchAndTheCheck) {
    PeerSockets holder, waiter, elsewhere;
    Watch long_watch(std::chrono::milliseconds(60000)), short_watch(std::chrono::milliseconds(50));
    ASSERT_EQ(holder.begin(1433, long_watch, {}), WaitOutcome::Done);
    EXPECT_EQ(waiter.begin(1433, short_watch, {}), WaitOutcome::TimedOut);
    // This watch has most of its minute left, so the outcome can only come from the check.
    EXPECT_EQ(waiter.begin(1433, long_watch, [] { return true; }), WaitOutcome::Stopped);
    EXPECT_EQ(waiter.begin(0, short_watch, {}), WaitOutcome::TimedOut);  // an unknown port may be that one
    // A login to another port does not wait.
    EXPECT_EQ(elsewhere.begin(1444, short_watch, {}), WaitOutcome::Done);
    elsewhere.settle();
    // Once the holder settles, the same waiter that was turned away three times can begin.
    holder.settle();
    EXPECT_EQ(waiter.begin(1433, long_watch, {}), WaitOutcome::Done);
    waiter.settle();
}

TEST(Settings, DriverOverrideMustNameAFile) {
    {
        // A wrong override is an error and does not fall back to an installed driver, so a
        // mistyped path gets noticed.
        EnvGuard d("QUORVEL_TDS_DRIVER", "/nonexistent/libtdsodbc.so");
        EXPECT_EQ(kind_of([] { find_tds_driver(); }), DbErrorKind::Interface);
    }
    EnvGuard d("QUORVEL_TDS_DRIVER", nullptr);
    const std::string found = find_tds_driver();  // the build machine has the driver installed
    EXPECT_NE(found.find("libtdsodbc"), std::string::npos);
    // This second guard on the same variable is undone first, which leaves the variable unset, and
    // then the outer one restores the original.
    EnvGuard d2("QUORVEL_TDS_DRIVER", found.c_str());
    EXPECT_EQ(find_tds_driver(), found);
}

TEST(Settings, PackagedDriverComesAfterTheOverrideAndBeforeTheSystemOne) {
    // mkdtemp writes the final name into this buffer, so it has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quorvel-driver-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path package = tmpl;
    EnvGuard d("QUORVEL_TDS_DRIVER", nullptr);
    const std::string system = find_tds_driver("");

    // Nothing there, or a directory where the driver would be: the system's driver.
    EXPECT_EQ(find_tds_driver(package.string()), system);
    // Makes the driver's own path a directory, along with its parents. The remove below takes away
    // just that last directory, and the parents stay for the file created next.
    std::filesystem::create_directories(package / kBundledTdsDriver);
    EXPECT_EQ(find_tds_driver(package.string()), system);
    std::filesystem::remove(package / kBundledTdsDriver);

    // A plain text file is enough, because the search looks for a regular file and does not load
    // it.
    const std::string packaged = (package / kBundledTdsDriver).string();
    { std::ofstream(packaged) << "driver"; }
    EXPECT_EQ(find_tds_driver(package.string()), packaged);
    {
        EnvGuard over("QUORVEL_TDS_DRIVER", system.c_str());
        EXPECT_EQ(find_tds_driver(package.string()), system);
    }
    std::filesystem::remove_all(package);

    // Programs linked with the core look beside themselves.
    EXPECT_EQ(own_binary_dir(), std::filesystem::canonical("/proc/self/exe").parent_path().string());
}

// The constructor performs the login, so the error must come from there. The message has to name
// the host for diagnosis and must leave out the password.
TEST(Connection, ClosedPortFailsFastAsOperational) {
    // A port that was just bound and released has nothing listening.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    ::close(fd);

    ConnectParams p;
    p.host = "127.0.0.1:" + std::to_string(port);
    p.user = "sa";
    p.password = "secret-pw";
    p.database = "alert";
    p.driver = find_tds_driver();
    ClientTimeouts t;
    t.login_seconds = 2;
    const auto start = std::chrono::steady_clock::now();
    try {
        Connection c(p, t);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind, DbErrorKind::Operational);
        const std::string what = e.what();
        EXPECT_NE(what.find(p.host), std::string::npos) << what;
        EXPECT_EQ(what.find("secret-pw"), std::string::npos) << what;
    }
    // The bound lies above the 2 s login limit, so the test allows for that limit running out but
    // not for a login that ignores it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// ---- against the SQL Server stand-in, so the driver paths also run under the sanitizers ----

namespace {

// Runs one Python server for the whole suite and gives each test new connections to it. When the
// server cannot be started, port_ stays empty and the tests are skipped, not failed.
class StandIn : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Found relative to this source file, so the source tree must be present where the tests
        // run.
        const auto script = std::filesystem::path(__FILE__).parent_path() / ".." / ".." / "devstack" / "tds_server.py";
        if (!std::filesystem::exists(script)) return;
        ::setenv("QUORVEL_TEST_STANDIN_PW", password().c_str(), 1);
        int out[2];
        if (::pipe(out) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            // The sanitizer runtime must not follow the interpreter into exec.
            ::unsetenv("LD_PRELOAD");
            ::execlp("python3", "python3", script.c_str(), "--port", "0", "--user", "sa", "--password-env",
                     "QUORVEL_TEST_STANDIN_PW", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The server is started with port 0 and prints the port it got as its first line. If exec
        // fails, the child exits and the pipe reaches its end, so the line stays empty; that works
        // because the parent has closed its own copy of the write end.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
        ::close(out[0]);
        if (!line.empty() && std::all_of(line.begin(), line.end(), ::isdigit)) port_ = line;
    }
    static void TearDownTestSuite() {
        // pid_ is -1 before the fork and also after a failed one, and kill with -1 would signal
        // every process the user may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void SetUp() override {
        if (port_.empty()) GTEST_SKIP() << "the stand-in (python3 devstack/tds_server.py) did not start";
    }
    // Contains a '}' so that each login also sends a brace through the connection string to the
    // real driver.
    static std::string password() { return "pw-x}1"; }
    static std::shared_ptr<Connection> connect() {
        ConnectParams p;
        p.host = "127.0.0.1:" + port_;
        p.user = "sa";
        p.password = password();
        p.database = "alert";
        p.driver = find_tds_driver();
        p.tls.encrypt = Encrypt::Off;  // this stand-in runs without a certificate
        ClientTimeouts t;
        t.login_seconds = 5;
        t.query_seconds = 10;
        return std::make_shared<Connection>(p, t);
    }
    // Opens a connection of its own for each call. The statement is declared after the connection
    // and is therefore destroyed first, and the rows are returned by value, so they outlive both.
    static std::vector<Row> query(const std::string& sql, const std::vector<Value>& params = {}) {
        auto conn = connect();
        Statement s(conn);
        s.execute(sql, params);
        return s.fetch(0);
    }

    static inline pid_t pid_ = -1;
    static inline std::string port_;
};

}  // namespace

TEST_F(StandIn, LongTextInAndOutWhole) {
    std::string text;
    for (int i = 0; i < 50000; ++i) text += "主元分析模型-";  // 350 k characters, over 1 MB in UTF-8
    text += "\xF0\x9F\x98\x80";  // a surrogate pair at the very end
    // An empty string travels next to the long one and has to come back as an empty string, not as
    // Null.
    const auto rows = query("SELECT ?, ?", {text, std::string()});
    ASSERT_EQ(rows.size(), 1u);
    ASSERT_EQ(rows[0].size(), 2u);
    EXPECT_EQ(std::get<std::string>(rows[0][0]), text);
    EXPECT_EQ(std::get<std::string>(rows[0][1]), "");
}

TEST_F(StandIn, ColumnTypesAsValues) {
    const auto rows = query(
        "SELECT CAST(-3 AS SMALLINT), CAST(1.5 AS FLOAT), CAST(12.34 AS MONEY), CAST(1 AS BIT), "
        "CAST('2024-01-02 03:04:05.123' AS DATETIME), CAST('2024-01-02' AS DATE), CAST(0x01FF AS VARBINARY(4)), "
        "NULL, N'中文'");
    ASSERT_EQ(rows.size(), 1u);
    const Row& r = rows[0];
    // std::get throws when the variant holds another type, so each of these lines checks the
    // chosen type along with the value.
    EXPECT_EQ(std::get<std::int64_t>(r[0]), -3);
    EXPECT_EQ(std::get<double>(r[1]), 1.5);
    // MONEY has four decimal places, and the value is kept as text, so 12.34 arrives as "12.3400"
    // with no binary rounding.
    EXPECT_EQ(std::get<Decimal>(r[2]).text, "12.3400");
    EXPECT_EQ(std::get<bool>(r[3]), true);
    const auto& ts = std::get<Timestamp>(r[4]);
    EXPECT_EQ(ts.date.year, 2024);
    EXPECT_EQ(ts.time.second, 5);
    // The fraction .123 s is reported in microseconds, hence 123000.
    EXPECT_EQ(ts.time.microsecond, 123000);
    EXPECT_EQ(std::get<Date>(r[5]).day, 2);
    // The length is given explicitly to compare raw bytes; VARBINARY(4) is an upper limit and adds
    // no padding to the two bytes.
    EXPECT_EQ(std::get<Bytes>(r[6]).data, std::string("\x01\xff", 2));
    EXPECT_TRUE(std::holds_alternative<Null>(r[7]));
    EXPECT_EQ(std::get<std::string>(r[8]), "中文");
}

TEST_F(StandIn, ServerErrorsAndClosedHandles) {
    auto conn = connect();
    Statement s(conn);
    try {
        s.execute("SELEC 1", {});
        ADD_FAILURE();
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind, DbErrorKind::Programming);
        // The server's own error number is passed on; 102 is SQL Server's number for a syntax
        // error.
        EXPECT_EQ(e.number, 102);
    }
    // The connection stays usable after a statement error.
    s.execute("SELECT 2", {});
    EXPECT_EQ(std::get<std::int64_t>(s.fetch(0).at(0).at(0)), 2);
    // Left with its rows unread, so that the close below hits a statement in the middle of its
    // result.
    Statement pending(conn);
    pending.execute("SELECT model_id FROM [alert].[dbo].[Model_CFG]", {});
    conn->close();  // frees both statements; their own close later must not touch the handles
    EXPECT_FALSE(s.is_open());
    EXPECT_EQ(kind_of([&] { pending.fetch(0); }), DbErrorKind::Interface);
    // Everything that needs the closed connection, whether fetching, creating a statement or
    // committing, must report an Interface error.
    EXPECT_EQ(kind_of([&] { Statement again(conn); }), DbErrorKind::Interface);
    EXPECT_EQ(kind_of([&] { conn->commit(); }), DbErrorKind::Interface);
}
